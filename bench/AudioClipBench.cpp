// The audio-clip work done before playback, each beside a measure made in the same run:
// - the time stretcher at ratio 1.5 on a 60-second stereo 48 kHz clip (reading the file,
//   stretching, writing the result as float samples) against the sox program's `tempo 1.5` on the
//   same file, writing float samples too (peer, whole-process wall time); the goal is to be at
//   least as fast;
// - building a waveform pyramid with RMS from a 10-minute stereo file (22.05 kHz, so that it has
//   the 32- and 256-sample tiers) against libsndfile decoding the same file alone into a reused
//   buffer (floor); the goal is within 1.5 times the decode.
// Both fixture files are made by sox (Debian's sox), in a temporary folder.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OutsideProgram.h"
#include "audio/sources/TimeStretcher.h"
#include "audio/sources/WaveformPyramid.h"
#include "foundation/AudioFileFace.h"

namespace {

using namespace qarn;
namespace fs = std::filesystem;

// The sox program, run to the end with its output discarded; false when it fails.
bool runSox(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/sox", "-V1"});
    return bench::runToEnd(std::move(arguments));
}

struct ClipFiles {
    fs::path folder;
    bool made = false;
    ClipFiles() {
        char pattern[] = "/tmp/q-bench-XXXXXX";
        folder = mkdtemp(pattern);
        // A chord with noise: the search has something to match, as in music.
        made = runSox({"-r",   "48000", "-n",   "-c",  "2",     "-b", "16",        clip().string(), "synth", "60",
                       "sine", "220",   "sine", "330", "synth", "60", "pinknoise", "mix",           "gain",  "-6"}) &&
               runSox({"-r", "22050", "-n", "-c", "2", "-b", "16", long10().string(), "synth", "600", "sine", "110",
                       "pinknoise", "gain", "-6"});
    }
    ~ClipFiles() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path clip() const { return folder / "clip.wav"; }
    fs::path long10() const { return folder / "ten-minutes.wav"; }
};

ClipFiles& files() {
    static ClipFiles f;
    return f;
}

void reportSeconds(benchmark::State& state, double seconds) {
    state.counters["audio_s_per_s"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

void BM_TimeStretch1_5(benchmark::State& state) {
    ClipFiles& f = files();
    if (!f.made) return state.SkipWithError("sox could not make the fixtures");
    const fs::path out = f.folder / "ours.wav";
    for (auto _ : state) {
        auto buffer = AudioFileFace::readWholeFile(f.clip());
        if (!buffer) return state.SkipWithError("read failed");
        auto stretched = TimeStretcher::stretch(std::move(buffer->channels), 1.5, buffer->sampleRate());
        AudioFileFace::writeWAV(PCMSampleBuffer(std::move(stretched), buffer->sampleRate()), out, 32);
    }
    reportSeconds(state, 60);
}
BENCHMARK(BM_TimeStretch1_5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimeStretch1_5SoxTempoPeer(benchmark::State& state) {
    ClipFiles& f = files();
    if (!f.made) return state.SkipWithError("sox could not make the fixtures");
    const fs::path out = f.folder / "peer.wav";
    for (auto _ : state)
        if (!runSox({f.clip().string(), "-e", "floating-point", "-b", "32", out.string(), "tempo", "1.5"}))
            return state.SkipWithError("sox failed");
    reportSeconds(state, 60);
}
BENCHMARK(BM_TimeStretch1_5SoxTempoPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PyramidFromTenMinuteFile(benchmark::State& state) {
    ClipFiles& f = files();
    if (!f.made) return state.SkipWithError("sox could not make the fixtures");
    for (auto _ : state) {
        auto pyramid = WaveformPyramidBuilder::build(f.long10(), true);
        if (!pyramid || pyramid->tiers.size() != 2) return state.SkipWithError("no pyramid");
        benchmark::DoNotOptimize(pyramid);
    }
    reportSeconds(state, 600);
}
BENCHMARK(BM_PyramidFromTenMinuteFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PyramidFloorLibsndfileDecode(benchmark::State& state) {
    ClipFiles& f = files();
    if (!f.made) return state.SkipWithError("sox could not make the fixtures");
    std::vector<float> interleaved;
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* file = sf_open(f.long10().c_str(), SFM_READ, &info);
        if (!file) return state.SkipWithError("libsndfile cannot open the file");
        interleaved.resize(static_cast<std::size_t>(info.frames * info.channels));
        const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
        sf_close(file);
        if (read != info.frames) return state.SkipWithError("short read");
        benchmark::DoNotOptimize(interleaved.data());
    }
    reportSeconds(state, 600);
}
BENCHMARK(BM_PyramidFloorLibsndfileDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
