#pragma once
// The members of a call's argument object as its text grows report by report, read from where the
// previous report stopped: reading the whole text again per report would make a long call
// quadratic.
//
// Only the members of the object itself count, and a value only once its text is complete and can
// not go on: a string at its closing quote, a number or literal once the character after it has
// come, an array or object at its closing bracket. A key given twice means what a parse of the
// whole text reads: its last occurrence. So what the stream acts on is what the call's run will
// read, whatever the cut.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

class AIStreamedArguments {
public:
    // `elementsKey` names the member whose array's objects are handed out as each completes.
    explicit AIStreamedArguments(std::string elementsKey = {});

    // Reads what `text` adds to the text of the previous read; a text no longer than that, an
    // older report of the same call, adds nothing.
    void read(std::string_view text);

    // The member's value at its last complete occurrence; nothing while none is complete. An array
    // or object member is counted but not kept.
    const Json* member(std::string_view key) const;
    // The member's text when it is a string, trimmed of white space and quotes; nothing for an
    // empty one or another kind of value.
    std::optional<std::string> text(std::string_view key) const;
    // The occurrences of the key that have begun, complete or not.
    size_t occurrences(std::string_view key) const;
    // Whether the key's latest occurrence is complete.
    bool complete(std::string_view key) const;

    // The objects of the `elementsKey` array completed since the last take, in text order, from
    // the key's first occurrence only: a later occurrence is left to the call's run, which reads
    // that one. An element that is not an object is never handed out.
    std::vector<Json> takeElements();
    // Whether the `elementsKey` member was given more than once.
    bool elementsRepeated() const { return occurrences(elementsKey_) > 1; }

    // Whether the object closed, with nothing but white space after it so far.
    bool closed() const { return phase_ == Phase::closed; }

private:
    enum class Phase { before, key, inKey, colon, value, inValue, next, closed, broken };
    enum class Kind { string, container, scalar };
    struct Member {
        size_t occurrences = 0;
        bool complete = false;
        // Shared, so that this header needs only the declaration of Json.
        std::shared_ptr<const Json> value;
    };

    void finishValue(std::string_view text, size_t end);

    std::string elementsKey_;
    size_t scanned_ = 0;
    Phase phase_ = Phase::before;
    // The member being read: its key, where its key or value began, and how its value ends.
    std::string key_;
    bool keyEscaped_ = false;
    size_t start_ = 0;
    Kind kind_ = Kind::scalar;
    bool inString_ = false;
    bool escaped_ = false;
    int64_t depth_ = 0;
    // Elements of the `elementsKey` array as they complete.
    bool collecting_ = false;
    std::optional<size_t> elementStart_;
    std::vector<Json> elements_;
    std::map<std::string, Member, std::less<>> members_;
};

}  // namespace qarn
