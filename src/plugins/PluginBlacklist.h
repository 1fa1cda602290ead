#pragma once
// The plug-ins that must not be loaded: those that crashed the scanner (or, by a caller's report,
// crashed while instantiated or rendering) and those the user blocked. One entry blocks; counts and
// dates are kept for the user's eyes only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/mixer/PluginFormat.h"
#include "platform/Date.h"

namespace qarn {

using Json = nlohmann::json;

enum class PluginBlacklistReason { scanCrash, instantiateCrash, renderCrash, manual };

std::string_view toString(PluginBlacklistReason reason);
template <> std::optional<PluginBlacklistReason> fromString<PluginBlacklistReason>(std::string_view text);

struct PluginBlacklistEntry {
    // The plug-in's fingerprint, or "vst3path:" + bundle path for a bundle that crashed the
    // scanner before its identity was known.
    std::string fingerprint;
    PluginFormat format = PluginFormat::vst3;
    std::string name;
    PluginBlacklistReason reason = PluginBlacklistReason::manual;
    std::int64_t crashCount = 1;
    Date firstSeen;
    Date lastSeen;

    // Seven keys, all required when reading; dates as seconds since 2001.
    Json toJson() const;
    static PluginBlacklistEntry fromJson(const Json& json, const std::string& path = {});
    bool operator==(const PluginBlacklistEntry&) const = default;
};

// The table, keyed by fingerprint. Every operation holds the store's lock for its whole length,
// file work included; callers get copies. Nothing here saves by itself.
class PluginBlacklistStore {
public:
    static constexpr const char* fileName = "plugin-blacklist.json";

    PluginBlacklistStore() = default;
    PluginBlacklistStore(const PluginBlacklistStore&) = delete;
    PluginBlacklistStore& operator=(const PluginBlacklistStore&) = delete;

    std::optional<PluginBlacklistEntry> entry(const std::string& fingerprint) const;
    bool isBlocked(const std::string& fingerprint) const;
    // Ascending by fingerprint.
    std::vector<PluginBlacklistEntry> allEntries() const;
    std::size_t count() const;

    // A new entry counts 1; a known one counts one more, takes the new format, name and reason and
    // keeps its first date.
    void recordCrash(const std::string& fingerprint, PluginFormat format, const std::string& name,
                     PluginBlacklistReason reason);
    // Reason `manual`; a known entry keeps its count and first date.
    void recordManual(const std::string& fingerprint, PluginFormat format, const std::string& name);
    void remove(const std::string& fingerprint);
    // remove, then save to `file` under the same hold of the lock. A failed save is ignored.
    void removeAndSave(const std::string& fingerprint, const std::filesystem::path& file);

    // Writes the table as one compact JSON array, atomically. A file already there that cannot be
    // read back as a blacklist is first copied aside (and logged); when no copy can be made it is
    // not overwritten. Throws Error (JsonError, FileError) on failure; the table stays either way.
    void save(const std::filesystem::path& file) const;
    // Replaces the table with the file's entries (the first of two with one fingerprint wins). A
    // missing, unreadable or undecodable file leaves the table as it was.
    void load(const std::filesystem::path& file);

    // The entries of a file's content, first of a fingerprint kept, ascending. Throws JsonError.
    static std::vector<PluginBlacklistEntry> decode(std::string_view bytes);
    // The file's content for these entries.
    static std::string encode(const std::vector<PluginBlacklistEntry>& entries);

private:
    void saveLocked(const std::filesystem::path& file) const;

    mutable std::mutex lock_;
    std::map<std::string, PluginBlacklistEntry> entries_;
};

}  // namespace qarn
