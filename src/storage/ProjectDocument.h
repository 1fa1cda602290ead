#pragma once
// A project on disk is a folder: the document file "arrangement.json" (a versioned snapshot of the
// arrangement), its history, takes, content-addressed assets and application data. This type owns
// the document file and the fixed names of the folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ProjectHistory.h"

namespace qarn {

class ProjectDocument {
public:
    ProjectDocument() = delete;

    static constexpr int64_t currentVersion = 1;
    // Documents are read whole; anything larger is refused rather than parsed.
    static constexpr uint64_t maxDocumentBytes = uint64_t(256) << 20;

    using HistoryArchiveEntry = ProjectHistory::HistoryArchiveEntry;

    static std::filesystem::path arrangementFileURL(const std::filesystem::path& projectRoot);
    static std::filesystem::path processedDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path recordingsDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path takesDirectory(const std::filesystem::path& projectRoot);

    // The obsolete absolute-path format: valid UTF-8 mentioning "filePath" or "vocalRenderPath"
    // as a key. Consulted only for bytes that did not decode as a snapshot.
    static bool isLegacyAbsoluteFormat(std::string_view bytes);

    // Moves "arrangement.json.tmp" into place when "arrangement.json" is missing; a present
    // document always wins and is never replaced. Never throws.
    static bool recoverTmpIfNeeded(const std::filesystem::path& projectRoot);

    // Whether `url` lies strictly below `directory`, comparing standardised components ("." and
    // ".." resolved, symbolic links not followed) exactly.
    static bool isInside(const std::filesystem::path& url, const std::filesystem::path& directory);
    // The components of `url` below `projectRoot` joined with "/", or nothing when not inside.
    static std::optional<std::string> relativeAssetPath(const std::filesystem::path& url,
                                                        const std::filesystem::path& projectRoot);

    // History (see ProjectHistory).
    static std::vector<HistoryArchiveEntry> listHistoryArchives(const std::filesystem::path& projectRoot) {
        return ProjectHistory::listHistoryArchives(projectRoot);
    }
    static void restore(const std::filesystem::path& archiveURL, const std::filesystem::path& projectRoot) {
        ProjectHistory::restore(archiveURL, projectRoot);
    }
    static bool archiveCurrentIfNeeded(const std::filesystem::path& projectRoot, double minInterval, int keep) {
        return ProjectHistory::archiveCurrentIfNeeded(projectRoot, minInterval, keep);
    }
    static void pruneHistory(const std::filesystem::path& projectRoot, int keep) {
        ProjectHistory::pruneHistory(projectRoot, keep);
    }

    // Standardised path components ("/" first for an absolute path), without a trailing empty one.
    static std::vector<std::string> standardizedComponents(const std::filesystem::path& url);
};

}  // namespace qarn
