#pragma once
// A project on disk is a folder: the document file "arrangement.json" (a versioned snapshot of the
// arrangement), its history, takes, content-addressed assets and application data. This type owns
// the document file and the fixed names of the folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/Sound.h"
#include "model/document/Arrangement.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "storage/AssetRepository.h"
#include "storage/ProjectHistory.h"

namespace qarn {

class SoundLibraryStore;

class ProjectDocument {
public:
    ProjectDocument() = delete;

    static constexpr int64_t currentVersion = 1;
    // Documents are read whole; anything larger is refused rather than parsed.
    static constexpr uint64_t maxDocumentBytes = uint64_t(256) << 20;

    using HistoryArchiveEntry = ProjectHistory::HistoryArchiveEntry;

    // The stored form of the document file and of every take's document.
    struct Snapshot {
        int64_t projectVersion = currentVersion;
        Arrangement arrangement;

        Snapshot(int64_t projectVersion, Arrangement arrangement)
            : projectVersion(projectVersion), arrangement(std::move(arrangement)) {}
        bool operator==(const Snapshot&) const = default;

        Json toJson() const;
        // Both keys required; other keys ignored. Throws JsonError.
        static Snapshot fromJson(const Json& value);
        // Parses and decodes the bytes of a document file. Throws JsonError.
        static Snapshot decode(std::string_view bytes);
        // The stored bytes: `AtomicJSONFile::encode(toJson())`, written without a tree of the
        // blocks' notes and controller events (as `save` writes them). Throws JsonError as that does.
        std::string encode() const;
        // The same through a generic tree of the whole text: what `decode` falls back on, and
        // what gives every error.
        static Snapshot decodeThroughTree(std::string_view bytes);
        // The large lists decoded straight from the text; nothing when the text is not a valid
        // snapshot or is one of the rare forms left to the tree (then `decodeThroughTree` tells
        // why). `readable`: the bytes that may be read from `bytes.data()`; with 64 past the
        // text the parser needs no copy of it.
        static std::optional<Snapshot> decodeQuickly(std::string_view bytes, size_t readable);
        // The same, reading `text` in place (its buffer leaves room past the text) and letting it
        // go once parsed, as the records no longer need it; `text` may then be empty on nothing.
        static std::optional<Snapshot> decodeQuicklyReleasing(std::string& text);
    };

    class LoadError : public Error {
    public:
        enum class Case { unsupportedFutureVersion, legacyAbsoluteFormat };
        static LoadError unsupportedFutureVersion(int64_t version);
        static LoadError legacyAbsoluteFormat();
        Case errorCase() const { return case_; }
        int64_t version() const { return version_; }
        std::string describe() const override;

    private:
        LoadError(Case c, std::string message, int64_t version);
        Case case_;
        int64_t version_;
    };

    class SaveError : public Error {
    public:
        enum class Case { externalSourceMissing };
        static SaveError externalSourceMissing(std::string path);
        Case errorCase() const { return Case::externalSourceMissing; }
        const std::string& path() const { return path_; }
        std::string describe() const override;

    private:
        SaveError(std::string message, std::string path);
        std::string path_;
    };

    static std::filesystem::path arrangementFileURL(const std::filesystem::path& projectRoot);
    static std::filesystem::path processedDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path recordingsDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path takesDirectory(const std::filesystem::path& projectRoot);

    // Reads "arrangement.json": FileError when it cannot be read, LoadError for the legacy
    // format or a newer version, JsonError for anything else that is not a snapshot. Nothing is
    // migrated or rewritten.
    static Snapshot load(const std::filesystem::path& projectRoot);

    // Writes the arrangement as the project's document: records the user sounds it uses,
    // collects audio it still references by absolute path into the asset repository, archives
    // the previous document when due, and replaces "arrangement.json" atomically. Stamps nothing;
    // the caller's arrangement is not changed. Throws; the previous document stays on failure.
    static void save(const Arrangement& arrangement, const std::filesystem::path& projectRoot,
                     const SoundLibraryStore& embeddedSoundLibrary);

    // The arrangement as `save` writes it, before its assets are collected: the user sounds it
    // uses embedded and listed.
    static Arrangement storedForm(const Arrangement& arrangement, const SoundLibraryStore& embeddedSoundLibrary);

    // Turns every external clip and vocal-render reference into a project asset, re-keying pitch
    // edits made for the old file. Throws SaveError or the repository's errors.
    static void collectExternalAssets(Arrangement& arrangement, const std::filesystem::path& projectRoot);
    // The same with the asset identifier of each file (path, kind, display name) given by `collect`.
    using AssetCollector =
        std::function<std::string(const std::filesystem::path&, AssetRepository::Kind, const std::string&)>;
    static void collectExternalAssets(Arrangement& arrangement, const AssetCollector& collect);

    // The obsolete absolute-path format: valid UTF-8 mentioning "filePath" or "vocalRenderPath"
    // as a key. Consulted only for bytes that did not decode as a snapshot.
    static bool isLegacyAbsoluteFormat(std::string_view bytes);

    // For a project being opened, before any save to it. When "arrangement.json" is missing,
    // moves "arrangement.json.tmp" into place, or else the newest complete document among the
    // temporary files the atomic writer leaves when a save is killed; a present document always
    // wins and is never replaced. Then, when the document is there, removes the writers'
    // temporary files from every folder of the project that the system writes (regular files
    // of the temporary naming only; of the older naming only for the names written in that
    // folder), and gives stored audio named after a temporary file its proper name
    // (AssetRepository::repairTemporaryFileNames). True when a document was moved into place.
    // Never throws.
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
