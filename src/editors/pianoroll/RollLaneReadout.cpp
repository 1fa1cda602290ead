/*
 * Turns a controller option and its value into the label for a lane: `make` fills both parts,
 * naming the control through `shortLabel`, and `text` joins them.
 */
#include "editors/pianoroll/RollLaneReadout.h"

#include <cmath>
#include <cstdio>

namespace qarn {

std::string RollLaneReadout::text() const { return valueText.empty() ? controlLabel : controlLabel + " " + valueText; }

std::string RollLaneReadout::shortLabel(const MIDIControllerOption& option) {
    switch (option.kind) {
        case MIDIControllerOption::Case::velocity: return "力度";
        case MIDIControllerOption::Case::pitchBend: return "弯音";
        case MIDIControllerOption::Case::cc: return "CC" + std::to_string(option.number);
    }
    return {};
}

RollLaneReadout RollLaneReadout::make(const MIDIControllerOption& option, uint8_t value) {
    if (option.kind != MIDIControllerOption::Case::pitchBend) return {shortLabel(option), std::to_string(value)};
    const double semitones = (value - 64) / 32.0;
    // One step off centre is 1/32, about 0.03 semitones, so 63 to 65 read as plain zero instead of
    // "+0.0" or "-0.0"; 66 gives "+0.1".
    if (std::abs(semitones) < 0.05) return {shortLabel(option), "0 半音"};
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f 半音", semitones);
    return {shortLabel(option), text};
}

}  // namespace qarn
