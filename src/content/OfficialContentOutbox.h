#pragma once
// The persisted queue of official writes still to reach the service: one JSON file per entry in
// <root>/Content/official/outbox, named by a fresh UUID. Entries the service refused for good are
// parked in "outbox-parked" beside it, where they stay for the editor to see but are not replayed.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/OfficialContentKind.h"
#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

struct OfficialOutboxEntry {
    enum class Operation { put, del };

    std::string id;
    Operation operation = Operation::put;
    OfficialContentKind kind = OfficialContentKind::trackPreset;
    int64_t baseRevision = 0;
    std::optional<std::string> payloadJSON;
    Date createdAt;
    // Enqueue order inside this queue folder (absent in files of older writers). Entries of one
    // item replay in this order, whatever their whole-second dates say.
    std::optional<int64_t> sequence;

    // Camel-case keys; "payloadJSON" as padded Base64, only when present; dates in whole seconds.
    Json toJson() const;
    // Throws JsonError; an identifier that is not "official:" + slug is refused as well.
    static OfficialOutboxEntry fromJson(const Json& json);
    bool operator==(const OfficialOutboxEntry&) const = default;
};

class OfficialContentOutbox {
public:
    struct Stored {
        OfficialOutboxEntry entry;
        std::filesystem::path fileURL;
        bool operator==(const Stored&) const = default;
    };

    // Largest entry file read back: a 2 MiB payload as Base64 with room to spare.
    static constexpr uint64_t maxEntryFileBytes = 8u << 20;

    explicit OfficialContentOutbox(std::optional<std::filesystem::path> base = std::nullopt);
    OfficialContentOutbox(const OfficialContentOutbox&) = delete;
    OfficialContentOutbox& operator=(const OfficialContentOutbox&) = delete;

    const std::optional<std::filesystem::path>& base() const { return base_; }
    std::filesystem::path directory() const;
    std::filesystem::path parkedDirectory() const;

    // Throw the encoder's or the file system's error; nothing is queued then.
    std::filesystem::path enqueuePut(const std::string& id, OfficialContentKind kind, const std::string& payloadJSON,
                                     int64_t baseRevision);
    std::filesystem::path enqueueDelete(const std::string& id, OfficialContentKind kind, int64_t baseRevision);

    // Readable entries, oldest first (date, then sequence, then file name). Never fails.
    std::vector<Stored> pending();
    size_t count();
    // Never fails; a file already gone is no error.
    void remove(const Stored& stored);
    // Moves the entry out of the queue into the parked folder; false when it could not be moved
    // (it then stays queued).
    bool park(const Stored& stored);
    std::vector<Stored> parked();

    // The readable entries of any folder, in queue order (the reader behind `pending`).
    static std::vector<Stored> readFolder(const std::filesystem::path& folder);

private:
    std::filesystem::path record(OfficialOutboxEntry entry);

    std::optional<std::filesystem::path> base_;
    std::mutex lock_;
};

}  // namespace qarn
