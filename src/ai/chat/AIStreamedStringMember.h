#pragma once
// One string member ("track", "mode") of a call's argument text that grows report by report, read
// from where the previous report stopped: reading the whole text again per report would make a
// long call quadratic.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

class AIStreamedStringMember {
public:
    explicit AIStreamedStringMember(std::string key);

    // The member's value of the whole object once `text` is one; before that the first
    // `"key": "value"` whose closing quote arrived, trimmed of white space and quotes.
    // `text` extends the text of the previous read; a shorter text starts over.
    std::optional<std::string> read(std::string_view text);

private:
    enum class Phase { seeking, colon, open, value };

    void reset();
    void scanStructure(std::string_view text);
    std::optional<std::string> firstQuoted(std::string_view text);

    std::string key_;  // with its quotes
    size_t scanned_ = 0;

    // Whether the text so far can still be one object: its first non-space byte opened it and
    // nothing but white space follows the brace that closed it.
    bool started_ = false;
    bool notObject_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    int64_t depth_ = 0;
    std::optional<size_t> closedAt_;
    bool parsed_ = false;
    std::optional<std::string> objectValue_;

    // The first usable `"key": "value"`, searched once through the text.
    Phase phase_ = Phase::seeking;
    size_t from_ = 0;
    size_t keyAt_ = 0;
    size_t at_ = 0;
    size_t open_ = 0;
    std::optional<std::string> quoted_;
};

}  // namespace qarn
