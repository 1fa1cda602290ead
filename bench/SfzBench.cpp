// Reading and loading an SFZ instrument of 2,000 regions over 200 samples (16-bit stereo, 0.25 s at
// 44.1 kHz): the text alone (expansion and parse), a cold load that decodes every sample, and a
// load while another instance holds the samples in the shared pool (the instance cache's variants).
#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"
#include "sfz/Synth.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary folder with the WAV files and piano.sfz. The member text holds the same
// characters as piano.sfz, so parsing can be timed without reading that file.
struct SfzLoadFiles {
    fs::path folder;
    std::string text;
    SfzLoadFiles() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/q-sfzload-XXXXXX";
        folder = mkdtemp(pattern);
        fs::create_directories(folder / "Samples");
        constexpr int frames = 11025;
        std::vector<float> data(frames * 2);
        for (int s = 0; s < 200; ++s) {
            // The index runs over interleaved values, so left and right take alternate points of
            // one sine. The step grows with s, which gives each file different content.
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.5f * std::sin(0.01f * float(s + 1) * float(i));
            SF_INFO info{};
            info.samplerate = 44100;
            info.channels = 2;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            SNDFILE* file = sf_open((folder / "Samples" / ("Note " + std::to_string(s) + ".wav")).c_str(), SFM_WRITE,
                                    &info);
            sf_writef_float(file, data.data(), frames);
            sf_close(file);
        }
        // Ten velocity layers over 200 key zones, the shape of a sampled piano.
        text = "<control> default_path=Samples\\\n#define $RELEASE 0.4\n<global> ampeg_release=$RELEASE\n";
        // Layer 0 covers velocities 1 to 12 at volume -10, layer 9 covers 109 to 120 at -1.
        for (int layer = 0; layer < 10; ++layer) {
            text += "<group> lovel=" + std::to_string(layer * 12 + 1) + " hivel=" + std::to_string(layer * 12 + 12) +
                    " volume=" + std::to_string(layer - 10) + "\n";
            for (int s = 0; s < 200; ++s) {
                // Keys run from 20 to 119 and then repeat: samples 5 and 105 both land on key 25,
                // so each key has two regions per layer.
                const int key = 20 + s % 100;
                text += "<region> sample=Note " + std::to_string(s) + ".wav key=" + std::to_string(key) +
                        " tune=" + std::to_string(s % 7) + " // zone\n";
            }
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any load opens it.
        std::ofstream(folder / "piano.sfz") << text;
    }
    ~SfzLoadFiles() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

const SfzLoadFiles& loadFiles() {
    // Built on the first call, which each benchmark makes before its timed loop, and destroyed at
    // program exit.
    static const SfzLoadFiles files;
    return files;
}

void BM_SfzParseText(benchmark::State& state) {
    const auto& files = loadFiles();
    for (auto _ : state) {
        const auto expanded = qarn::sfz::Preprocessor::expand(files.text, files.folder);
        const auto parsed = qarn::sfz::Parser::parse(expanded->text);
        benchmark::DoNotOptimize(parsed.regions.data());
    }
    // A fixed figure, 10 layers times 200 regions, not a count taken from the parse.
    state.counters["regions"] = 2000;
}

void BM_SfzLoadCold(benchmark::State& state) {
    const auto& files = loadFiles();
    for (auto _ : state) {
        // Constructed and destroyed inside the loop, so teardown is timed too and no synth
        // survives into the next pass.
        qarn::sfz::Synth synth;
        synth.setSampleRate(48000);
        if (!synth.loadFile(files.folder / "piano.sfz") || synth.loadReport().regions != 2000) {
            state.SkipWithError("instrument did not load");
            return;
        }
    }
}

void BM_SfzLoadWithSamplesInPool(benchmark::State& state) {
    const auto& files = loadFiles();
    // Must outlive the loop: it is what keeps the samples in the pool while each pass creates and
    // drops its own synth.
    qarn::sfz::Synth holder;
    holder.setSampleRate(48000);
    if (!holder.loadFile(files.folder / "piano.sfz")) {
        state.SkipWithError("instrument did not load");
        return;
    }
    for (auto _ : state) {
        qarn::sfz::Synth synth;
        synth.setSampleRate(48000);
        synth.loadFile(files.folder / "piano.sfz");
        benchmark::DoNotOptimize(synth.loadReport().regions);
    }
}

BENCHMARK(BM_SfzParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SfzLoadCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SfzLoadWithSamplesInPool)->Unit(benchmark::kMillisecond);

}  // namespace
