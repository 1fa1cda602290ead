#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "model/settings/PianoRollVelocityColor.h"

namespace qarn {

// What the colours of piano-roll notes show.
enum class PianoRollColorMode { velocity, pitch };

inline constexpr std::array<PianoRollColorMode, 2> allPianoRollColorModes = {PianoRollColorMode::velocity,
                                                                             PianoRollColorMode::pitch};

std::string_view toString(PianoRollColorMode mode);
std::optional<PianoRollColorMode> pianoRollColorModeFromString(std::string_view text);
// "力度", "音高".
std::string_view displayName(PianoRollColorMode mode);

struct PianoRollNoteColors {
    PianoRollNoteColors() = delete;

    static constexpr double defaultBaseHue = 0;

    // pitch: the hue follows the pitch class from the base hue, saturation 0.75, brightness from
    // the velocity; velocity: PianoRollVelocityColor::hsb.
    static HSBColor hsb(PianoRollColorMode mode, int note, int velocity, double baseHue, bool isDark);
};

}  // namespace qarn
