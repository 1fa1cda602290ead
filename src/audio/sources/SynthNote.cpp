/*
 * Converts between the synthesiser's enumerators and their texts, and turns pitch names into
 * hertz. Each `fromString` searches the header's arrays through the matching `toString`, so every
 * spelling is written in one place. A new enumerator needs both a case in `toString` and an entry
 * in its array, or its text won't be recognised.
 */
#include "audio/sources/SynthNote.h"

#include <cmath>
#include <string>

#include "edit/LooseJson.h"
#include "platform/Unicode.h"

namespace qarn {

std::string_view toString(SynthStyle style) {
    switch (style) {
        case SynthStyle::drums: return "drums";
        case SynthStyle::synth: return "synth";
        case SynthStyle::fm: return "fm";
        case SynthStyle::pluck: return "pluck";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "drums";
}

std::string_view toString(DrumKind kind) {
    switch (kind) {
        case DrumKind::kick: return "kick";
        case DrumKind::snare: return "snare";
        case DrumKind::hihat: return "hihat";
        case DrumKind::tom: return "tom";
    }
    return "kick";
}

std::string_view toString(EnvelopePreset envelope) {
    switch (envelope) {
        case EnvelopePreset::pluck: return "pluck";
        case EnvelopePreset::hit: return "hit";
        case EnvelopePreset::pad: return "pad";
        case EnvelopePreset::tone: return "tone";
    }
    return "tone";
}

template <> std::optional<SynthStyle> fromString<SynthStyle>(std::string_view text) {
    for (auto style : synth_vocabulary::allStyles)
        if (toString(style) == text) return style;
    return std::nullopt;
}

template <> std::optional<DrumKind> fromString<DrumKind>(std::string_view text) {
    for (auto kind : synth_vocabulary::allDrumKinds)
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

template <> std::optional<EnvelopePreset> fromString<EnvelopePreset>(std::string_view text) {
    for (auto envelope : synth_vocabulary::allEnvelopes)
        if (toString(envelope) == text) return envelope;
    return std::nullopt;
}

// The note number is (octave + 1) * 12 + semitone: "A4" gives 5 * 12 + 9 = 69 and so 440 Hz, "Bb3"
// gives 48 + 10 = 58. Numbers aren't limited to 0...127.
std::optional<double> SynthNote::frequency(std::string_view name) {
    const std::string text = unicode::trimmedBlanks(name);
    if (text.empty()) return std::nullopt;
    int64_t semitone = 0;
    switch (text[0]) {
        case 'C':
        case 'c': semitone = 0; break;
        case 'D':
        case 'd': semitone = 2; break;
        case 'E':
        case 'e': semitone = 4; break;
        case 'F':
        case 'f': semitone = 5; break;
        case 'G':
        case 'g': semitone = 7; break;
        case 'A':
        case 'a': semitone = 9; break;
        case 'B':
        case 'b': semitone = 11; break;
        default: return std::nullopt;
    }
    size_t octaveStart = 1;
    // The first character is always the letter, so "b4" is the note B and only a 'b' in second
    // place is a flat. "Cb4" drops the semitone to -1, giving 59, the same note as "B3".
    if (text.size() >= 2 && (text[1] == '#' || text[1] == 'b')) {
        semitone += text[1] == '#' ? 1 : -1;
        octaveStart = 2;
    }
    auto octave = loose_json::parseInteger(std::string_view(text).substr(octaveStart));
    if (!octave) return std::nullopt;
    int64_t note = 0;
    // Checked arithmetic, because the octave can be any integer that parses and signed overflow
    // would be undefined.
    if (__builtin_add_overflow(*octave, int64_t{1}, &note) || __builtin_mul_overflow(note, int64_t{12}, &note) ||
        __builtin_add_overflow(note, semitone, &note))
        return std::nullopt;
    const double hertz = 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0);
    // "A2000" passes the integer checks, yet 2 to the power 1996 exceeds a double and becomes
    // infinite.
    if (!std::isfinite(hertz)) return std::nullopt;
    return hertz;
}

}  // namespace qarn
