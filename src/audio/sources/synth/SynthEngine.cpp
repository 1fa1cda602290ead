/*
 * Turns a SynthSpec into mono float samples by arithmetic alone. renderSegment branches on the
 * style: a drum pattern renders one strike per voice and adds copies of it at the beats, while the
 * other styles go to renderSynth, which adds the notes into one mix. Both paths end in finalize,
 * so levels before it matter only relative to each other. The SynthRandom passed by reference is
 * advanced by each noise draw, so for a given seed the order of voices, notes and samples decides
 * the result. The public renderers of single hits and notes return raw samples that have not been
 * through finalize.
 */
#include "audio/sources/synth/SynthEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qarn {

namespace synth_engine_detail {

constexpr double twoPi = 2.0 * std::numbers::pi;
// Exact as a double, and small enough that the cast to size_t after the std::min is defined;
// casting a double beyond the integer's range is not.
constexpr double maxSamples = 2147483648.0;  // 2^31

// nearest(x) as a count: halves away from zero, 0 below 0.5 or for NaN, at most 2^31.
std::size_t nearestCount(double x) {
    // The negated comparison catches NaN too, since NaN fails every comparison.
    if (!(x >= 0.5)) return 0;
    return static_cast<std::size_t>(std::min(std::round(x), maxSamples));
}

// nearest(x) as a sample position that may lie past any buffer; none when negative or not finite.
std::optional<std::size_t> nearestPosition(double x) {
    // Values just below zero round to position 0. The cap of 2^32 lies above the longest buffer
    // nearestCount can give, so a capped position still fails the caller's test against the buffer
    // size.
    if (!(x > -0.5) || !std::isfinite(x)) return std::nullopt;
    return static_cast<std::size_t>(std::min(std::round(x), maxSamples * 2));
}

// Calls `sample` once per index in rising order, which the callables that draw noise or remember
// the previous sample depend on. Time is worked out from the index, so rounding errors do not add
// up.
template <class Sample> std::vector<float> hit(double seconds, double rate, Sample&& sample) {
    std::vector<float> out(nearestCount(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(sample(static_cast<double>(i) / rate));
    return out;
}

// The notes of renderSynth, each added sample by sample into `out` (which has the note's length).
void addOscillator(std::vector<float>& out, CCWaveform::Shape shape, double frequency, double durationSec,
                   const SynthEngine::Envelope& envelope, float amplitude, double sampleRate, SynthRandom& random) {
    using S = CCWaveform::Shape;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        // Periods since the start of the note; each note begins at phase 0.
        const double phase = frequency * t;
        // The fraction of the period and the note's progress, worked out only for the shapes that use them.
        const auto f = [&] { return phase - std::floor(phase); };
        // The shapes built on p run once over the whole note and ignore the frequency: they give a
        // slow ramp, not a tone.
        const auto p = [&] { return durationSec > 0 ? t / durationSec : 0.0; };
        double r = 0;
        switch (shape) {
            case S::sine: r = 0.5 + 0.5 * std::sin(twoPi * phase); break;
            case S::square: r = f() < 0.5 ? 1.0 : 0.0; break;
            case S::sawtooth: r = f(); break;
            // Rises and falls within one period: f = 0.25 gives r = 0.5, f = 0.5 gives 1, f = 0.75
            // gives 0.5 again.
            case S::triangle: r = 1.0 - std::abs(2 * f() - 1); break;
            case S::linear: r = p(); break;
            case S::easeIn: r = p() * p(); break;
            case S::easeOut: r = 1 - (1 - p()) * (1 - p()); break;
            case S::easeInOut: r = p() * p() * (3 - 2 * p()); break;
            // A constant 0 becomes -1 below, so this shape outputs the inverted envelope.
            case S::step: r = 0; break;
            case S::noise: r = random.unit(); break;
        }
        // Every shape yields r in 0...1, which is stretched here to -1...1. The sum is not
        // limited; finalize brings a loud chord back into range.
        out[i] += static_cast<float>(amplitude * envelope.value(t, durationSec) * (2 * r - 1));
    }
}

void addFM(std::vector<float>& out, double carrierFrequency, double modRatio, double modIndex, double durationSec,
           const SynthEngine::Envelope& envelope, float amplitude, double sampleRate) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        // The modulator runs at modRatio times the carrier and shifts the carrier's phase by up to
        // modIndex radians. An index of 0 leaves a plain sine.
        const double m = std::sin(twoPi * carrierFrequency * modRatio * t);
        out[i] += static_cast<float>(amplitude * envelope.value(t, durationSec) *
                                     std::sin(twoPi * carrierFrequency * t + modIndex * m));
    }
}

