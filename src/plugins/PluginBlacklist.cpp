/*
 * Keeps the table of blocked plug-ins in memory and moves it to and from a JSON file. The mere
 * presence of a fingerprint blocks it, whatever the count or reason. The store's public instance
 * methods take the lock once and then work on the map directly or through saveLocked, since the
 * mutex is not recursive. Loading and saving share decode, so content that load would reject is
 * what a save copies aside before overwriting.
 */
#include "plugins/PluginBlacklist.h"

#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/Json.h"
#include "plugins/PluginScanFiles.h"

namespace qarn {

namespace fs = std::filesystem;

std::string_view toString(PluginBlacklistReason reason) {
    switch (reason) {
        case PluginBlacklistReason::scanCrash: return "scanCrash";
        case PluginBlacklistReason::instantiateCrash: return "instantiateCrash";
        case PluginBlacklistReason::renderCrash: return "renderCrash";
        case PluginBlacklistReason::manual: return "manual";
    }
    return "manual";
}

// Searches through toString, so both directions share one set of texts. A new enumerator must join
// this list too, or entries stored with it fail to decode.
template <> std::optional<PluginBlacklistReason> fromString<PluginBlacklistReason>(std::string_view text) {
    for (const PluginBlacklistReason reason :
         {PluginBlacklistReason::scanCrash, PluginBlacklistReason::instantiateCrash, PluginBlacklistReason::renderCrash,
          PluginBlacklistReason::manual}) {
        if (toString(reason) == text) return reason;
    }
    return std::nullopt;
}

Json PluginBlacklistEntry::toJson() const {
    return Json{
        {"fingerprint", fingerprint},
        {"format", std::string(toString(format))},
        {"name", name},
        {"reason", std::string(toString(reason))},
        {"crashCount", crashCount},
        {"firstSeen", firstSeen.timeIntervalSinceReferenceDate()},
        {"lastSeen", lastSeen.timeIntervalSinceReferenceDate()},
    };
}

PluginBlacklistEntry PluginBlacklistEntry::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    PluginBlacklistEntry entry;
    entry.fingerprint = reader.require<std::string>("fingerprint");
    entry.format = reader.requireEnum<PluginFormat>("format", fromString<PluginFormat>);
    entry.name = reader.require<std::string>("name");
    entry.reason = reader.requireEnum<PluginBlacklistReason>("reason", fromString<PluginBlacklistReason>);
    entry.crashCount = reader.require<std::int64_t>("crashCount");
    entry.firstSeen = Date(reader.require<double>("firstSeen"));
    entry.lastSeen = Date(reader.require<double>("lastSeen"));
    return entry;
}

