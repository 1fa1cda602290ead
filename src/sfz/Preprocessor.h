#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::sfz {

// The textual stage of reading an instrument: comments removed, `#define $NAME value` applied to
// the lines after it, `#include "file"` replaced by the expanded file (resolved from the including
// file's folder). The result has no comments or directives left, so expanding it again changes
// nothing, and it reads as the same instrument: load-time edits made to it reach regions that came
// from included files.
class Preprocessor {
public:
    static constexpr std::size_t maxExpandedBytes = 32u << 20;
    static constexpr std::size_t maxFileBytes = 16u << 20;
    static constexpr int maxIncludeDepth = 16;
    static constexpr std::size_t maxDefines = 4096;
    static constexpr std::size_t maxDefineValueBytes = 4096;

    struct Result {
        std::string text;
        // Directives that could not be applied: a missing, cyclic or too deep #include, a
        // malformed #define, or a line starting with another "#" word.
        std::size_t skippedDirectives = 0;
    };

    // `folder` is where includes resolve from; empty when the text has none (then every
    // #include is skipped). `self` is the text's own file, if any, for the cycle guard. Nothing
    // when the expansion would exceed `maxExpandedBytes`.
    static std::optional<Result> expand(std::string_view text, const std::filesystem::path& folder,
                                        const std::filesystem::path& self = {});

    // The text with every commented byte a space (line ends kept): of the same length, so header
    // positions found in it are those of the text.
    static std::string blankingComments(std::string_view text);

    // Reads and expands an instrument file. Nothing when it cannot be read or is too large.
    static std::optional<Result> expandFile(const std::filesystem::path& path);
};

}  // namespace qarn::sfz
