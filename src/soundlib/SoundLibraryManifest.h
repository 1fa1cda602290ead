#pragma once
// The description of the official sample library that the service publishes, and the record of
// what is installed in a library folder. Manifests come from the network: everything the
// installer derives from one (paths, digests, addresses) passes `validate` first.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "platform/Error.h"

namespace qarn {

class SoundLibraryManifestError : public Error {
public:
    enum class Kind { invalidPath, invalidChecksum, missingVersion };

    static SoundLibraryManifestError invalidPath(std::string text);
    static SoundLibraryManifestError invalidChecksum(std::string text);
    static SoundLibraryManifestError missingVersion();

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string describe() const override;
    bool operator==(const SoundLibraryManifestError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

private:
    SoundLibraryManifestError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

// A text as a string literal shows it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quotedLiteral(std::string_view text);

struct SoundLibraryManifest {
    struct Archive {
        std::string url;
        int64_t size = 0;
        std::string sha256;
        bool operator==(const Archive&) const = default;
    };
    struct File {
        std::string path;
        int64_t size = 0;
        std::string sha256;
        bool operator==(const File&) const = default;
    };

    static constexpr int64_t currentSchemaVersion = 1;
    static constexpr const char* registrationFileName = ".qarn-library.json";

    int64_t schemaVersion = 1;
    std::string version;
    std::optional<std::string> minAppVersion;
    std::optional<std::string> publishedAt;
    std::optional<std::string> releaseNotes;
    std::optional<Archive> archive;
    std::optional<std::string> filesBaseURL;
    std::vector<File> files;
    std::vector<std::string> removedFiles;

    bool operator==(const SoundLibraryManifest&) const = default;

    // Reads the document, then validates it. Throws JsonError for malformed JSON or wrong types,
    // SoundLibraryManifestError for the rest.
    static SoundLibraryManifest decode(std::string_view bytes);
    // The reading rules alone, without validation.
    static SoundLibraryManifest fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;
    std::string encode() const;

    // The first broken rule, in the documented order: each file's path then digest, the removed
    // paths, the archive's digest then size, the files' base address.
    void validate() const;
    // Rejects paths that could leave the library folder or name it; the error carries the path
    // untrimmed.
    static void validateRelativePath(const std::string& path);
    static void validateChecksum(const std::string& digest, const std::string& context);
    static bool isValidRelativePath(const std::string& path);

    // The sum of the files' sizes, saturated at the largest 64-bit value.
    int64_t totalBytes() const;
};

struct SoundLibraryRegistration {
    static constexpr const char* adoptMode = "adopt";
    static constexpr const char* archiveMode = "archive";
    static constexpr const char* filesMode = "files";

    int64_t schemaVersion = 1;
    std::string version;
    std::string mode;
    std::string installedAt;
    int64_t fileCount = 0;
    int64_t totalBytes = 0;

    SoundLibraryRegistration() = default;
    SoundLibraryRegistration(int64_t schemaVersion, std::string version, std::string mode, std::string installedAt,
                             int64_t fileCount, int64_t totalBytes);
    SoundLibraryRegistration(std::string version, std::string mode, const SoundLibraryManifest& manifest, Date date);

    bool operator==(const SoundLibraryRegistration&) const = default;

    // Every key is required. Throws JsonError.
    static SoundLibraryRegistration fromJson(const nlohmann::json& value);
    static SoundLibraryRegistration decode(std::string_view bytes);
    nlohmann::json toJson() const;
};

}  // namespace qarn
