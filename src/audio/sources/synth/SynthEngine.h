#pragma once
// Generated audio by computation: drum hits placed on the beats of each bar, or a chord made by an
// oscillator, two-operator FM or a plucked string. Every segment is normalised to one peak and
// faded in and out over 10 ms, so that segments laid one after another do not click.
#include <cstddef>
#include <vector>

#include "audio/sources/synth/SynthRandom.h"
#include "audio/sources/synth/SynthSpec.h"
#include "edit/CCWaveform.h"

namespace qarn {

struct SynthEngine {
    static constexpr double defaultSampleRate = 44100.0;
    static constexpr float normalizeTarget = 0.89f;

    struct Envelope {
        double attack = 0;
        double decay = 0;
        float sustain = 0;
        double release = 0;

        // Negative times become 0; the sustain is kept within 0...1.
        Envelope(double attack, double decay, float sustain, double release);

        // The level at `t` seconds into a note of `duration` seconds; the release ends with the note.
        float value(double t, double duration) const;

        static const Envelope pluck;
        static const Envelope hit;
        static const Envelope pad;
        static const Envelope tone;
        static const Envelope& preset(EnvelopePreset preset);
    };

    // One segment as mono samples: nearest(durationSec × sampleRate) of them (at least 1 for
    // drums). `bars`, `secondsPerBeat` and `beatsPerBar` place the drum pattern. The noise comes
    // from `random`; the first form seeds one from the system.
    static std::vector<float> renderSegment(const SynthSpec& synth, double durationSec, int64_t bars,
                                            double secondsPerBeat, int64_t beatsPerBar, double sampleRate);
    static std::vector<float> renderSegment(const SynthSpec& synth, double durationSec, int64_t bars,
                                            double secondsPerBeat, int64_t beatsPerBar, double sampleRate,
                                            SynthRandom& random);

    // The steps of renderSegment.
    static std::vector<float> renderKick(float amplitude, double sampleRate, SynthRandom& random);
    static std::vector<float> renderSnare(float amplitude, double sampleRate, SynthRandom& random);
    static std::vector<float> renderHiHat(float amplitude, double sampleRate, SynthRandom& random);
    static std::vector<float> renderTom(float amplitude, double sampleRate);
    static std::vector<float> renderSynth(const SynthSpec& synth, double durationSec, double sampleRate,
                                          SynthRandom& random);
    static std::vector<float> renderOscillator(CCWaveform::Shape shape, double frequency, double durationSec,
                                               const Envelope& envelope, float amplitude, double sampleRate,
                                               SynthRandom& random);
    static std::vector<float> renderFM(double carrierFrequency, double modRatio, double modIndex, double durationSec,
                                       const Envelope& envelope, float amplitude, double sampleRate);
    static std::vector<float> renderPluck(double frequency, double durationSec, double damping, float amplitude,
                                          double sampleRate, SynthRandom& random);
    // Normalises to `normalizeTarget`, then fades; silence is returned as it is.
    static std::vector<float> finalize(std::vector<float> samples, double sampleRate);

    // nearest(seconds × rate), halves away from zero; 0 for what is not a positive finite count,
    // and at most 2^31 samples.
    static std::size_t sampleCount(double seconds, double sampleRate);
};

}  // namespace qarn
