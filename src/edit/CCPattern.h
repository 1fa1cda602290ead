#pragma once
// Controller data from a musical pattern: one value held over bar ranges, or restated at every
// bar, beat, chord of the chord track or song section. For on/off controllers each statement is
// a press followed by a release (value 0) shortly before the next statement.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "edit/ControllerPoint.h"
#include "model/document/Chord.h"
#include "model/document/SectionMarker.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

namespace CCPattern {

enum class Pattern : uint8_t { hold, bar, beat, chord, phrase, off };

inline constexpr std::array<Pattern, 6> allPatterns{Pattern::hold,  Pattern::bar,    Pattern::beat,
                                                    Pattern::chord, Pattern::phrase, Pattern::off};

// What the patterns read from the song.
struct Context {
    std::vector<TimeSignatureSlot> timeSignatures;
    std::vector<ChordSlot> chords;
    std::vector<SectionMarker> sections;
    int64_t tpq = 480;
};

// Whole bars lower...upper, both included, counted from 0.
struct BarRange {
    int64_t lower = 0;
    int64_t upper = 0;
    bool operator==(const BarRange&) const = default;
};

// "1-4, 9,12-16": bars and bar ranges separated by commas, in the order written. None when any
// piece is malformed or nothing is left.
std::optional<std::vector<BarRange>> parseBars(std::string_view text);

// The points of one range in ascending tick order (points at one tick in the order produced).
// Positions past the 32-bit tick range are left out; more than `maxControllerPoints` points
// gives an empty list.
std::vector<ControllerPoint> events(Pattern pattern, const BarRange& bars, uint8_t value, const Context& context,
                                    bool isToggle, uint32_t releaseBefore, uint32_t pressAfter);
// The points of every range, one per tick (the one produced last wins), ascending. A range that
// alone gives no points for being too large is left out; an empty list when the ranges together
// produce more than `maxControllerPoints` points (counted before merging), so repeated ranges
// cost no more than that limit.
std::vector<ControllerPoint> events(Pattern pattern, const std::vector<BarRange>& bars, uint8_t value,
                                    const Context& context, bool isToggle, uint32_t releaseBefore, uint32_t pressAfter);

}  // namespace CCPattern

std::string_view toString(CCPattern::Pattern pattern);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive names.
template <> std::optional<CCPattern::Pattern> fromString<CCPattern::Pattern>(std::string_view text);

}  // namespace qarn
