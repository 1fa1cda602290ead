#pragma once
#include <string>
#include <string_view>

namespace qarn {

struct ChordName {
    std::string root;
    std::string type;
    bool operator==(const ChordName&) const = default;
};

// "Am7" -> root "A", type "m7". Surrounding spaces (of any width) and tabs are ignored; a name that does not
// begin with A-G (and an optional # or b) is C major; an unknown quality is "maj". Never a bass. Model
// output and typed text reach it, so it never throws.
ChordName parseChordName(std::string_view name);

}  // namespace qarn
