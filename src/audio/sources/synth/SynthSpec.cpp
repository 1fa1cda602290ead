/*
 * Reads a sound description from JSON into a SynthSpec and turns note names into frequencies.
 * parse returns an error only for a missing or unknown style or an invalid voice object; a field
 * of an unexpected type is ignored. The helpers pass null and nullopt along, so member, text and
 * number can be nested without checks in between. Note names are stored as plain text by parse and
 * are interpreted only when SynthNote::frequency is called on them.
 */
#include "audio/sources/synth/SynthSpec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qarn {

namespace synth_spec_detail {

template <class E, std::size_t N> std::optional<E> lookup(const std::string_view (&names)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// These tables are indexed by the enum's integer value in both directions, so the names must stand
// in the order of the enumerators, counted from 0. Matching is exact, including case.
constexpr std::string_view styleNames[] = {"drums", "synth", "fm", "pluck"};
constexpr std::string_view drumNames[] = {"kick", "snare", "hihat", "tom"};
constexpr std::string_view envelopeNames[] = {"pluck", "hit", "pad", "tone"};
constexpr std::string_view sourceNames[] = {"math", "sfz"};

// The pointer refers into `object` and is valid only while that value lives unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<double> number(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// Towards zero, kept within the 64-bit range.
int64_t truncated(double value) {
    // 2^63 itself does not fit in int64_t, and casting it would be undefined. NaN fails the first
    // comparison and becomes the minimum, a negative beat that the drum renderer skips.
    constexpr double limit = 9223372036854774784.0;  // the largest double below 2^63
    if (!(value > -limit)) return std::numeric_limits<int64_t>::min();
    if (!(value < limit)) return std::numeric_limits<int64_t>::max();
    // 1.9 becomes 1, and -0.5 becomes 0, so it counts as the first beat.
    return static_cast<int64_t>(std::trunc(value));
}

// One voice object; none when it is not a valid voice.
std::optional<SynthSpec::DrumVoiceSpec> voice(const Json& element) {
    const auto kindName = text(member(element, "voice"));
    if (!kindName) return std::nullopt;
    const auto kind = fromString<DrumKind>(*kindName);
    const Json* beats = member(element, "beats");
    if (!kind || !beats || !beats->is_array()) return std::nullopt;
    SynthSpec::DrumVoiceSpec synth;
    synth.kind = *kind;
    for (const Json& beat : *beats) {
        // One beat that is not a number rejects the whole voice, and with it the parse.
        if (!beat.is_number()) return std::nullopt;
        synth.beats.push_back(truncated(beat.get<double>()));
    }
    // Given on the scale 0...127, so 100 becomes about 0.79. It is not limited here; renderSegment
    // limits it when it works out the amplitude.
    if (const auto velocity = number(member(element, "velocity"))) synth.velocity = static_cast<float>(*velocity / 127);
    return synth;
}

}  // namespace synth_spec_detail

std::string_view toString(SynthStyle value) { return synth_spec_detail::styleNames[static_cast<int>(value)]; }
std::string_view toString(DrumKind value) { return synth_spec_detail::drumNames[static_cast<int>(value)]; }
std::string_view toString(EnvelopePreset value) { return synth_spec_detail::envelopeNames[static_cast<int>(value)]; }
std::string_view toString(SynthRenderSource value) { return synth_spec_detail::sourceNames[static_cast<int>(value)]; }

template <> std::optional<SynthStyle> fromString<SynthStyle>(std::string_view text) {
    return synth_spec_detail::lookup<SynthStyle>(synth_spec_detail::styleNames, text);
}
template <> std::optional<DrumKind> fromString<DrumKind>(std::string_view text) {
    return synth_spec_detail::lookup<DrumKind>(synth_spec_detail::drumNames, text);
}
template <> std::optional<EnvelopePreset> fromString<EnvelopePreset>(std::string_view text) {
    return synth_spec_detail::lookup<EnvelopePreset>(synth_spec_detail::envelopeNames, text);
}
template <> std::optional<SynthRenderSource> fromString<SynthRenderSource>(std::string_view text) {
    return synth_spec_detail::lookup<SynthRenderSource>(synth_spec_detail::sourceNames, text);
}

std::variant<SynthSpec, AICommandError> SynthSpec::parse(const Json& json) {
    namespace d = synth_spec_detail;
    const auto styleName = d::text(d::member(json, "style"));
    const auto style = styleName ? fromString<SynthStyle>(*styleName) : std::nullopt;
    if (!style) return AICommandError(styleErrorMessage);

    SynthSpec synth;
    synth.style = *style;
    // Stands in for missing or malformed options, so that `opts` always points to an object;
    // static, so the pointer stays valid.
    static const Json noOptions = Json::object();
    const Json* opts = d::member(json, "opts");
    if (!opts || !opts->is_object()) opts = &noOptions;

    // An unknown name clears the waveform, and renderSynth then uses a sine.
    if (const auto shape = d::text(d::member(json, "waveform"))) synth.waveform = fromString<CCWaveform::Shape>(*shape);
    if (const Json* notes = d::member(json, "notes"); notes && notes->is_array()) {
        std::vector<std::string> names;
        // Names are gathered aside and taken over all or none: a single entry that is not text
        // leaves synth.notes untouched.
        bool allText = true;
        for (const Json& note : *notes) {
            if (!note.is_string()) {
                allText = false;
                break;
            }
            names.push_back(note.get<std::string>());
        }
        if (allText) synth.notes = std::move(names);
    }
    if (const Json* voices = d::member(json, "voices"); voices && voices->is_array()) {
        // The first pass decides whether the list counts at all: one element that is not an object
        // makes it ignored without an error. Only in a list of objects does a bad voice fail the
        // parse.
        bool allObjects = true;
        for (const Json& element : *voices) allObjects = allObjects && element.is_object();
        if (allObjects) {
            for (const Json& element : *voices) {
                auto voice = d::voice(element);
                if (!voice) return AICommandError(voicesErrorMessage);
                synth.voices.push_back(std::move(*voice));
            }
        }
    }

    if (const auto env = d::text(d::member(*opts, "env")))
        if (const auto preset = fromString<EnvelopePreset>(*env)) synth.envelope = *preset;
    // Unlike a voice's velocity this one is clamped at once: 64 gives about 0.5, and 200 gives 1.
    if (const auto vel = d::number(d::member(*opts, "vel")))
        synth.velocity = static_cast<float>(std::clamp(*vel / 127, 0.0, 1.0));
    // The FM values and the damping are taken over without a range check; addPluck clamps the
    // damping, and finalize silences samples that overflow.
    if (const auto ratio = d::number(d::member(*opts, "fmRatio"))) synth.fmRatio = *ratio;
    if (const auto index = d::number(d::member(*opts, "fmIndex"))) synth.fmIndex = *index;
    if (const auto damping = d::number(d::member(*opts, "damping"))) synth.pluckDamping = *damping;
    // Any text other than "sfz" selects math; without the option the default stays.
    if (const auto source = d::text(d::member(*opts, "source")))
        synth.renderSource = *source == "sfz" ? SynthRenderSource::sfz : SynthRenderSource::math;
    return synth;
}

namespace SynthNote {

// Expects a letter, at most one accidental, an optional sign and a required octave number. "A4"
// gives (4 + 1) · 12 + 9 = 69 and so 440 Hz; "C4" gives 60, about 261.6 Hz.
std::optional<double> frequency(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    int64_t semitone = 0;
    switch (name.front()) {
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
    std::string_view rest = name.substr(1);
    // Only a 'b' after the letter is a flat, so "bb3" is B flat. The semitone may leave 0...11:
    // "Cb4" has -1 and gives note 59, the same as "B3".
    if (!rest.empty() && (rest.front() == '#' || rest.front() == 'b')) {
        semitone += rest.front() == '#' ? 1 : -1;
        rest.remove_prefix(1);
    }
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    int64_t octave = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        // An octave too long for 64 bits is refused, since signed overflow would be undefined.
        if (__builtin_mul_overflow(octave, int64_t(10), &octave) ||
            __builtin_add_overflow(octave, int64_t(c - '0'), &octave))
            return std::nullopt;
    }
    if (negative) octave = -octave;
    int64_t note = 0;
    // The added 1 makes "C-1" note 0.
    if (__builtin_add_overflow(octave, int64_t(1), &note) || __builtin_mul_overflow(note, int64_t(12), &note) ||
        __builtin_add_overflow(note, semitone, &note))
        return std::nullopt;
    const double hz = 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0);
    // A huge octave overflows to infinity and is refused. A very low one underflows to 0 and is
    // returned, so callers must be ready for 0 Hz.
    if (!std::isfinite(hz)) return std::nullopt;
    return hz;
}

}  // namespace SynthNote

}  // namespace qarn
