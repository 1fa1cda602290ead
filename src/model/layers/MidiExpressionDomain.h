#pragma once
// Which events a filter script runs on: notes, or controller and pitch-bend events.
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

enum class MidiExpressionDomain { note, control };

inline constexpr std::array<MidiExpressionDomain, 2> allMidiExpressionDomains{MidiExpressionDomain::note,
                                                                              MidiExpressionDomain::control};

inline const char* toString(MidiExpressionDomain domain) {
    return domain == MidiExpressionDomain::note ? "note" : "control";
}

inline std::optional<MidiExpressionDomain> midiExpressionDomainFromString(std::string_view text) {
    if (text == "note") return MidiExpressionDomain::note;
    if (text == "control") return MidiExpressionDomain::control;
    return std::nullopt;
}

}  // namespace qarn