// A Karplus-Strong string: a loop of noise about one period long is read round and round, and each
// pass replaces a value by the damped mean of itself and its neighbour. High partials die away
// first and a pitch of about sampleRate / length remains. 440 Hz at 44100 gives a cycle of 100.2,
// so a loop of 100 samples.
void addPluck(std::vector<float>& out, double frequency, double durationSec, double damping, float amplitude,
              double sampleRate, SynthRandom& random) {
    // The floor of 1 Hz avoids a division by zero and keeps the loop to one second of samples at
    // most.
    const double cycle = sampleRate / std::max(frequency, 1.0);
    // With fewer than two entries a value would have no neighbour to be averaged with.
    const std::size_t length = std::max<std::size_t>(2, nearestCount(cycle));
    std::vector<float> loop(length);
    for (float& value : loop) value = random.noise();
    // std::clamp would let NaN through, so it is turned into full damping first. A gain of 1
    // leaves the averaging as the only loss.
    const double gain = std::isnan(damping) ? 0.0 : std::clamp(damping, 0.0, 1.0);
    // Full level from the first sample, then a straight fall over the last 0.15 s; the string's
    // own decay does the rest.
    static const SynthEngine::Envelope fadeOut{0, 0, 1.0f, 0.15};
    std::size_t k = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t next = k + 1 == length ? 0 : k + 1;
        // loop[next] still holds the value of the previous pass, except at the last slot, where
        // index 0 has already been rewritten in this one.
        const auto y = static_cast<float>((static_cast<double>(loop[k]) + loop[next]) * 0.5 * gain);
        loop[k] = y;
        const double t = static_cast<double>(i) / sampleRate;
        out[i] += amplitude * y * fadeOut.value(t, durationSec);
        k = next;
    }
}

}  // namespace synth_engine_detail

// With 0.0 as the first argument, std::max also turns a NaN time into 0.
SynthEngine::Envelope::Envelope(double attack, double decay, float sustain, double release)
    : attack(std::max(0.0, attack)), decay(std::max(0.0, decay)), sustain(std::clamp(sustain, 0.0f, 1.0f)),
      release(std::max(0.0, release)) {}

// The values are attack, decay, sustain and release, times in seconds. With a sustain of 0, pluck
// and hit are silent once the decay ends, after 0.224 s and 0.351 s, however long the note; pad
// and tone hold until the release.
const SynthEngine::Envelope SynthEngine::Envelope::pluck{0.004, 0.22, 0.0f, 0.1};
const SynthEngine::Envelope SynthEngine::Envelope::hit{0.001, 0.35, 0.0f, 0.08};
const SynthEngine::Envelope SynthEngine::Envelope::pad{0.2, 0.1, 0.75f, 0.35};
const SynthEngine::Envelope SynthEngine::Envelope::tone{0.02, 0.05, 0.85f, 0.15};

const SynthEngine::Envelope& SynthEngine::Envelope::preset(EnvelopePreset preset) {
    switch (preset) {
        case EnvelopePreset::pluck: return pluck;
        case EnvelopePreset::hit: return hit;
        case EnvelopePreset::pad: return pad;
        // tone leaves the switch for the final return, which thus also covers a value outside the
        // enum.
        case EnvelopePreset::tone: break;
    }
    return tone;
}

