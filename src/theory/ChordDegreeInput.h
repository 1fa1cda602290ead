#pragma once
// The logic behind the text field where a chord is typed as a scale degree ("5", "b7"): what may be
// typed, whether the text is complete, and the chord it commits in the current key and mode.
// Pure; any thread.
#include <string>
#include <string_view>
#include <variant>

#include "model/document/Chord.h"

namespace qarn::ChordDegreeInput {

// An accidental alone: a digit must follow.
struct AwaitDigit {
    std::string text;
    bool operator==(const AwaitDigit&) const = default;
};
// One digit 1 to 7, alone or after one accidental.
struct Ready {
    std::string text;
    bool operator==(const Ready&) const = default;
};
// Anything else.
struct Hold {
    std::string text;
    bool operator==(const Hold&) const = default;
};
using Step = std::variant<AwaitDigit, Ready, Hold>;

// Nothing left after trimming blanks.
struct Skip {
    bool operator==(const Skip&) const = default;
};
// Not degree text.
struct Invalid {
    bool operator==(const Invalid&) const = default;
};
using Commit = std::variant<Chord, Skip, Invalid>;

// "#", "b" and "1" to "7": the characters a typed degree may hold.
bool isAllowed(char32_t codePoint);
// The text without the code points outside the allowed set.
std::string filtered(std::string_view text);
Step step(std::string_view text);
// Takes the whole degree grammar, not only what `filtered` lets through ("2m7", "=Cadd9", "-").
Commit commit(std::string_view text, std::string_view key, std::string_view modeID);

}  // namespace qarn::ChordDegreeInput
