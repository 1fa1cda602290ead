// Reading, converting and writing large audio files. Throughput is reported in MB/s of decoded
// 32-bit float samples (bytes_per_second). The AAC cases decode and encode a 3-minute stereo M4A
// beside the ffmpeg program doing the same in the same run (whole-process wall time), and report
// seconds of audio handled per second (audio_s_per_s) beside the WAV read of the same material.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OutsideProgram.h"
#include "foundation/AudioFileFace.h"
#include "foundation/PCMWAVWriter.h"

namespace {

using namespace qarn;
namespace fs = std::filesystem;

constexpr double rate = 48000;
constexpr std::size_t seconds = 60;

PCMSampleBuffer makeStereo(std::size_t frames) {
    std::vector<std::vector<float>> planes(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        planes[0][i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
        planes[1][i] = static_cast<float>(0.5 * std::cos(0.013 * static_cast<double>(i)));
    }
    return PCMSampleBuffer(std::move(planes), rate);
}

struct Fixture {
    fs::path folder;
    // 48000 * 60 gives 2,880,000 frames. As a member initializer this runs before the constructor
    // body, which already writes the buffer out.
    PCMSampleBuffer buffer = makeStereo(static_cast<std::size_t>(rate) * seconds);
    Fixture() {
        char pattern[] = "/tmp/q-bench-XXXXXX";
        folder = mkdtemp(pattern);
        // One file for each depth that BM_ReadWholeFile asks for; a new Arg there needs its depth
        // added here too.
        for (int bits : {16, 24, 32}) PCMWAVWriter::write(buffer, path(bits), bits);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path path(int bits) const { return folder / ("large" + std::to_string(bits) + ".wav"); }
    // Counts 4 bytes a sample whatever the depth on disk: 2,880,000 frames * 2 channels * 4 =
    // 23,040,000 bytes. The 16, 24 and 32-bit cases can so be compared directly.
    std::int64_t floatBytes() const {
        return static_cast<std::int64_t>(buffer.frameCount() * buffer.channelCount() * 4);
    }
};

// Built on the first call and then shared, so a run filtered to other benchmarks does not pay for
// it. Callers fetch it before their timed loop, which keeps the building out of the result. The
// folder goes when the static is destroyed at normal exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadWholeFile(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    Fixture& f = fixture();
    for (auto _ : state) {
        auto buffer = AudioFileFace::readWholeFile(f.path(bits));
        if (!buffer) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(state.iterations() * f.floatBytes());
}
BENCHMARK(BM_ReadWholeFile)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

// The rate is counted on the input samples, not the output, so the 96000 case is credited with the
// same bytes as the 44100 one although it has to produce about twice as many frames.
void BM_ConvertToStandard(benchmark::State& state) {
    Fixture& f = fixture();
    const double target = static_cast<double>(state.range(0));
    for (auto _ : state) {
        auto out = AudioFileFace::convertToStandard(f.buffer, target, 2);
        if (!out) state.SkipWithError("convert failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * f.floatBytes());
}
BENCHMARK(BM_ConvertToStandard)->Arg(44100)->Arg(96000)->Unit(benchmark::kMillisecond);

void BM_PCMWAVWriterWrite(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    Fixture& f = fixture();
    // Every pass writes to this one path, whose name differs from the fixture's own files, so the
    // inputs of the read benchmark stay as they were.
    const fs::path out = f.folder / "out.wav";
    for (auto _ : state) PCMWAVWriter::write(f.buffer, out, bits);
    state.SetBytesProcessed(state.iterations() * f.floatBytes());
}
BENCHMARK(BM_PCMWAVWriterWrite)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

// Takes the same buffer and depths as BM_PCMWAVWriterWrite but no path, so the pair shows what
// going through a file adds.
void BM_PCMWAVWriterEncode(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(PCMWAVWriter::encode(f.buffer, bits));
    state.SetBytesProcessed(state.iterations() * f.floatBytes());
}
BENCHMARK(BM_PCMWAVWriterEncode)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

constexpr double aacSeconds = 180;

// Both files come from one buffer of 48000 * 180 = 8,640,000 frames, so the AAC decode and the WAV
// read handle the same audio. It is kept apart from Fixture so that the plain WAV cases do not
// wait for an AAC encode.
struct AACFixture {
    fs::path folder;
    PCMSampleBuffer buffer = makeStereo(static_cast<std::size_t>(rate * aacSeconds));
    AACFixture() {
        char pattern[] = "/tmp/q-bench-XXXXXX";
        folder = mkdtemp(pattern);
        PCMWAVWriter::write(buffer, wav(), 16);
        AudioFileFace::writeAAC(buffer, m4a());
    }
    ~AACFixture() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path wav() const { return folder / "song.wav"; }
    fs::path m4a() const { return folder / "song.m4a"; }
};

AACFixture& aacFixture() {
    static AACFixture f;
    return f;
}

// The ffmpeg program, run to the end with its output discarded; false when it fails.
bool runFFmpeg(std::vector<std::string> arguments) {
    // The program path has to come first, ahead of the caller's arguments. The -y flag matters
    // because the encode case writes the same output file on every pass, and -nostdin keeps the
    // program from reading the terminal.
    arguments.insert(arguments.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"});
    return bench::runToEnd(std::move(arguments));
}

// Call it after the loop, when iterations() holds the final count. kIsRate divides by the measured
// time: 10 passes in 2 seconds give 180 * 10 / 2 = 900.
void reportAudioSeconds(benchmark::State& state) {
    state.counters["audio_s_per_s"] = benchmark::Counter(aacSeconds * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

void BM_AACDecode(benchmark::State& state) {
    AACFixture& f = aacFixture();
    for (auto _ : state) {
        auto buffer = AudioFileFace::readWholeFile(f.m4a());
        if (!buffer) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
    }
    reportAudioSeconds(state);
}
BENCHMARK(BM_AACDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The output is raw 32-bit float, the sample type our own decode ends in, and it goes to /dev/null
// so that no disk write is timed.
void BM_AACDecodeFFmpegProgram(benchmark::State& state) {
    AACFixture& f = aacFixture();
    for (auto _ : state)
        if (!runFFmpeg({"-i", f.m4a().string(), "-f", "f32le", "/dev/null"})) state.SkipWithError("ffmpeg failed");
    reportAudioSeconds(state);
}
// The work happens in a child process, whose CPU time this process's clock does not include, so
// wall time is needed; the in-process cases use it too, to stay comparable.
BENCHMARK(BM_AACDecodeFFmpegProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AACSameMaterialWAVRead(benchmark::State& state) {
    AACFixture& f = aacFixture();
    for (auto _ : state) {
        auto buffer = AudioFileFace::readWholeFile(f.wav());
        if (!buffer) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
    }
    reportAudioSeconds(state);
}
BENCHMARK(BM_AACSameMaterialWAVRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The input is already in memory, so the time covers the encode and the file write but no read.
// The output name differs from song.m4a, which the decode cases still need.
void BM_AACEncode(benchmark::State& state) {
    AACFixture& f = aacFixture();
    const fs::path out = f.folder / "ours.m4a";
    for (auto _ : state) AudioFileFace::writeAAC(f.buffer, out);
    reportAudioSeconds(state);
}
BENCHMARK(BM_AACEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the 16-bit WAV of the same material: the program must read its input from a file.
void BM_AACEncodeFFmpegProgram(benchmark::State& state) {
    AACFixture& f = aacFixture();
    const fs::path out = f.folder / "peer.m4a";
    for (auto _ : state)
        if (!runFFmpeg({"-i", f.wav().string(), "-c:a", "aac", "-b:a", "256k", out.string()}))
            state.SkipWithError("ffmpeg failed");
    reportAudioSeconds(state);
}
BENCHMARK(BM_AACEncodeFFmpegProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
