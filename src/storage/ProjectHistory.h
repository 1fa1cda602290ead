#pragma once
// The short history of a project's document file: whole copies of "arrangement.json" in the
// folder "history", named "arrangement-" + local time stamp + ".json". Saving archives the file
// about to be replaced at most once per interval and only when it changed; a restore archives the
// current document first, so it can itself be undone. `ProjectDocument` offers the same
// operations under its own name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"

namespace qarn {

class ProjectHistory {
public:
    ProjectHistory() = delete;

    struct HistoryArchiveEntry {
        std::filesystem::path url;
        std::optional<Date> date;  // parsed from the name; absent when it does not parse
        bool operator==(const HistoryArchiveEntry&) const = default;
    };

    static constexpr double minInterval = 300;  // seconds between archives made by saving
    static constexpr int keep = 20;             // archives kept by saving

    static std::filesystem::path historyDirectory(const std::filesystem::path& projectRoot);

    // Newest first; empty when the folder is missing or unreadable. Only names that begin with
    // "arrangement-" and end with ".json" count.
    static std::vector<HistoryArchiveEntry> listHistoryArchives(const std::filesystem::path& projectRoot);

    // Puts the archive's bytes in place of "arrangement.json" in one atomic replacement, after
    // archiving the current document (not throttled, not pruned). A missing archive does nothing.
    // Throws FileError; "arrangement.json" is unchanged then.
    static void restore(const std::filesystem::path& archiveURL, const std::filesystem::path& projectRoot);

    // Archives "arrangement.json" unless the newest archive is younger than `minInterval` or holds
    // the same bytes; prunes to `keep` afterwards. A time stamp more than `minInterval` in the
    // future (a clock that was set back) does not count as recent. Never throws: a failure is
    // logged and gives false.
    static bool archiveCurrentIfNeeded(const std::filesystem::path& projectRoot, double minInterval, int keep);

    // Deletes the oldest archives beyond `keep`, ignoring failures.
    static void pruneHistory(const std::filesystem::path& projectRoot, int keep);

    // "arrangement-2026-03-01T14-05-09.123.json" in the machine's local time zone.
    static std::string archiveName(Date date);
    // The time stamp of such a name, or nothing when it does not match the pattern exactly.
    static std::optional<Date> parseArchiveName(std::string_view name);
};

}  // namespace qarn
