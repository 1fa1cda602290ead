/*
 * Keeps pending writes as one JSON file each and hands them back in replay order. Both enqueue
 * calls fill an entry and pass it to `record`, which stamps the date and sequence number and
 * writes the file. `pending` and `parked` read a folder back through `readFolder`, and `remove` or
 * `park` then acts on one result by its path. Nothing is cached between calls: the folders are the
 * state, next to a process-wide counter for sequence numbers. The mutex belongs to one instance;
 * two instances over one folder share only that counter.
 */
#include "content/OfficialContentOutbox.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "model/catalogue/OfficialContentRules.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/ContentPaths.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Sequence numbers handed out in this process, so that two instances over one folder never
// issue the same one.
std::atomic<int64_t> lastSequence{0};

// These two words are the file format: `fromJson` refuses any other, so change both places
// together.
const char* operationText(OfficialOutboxEntry::Operation operation) {
    return operation == OfficialOutboxEntry::Operation::put ? "put" : "delete";
}

}  // namespace

Json OfficialOutboxEntry::toJson() const {
    Json out{{"id", id},
             {"operation", operationText(operation)},
             {"kind", std::string(toString(kind))},
             {"baseRevision", baseRevision},
             {"createdAt", createdAt.iso8601()}};
    // Base64 keeps the payload opaque, so its bytes come back exactly as queued instead of being
    // re-encoded as part of this document.
    if (payloadJSON) out["payloadJSON"] = Base64::encode(*payloadJSON);
    if (sequence) out["sequence"] = *sequence;
    return out;
}

// Each failed check throws, which `readFolder` turns into one skipped file, so a bad entry does
// not hide the others.
OfficialOutboxEntry OfficialOutboxEntry::fromJson(const Json& json) {
    JsonReader r(json);
    OfficialOutboxEntry entry;
    entry.id = r.require<std::string>("id");
    if (!OfficialContentRules::isValidItemID(entry.id)) throw JsonError("", "outbox entry id 非法：" + entry.id);
    const auto operation = r.require<std::string>("operation");
    if (operation == "put") {
        entry.operation = Operation::put;
    } else if (operation == "delete") {
        entry.operation = Operation::del;
    } else {
        throw JsonError("", "outbox entry operation 非法：" + operation);
    }
    const auto kind = fromString<OfficialContentKind>(r.require<std::string>("kind"));
    if (!kind) throw JsonError("", "outbox entry kind 非法");
    entry.kind = *kind;
    entry.baseRevision = r.require<int64_t>("baseRevision");
    // An absent payload is accepted for either operation; only text that is present but does not
    // decode is refused.
    if (auto payload = r.optional<std::string>("payloadJSON")) {
        auto bytes = Base64::decode(*payload);
        if (!bytes) throw JsonError("", "outbox entry payloadJSON 非 Base64");
        entry.payloadJSON = std::string(bytes->begin(), bytes->end());
    }
    const auto created = Date::fromISO8601(r.require<std::string>("createdAt"));
    if (!created) throw JsonError("", "outbox entry createdAt 非法");
    entry.createdAt = *created;
    entry.sequence = r.optional<int64_t>("sequence");
    return entry;
}

OfficialContentOutbox::OfficialContentOutbox(std::optional<fs::path> base) : base_(std::move(base)) {}

fs::path OfficialContentOutbox::directory() const { return ContentPaths::officialOutboxDirectory(base_); }

fs::path OfficialContentOutbox::parkedDirectory() const {
    return ContentPaths::officialDirectory(base_) / "outbox-parked";
}

fs::path OfficialContentOutbox::enqueuePut(const std::string& id, OfficialContentKind kind,
                                           const std::string& payloadJSON, int64_t baseRevision) {
    OfficialOutboxEntry entry;
    entry.id = id;
    entry.operation = OfficialOutboxEntry::Operation::put;
    entry.kind = kind;
    entry.baseRevision = baseRevision;
    entry.payloadJSON = payloadJSON;
    return record(std::move(entry));
}