// Goes through attack, decay, sustain and release in that order. For `tone` over 2 s the level
// reaches 1 at 0.02, falls to 0.85 by 0.07, holds until 1.85 and is 0.425 at 1.925.
float SynthEngine::Envelope::value(double t, double duration) const {
    t = (t <= 0 || duration <= 0) ? 0.0 : std::min(t, duration);
    // t is at least 0 here, so being below attack means attack is above 0 and the division is
    // defined.
    if (t < attack) return static_cast<float>(t / attack);
    if (t < attack + decay) {
        if (decay <= 0) return 1.0f;
        return static_cast<float>(1.0 - (1.0 - sustain) * (t - attack) / decay);
    }
    // The release waits for the decay to finish. In a short note it is therefore cut off: `pad`
    // over 0.4 s starts it at 0.3, not 0.05, and ends at about 0.54.
    const double releaseStart = std::max(attack + decay, duration - release);
    if (t < releaseStart) return sustain;
    // Without a release the level drops to 0 at the very end of the note; the division below would
    // be 0 / 0.
    if (release <= 0) return 0.0f;
    return static_cast<float>(sustain * std::max(0.0, 1.0 - (t - releaseStart) / release));
}

std::size_t SynthEngine::sampleCount(double seconds, double sampleRate) {
    return synth_engine_detail::nearestCount(seconds * sampleRate);
}

std::vector<float> SynthEngine::renderSegment(const SynthSpec& synth, double durationSec, int64_t bars,
                                              double secondsPerBeat, int64_t beatsPerBar, double sampleRate) {
    SynthRandom random = SynthRandom::fromSystem();
    return renderSegment(synth, durationSec, bars, secondsPerBeat, beatsPerBar, sampleRate, random);
}

std::vector<float> SynthEngine::renderSegment(const SynthSpec& synth, double durationSec, int64_t bars,
                                              double secondsPerBeat, int64_t beatsPerBar, double sampleRate,
                                              SynthRandom& random) {
    namespace d = synth_engine_detail;
    // renderSynth finalizes its own mix and has no use for bars or beats.
    if (synth.style != SynthStyle::drums) return renderSynth(synth, durationSec, sampleRate, random);

    std::vector<float> out(std::max<std::size_t>(1, sampleCount(durationSec, sampleRate)));
    const double samplesPerBeat = sampleRate * secondsPerBeat;
    for (const SynthSpec::DrumVoiceSpec& voice : synth.voices) {
        // Maps 0...1 to 0.25...1, so the softest hit is still heard: 0.5 gives 0.625. Negative and
        // NaN velocities take the floor of 0.25.
        const float amplitude = voice.velocity >= 0 ? std::min(voice.velocity, 1.0f) * 0.75f + 0.25f : 0.25f;
        // Rendered once per voice and reused, so the hits of a voice carry the same noise and the
        // number of random draws does not depend on the bars.
        std::vector<float> strike;
        switch (voice.kind) {
            case DrumKind::kick: strike = renderKick(amplitude, sampleRate, random); break;
            case DrumKind::snare: strike = renderSnare(amplitude, sampleRate, random); break;
            case DrumKind::hihat: strike = renderHiHat(amplitude, sampleRate, random); break;
            case DrumKind::tom: strike = renderTom(amplitude, sampleRate); break;
        }
        for (int64_t bar = 0; bar < bars; ++bar) {
            const double barBeat = static_cast<double>(beatsPerBar) * static_cast<double>(bar);
            // Later bars only start later: once a bar begins past the end, nothing more is struck.
            if (samplesPerBeat >= 0) {
                const auto barStart = d::nearestPosition(samplesPerBeat * barBeat);
                if (barStart && *barStart >= out.size()) break;
            }
            for (const int64_t beat : voice.beats) {
                // Beats count from 0: in a bar of 4, beat 4 is dropped rather than struck as the
                // first beat of the next bar.
                if (beat < 0 || beat >= beatsPerBar) continue;
                // Rounded from the total beat count, so bars do not drift. At 44100 Hz and 0.5 s
                // per beat, beat 2 of bar 1 in 4/4 is beat 6, at sample 132300.
                const auto start = d::nearestPosition(samplesPerBeat * (barBeat + static_cast<double>(beat)));
                if (!start || *start >= out.size()) continue;
                // A strike that runs past the end is cut there. Overlapping strikes add up, and so
                // does a beat listed twice.
                const std::size_t count = std::min(strike.size(), out.size() - *start);
                float* into = out.data() + *start;
                for (std::size_t i = 0; i < count; ++i) into[i] += strike[i];
            }
        }
    }
    return finalize(std::move(out), sampleRate);
}

