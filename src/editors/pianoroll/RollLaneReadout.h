#pragma once
// The label of the value under the pointer in a controller lane: "CC7 100", "弯音 +0.5 半音".
// Pure; callable from any thread.
#include <cstdint>
#include <string>

#include "model/document/MIDIControllerOption.h"

namespace qarn {

struct RollLaneReadout {
    std::string controlLabel;
    std::string valueText;

    RollLaneReadout(std::string controlLabel, std::string valueText)
        : controlLabel(std::move(controlLabel)), valueText(std::move(valueText)) {}

    // The label alone when there is no value text.
    std::string text() const;
    static std::string shortLabel(const MIDIControllerOption& option);
    // Pitch bend's 7-bit value shows as semitones, 32 steps to one, centred on 64.
    static RollLaneReadout make(const MIDIControllerOption& option, uint8_t value);

    bool operator==(const RollLaneReadout&) const = default;
};

}  // namespace qarn
