/*
 * Keeps an on-disk mirror of official content, with one JSON file per item beside a cursor, a set
 * of tombstoned ids and a meta record, and answers queries from in-memory copies. Methods whose
 * names end in Locked expect the caller to hold lock_. Queries first refresh their copy, which is
 * read from disk again when its marker no longer matches. The markers include a process-wide write
 * counter, so a write through one store makes the copies in the others stale. Synchronised pages
 * arrive through apply(), which handles removals, then live items, then tombstones, and stores the
 * cursor last.
 */
#include "storage/OfficialContentStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "model/catalogue/OfficialContentRules.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"
#include "storage/ContentPaths.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Shared by every store of the process: each write through one instance makes the others read
// the mirror again. Only ever grows.
std::atomic<int64_t> officialWriteGeneration{0};

// fetch_add returns the value before the addition, so adding 1 gives the generation this call
// created: with the counter at 4 it stores 5 and returns 5. Concurrent callers each get a
// different number.
int64_t advanceOfficialGeneration() { return officialWriteGeneration.fetch_add(1) + 1; }

// Mirror files are small; these bounds keep a damaged or hostile file from being read whole.
constexpr uint64_t maxCursorFileBytes = 4096;
constexpr uint64_t maxMetaFileBytes = 1 << 20;
constexpr uint64_t maxTombstoneFileBytes = 64ull << 20;
constexpr uint64_t maxItemFileBytes = 64ull << 20;

// The cursor text: surrounding white space dropped, then a signed 64-bit decimal with an
// optional sign. Anything else, overflow included, counts as 0.
int64_t parseOfficialCursor(std::string_view raw) {
    const std::string text = unicode::trimmed(raw);
    std::string_view digits = text;
    bool negative = false;
    // The sign comes off first so that the check below sees digits alone. A lone "+" or "-" leaves
    // nothing and ends as 0.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The digits are checked by hand because std::from_chars rejects a leading '+'; only a minus
    // is put back below. " +42\n" becomes "42" and gives 42, while "12a" gives 0.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // Parse with the sign so that the most negative value fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // "9223372036854775808" is one above the largest int64_t, so from_chars reports a range error
    // and the result is 0, while the same digits with a minus still parse.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return 0;
    return value;
}