std::vector<float> SynthEngine::renderKick(float amplitude, double sampleRate, SynthRandom& random) {
    using synth_engine_detail::twoPi;
    return synth_engine_detail::hit(0.3, sampleRate, [&](double t) {
        const double noise = random.noise();
        // The factor on t sinks from 130 towards 42, which gives the falling pitch; the noise
        // fades within a few milliseconds and is heard as a click.
        return amplitude * std::exp(-9 * t) *
               (std::sin(twoPi * t * (88 * std::exp(-22 * t) + 42)) + noise * std::exp(-700 * t) * 0.35);
    });
}

std::vector<float> SynthEngine::renderSnare(float amplitude, double sampleRate, SynthRandom& random) {
    using synth_engine_detail::twoPi;
    return synth_engine_detail::hit(0.22, sampleRate, [&](double t) {
        const double noise = random.noise();
        // The 190 Hz body starts quieter than the noise but decays more slowly and outlasts it.
        return amplitude * (std::sin(twoPi * 190 * t) * std::exp(-13 * t) * 0.7 + noise * std::exp(-32 * t));
    });
}

std::vector<float> SynthEngine::renderHiHat(float amplitude, double sampleRate, SynthRandom& random) {
    // Kept across the calls made by `hit`. Subtracting the previous noise value removes the low
    // frequencies and leaves a bright hiss.
    double previous = 0;
    return synth_engine_detail::hit(0.09, sampleRate, [&](double t) {
        const double noise = random.noise();
        const double sample = amplitude * (noise - previous) * std::exp(-55 * t);
        previous = noise;
        return sample;
    });
}

std::vector<float> SynthEngine::renderTom(float amplitude, double sampleRate) {
    using synth_engine_detail::twoPi;
    return synth_engine_detail::hit(0.3, sampleRate, [&](double t) {
        // The factor on t sinks from 210 towards 90. There is no noise part, hence no generator
        // argument.
        return amplitude * std::sin(twoPi * t * (120 * std::exp(-16 * t) + 90)) * std::exp(-7 * t);
    });
}

std::vector<float> SynthEngine::renderSynth(const SynthSpec& synth, double durationSec, double sampleRate,
                                            SynthRandom& random) {
    namespace d = synth_engine_detail;
    std::vector<float> mix(sampleCount(durationSec, sampleRate));
    const Envelope& envelope = Envelope::preset(synth.envelope);
    // Each note is added straight into the mix: a note of its own would have the mix's length
    // whenever it is not empty.
    for (const std::string& name : synth.notes) {
        const auto frequency = SynthNote::frequency(name);
        // An unreadable name is left out and the rest of the chord still sounds.
        if (!frequency || mix.empty()) continue;
        switch (synth.style) {
            case SynthStyle::synth:
                // A very low octave can underflow to 0 Hz, which has no tone.
                if (*frequency > 0)
                    d::addOscillator(mix, synth.waveform.value_or(CCWaveform::Shape::sine), *frequency, durationSec,
                                     envelope, synth.velocity, sampleRate, random);
                break;
            case SynthStyle::fm:
                if (*frequency > 0)
                    d::addFM(mix, *frequency, synth.fmRatio, synth.fmIndex, durationSec, envelope, synth.velocity,
                             sampleRate);
                break;
            case SynthStyle::pluck:
                // Needs no frequency test, because addPluck raises anything below 1 Hz.
                d::addPluck(mix, *frequency, durationSec, synth.pluckDamping, synth.velocity, sampleRate, random);
                break;
            case SynthStyle::drums: break;
        }
    }
    return finalize(std::move(mix), sampleRate);
}

