#pragma once
// Test signals generated in the test: tones at given levels, the EBU loudness and loudness-range
// test sequences (as their documents describe them), noise and music-like material.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qarn::testing::loudness {

struct Signal {
    std::string name;
    double sampleRate = 48000.0;
    std::vector<float> left;
    std::vector<float> right;  // empty for mono
    bool stereo() const { return !right.empty(); }
    int64_t frames() const { return int64_t(left.size()); }
    const float* rightOrNull() const { return right.empty() ? nullptr : right.data(); }
};

inline double amplitudeOf(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// One stereo (or mono) sine segment after another, phase continuous: {seconds, dBFS}.
struct Segment {
    double seconds;
    double dbfs;  // below −200 means digital silence
};

inline Signal toneSequence(std::string name, double sampleRate, double frequency, const std::vector<Segment>& segments,
                           bool stereo = true, double phaseDegrees = 0.0) {
    Signal signal{std::move(name), sampleRate, {}, {}};
    int64_t n = 0;
    const double phase = phaseDegrees * M_PI / 180.0;
    for (const Segment& segment : segments) {
        const auto count = int64_t(std::llround(segment.seconds * sampleRate));
        const double amplitude = segment.dbfs < -200.0 ? 0.0 : amplitudeOf(segment.dbfs);
        for (int64_t i = 0; i < count; ++i, ++n)
            signal.left.push_back(float(amplitude * std::sin(2.0 * M_PI * frequency * double(n) / sampleRate + phase)));
    }
    if (stereo) signal.right = signal.left;
    return signal;
}

inline Signal tone(std::string name, double sampleRate, double frequency, double seconds, double dbfs,
                   bool stereo = true, double phaseDegrees = 0.0) {
    return toneSequence(std::move(name), sampleRate, frequency, {{seconds, dbfs}}, stereo, phaseDegrees);
}

// Raised-cosine fades over the first and last `seconds`. A tone that starts or stops abruptly is
// not band-limited: its band-limited form rings past the tone's own peak at the edges.
inline Signal faded(Signal signal, double seconds) {
    const auto length = std::size_t(seconds * signal.sampleRate);
    const std::size_t count = signal.left.size();
    for (std::size_t i = 0; i < length && i < count; ++i) {
        const float gain = float(0.5 - 0.5 * std::cos(M_PI * double(i) / double(length)));
        for (auto* channel : {&signal.left, &signal.right}) {
            if (channel->empty()) continue;
            (*channel)[i] *= gain;
            (*channel)[count - 1 - i] *= gain;
        }
    }
    return signal;
}

// One of the EBU sequences of 1 kHz stereo tones, with the figure its document states.
struct EbuToneCase {
    std::string name;
    std::vector<Segment> segments;
    double stated;
};

// EBU Tech 3341 minimum-requirement sequences 1 to 5, each −23.0 ±0.1 LUFS integrated (2: −33).
inline std::vector<EbuToneCase> tech3341IntegratedCases() {
    return {
        {"3341-1", {{20.0, -23.0}}, -23.0},
        {"3341-2", {{20.0, -33.0}}, -33.0},
        {"3341-3", {{10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}}, -23.0},
        {"3341-4", {{10.0, -72.0}, {10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}, {10.0, -72.0}}, -23.0},
        {"3341-5", {{20.0, -26.0}, {20.1, -20.0}, {20.0, -26.0}}, -23.0},
    };
}

// Tech 3341 sequence 9: 1.66 s at −30 dBFS and 1.34 s at −20 dBFS in turn, 20 times; every 3 s
// window holds one of each, so the short-term loudness is −23.0 ±0.1 from 3 s on.
inline Signal tech3341Case9(double sampleRate) {
    std::vector<Segment> segments;
    for (int i = 0; i < 20; ++i) {
        segments.push_back({1.66, -30.0});
        segments.push_back({1.34, -20.0});
    }
    return toneSequence("3341-9", sampleRate, 1000.0, segments);
}

// Tech 3341 sequence 10 in spirit: a 3 s burst at −23 dBFS between silences, placed off the 100 ms
// grid by `offsetSeconds`; the largest short-term value is −23.0 ±0.1.
inline Signal tech3341Burst(double sampleRate, double offsetSeconds) {
    return toneSequence("3341-10", sampleRate, 1000.0,
                        {{1.0 + offsetSeconds, -300.0}, {3.0, -23.0}, {2.0 - offsetSeconds, -300.0}});
}

// Tech 3341 true-peak sequences 15 to 18: sines at fs/4, fs/4, fs/6 and fs/8 with phases 0°, 45°,
// 60° and 67.5°, peaking at −6 dBFS between the samples: −6.0 +0.2/−0.4 dBTP. (Generated here with
// short fades, so the edges add no ringing of their own.)
struct Tech3341PeakCase {
    int number;
    double divisor;
    double phaseDegrees;
};

inline std::vector<Tech3341PeakCase> tech3341PeakCases() {
    return {{15, 4.0, 0.0}, {16, 4.0, 45.0}, {17, 6.0, 60.0}, {18, 8.0, 67.5}};
}

// EBU Tech 3342 sequences 1 to 4, with their stated loudness range ±1 LU.
inline std::vector<EbuToneCase> tech3342Cases() {
    return {
        {"3342-1", {{20.0, -20.0}, {20.0, -30.0}}, 10.0},
        {"3342-2", {{20.0, -20.0}, {20.0, -15.0}}, 5.0},
        {"3342-3", {{20.0, -40.0}, {20.0, -20.0}}, 20.0},
        {"3342-4", {{20.0, -50.0}, {20.0, -35.0}, {20.0, -20.0}, {20.0, -35.0}, {20.0, -50.0}}, 15.0},
    };
}

// Independent white noise per channel, uniform in ±amplitude.
inline Signal noise(std::string name, double sampleRate, double seconds, double amplitude, uint32_t seed) {
    Signal signal{std::move(name), sampleRate, {}, {}};
    std::mt19937 random(seed);
    const auto count = std::size_t(std::llround(seconds * sampleRate));
    auto draw = [&] { return float(amplitude * (double(random()) / 2147483648.0 - 1.0)); };
    for (std::size_t i = 0; i < count; ++i) signal.left.push_back(draw());
    for (std::size_t i = 0; i < count; ++i) signal.right.push_back(draw());
    return signal;
}

// Noise with no content above `cutoff` × sampleRate: a windowed-sinc low-pass over white noise,
// scaled so its largest sample is `peak`.
inline Signal bandLimitedNoise(std::string name, double sampleRate, double seconds, double cutoff, double peak,
                               uint32_t seed) {
    Signal raw = noise(name, sampleRate, seconds, 1.0, seed);
    constexpr int taps = 255;
    std::vector<double> kernel(taps);
    for (int i = 0; i < taps; ++i) {
        const double m = i - (taps - 1) / 2.0;
        const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * m) / (M_PI * m);
        const double window = 0.42 - 0.5 * std::cos(2.0 * M_PI * i / (taps - 1)) +
                              0.08 * std::cos(4.0 * M_PI * i / (taps - 1));
        kernel[std::size_t(i)] = sinc * window;
    }
    auto filter = [&](const std::vector<float>& in) {
        std::vector<float> out(in.size(), 0.0f);
        for (std::size_t n = 0; n < in.size(); ++n) {
            double sum = 0.0;
            for (int k = 0; k < taps && std::size_t(k) <= n; ++k)
                sum += kernel[std::size_t(k)] * in[n - std::size_t(k)];
            out[n] = float(sum);
        }
        return out;
    };
    Signal signal{std::move(name), sampleRate, filter(raw.left), filter(raw.right)};
    float largest = 0.0f;
    for (float v : signal.left) largest = std::max(largest, std::fabs(v));
    for (float v : signal.right) largest = std::max(largest, std::fabs(v));
    for (float& v : signal.left) v = float(v * peak / largest);
    for (float& v : signal.right) v = float(v * peak / largest);
    return signal;
}