fs::path OfficialContentOutbox::enqueueDelete(const std::string& id, OfficialContentKind kind, int64_t baseRevision) {
    OfficialOutboxEntry entry;
    entry.id = id;
    entry.operation = OfficialOutboxEntry::Operation::del;
    entry.kind = kind;
    entry.baseRevision = baseRevision;
    return record(std::move(entry));
}

// Holds the lock from the scan to the write. The mutex is not recursive, so this calls
// `readFolder` directly; `pending` would lock it again.
fs::path OfficialContentOutbox::record(OfficialOutboxEntry entry) {
    std::lock_guard guard(lock_);
    const fs::path folder = directory();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    entry.createdAt = Date::now();
    // After every entry still queued, and after every number this process gave out.
    int64_t highest = lastSequence.load();
    // The counter starts at 0 in each process, so the files supply the numbers of earlier runs:
    // with 3 and 7 queued, the new entry gets 8.
    for (const auto& stored : readFolder(folder)) highest = std::max(highest, stored.entry.sequence.value_or(0));
    int64_t seen = lastSequence.load();
    // When another instance takes a number first, the exchange fails and reloads `seen`. With
    // `highest` 7, both try 8; the loser sees 8 and retries with 9.
    int64_t next = std::max(highest, seen) + 1;
    while (!lastSequence.compare_exchange_weak(seen, next)) next = std::max(highest, seen) + 1;
    entry.sequence = next;
    const fs::path url = folder / (UUID::random().string() + ".json");
    AtomicJSONFile::writeJSON(entry.toJson(), url);
    return url;
}

// Takes no lock itself; the members calling it already hold theirs. A folder that is missing or
// cannot be opened gives an empty list.
std::vector<OfficialContentOutbox::Stored> OfficialContentOutbox::readFolder(const fs::path& folder) {
    std::vector<Stored> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return out;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        // A listing that fails midway returns the entries read so far.
        if (error) break;
        const fs::path url = it->path();
        // Hidden files (the atomic writer's temporaries among them) and other extensions are no entries.
        const std::string name = url.filename().string();
        if (name.empty() || name[0] == '.' || url.extension() != ".json") continue;
        try {
            out.push_back({OfficialOutboxEntry::fromJson(json::parse(readFile(url, maxEntryFileBytes))), url});
        } catch (const std::exception&) {
            // Unreadable or undecodable: skipped, and left where it is.
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
        if (a.entry.createdAt != b.entry.createdAt) return a.entry.createdAt < b.entry.createdAt;
        // Stored dates have whole seconds, so entries of one second tie and the sequence decides.
        // A missing sequence counts as 0 and sorts before the numbered entries of that second.
        if (a.entry.sequence.value_or(0) != b.entry.sequence.value_or(0)) {
            return a.entry.sequence.value_or(0) < b.entry.sequence.value_or(0);
        }
        // Names differ within a folder, so the order does not depend on how the directory was
        // listed.
        return a.fileURL.filename().string() < b.fileURL.filename().string();
    });
    return out;
}

std::vector<OfficialContentOutbox::Stored> OfficialContentOutbox::pending() {
    std::lock_guard guard(lock_);
    return readFolder(directory());
}

// Reads and decodes the whole folder, so skipped files are not counted.
size_t OfficialContentOutbox::count() { return pending().size(); }

// Goes by the stored path alone, so it also deletes an entry obtained from `parked`.
void OfficialContentOutbox::remove(const Stored& stored) {
    std::lock_guard guard(lock_);
    std::error_code ignored;
    fs::remove(stored.fileURL, ignored);
}

bool OfficialContentOutbox::park(const Stored& stored) {
    std::lock_guard guard(lock_);
    const fs::path folder = parkedDirectory();
    std::error_code error;
    fs::create_directories(folder, error);
    // Only this result counts: it overwrites the error of creating the folder, and without that
    // folder the rename fails too. The file is moved, not rewritten, so its date and sequence
    // stay.
    fs::rename(stored.fileURL, folder / stored.fileURL.filename(), error);
    return !error;
}

std::vector<OfficialContentOutbox::Stored> OfficialContentOutbox::parked() {
    std::lock_guard guard(lock_);
    return readFolder(parkedDirectory());
}

}  // namespace qarn
