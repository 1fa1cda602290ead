#pragma once
// Regular expressions in ICU syntax over UTF-8 text. Offsets are UTF-8 byte offsets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace qarn {

class RegexError : public Error {
public:
    enum class Kind {
        invalidPattern,     // the pattern does not compile
        invalidTemplate,    // a replacement template names a group the pattern lacks, or is malformed
        matchLimitExceeded  // a match ran past its time or backtracking-memory limit
    };
    RegexError(Kind kind, std::string pattern, std::string detail);
    Kind kind() const { return kind_; }
    const std::string& pattern() const { return pattern_; }
    const std::string& detail() const { return detail_; }
    std::string describe() const override;

private:
    Kind kind_;
    std::string pattern_;
    std::string detail_;
};

struct RegexCapture {
    std::string text;
    size_t start = 0;  // byte range in the searched text
    size_t end = 0;
    bool operator==(const RegexCapture&) const = default;
};

struct RegexMatch {
    // Index 0 is the whole match; a group that took no part in the match is empty.
    std::vector<std::optional<RegexCapture>> groups;

    const RegexCapture& whole() const { return *groups.front(); }
    size_t start() const { return whole().start; }
    size_t end() const { return whole().end; }
    // The text of a group; none when it took no part or does not exist.
    std::optional<std::string> group(size_t index) const;
};

// A compiled pattern. Immutable and cheap to copy; copies share the compiled form, and any
// thread may match with it. Match operations throw RegexError(matchLimitExceeded) instead of
// running away on patterns that backtrack catastrophically.
class Regex {
public:
    enum Option : unsigned {
        caseInsensitive = 1u << 0,
        multiline = 1u << 1,  // "^" and "$" also match at line boundaries
        dotAll = 1u << 2,     // "." also matches line breaks
    };

    // Throws RegexError(invalidPattern) with ICU's reason and the byte offset of the fault.
    explicit Regex(std::string_view pattern, unsigned options = 0);

    const std::string& pattern() const { return pattern_; }
    size_t groupCount() const;

    // Whether the whole text matches.
    bool matches(std::string_view text) const;
    // The first match at or after byte `from`.
    std::optional<RegexMatch> search(std::string_view text, size_t from = 0) const;
    // All non-overlapping matches in order.
    std::vector<RegexMatch> findAll(std::string_view text) const;
    // Every match replaced by the template: "$n" inserts group n ("$0" the whole match),
    // "${name}" a named group, a backslash takes the next character literally. Throws
    // RegexError(invalidTemplate) for a group that does not exist. Ill-formed UTF-8 in `text`
    // comes out as U+FFFD.
    std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;

    // Steps of the match engine one match operation may take; 0 is none. The default stops a
    // runaway match after roughly a second on current machines.
    static constexpr int32_t defaultTimeLimit = 5000;
    Regex& setTimeLimit(int32_t steps) {
        timeLimit_ = steps;
        return *this;
    }

    struct Compiled;

private:
    std::string pattern_;
    std::shared_ptr<const Compiled> compiled_;
    int32_t timeLimit_ = defaultTimeLimit;
};

}  // namespace qarn
