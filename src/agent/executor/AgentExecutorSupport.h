#pragma once
// Small helpers that several executor files share.
#include <string>
#include <string_view>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn::agent_executor_detail {

// The seconds a clip sounds: its trim length when above 0, else its duration, over its rate.
// Nothing usable (zero or non-finite rate or length) gives 0.
double clipAudibleSeconds(const AudioClip& clip);
// Where a clip stops sounding, in ticks; its start tick when it has no audible length.
double clipEndTick(const AudioClip& clip, const Arrangement& arrangement);

// The control characters (general category Cc): C0, DEL and C1.
inline bool isControlCharacter(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// The text with `replacement` in place of every code point `replaced` picks and of every
// ill-formed byte sequence.
std::string replacingCodePoints(std::string_view text, std::string_view replacement, bool (*replaced)(char32_t));

// Names never carry control characters into the document, answers or file names.
inline std::string replacingControlCharacters(std::string_view text, std::string_view replacement) {
    return replacingCodePoints(text, replacement, isControlCharacter);
}

// Names as messages list them: "a, b, c".
inline std::string commaJoined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace qarn::agent_executor_detail
