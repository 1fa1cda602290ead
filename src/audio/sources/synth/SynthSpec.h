#pragma once
// What the assistant's "generateAudio" command asks for: a drum pattern or a chord of synthesised
// notes, read from the command's JSON arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "edit/CCWaveform.h"
#include "foundation/AICommandError.h"
#include "platform/Json.h"

namespace qarn {

enum class SynthStyle { drums, synth, fm, pluck };
enum class DrumKind { kick, snare, hihat, tom };
enum class EnvelopePreset { pluck, hit, pad, tone };
enum class SynthRenderSource { math, sfz };

std::string_view toString(SynthStyle value);
std::string_view toString(DrumKind value);
std::string_view toString(EnvelopePreset value);
std::string_view toString(SynthRenderSource value);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive raw values.
template <> std::optional<SynthStyle> fromString<SynthStyle>(std::string_view text);
template <> std::optional<DrumKind> fromString<DrumKind>(std::string_view text);
template <> std::optional<EnvelopePreset> fromString<EnvelopePreset>(std::string_view text);
template <> std::optional<SynthRenderSource> fromString<SynthRenderSource>(std::string_view text);

struct SynthSpec {
    struct DrumVoiceSpec {
        DrumKind kind = DrumKind::kick;
        // Beats of every bar counted from 0; those outside the bar are skipped when rendering.
        std::vector<int64_t> beats;
        float velocity = 1.0f;  // MIDI velocity / 127, not clamped
        bool operator==(const DrumVoiceSpec&) const = default;
    };

    SynthStyle style = SynthStyle::drums;
    std::optional<CCWaveform::Shape> waveform;  // none: sine
    std::vector<std::string> notes;             // pitch names sounding together
    std::vector<DrumVoiceSpec> voices;
    EnvelopePreset envelope = EnvelopePreset::tone;
    float velocity = 0.9f;
    double fmRatio = 2.0;
    double fmIndex = 3.0;
    double pluckDamping = 0.996;
    SynthRenderSource renderSource = SynthRenderSource::math;

    bool operator==(const SynthSpec&) const = default;

    static constexpr const char* styleErrorMessage = "generateAudio 缺少有效 style（drums/synth/fm/pluck）";
    static constexpr const char* voicesErrorMessage = "voices 需要 {voice, beats}（voice: kick/snare/hihat/tom）";

    // The command's arguments (an object; anything else lacks a style) → a SynthSpec, or the error
    // the model is shown. Malformed values other than the style and the voices keep their defaults.
    static std::variant<SynthSpec, AICommandError> parse(const Json& json);
};

namespace SynthNote {

// "A4", "c#3", "Bb-1", "E+2": a letter, an optional "#" or "b", a decimal octave; spaces and tabs
// around it are allowed. Equal temperament with A4 = 440 Hz; none for anything else, and for
// octaves too far out to give a finite frequency.
std::optional<double> frequency(std::string_view name);

}  // namespace SynthNote

}  // namespace qarn
