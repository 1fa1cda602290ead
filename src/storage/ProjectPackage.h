#pragma once
// A saved project in one file: a stored ZIP archive ("qarnzip") of the document, the assets and,
// when asked, the user sounds the project plays. Packages arrive from users and outside agents,
// so installing checks every name before anything is written and never writes outside the
// destination or the sound library's folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/document/Arrangement.h"
#include "platform/Error.h"
#include "storage/ZipArchive.h"

namespace qarn {

class SoundLibraryStore;

class ProjectPackage {
public:
    ProjectPackage() = delete;

    static constexpr const char* fileExtension = "qarnzip";
    static constexpr const char* soundsDirectoryName = "sounds";

    class PackageError : public Error {
    public:
        enum class Case {
            projectNotSaved,
            missingArrangement,
            // An entry name that is not a relative path of plain names (empty, ".", absolute,
            // NUL): the package is damaged or hostile, and nothing is written.
            unsafeEntryPath,
            // A file to pack whose name is not UTF-8: no entry name could carry it, and leaving it
            // out would lose it without a word. The path has U+FFFD for the ill-formed bytes.
            nonUTF8FileName,
        };
        static PackageError projectNotSaved();
        static PackageError missingArrangement();
        static PackageError unsafeEntryPath(std::string path);
        static PackageError nonUTF8FileName(std::string path);
        Case errorCase() const { return case_; }
        const std::string& path() const { return path_; }
        std::string describe() const override;
        // Equal when they are the same case.
        bool operator==(const PackageError& other) const { return case_ == other.case_; }

    private:
        PackageError(Case c, std::string message, std::string path);
        Case case_;
        std::string path_;
    };

    struct InstallResult {
        std::filesystem::path projectRoot;
        int importedSounds = 0;
        int skippedSounds = 0;
        bool operator==(const InstallResult&) const = default;
    };

    // Packs "arrangement.json", every non-hidden file below "assets" and, with `includeSounds`,
    // the folders of the user sounds the document uses. Equal projects give identical packages.
    // Throws PackageError (nonUTF8FileName for the first such file, before anything is written),
    // ProjectDocument's load errors, ZipError or FileError.
    static void exportPackage(const std::filesystem::path& projectRoot, const std::filesystem::path& to,
                              bool includeSounds);
    // The same with `document` in place of the project's document file, packed as a save would
    // store it (audio it refers to outside the project included as assets), without writing to
    // the project's folder. Throws as above and as ProjectDocument::save does.
    static void exportPackage(const Arrangement& document, const std::filesystem::path& projectRoot,
                              const std::filesystem::path& to, bool includeSounds,
                              const SoundLibraryStore& embeddedSoundLibrary);

    // Unpacks into `to`, which must not hold a document yet, and adds the packed sounds the shared
    // sound library does not know. Entries below "sounds/" never go into the project, entries whose
    // names contain ".." are left out, and any other name must be a relative path of plain names.
    static InstallResult install(const std::filesystem::path& packageAt, const std::filesystem::path& to);

    // Content bytes a package would hold (headers not counted). Never throws.
    static int64_t estimatedBytes(const std::filesystem::path& projectRoot, bool includeSounds);

    // Every regular, non-hidden file below `folder` (hidden folders not entered, links not
    // followed) as prefix + "/" + relative path, sorted by path. Unreadable files are left out.
    // Files whose relative path is not UTF-8 cannot be entries; they are left out and, when
    // `nonUTF8Paths` is given, listed there (prefix + "/" + path with U+FFFD, sorted).
    static std::vector<ZipArchive::Entry> collectTree(const std::filesystem::path& folder, const std::string& prefix,
                                                      std::vector<std::string>* nonUTF8Paths = nullptr);
    // collectTree without reading: each entry name with the file it comes from.
    static std::vector<std::pair<std::string, std::filesystem::path>> listTree(
        const std::filesystem::path& folder, const std::string& prefix,
        std::vector<std::string>* nonUTF8Paths = nullptr);

    // Writes the packed sounds the shared sound library does not know into its folder, adding the
    // records the arrangement embeds. Gives (imported, skipped).
    static std::pair<int, int> importBundledSounds(ZipArchive::Reader& package, const Arrangement& arrangement);
};

}  // namespace qarn
