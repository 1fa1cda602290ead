#pragma once
// Checks of file and folder paths that agents send. Paths arrive from outside the program, so
// every check works on the standardised text and never follows a final symbolic link.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace qarn {

class AgentPathError : public Error {
public:
    enum class Kind {
        unsupportedExtension,
        tooLarge,
        notAbsolute,
        empty,
        notFound,
        notRegularFile,
        symbolicLink,
        parentMissing,
        notWritable,
        pathTooLong,
        // A NUL or another control character: the file system would act on a different path.
        controlCharacter
    };
    explicit AgentPathError(Kind kind, std::string extension = {}, int64_t limit = 0);
    Kind kind() const { return kind_; }
    const std::string& extension() const { return extension_; }
    int64_t limit() const { return limit_; }
    std::string describe() const override;
    friend bool operator==(const AgentPathError& a, const AgentPathError& b) {
        return a.kind_ == b.kind_ && a.extension_ == b.extension_ && a.limit_ == b.limit_;
    }

private:
    Kind kind_;
    std::string extension_;
    int64_t limit_;
};

struct AgentValidatedPath {
    std::filesystem::path url;
    int64_t byteCount = 0;
    bool existed = false;
    bool operator==(const AgentValidatedPath&) const = default;
};

struct AgentPathPolicy {
    AgentPathPolicy() = delete;

    static constexpr size_t maxPathBytes = 1000;

    static std::string standardAbsolute(std::string_view path);
    static AgentValidatedPath validateOutput(std::string_view path, std::string_view expectedExtension,
                                             const std::optional<std::filesystem::path>& directory = std::nullopt);
    static AgentValidatedPath validateInput(std::string_view path, const std::set<std::string>& allowedExtensions,
                                            int64_t maxBytes);
    // `created`, when given, tells whether the folder was made by this call.
    static std::filesystem::path validateDirectory(std::string_view path, bool createIfMissing,
                                                   bool* created = nullptr);

    // The contents of a checked input, read through a descriptor opened without following a final
    // symbolic link and bounded by `maxBytes`, so a file swapped or grown after the check changes
    // nothing. Throws AgentPathError (symbolicLink, notRegularFile, notFound, tooLarge) or FileError.
    static std::string readInput(const std::filesystem::path& path, int64_t maxBytes);
};

}  // namespace qarn