// Music-like material: plucked chords with harmonics and decays, a kick every beat, noisy hats on
// the off-beats, a quiet verse and a loud chorus, panned differently left and right.
inline Signal musicLike(std::string name, double sampleRate, double seconds, uint32_t seed) {
    Signal signal{std::move(name), sampleRate, {}, {}};
    const auto count = std::size_t(std::llround(seconds * sampleRate));
    signal.left.assign(count, 0.0f);
    signal.right.assign(count, 0.0f);
    std::mt19937 random(seed);
    const double beat = 0.5;  // 120 BPM
    const double roots[] = {220.0, 174.61, 261.63, 196.0};
    const auto beats = int(seconds / beat);
    for (int b = 0; b < beats; ++b) {
        const double start = b * beat;
        const bool chorus = int(start / 8.0) % 2 == 1;
        const double gain = chorus ? 1.0 : 0.3;
        const auto first = std::size_t(start * sampleRate);
        // Kick: a falling sine with a fast decay.
        for (std::size_t i = 0; i < std::size_t(0.25 * sampleRate) && first + i < count; ++i) {
            const double t = double(i) / sampleRate;
            const float v = float(0.35 * gain * std::exp(-t * 18.0) *
                                  std::sin(2.0 * M_PI * (50.0 + 80.0 * std::exp(-t * 30.0)) * t));
            signal.left[first + i] += v;
            signal.right[first + i] += v;
        }
        // Hat: noise burst on the off-beat, right of centre.
        const auto hat = std::size_t((start + beat / 2.0) * sampleRate);
        for (std::size_t i = 0; i < std::size_t(0.05 * sampleRate) && hat + i < count; ++i) {
            const double t = double(i) / sampleRate;
            const double n = double(random()) / 2147483648.0 - 1.0;
            const float v = float(0.08 * gain * std::exp(-t * 80.0) * n);
            signal.left[hat + i] += 0.5f * v;
            signal.right[hat + i] += v;
        }
        // Chord: three voices with five harmonics each, every two beats.
        if (b % 2 == 0) {
            const double root = roots[(b / 8) % 4];
            for (double ratio : {1.0, 1.2599, 1.4983}) {
                for (int h = 1; h <= 5; ++h) {
                    const double f = root * ratio * h;
                    if (f > sampleRate * 0.45) continue;
                    for (std::size_t i = 0; i < std::size_t(2.0 * beat * sampleRate) && first + i < count; ++i) {
                        const double t = double(i) / sampleRate;
                        const double v = 0.05 * gain / h * std::exp(-t * 2.5) * std::sin(2.0 * M_PI * f * t);
                        signal.left[first + i] += float(v * (ratio == 1.0 ? 1.0 : 0.6));
                        signal.right[first + i] += float(v * (ratio == 1.0 ? 0.6 : 1.0));
                    }
                }
            }
        }
    }
    return signal;
}

}  // namespace qarn::testing::loudness
