#pragma once
// User project templates: complete project folders in the "Templates" folder of a base folder
// (the application-support root unless the caller gives one), listed with a few facts from their
// documents, installed from project packages, deleted, and copied into "Projects" as new projects.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace qarn {

class TemplateStore {
public:
    TemplateStore() = delete;

    static constexpr const char* templatesDirectoryName = "Templates";
    static constexpr const char* projectsDirectoryName = "Projects";
    static constexpr const char* untitledNameKey = "sidebar.template.untitledName";
    // Longest folder name, in characters, that duplicate() makes from a display name.
    static constexpr size_t maxProjectNameCharacters = 60;

    // One installed template; never stored.
    struct UserTemplate {
        std::string id;  // the template folder's name
        std::string name;
        std::string version = "1";
        std::filesystem::path directory;
        // The facts below are absent when the document cannot be read (bpm also when the tempo
        // cannot be rounded to a 64-bit whole number).
        std::optional<int64_t> bpm;
        std::optional<std::string> timeSignature;  // absent for 4/4
        std::optional<std::string> key;
        std::optional<std::string> mode;
        bool operator==(const UserTemplate&) const = default;
    };

    class StoreError : public Error {
    public:
        enum class Case { notAPackage, templateNotFound };
        static StoreError notAPackage(std::string fileName);
        static StoreError templateNotFound(std::string id);
        Case errorCase() const { return case_; }
        // The file name or the template id.
        const std::string& payload() const { return payload_; }
        std::string describe() const override;

    private:
        StoreError(Case c, std::string message, std::string payload);
        Case case_;
        std::string payload_;
    };

    // The folders; nothing is created.
    static std::filesystem::path root(const std::optional<std::filesystem::path>& base = std::nullopt);
    static std::filesystem::path projectsRoot(const std::optional<std::filesystem::path>& base = std::nullopt);

    // Visible folders holding "arrangement.json", by name and then id (code points, canonically
    // equivalent texts equal). A template whose document cannot be read is listed with fallbacks.
    // Never throws.
    static std::vector<UserTemplate> scan(const std::optional<std::filesystem::path>& base = std::nullopt);

    // Unpacks a ".qarnzip" package (extension in any case) through a staging folder into a new
    // template folder named by a new UUID; the package's sounds go into the shared sound library. The
    // staging folder never stays behind. Throws StoreError::notAPackage before touching anything,
    // the package's errors, or FileError.
    static UserTemplate installPackage(const std::filesystem::path& packageAt,
                                       const std::optional<std::filesystem::path>& base = std::nullopt);

    // Removes the template folder. Throws StoreError::templateNotFound, without touching the
    // disk, for an id that is not a plain visible folder name or names no template; FileError
    // when the removal fails.
    static void deleteTemplate(const std::string& id, const std::optional<std::filesystem::path>& base = std::nullopt);

    // Copies the template folder into `toProjectsRoot` under a folder name made from the display
    // name (see projectFolderName), with " 2", " 3"... added when taken. Returns the new folder.
    // Throws FileError; a half-made copy is not removed.
    static std::filesystem::path duplicate(const std::filesystem::path& templateDirectory,
                                           const std::string& displayName, const std::filesystem::path& toProjectsRoot);

    // The display name trimmed, with "/", ":" (and NUL) as "-", the untitled name when empty,
    // cut to its first 60 characters.
    static std::string projectFolderName(const std::string& displayName);
};

}  // namespace qarn
