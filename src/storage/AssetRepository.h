#pragma once
// The content-addressed audio of a project: files in "assets" under names of our choosing, each
// described by one entry of "assets/manifest.json". Documents name assets by identifier only; a
// file whose content is already stored is not stored twice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Json.h"

namespace qarn {

class AssetRepository {
public:
    AssetRepository() = delete;

    enum class Kind { audio, vocalRender };

    struct Entry {
        std::string assetID;   // first 12 characters of a UUID's text: "0A1B2C3D-4E5"
        std::string sha256;    // 64 lower-case hexadecimal digits
        std::string origName;  // display name
        Kind kind = Kind::audio;
        int64_t bytes = 0;     // size of the source when collected
        std::string fileName;  // name of the stored file in "assets": one plain path component

        Entry() = default;
        Entry(std::string assetID, std::string sha256, std::string origName, Kind kind, int64_t bytes,
              std::string fileName);
        bool operator==(const Entry&) const = default;

        Json toJson() const;
        // All six keys required with their types and a known kind; a `fileName` that is not a
        // single plain component is refused as well.
        static Entry fromJson(const Json& json, const std::string& path = {});
    };

    class RepoError : public Error {
    public:
        enum class Case {
            sourceMissing,
            unreadableSource,
            copyFailed,
            // The manifest exists but cannot be read or decoded. It is left as it is: writing the
            // list back would drop every entry it held.
            manifestUnreadable,
        };
        static RepoError sourceMissing(std::string path);
        static RepoError unreadableSource(std::string path);
        static RepoError copyFailed(std::string path, std::string underlying);
        static RepoError manifestUnreadable(std::string path, std::string underlying);

        Case errorCase() const { return case_; }
        const std::string& path() const { return path_; }
        const std::string& underlying() const { return underlying_; }
        std::string describe() const override;

    private:
        RepoError(Case c, std::string message, std::string path, std::string underlying);
        Case case_;
        std::string path_;
        std::string underlying_;
    };

    // The manifest is read whole; a larger one is refused as unreadable.
    static constexpr uint64_t maxManifestBytes = uint64_t(64) << 20;

    static std::filesystem::path assetsDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path manifestURL(const std::filesystem::path& projectRoot);

    // Brings a file into the repository and gives its identifier: the identifier of an entry with
    // the same digest (restoring its stored file when that was deleted), else a new entry. The
    // stored copy is flushed to disk and checked against the digest before it is named, and a new
    // one is named only once the manifest lists it, so no stop leaves a stored file without an
    // entry. A temporary file of the writers' naming is taken as the file it stands for: its
    // extension and, without `origName`, its name are that file's. The source is never changed.
    // Throws RepoError, or the manifest write's error.
    static std::string collect(const std::filesystem::path& source, Kind kind,
                               const std::optional<std::string>& origName, const std::filesystem::path& projectRoot);

    // The entry `collect` would give the file, without storing anything: the one among `entries`
    // with the same digest, else a new one appended to `entries` whose stored file is yet to be
    // written. Throws RepoError for a source that is missing or cannot be read.
    static Entry entryFor(const std::filesystem::path& source, Kind kind, const std::optional<std::string>& origName,
                          std::vector<Entry>& entries);

    // Brings the entries of the project `from` with these identifiers, and their stored files
    // (checked against their digests), into the repository of the project `to`, which keeps its
    // other entries; the manifest lists a copy only once the copy has its name. Entries whose
    // stored file is missing in `from` are left out. Throws RepoError (a manifest on either side
    // that cannot be read, a copy that fails or comes out different) or the manifest write's
    // errors; then the target's manifest and stored files are as they were.
    static void copyEntries(const std::set<std::string>& assetIDs, const std::filesystem::path& from,
                            const std::filesystem::path& to);

    // Called with a stored file's path just before a copy takes that name; tests fail the
    // placement there. Empty by default.
    static void setBeforePlacingForTesting(std::function<void(const std::filesystem::path&)> probe);

    // Gives the stored files that earlier versions named after a temporary source file
    // ("<identifier>.qarn-tmp-…") the extension of the name the source stood for, as the entry's
    // display name keeps it ("demo-loop.wav"), and the manifest the new names. At every moment the
    // manifest names an existing file: the new name is linked first and the old one removed after
    // the manifest write; an old name such a repair left behind (a second link of a stored file) is
    // removed too. Entries whose new name is taken, a manifest that cannot be read or written, and
    // a file system without links leave everything as it was. Only for a project no one else is
    // writing to. The number of entries renamed; never throws.
    static size_t repairTemporaryFileNames(const std::filesystem::path& projectRoot);

    // The entries; empty when the manifest is missing or cannot be decoded.
    static std::vector<Entry> loadEntries(const std::filesystem::path& projectRoot);
    // The entries; empty when the manifest is missing, RepoError::manifestUnreadable when it
    // exists but cannot be read or decoded.
    static std::vector<Entry> loadEntriesChecked(const std::filesystem::path& projectRoot);
    // Empty for "[]"; throws JsonError for anything that is not a valid manifest.
    static std::vector<Entry> decodeEntries(std::string_view bytes);

    // The manifest's bytes. Throws JsonError as the writer does.
    static std::string encodeEntries(const std::vector<Entry>& entries);
    // Replaces the manifest atomically (creating "assets" when needed), then invalidates the
    // resolver's caches whether or not the write succeeded.
    static void writeEntries(const std::vector<Entry>& entries, const std::filesystem::path& projectRoot);

    // Whether the stored file's digest equals the entry's; false when it cannot be read.
    static bool verify(const Entry& entry, const std::filesystem::path& projectRoot);

    // The digest of a regular file's bytes, or nothing when it cannot be opened, is not a regular
    // file, or a read fails part-way.
    static std::optional<std::string> sha256Hex(const std::filesystem::path& file);

    // The stored file of an entry, or nothing when its name is not a plain component.
    static std::optional<std::filesystem::path> storedFile(const Entry& entry,
                                                           const std::filesystem::path& projectRoot);
};

std::string_view toString(AssetRepository::Kind kind);
std::optional<AssetRepository::Kind> assetKindFromString(std::string_view text);

}  // namespace qarn