// Gives no value when parsing or reading throws, so the caller can tell a bad file from an empty
// list. The schema version is read but its number is not compared with anything. Collecting into a
// set drops duplicate ids.
std::optional<std::set<std::string>> decodeTombstoneFile(const std::string& bytes) {
    try {
        const Json json = json::parse(bytes);
        JsonReader reader(json);
        reader.require<int64_t>("schemaVersion");
        const auto ids = reader.list<std::string>("ids", true);
        return std::set<std::string>(ids.begin(), ids.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool officialItemIsLegal(std::string_view id) { return OfficialContentRules::isValidItemID(id); }

}  // namespace

// --- Meta record --------------------------------------------------------------------------------

Json OfficialContentMeta::toJson() const {
    // Empty optionals are left out instead of being written as null; fromJson() turns a missing
    // key back into an empty optional.
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    if (etag) out["etag"] = *etag;
    if (lastSync) out["lastSync"] = AtomicJSONFile::encodeDate(*lastSync, true);
    if (lastCheck) out["lastCheck"] = AtomicJSONFile::encodeDate(*lastCheck, true);
    if (publisher) out["publisher"] = *publisher;
    if (manifestCursor) out["manifestCursor"] = *manifestCursor;
    return out;
}

OfficialContentMeta OfficialContentMeta::fromJson(const Json& json) {
    JsonReader reader(json);
    OfficialContentMeta meta;
    meta.schemaVersion = reader.get<int64_t>("schemaVersion", 1);
    meta.etag = reader.optional<std::string>("etag");
    meta.publisher = reader.optional<std::string>("publisher");
    meta.manifestCursor = reader.optional<int64_t>("manifestCursor");
    // A missing date is fine and stays empty, but text that is present and does not parse is
    // reported through the reader with its key.
    const auto date = [&](std::string_view key) -> std::optional<Date> {
        const auto text = reader.optional<std::string>(key);
        if (!text) return std::nullopt;
        auto parsed = Date::fromISO8601(*text);
        if (!parsed) reader.fail(key, "not an ISO 8601 date");
        return parsed;
    };
    meta.lastSync = date("lastSync");
    meta.lastCheck = date("lastCheck");
    return meta;
}

// --- Store --------------------------------------------------------------------------------------

OfficialContentStore::OfficialContentStore(std::optional<fs::path> base) : base_(std::move(base)) {}

// Reads an atomic, so it needs no lock. The value covers writes by every store in the process, not
// by this instance alone.
int64_t OfficialContentStore::writeGenerationToken() { return officialWriteGeneration.load(); }

std::optional<std::string> OfficialContentStore::cloudID(std::string_view officialID) {
    return OfficialContentRules::summaryID(officialID);
}

std::optional<std::string> OfficialContentStore::officialID(std::string_view cloudID) {
    return OfficialContentRules::itemID(cloudID);
}

fs::path OfficialContentStore::itemURL(std::string_view id) const { return ContentPaths::officialItemURL(id, base_); }

// An existing directory is no error for create_directories. Any other failure is dropped here, and
// the caller carries on to its own write.
void OfficialContentStore::ensureOfficialDirectoryLocked() {
    std::error_code ignored;
    fs::create_directories(ContentPaths::officialItemsDirectory(base_), ignored);
}

// Runs without a marker check, so the file is read on every call and a cursor changed outside this
// process is noticed. Two states must stay apart: a file holding "abc" exists and counts as cursor
// 0, while a missing or unreadable file leaves the cursor empty and the flag false.
void OfficialContentStore::refreshCursorLocked() {
    try {
        const std::string text = readFile(ContentPaths::officialCursorURL(base_), maxCursorFileBytes);
        // Thrown only to reach the handler below, so bytes that are not UTF-8 are treated like a
        // file that could not be read.
        if (!unicode::isValidUTF8(text)) throw FileError(ContentPaths::officialCursorURL(base_), "read", EILSEQ);
        cachedCursor_ = parseOfficialCursor(text);
        cachedCursorExists_ = true;
    } catch (const std::exception&) {
        cachedCursor_.reset();
        cachedCursorExists_ = false;
    }
}

// Cursor 120 at generation 7 gives "120#7", and without a cursor file "none#7", which differs from
// "0#7". The first part catches a cursor file that moved, the second catches local writes that
// leave the cursor alone. apply() builds the same text by hand, so the two formats must stay
// equal.
std::string OfficialContentStore::itemMarkerLocked() const {
    const std::string cursorPart = cachedCursorExists_ ? std::to_string(cachedCursor_.value_or(0)) : "none";
    return cursorPart + "#" + std::to_string(writeGenerationToken());
}

// Leaves cache_ filled on return, which is why callers dereference it unchecked. The marker is
// taken before the scan: if another store writes meanwhile, the marker is already out of date and
// the next call scans again.
void OfficialContentStore::refreshItemsLocked() {
    refreshCursorLocked();
    const std::string marker = itemMarkerLocked();
    if (cache_ && cacheCursorMarker_ == marker) return;

    std::map<std::string, OfficialContentItem> items;
    std::error_code error;
    // A missing directory sets the error code instead of throwing, so the loop is skipped and the
    // cache becomes an empty map.
    fs::directory_iterator it(ContentPaths::officialItemsDirectory(base_), error);
    const fs::directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (path.extension() != ".json") continue;
        std::string bytes;
        try {
            bytes = readFile(path, maxItemFileBytes);
        } catch (const std::exception&) {
            continue;
        }
        try {
            // The map key is the id inside the JSON, not the file name. One damaged file costs
            // only its own entry, because the handler sits inside the loop.
            OfficialContentItem item = OfficialContentItem::fromJson(json::parse(bytes));
            if (item.deleted) continue;
            std::string id = item.id;
            items.insert_or_assign(std::move(id), std::move(item));
        } catch (const std::exception& e) {
            Logger::warn("[TD-1661] 跳过损坏官方条目 " + path.filename().string() + "：" + describeError(e), logSource,
                         __LINE__);
        }
    }
    cache_ = std::move(items);
    cacheCursorMarker_ = marker;
}

// The marker here is the generation alone; the cursor plays no part. A missing or damaged file
// yields an empty set, so cachedTombstones_ holds a value whenever this returns.
void OfficialContentStore::refreshTombstonesLocked() {
    const std::string marker = std::to_string(writeGenerationToken());
    if (cachedTombstones_ && cachedTombstonesMarker_ == marker) return;
    cachedTombstonesMarker_ = marker;
    std::optional<std::set<std::string>> ids;
    try {
        ids = decodeTombstoneFile(readFile(ContentPaths::officialTombstonesURL(base_), maxTombstoneFileBytes));
    } catch (const std::exception&) {}
    cachedTombstones_ = ids.value_or(std::set<std::string>{});
}

void OfficialContentStore::persistTombstonesLocked(const std::set<std::string>& ids) {
    ensureOfficialDirectoryLocked();
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(id);  // a std::set is already in ascending order
    AtomicJSONFile::writeJSON(Json{{"schemaVersion", 1}, {"ids", std::move(list)}},
                              ContentPaths::officialTombstonesURL(base_));
}

// Changes a copy and persists it before touching the cache, so a throwing write leaves the cached
// set and the generation as they were. An id that is already present causes no write and no new
// generation.
void OfficialContentStore::markTombstonedLocked(const std::string& id) {
    refreshTombstonesLocked();
    std::set<std::string> next = *cachedTombstones_;
    if (!next.insert(id).second) return;
    persistTombstonesLocked(next);
    cachedTombstones_ = std::move(next);
    // Taking the new generation as its own marker lets this store keep the set it just wrote,
    // while other stores see a mismatch and read the file again.
    cachedTombstonesMarker_ = std::to_string(advanceOfficialGeneration());
}

// The reverse of markTombstonedLocked(), with the same order of copy, persist, then cache. An id
// without a tombstone returns early and does not advance the generation, so callers that also
// changed an item must advance it themselves.
void OfficialContentStore::clearTombstoneLocked(const std::string& id) {
    refreshTombstonesLocked();
    std::set<std::string> next = *cachedTombstones_;
    if (next.erase(id) == 0) return;
    persistTombstonesLocked(next);
    cachedTombstones_ = std::move(next);
    cachedTombstonesMarker_ = std::to_string(advanceOfficialGeneration());
}

// Touches only the file. Callers create the directory beforehand and afterwards replace or reset
// cache_ and advance the generation.
void OfficialContentStore::writeItemLocked(const OfficialContentItem& item) {
    AtomicJSONFile::write(json::write(item.toJson()), itemURL(item.id));
}

// Reads the disk on every call instead of trusting cachedMeta_. A missing or damaged record gives
// no value, and the callers then start from a default one.
std::optional<OfficialContentMeta> OfficialContentStore::readMetaLocked() {
    try {
        cachedMeta_ = OfficialContentMeta::fromJson(
            json::parse(readFile(ContentPaths::officialMetaURL(base_), maxMetaFileBytes)));
    } catch (const std::exception&) {
        cachedMeta_.reset();
    }
    return cachedMeta_;
}

void OfficialContentStore::writeMetaLocked(const OfficialContentMeta& meta) {
    cachedMeta_ = meta;
    ensureOfficialDirectoryLocked();
    try {
        AtomicJSONFile::writeJSON(meta.toJson(), ContentPaths::officialMetaURL(base_));
    } catch (const std::exception&) {
        // Recording a synchronisation never fails; the next one writes the file again.
    }
}

OfficialContentMeta OfficialContentStore::meta() {
    std::lock_guard guard(lock_);
    return readMetaLocked().value_or(OfficialContentMeta{});
}

std::optional<Date> OfficialContentStore::lastSync() {
    std::lock_guard guard(lock_);
    return readMetaLocked().value_or(OfficialContentMeta{}).lastSync;
}

// Empty means no readable cursor file; 0 can also come from a file whose text is not a valid
// number.
std::optional<int64_t> OfficialContentStore::cursor() {
    std::lock_guard guard(lock_);
    refreshCursorLocked();
    return cachedCursor_;
}

// Depends on the cursor file being readable, not on the meta record, so markSynced() alone does
// not make this true.
bool OfficialContentStore::hasSynced() {
    std::lock_guard guard(lock_);
    refreshCursorLocked();
    return cachedCursorExists_;
}

// Returns copies, so the result stays valid after the lock is released and the cache is replaced.
std::vector<OfficialContentItem> OfficialContentStore::list(OfficialContentKind kind) {
    std::lock_guard guard(lock_);
    refreshItemsLocked();
    std::vector<OfficialContentItem> out;
    // std::map orders std::string keys byte by byte, which for UTF-8 is code-point order.
    for (const auto& [id, item] : *cache_)
        if (item.kind == kind) out.push_back(item);
    return out;
}

std::optional<OfficialContentItem> OfficialContentStore::load(const std::string& id) {
    std::lock_guard guard(lock_);
    refreshItemsLocked();
    const auto found = cache_->find(id);
    if (found == cache_->end()) return std::nullopt;
    return found->second;
}

size_t OfficialContentStore::itemCount() {
    std::lock_guard guard(lock_);
    refreshItemsLocked();
    return cache_->size();
}

std::set<std::string> OfficialContentStore::tombstonedOfficialIDs() {
    std::lock_guard guard(lock_);
    refreshTombstonesLocked();
    return *cachedTombstones_;
}

// Tombstoned ids without the official prefix are ignored. The prefix followed by "drums" becomes
// "factory:drums", while the prefix followed by "template-a" is left to hiddenTemplateEntryIDs(),
// which returns "a".
std::set<std::string> OfficialContentStore::hiddenFactoryIDs() {
    std::lock_guard guard(lock_);
    refreshTombstonesLocked();
    std::set<std::string> out;
    const std::string_view prefix = OfficialContentRules::idPrefix;
    for (const auto& id : *cachedTombstones_) {
        if (!id.starts_with(prefix)) continue;
        const std::string rest = id.substr(prefix.size());
        if (rest.starts_with("template-")) continue;
        out.insert("factory:" + rest);
    }
    return out;
}

std::set<std::string> OfficialContentStore::hiddenTemplateEntryIDs() {
    std::lock_guard guard(lock_);
    refreshTombstonesLocked();
    std::set<std::string> out;
    const std::string prefix = std::string(OfficialContentRules::idPrefix) + "template-";
    for (const auto& id : *cachedTombstones_)
        if (id.starts_with(prefix)) out.insert(id.substr(prefix.size()));
    return out;
}

// Works on copies of the items and tombstones and installs them in the caches only near the end.
// Removals run before live items, so an id that appears as both in one page ends up live: its file
// is deleted, written again, and its tombstone lifted.
OfficialContentApplyResult OfficialContentStore::apply(const OfficialContentChanges& changes) {
    std::lock_guard guard(lock_);
    refreshItemsLocked();
    refreshTombstonesLocked();
    std::map<std::string, OfficialContentItem> working = *cache_;
    std::set<std::string> tombstones = *cachedTombstones_;
    bool tombstonesChanged = false;
    OfficialContentApplyResult result;
    ensureOfficialDirectoryLocked();

    std::vector<std::string> removed;
    std::set<std::string> seenRemoved;
    // The same id can arrive as a tombstone and as a deleted item. The set filters repeats while
    // the vector keeps the order of first appearance.
    const auto noteRemoved = [&](const std::string& id) {
        if (seenRemoved.insert(id).second) removed.push_back(id);
    };
    for (const auto& tombstone : changes.tombstones) noteRemoved(tombstone.id);
    for (const auto& item : changes.items)
        if (item.deleted) noteRemoved(item.id);

    for (const auto& id : removed) {
        // A removal counts as a change only when it changes something, so a page applied again
        // reports none.
        if (tombstones.insert(id).second) {
            tombstonesChanged = true;
            result.didChange = true;
        }
        const bool legal = officialItemIsLegal(id);
        if (const auto found = working.find(id); found != working.end()) {
            // Must run before the erase, since it needs the kind of the stored item. An id that is
            // not in the working copy is not reported, so repeating a removal does not list the
            // entry again.
            if (legal && found->second.kind == OfficialContentKind::templateProject)
                if (auto entry = OfficialContentRules::templateEntryID(id))
                    result.removedTemplateEntryIDs.push_back(std::move(*entry));
            working.erase(found);
            result.didChange = true;
        }
        // File names are not one-to-one ("official-x" and "official:x" share one), so only a
        // legal identifier may remove a file: an illegal one could name a live item's file.
        if (legal) {
            std::error_code ignored;
            // fs::remove returns true only when a file was really deleted. This also catches a
            // file the cache had skipped, such as a damaged one, and counts its removal as a
            // change.
            if (fs::remove(itemURL(id), ignored)) result.didChange = true;
        }
    }

    for (const auto& item : changes.items) {
        if (item.deleted) continue;
        if (!officialItemIsLegal(item.id)) {
            Logger::warn("[TD-1661] 跳过非法官方条目 id：" + item.id, logSource, __LINE__);
            continue;
        }
        // The file is written even when the item is equal to the known one; only a new or
        // different item sets didChange.
        writeItemLocked(item);
        const auto found = working.find(item.id);
        if (found == working.end() || !(found->second == item)) result.didChange = true;
        working.insert_or_assign(item.id, item);
        // An item that is delivered live again must lose its tombstone, or the hidden-id queries
        // would go on listing it.
        if (tombstones.erase(item.id) > 0) {
            tombstonesChanged = true;
            result.didChange = true;
        }
        // Unlike removals, live templates are reported even when nothing in them changed.
        if (item.kind == OfficialContentKind::templateProject)
            if (auto entry = OfficialContentRules::templateEntryID(item.id))
                result.upsertedTemplateEntryIDs.push_back(std::move(*entry));
    }

    if (tombstonesChanged) {
        persistTombstonesLocked(tombstones);
        cachedTombstones_ = std::move(tombstones);
        cachedTombstonesMarker_ = std::to_string(advanceOfficialGeneration());
    }

    // Written after the item files and tombstones. If one of those writes throws, the stored
    // cursor keeps its previous value and does not claim a page that was only partly applied.
    AtomicJSONFile::write(std::to_string(changes.cursor), ContentPaths::officialCursorURL(base_));
    cachedCursor_ = changes.cursor;
    cachedCursorExists_ = true;
    cache_ = std::move(working);
    const int64_t generation = advanceOfficialGeneration();
    // Matches what itemMarkerLocked() will compute next, for example "120#9", so this store skips
    // a rescan while the others do one. It has to use the generation from this last advance,
    // because a tombstone change above already consumed an earlier one.
    cacheCursorMarker_ = std::to_string(changes.cursor) + "#" + std::to_string(generation);
    return result;
}

// Merges into the record on disk: an empty argument keeps the stored value instead of clearing it.
// The sync time is always replaced, the check time only when recordCheck is set.
void OfficialContentStore::markSynced(const std::optional<std::string>& etag,
                                      const std::optional<std::string>& publisher,
                                      std::optional<int64_t> manifestCursor, Date at, bool recordCheck) {
    std::lock_guard guard(lock_);
    OfficialContentMeta meta = readMetaLocked().value_or(OfficialContentMeta{});
    if (etag) meta.etag = etag;
    if (publisher) meta.publisher = publisher;
    if (manifestCursor) meta.manifestCursor = manifestCursor;
    meta.lastSync = at;
    if (recordCheck) meta.lastCheck = at;
    writeMetaLocked(meta);
}

// Moves only the check time; the sync time, tag, publisher and manifest cursor are carried over
// from the stored record.
void OfficialContentStore::markChecked(Date at) {
    std::lock_guard guard(lock_);
    OfficialContentMeta meta = readMetaLocked().value_or(OfficialContentMeta{});
    meta.lastCheck = at;
    writeMetaLocked(meta);
}

// The file is written before the tombstone is cleared, so a failed write leaves the id tombstoned.
// The final advance is needed even though clearTombstoneLocked() may have made one, because that
// happens only if a tombstone existed.
void OfficialContentStore::upsertLocal(const OfficialContentItem& item) {
    std::lock_guard guard(lock_);
    ensureOfficialDirectoryLocked();
    writeItemLocked(item);
    clearTombstoneLocked(item.id);
    cache_.reset();
    advanceOfficialGeneration();
}

// A missing file is no error, and the tombstone is still recorded. If an existing file cannot be
// deleted, the throw comes before the tombstone is written, so the id is not marked as removed
// while its file remains.
void OfficialContentStore::removeLocal(const std::string& id) {
    std::lock_guard guard(lock_);
    ensureOfficialDirectoryLocked();
    // As in apply(): an illegal identifier must not remove the file of the legal one it maps to.
    if (officialItemIsLegal(id)) {
        const fs::path url = itemURL(id);
        std::error_code error;
        if (fs::exists(url, error)) {
            fs::remove(url, error);
            if (error) throw FileError(url, "remove", error.value());
        }
    }
    markTombstonedLocked(id);
    cache_.reset();
    advanceOfficialGeneration();
}

void OfficialContentStore::applyWriteReceipt(const OfficialContentWriteReceipt& receipt, bool deleted) {
    // removeLocal() takes lock_ itself, so this branch has to finish before the guard below is
    // created.
    if (deleted) {
        removeLocal(receipt.id);
        return;
    }
    std::lock_guard guard(lock_);
    ensureOfficialDirectoryLocked();
    refreshItemsLocked();
    const auto found = cache_->find(receipt.id);
    // A receipt carries no content to build an item from here, so one for an unknown id changes
    // nothing.
    if (found == cache_->end()) return;
    // Edits a copy, so the cached entry keeps its old values if the write throws. Apart from the
    // revision, the sequence and, when supplied, the update time, the item is written back as it
    // was.
    OfficialContentItem item = found->second;
    item.revision = receipt.revision;
    item.seq = receipt.seq;
    if (receipt.updatedAt) item.updatedAt = receipt.updatedAt;
    writeItemLocked(item);
    clearTombstoneLocked(item.id);
    cache_.reset();
    advanceOfficialGeneration();
}

}  // namespace qarn
