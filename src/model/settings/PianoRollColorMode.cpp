/*
 * Converts the two colouring modes to and from text and picks a note's colour, either from the
 * velocity stops or from its pitch.
 */
#include "model/settings/PianoRollColorMode.h"

namespace qarn {

std::string_view toString(PianoRollColorMode mode) { return mode == PianoRollColorMode::pitch ? "pitch" : "velocity"; }

std::optional<PianoRollColorMode> pianoRollColorModeFromString(std::string_view text) {
    if (text == "velocity") return PianoRollColorMode::velocity;
    if (text == "pitch") return PianoRollColorMode::pitch;
    return std::nullopt;
}

std::string_view displayName(PianoRollColorMode mode) { return mode == PianoRollColorMode::pitch ? "音高" : "力度"; }

HSBColor PianoRollNoteColors::hsb(PianoRollColorMode mode, int note, int velocity, double baseHue, bool isDark) {
    if (mode == PianoRollColorMode::velocity) return PianoRollVelocityColor::hsb(velocity, isDark);
    // Each semitone is a twelfth of the circle. Note 61 on base hue 0.95 reaches 1.033, which the
    // outer wrap brings to 0.033.
    const double hue = PianoRollVelocityColor::wrapHue(PianoRollVelocityColor::wrapHue(baseHue) + (note % 12) / 12.0);
    return {hue, 0.75, 0.3 + 0.7 * velocity / 127.0};
}

}  // namespace qarn
