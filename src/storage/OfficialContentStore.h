#pragma once
// The local mirror of the official catalogue: one JSON file per item in
// <root>/Content/official/items, and beside it the change-feed cursor, the meta record and the
// tombstones. Several stores over one folder may live in a process; they share only the files and
// a process-wide write counter, through which each notices the others' writes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/OfficialContentChanges.h"
#include "model/catalogue/OfficialContentItem.h"
#include "model/catalogue/OfficialContentKind.h"
#include "model/catalogue/OfficialContentWriteReceipt.h"
#include "platform/Date.h"

namespace qarn {

// "meta.json": what the last manifest said and when the mirror was synchronised and checked.
struct OfficialContentMeta {
    int64_t schemaVersion = 1;
    std::optional<std::string> etag;
    std::optional<Date> lastSync;
    std::optional<Date> lastCheck;
    std::optional<std::string> publisher;
    std::optional<int64_t> manifestCursor;

    // Absent values are left out; dates as ISO-8601 texts. Every key optional when read.
    Json toJson() const;
    static OfficialContentMeta fromJson(const Json& json);
    bool operator==(const OfficialContentMeta&) const = default;
};

struct OfficialContentApplyResult {
    std::vector<std::string> removedTemplateEntryIDs;
    std::vector<std::string> upsertedTemplateEntryIDs;
    bool didChange = false;
    bool operator==(const OfficialContentApplyResult&) const = default;
};

class OfficialContentStore {
public:
    static constexpr const char* logSource = "QarnKit/OfficialContentStore";

    explicit OfficialContentStore(std::optional<std::filesystem::path> base = std::nullopt);
    OfficialContentStore(const OfficialContentStore&) = delete;
    OfficialContentStore& operator=(const OfficialContentStore&) = delete;

    const std::optional<std::filesystem::path>& base() const { return base_; }

    // Read from the file at every call; the default record when it is missing or damaged.
    OfficialContentMeta meta();
    std::optional<Date> lastSync();
    // Re-read at every call: nothing without a readable file, 0 for a text that is no number.
    std::optional<int64_t> cursor();
    bool hasSynced();

    // Live items of that kind, ordered by identifier (code point by code point).
    std::vector<OfficialContentItem> list(OfficialContentKind kind);
    std::optional<OfficialContentItem> load(const std::string& id);
    size_t itemCount();

    std::set<std::string> tombstonedOfficialIDs();
    // "factory:" + rest for every tombstoned "official:<rest>" whose rest is no template.
    std::set<std::string> hiddenFactoryIDs();
    // The rest of every tombstoned "official:template-<rest>".
    std::set<std::string> hiddenTemplateEntryIDs();

    // Applies one page of the change feed. Throws the file system's or the encoder's error.
    OfficialContentApplyResult apply(const OfficialContentChanges& changes);
    // Never fail; a write that fails is ignored.
    void markSynced(const std::optional<std::string>& etag, const std::optional<std::string>& publisher,
                    std::optional<int64_t> manifestCursor, Date at, bool recordCheck);
    void markChecked(Date at);

    // Local edits made through the official service, shown before the next synchronisation.
    void upsertLocal(const OfficialContentItem& item);
    void removeLocal(const std::string& id);
    void applyWriteReceipt(const OfficialContentWriteReceipt& receipt, bool deleted);

    static std::optional<std::string> cloudID(std::string_view officialID);
    static std::optional<std::string> officialID(std::string_view cloudID);
    static int64_t writeGenerationToken();

private:
    void refreshCursorLocked();
    void refreshItemsLocked();
    void refreshTombstonesLocked();
    void markTombstonedLocked(const std::string& id);
    void clearTombstoneLocked(const std::string& id);
    void persistTombstonesLocked(const std::set<std::string>& ids);
    void ensureOfficialDirectoryLocked();
    std::optional<OfficialContentMeta> readMetaLocked();
    void writeMetaLocked(const OfficialContentMeta& meta);
    void writeItemLocked(const OfficialContentItem& item);
    std::filesystem::path itemURL(std::string_view id) const;
    std::string itemMarkerLocked() const;

    std::optional<std::filesystem::path> base_;
    std::mutex lock_;
    std::optional<std::map<std::string, OfficialContentItem>> cache_;
    std::optional<std::string> cacheCursorMarker_;
    std::optional<int64_t> cachedCursor_;
    bool cachedCursorExists_ = false;
    std::optional<OfficialContentMeta> cachedMeta_;
    std::optional<std::set<std::string>> cachedTombstones_;
    std::optional<std::string> cachedTombstonesMarker_;
};

}  // namespace qarn
