// Sample voices of the SFZ engine at 48 kHz in 512-frame blocks, against a hand-written floor in
// the same run: a plain linear-interpolation loop over the same sample data, with the same voice
// count, pitch ratios, pan gains and stereo output, but no envelope, events or voice bookkeeping.
// The engine's voices interpolate at a pitch ratio other than 1 (keys around the key centre, and
// 44.1 kHz samples played at 48 kHz), with the envelope, pan, width and a velocity and a controller
// crossfade active. About half the keys lie below the point where the sample plays at its own
// pitch: those voices read four points when cubic interpolation is on, the rest two.
// Counters: "ns/voice-frame" (shown in seconds) and "voices/core", the voices one core renders in
// real time (1 / (48000 x time per voice and frame)).
// Arguments: voices, channels of the samples (1 or 2), cubic interpolation (0 or 1; for the floor,
// a four-point read on the same voices).
#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "sfz/SamplePool.h"
#include "sfz/Synth.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kSampleRate = 44100;
constexpr double kSampleSeconds = 30.0;

// Two long 16-bit samples (mono and stereo), written once per run.
struct SfzBenchFiles {
    fs::path folder;
    SfzBenchFiles() {
        char pattern[] = "/tmp/q-sfzbench-XXXXXX";
        folder = mkdtemp(pattern);
        for (int channels : {1, 2}) {
            SF_INFO info{};
            info.samplerate = kSampleRate;
            info.channels = channels;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            SNDFILE* file = sf_open(path(channels).c_str(), SFM_WRITE, &info);
            const auto frames = static_cast<std::size_t>(kSampleRate * kSampleSeconds);
            std::vector<float> data(frames * static_cast<std::size_t>(channels));
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = 0.4f * std::sin(0.0137f * float(i)) + 0.1f * std::sin(0.31f * float(i));
            sf_writef_float(file, data.data(), static_cast<sf_count_t>(frames));
            sf_close(file);
        }
    }
    ~SfzBenchFiles() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path path(int channels) const { return folder / (channels == 1 ? "mono.wav" : "stereo.wav"); }
};

const SfzBenchFiles& benchFiles() {
    static const SfzBenchFiles files;
    return files;
}

// The key of voice v: spread around the key centre 60, never on it.
int benchKey(int v) { return 48 + (v * 7) % 24 + ((v * 7) % 24 == 12 ? 1 : 0); }

void setVoiceCounters(benchmark::State& state, int voices) {
    const double voiceFrames = static_cast<double>(state.iterations()) * kBlock * voices;
    state.counters["ns/voice-frame"] = benchmark::Counter(voiceFrames,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices/core"] = benchmark::Counter(voiceFrames / kRate, benchmark::Counter::kIsRate);
}

void BM_SfzEngineVoices(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    qarn::sfz::Synth synth;
    synth.setSampleRate(kRate);
    synth.setSamplesPerBlock(kBlock);
    synth.setNumVoices(voices);
    synth.setCubicInterpolation(state.range(2) != 0);
    const std::string text = "<region> sample=" + benchFiles().path(channels).filename().string() +
                             " pitch_keycenter=60 pan=30 width=80 ampeg_attack=0.005 ampeg_decay=0.5 "
                             "ampeg_sustain=70 ampeg_release=0.2 xfin_lovel=1 xfin_hivel=127 xfout_locc1=0 "
                             "xfout_hicc1=127\n";
    if (!synth.loadString((benchFiles().folder / "bench.sfz").string(), text)) {
        state.SkipWithError("instrument did not load");
        return;
    }
    std::vector<float> left(kBlock), right(kBlock);
    synth.cc(0, 1, 40);
    int next = 0;
    for (auto _ : state) {
        // Keep every voice sounding: start new notes as the samples run out.
        for (int v = synth.activeVoices(); v < voices; ++v) synth.noteOn(0, benchKey(next++), 100);
        synth.render(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    setVoiceCounters(state, voices);
}

// The floor's read of one channel: two points, or four.
template <bool Cubic> float floorRead(const float* d, std::size_t index, std::size_t stride, float fraction) {
    if constexpr (!Cubic) {
        return d[index] + fraction * (d[index + stride] - d[index]);
    } else {
        const float xm = d[index - stride], x0 = d[index], x1 = d[index + stride], x2 = d[index + 2 * stride];
        const float c1 = 0.5f * (x1 - xm);
        const float c2 = xm - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
        const float c3 = 0.5f * (x2 - xm) + 1.5f * (x0 - x1);
        return ((c3 * fraction + c2) * fraction + c1) * fraction + x0;
    }
}

// One voice's block in the floor: position and step in double, two gains, nothing else.
template <int Channels, bool Cubic> void floorVoiceBlock(const float* data, double& position, double step,
                                                         float gainLeft, float gainRight, float* left, float* right) {
    constexpr auto stride = static_cast<std::size_t>(Channels);
    double p = position;
    for (int i = 0; i < kBlock; ++i) {
        const auto frame = static_cast<std::size_t>(p);
        const float fraction = static_cast<float>(p - static_cast<double>(frame));
        const std::size_t index = frame * stride;
        const float l = floorRead<Cubic>(data, index, stride, fraction);
        const float r = Channels == 1 ? l : floorRead<Cubic>(data, index + 1, stride, fraction);
        left[i] += l * gainLeft;
        right[i] += r * gainRight;
        p += step;
    }
    position = p;
}

// The floor: per voice, position and step in double, linear interpolation (four-point for voices at
// or below the sample's pitch when cubic), two gains.
void BM_SfzFloorVoices(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const bool cubic = state.range(2) != 0;
    const auto sample = qarn::sfz::SampleData::decode(benchFiles().path(channels));
    if (!sample) {
        state.SkipWithError("sample did not decode");
        return;
    }
    struct FloorVoice {
        double position = 1, step = 1;
        float gainLeft = 0.8f, gainRight = 1.1f;
    };
    std::vector<FloorVoice> pool(static_cast<std::size_t>(voices));
    for (int v = 0; v < voices; ++v) {
        pool[static_cast<std::size_t>(v)].step = std::exp2((benchKey(v) - 60) / 12.0) * kSampleRate / kRate;
    }
    const float* data = sample->data.data();
    const double end = static_cast<double>(sample->frames - 1);
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (auto& v : pool) {
            if (v.position + v.step * kBlock >= end) v.position = 1;
            const bool four = cubic && v.step <= 1.0;
            auto* block = channels == 1 ? (four ? floorVoiceBlock<1, true> : floorVoiceBlock<1, false>)
                                        : (four ? floorVoiceBlock<2, true> : floorVoiceBlock<2, false>);
            block(data, v.position, v.step, v.gainLeft, v.gainRight, left.data(), right.data());
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    setVoiceCounters(state, voices);
}

void sfzVoiceArguments(benchmark::internal::Benchmark* bench) {
    for (int cubic : {0, 1}) {
        for (int channels : {1, 2}) {
            for (int voices : {64, 256, 2048}) bench->Args({voices, channels, cubic});
        }
    }
}

BENCHMARK(BM_SfzEngineVoices)->Apply(sfzVoiceArguments);
BENCHMARK(BM_SfzFloorVoices)->Apply(sfzVoiceArguments);

}  // namespace