std::vector<float> SynthEngine::renderOscillator(CCWaveform::Shape shape, double frequency, double durationSec,
                                                 const Envelope& envelope, float amplitude, double sampleRate,
                                                 SynthRandom& random) {
    std::vector<float> out(sampleCount(durationSec, sampleRate));
    // Here an unusable frequency gives an empty vector, whereas renderSynth keeps silence of full
    // length.
    if (out.empty() || !(frequency > 0)) return {};
    synth_engine_detail::addOscillator(out, shape, frequency, durationSec, envelope, amplitude, sampleRate, random);
    return out;
}

std::vector<float> SynthEngine::renderFM(double carrierFrequency, double modRatio, double modIndex, double durationSec,
                                         const Envelope& envelope, float amplitude, double sampleRate) {
    std::vector<float> out(sampleCount(durationSec, sampleRate));
    if (out.empty() || !(carrierFrequency > 0)) return {};
    synth_engine_detail::addFM(out, carrierFrequency, modRatio, modIndex, durationSec, envelope, amplitude, sampleRate);
    return out;
}

std::vector<float> SynthEngine::renderPluck(double frequency, double durationSec, double damping, float amplitude,
                                            double sampleRate, SynthRandom& random) {
    std::vector<float> out(sampleCount(durationSec, sampleRate));
    if (out.empty()) return {};
    synth_engine_detail::addPluck(out, frequency, durationSec, damping, amplitude, sampleRate, random);
    return out;
}

std::vector<float> SynthEngine::finalize(std::vector<float> samples, double sampleRate) {
    // Arguments far out of range (an FM ratio of 1e300) can compute to NaN; those samples are silent.
    float peak = 0;
    for (float& s : samples) {
        // Must come before the peak is taken: an infinite peak would make the scale 0 and infinity
        // times 0 is NaN.
        if (!std::isfinite(s)) s = 0;
        peak = std::max(peak, std::abs(s));
    }
    if (samples.empty() || !(peak > 0)) return samples;
    // Quiet sums are raised as well as loud ones lowered: a peak of 2.5 gives a scale of 0.356.
    const float scale = normalizeTarget / peak;
    for (float& s : samples) s *= scale;
    // 10 ms, 441 samples at 44100 Hz; c below is at least 1, so it can be divided by.
    const double fadeSamples = sampleRate * 0.01;
    const std::size_t c = fadeSamples >= 1 ? static_cast<std::size_t>(
                                                 std::min(std::floor(fadeSamples), synth_engine_detail::maxSamples))
                                           : 1;
    const std::size_t count = samples.size();
    const std::size_t n = std::min(count, c);
    // The first sample becomes exactly 0; n keeps the loop inside a buffer shorter than the fade.
    for (std::size_t i = 0; i < n; ++i) samples[i] *= static_cast<float>(i) / static_cast<float>(n);
    // The last sample becomes exactly 0. The test also keeps the unsigned count - c from wrapping
    // round.
    if (count > c)
        for (std::size_t j = count - c; j < count; ++j)
            samples[j] *= static_cast<float>(count - 1 - j) / static_cast<float>(c);
    return samples;
}

}  // namespace qarn