std::optional<PluginBlacklistEntry> PluginBlacklistStore::entry(const std::string& fingerprint) const {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(fingerprint);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

bool PluginBlacklistStore::isBlocked(const std::string& fingerprint) const {
    std::lock_guard guard(lock_);
    return entries_.count(fingerprint) > 0;
}

std::vector<PluginBlacklistEntry> PluginBlacklistStore::allEntries() const {
    std::lock_guard guard(lock_);
    std::vector<PluginBlacklistEntry> all;
    all.reserve(entries_.size());
    for (const auto& [fingerprint, entry] : entries_) all.push_back(entry);
    return all;
}

std::size_t PluginBlacklistStore::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void PluginBlacklistStore::recordCrash(const std::string& fingerprint, PluginFormat format, const std::string& name,
                                       PluginBlacklistReason reason) {
    const Date now = Date::now();
    std::lock_guard guard(lock_);
    const auto found = entries_.find(fingerprint);
    if (found != entries_.end()) {
        // A second crash turns a count of 1 into 2 and leaves firstSeen alone. The latest reason
        // wins, so a manual block that later crashes is listed under the reason given here.
        PluginBlacklistEntry& entry = found->second;
        ++entry.crashCount;
        entry.lastSeen = now;
        entry.format = format;
        entry.name = name;
        entry.reason = reason;
        return;
    }
    // The map key and entry.fingerprint hold the same text; encode writes just the entry, and load
    // rebuilds the key from it.
    entries_.emplace(fingerprint, PluginBlacklistEntry{fingerprint, format, name, reason, 1, now, now});
}

void PluginBlacklistStore::recordManual(const std::string& fingerprint, PluginFormat format, const std::string& name) {
    const Date now = Date::now();
    std::lock_guard guard(lock_);
    const auto found = entries_.find(fingerprint);
    if (found != entries_.end()) {
        PluginBlacklistEntry& entry = found->second;
        // crashCount stays: an entry with 3 crashes still shows 3 after a manual block. A new
        // manual entry also starts at 1.
        entry.reason = PluginBlacklistReason::manual;
        entry.lastSeen = now;
        entry.format = format;
        entry.name = name;
        return;
    }
    entries_.emplace(fingerprint,
                     PluginBlacklistEntry{fingerprint, format, name, PluginBlacklistReason::manual, 1, now, now});
}

void PluginBlacklistStore::remove(const std::string& fingerprint) {
    std::lock_guard guard(lock_);
    entries_.erase(fingerprint);
}

void PluginBlacklistStore::removeAndSave(const std::string& fingerprint, const fs::path& file) {
    // One hold spans both steps, so no other thread's change can slip in between; calling save()
    // below would lock the mutex twice.
    std::lock_guard guard(lock_);
    entries_.erase(fingerprint);
    try {
        saveLocked(file);
    } catch (const Error&) {
        // The entry is gone in memory; the file catches up with the next save.
    }
}

std::vector<PluginBlacklistEntry> PluginBlacklistStore::decode(std::string_view bytes) {
    const Json array = json::parse(bytes);
    if (!array.is_array()) throw JsonError({}, "expected an array of blacklist entries");
    std::map<std::string, PluginBlacklistEntry> table;
    for (std::size_t i = 0; i < array.size(); ++i) {
        PluginBlacklistEntry entry = PluginBlacklistEntry::fromJson(array[i], "[" + std::to_string(i) + "]");
        // Does nothing when the fingerprint is already there, so the first of two entries stays. A
        // malformed entry has already thrown above and failed the whole array.
        table.try_emplace(entry.fingerprint, std::move(entry));
    }
    std::vector<PluginBlacklistEntry> entries;
    entries.reserve(table.size());
    for (auto& [fingerprint, entry] : table) entries.push_back(std::move(entry));
    return entries;
}

std::string PluginBlacklistStore::encode(const std::vector<PluginBlacklistEntry>& entries) {
    Json array = Json::array();
    for (const PluginBlacklistEntry& entry : entries) array.push_back(entry.toJson());
    return json::write(array);
}

// The caller must hold lock_. allEntries() would take it again, so the copying is repeated here.
void PluginBlacklistStore::saveLocked(const fs::path& file) const {
    std::vector<PluginBlacklistEntry> entries;
    entries.reserve(entries_.size());
    for (const auto& [fingerprint, entry] : entries_) entries.push_back(entry);
    // Encoded before the file is touched: if this throws, the old content stays.
    const std::string bytes = encode(entries);
    // decode serves as the test here: its result is dropped, and a throw marks the old content as
    // unusable.
    const bool kept = PluginScanFiles::keepAsideUnusable(file, [](std::string_view old) { decode(old); });
    if (!kept) throw FileError(file, "keep aside", EEXIST, "the unusable file could not be copied aside");
    writeFileAtomically(file, bytes);
}

void PluginBlacklistStore::save(const fs::path& file) const {
    std::lock_guard guard(lock_);
    saveLocked(file);
}

void PluginBlacklistStore::load(const fs::path& file) {
    std::lock_guard guard(lock_);
    const std::optional<std::string> bytes = PluginScanFiles::read(file);
    if (!bytes) {
        // A missing file is passed over silently; one that exists but gave no bytes is logged.
        if (existsNoFollow(file)) PluginScanFiles::logUnusable(file, "unreadable");
        return;
    }
    std::vector<PluginBlacklistEntry> entries;
    try {
        entries = decode(*bytes);
    } catch (const JsonError& e) {
        PluginScanFiles::logUnusable(file, e.describe());
        return;
    }
    // Reached only after a full decode. The table is replaced, not merged: an entry recorded but
    // never saved is gone.
    entries_.clear();
    // The pair builds its key before its value, so the fingerprint is copied before the entry is
    // moved from.
    for (PluginBlacklistEntry& entry : entries) entries_.emplace(entry.fingerprint, std::move(entry));
}

}  // namespace qarn
