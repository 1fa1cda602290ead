// Saving and loading a project of realistic size: 40 tracks of 16 blocks with 64 notes each
// (about 40,000 notes). Saving includes encoding, the history check and the flushed atomic
// replacement of the document file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"

namespace {

namespace fs = std::filesystem;

// Gives 40 * 16 * 64 = 40,960 notes from plain arithmetic, so each benchmark works on the same
// content in every run.
qarn::Arrangement bigSong() {
    qarn::Arrangement a("Benchmark");
    for (int t = 0; t < 40; ++t) {
        qarn::Track track("gm-" + std::to_string(t));
        for (int b = 0; b < 16; ++b) {
            std::vector<qarn::MIDINote> notes;
            // Pitches stay within 36 to 83. Starts are 120 ticks apart, so the last note begins at
            // 63 * 120 = 7560 and, 110 ticks long, ends at 7670, inside the block's 7680.
            for (int n = 0; n < 64; ++n)
                notes.emplace_back(uint8_t(36 + (n * 7 + t) % 48), uint8_t(60 + n % 60), uint32_t(n * 120), 110u);
            track.blocks.emplace_back(b * 7680.0, 7680.0, std::move(notes));
        }
        a.tracks.push_back(std::move(track));
    }
    return a;
}

// Owns a fresh temporary folder for one benchmark run and deletes it with all its content at the
// end of the scope.
struct Folder {
    fs::path path;
    Folder() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/q-bench-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Folder() {
        // The error code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_SaveProject(benchmark::State& state) {
    // Declared before the library, so it is destroyed after it and the folder outlives the store
    // that was given a path inside it.
    Folder folder;
    const qarn::Arrangement song = bigSong();
    qarn::SoundLibraryStore library(folder.path / "sounds", qarn::OfficialSoundCatalog{}, false);
    for (auto _ : state) qarn::ProjectDocument::save(song, folder.path, library);
    // The size is read after the loop because the document exists only once a save has run.
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(fs::file_size(qarn::ProjectDocument::arrangementFileURL(folder.path))));
}

// The encoding alone, for comparison with the whole save.
void BM_EncodeDocument(benchmark::State& state) {
    const qarn::Arrangement song = bigSong();
    size_t bytes = 0;
    for (auto _ : state) {
        // Building the snapshot and its JSON tree is timed together with turning it into text.
        const std::string text = qarn::AtomicJSONFile::encode(qarn::ProjectDocument::Snapshot(1, song).toJson());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_LoadProject(benchmark::State& state) {
    Folder folder;
    qarn::SoundLibraryStore library(folder.path / "sounds", qarn::OfficialSoundCatalog{}, false);
    // Saved once before timing, so that each load finds a document.
    qarn::ProjectDocument::save(bigSong(), folder.path, library);
    for (auto _ : state) benchmark::DoNotOptimize(qarn::ProjectDocument::load(folder.path));
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(fs::file_size(qarn::ProjectDocument::arrangementFileURL(folder.path))));
}

}  // namespace

BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond);
