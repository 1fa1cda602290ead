#pragma once
// The vocabulary of the built-in synthesiser's generated audio: styles, drum voices, envelopes and
// the pitch names of its notes. Raw values are the texts of the assistant's generateAudio command.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

enum class SynthStyle : uint8_t { drums, synth, fm, pluck };
enum class DrumKind : uint8_t { kick, snare, hihat, tom };
enum class EnvelopePreset : uint8_t { pluck, hit, pad, tone };

namespace synth_vocabulary {
// Declaration order.
inline constexpr std::array<SynthStyle, 4> allStyles{SynthStyle::drums, SynthStyle::synth, SynthStyle::fm,
                                                     SynthStyle::pluck};
inline constexpr std::array<DrumKind, 4> allDrumKinds{DrumKind::kick, DrumKind::snare, DrumKind::hihat, DrumKind::tom};
inline constexpr std::array<EnvelopePreset, 4> allEnvelopes{EnvelopePreset::pluck, EnvelopePreset::hit,
                                                            EnvelopePreset::pad, EnvelopePreset::tone};
}  // namespace synth_vocabulary

std::string_view toString(SynthStyle style);
std::string_view toString(DrumKind kind);
std::string_view toString(EnvelopePreset envelope);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact and case-sensitive.
template <> std::optional<SynthStyle> fromString<SynthStyle>(std::string_view text);
template <> std::optional<DrumKind> fromString<DrumKind>(std::string_view text);
template <> std::optional<EnvelopePreset> fromString<EnvelopePreset>(std::string_view text);

struct SynthNote {
    // "A4" is 440 Hz, "C#4", "Bb3", "a2" (the letter in either case), "C-1": a letter C to B, an
    // optional "#" or "b", then a signed decimal octave and nothing else; spaces and tabs around it
    // are ignored, line breaks are not. Equal temperament, A4 = 440 Hz. Nothing for any other text,
    // and for octaves so far out that the note number or the frequency does not fit.
    static std::optional<double> frequency(std::string_view name);
};

}  // namespace qarn
