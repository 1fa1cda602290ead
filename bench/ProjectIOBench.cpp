// Opening and saving project documents of two sizes: the large project of the other benchmarks
// (200 tracks, 100,000 notes, 20,000 controller events) and a small one (1,000 notes).
// scripts/bench-io runs this beside the peers (CPython's json.load, ujson) and prints ratios.
//
// QARN_BENCH_IO_DIR names the folder that holds the two projects ("large", "small"); they are
// written there when missing (by default a temporary folder removed at the end).
// BM_OpenOnce loads the project of QARN_BENCH_IO_PROJECT once, for whole-process timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "LargeProject.h"
#include "library/SoundLibraryStore.h"
#include "storage/ProjectDocument.h"

namespace {

namespace fs = std::filesystem;

qarn::Arrangement smallProject() {
    qarn::Arrangement a("Small");
    for (int t = 0; t < 4; ++t) {
        qarn::Track track("gm-" + std::to_string(t));
        for (int b = 0; b < 5; ++b) {
            qarn::Block block(b * 7680.0, 7680);
            auto& notes = block.notes.mutate();
            for (int n = 0; n < 50; ++n)
                notes.push_back(
                    qarn::MIDINote(uint8_t(36 + (n * 7) % 60), uint8_t(64 + n % 60), uint32_t(n * 120), 110));
            auto& events = block.ccEvents.mutate();
            for (int c = 0; c < 10; ++c)
                events.push_back(qarn::MIDICCEvent(64, uint8_t(c % 2 ? 0 : 127), uint32_t(c * 600)));
            track.blocks.push_back(std::move(block));
        }
        track.effects.push_back(qarn::EffectSlot(qarn::EffectType::eq));
        a.tracks.push_back(std::move(track));
    }
    return a;
}

class Projects {
public:
    static Projects& shared() {
        static Projects projects;
        return projects;
    }
    fs::path large() const { return root_ / "large"; }
    fs::path small() const { return root_ / "small"; }
    const qarn::SoundLibraryStore& library() const { return *library_; }

    ~Projects() {
        std::error_code ec;
        if (temporary_) fs::remove_all(root_, ec);
    }

private:
    Projects() {
        if (const char* dir = std::getenv("QARN_BENCH_IO_DIR")) {
            root_ = dir;
        } else {
            char pattern[] = "/tmp/q-io-XXXXXX";
            root_ = ::mkdtemp(pattern);
            temporary_ = true;
        }
        library_ = std::make_unique<qarn::SoundLibraryStore>(root_ / "sounds", qarn::OfficialSoundCatalog{}, false);
        if (!fs::exists(qarn::ProjectDocument::arrangementFileURL(large())))
            qarn::ProjectDocument::save(qarn::bench::largeProject(), large(), *library_);
        if (!fs::exists(qarn::ProjectDocument::arrangementFileURL(small())))
            qarn::ProjectDocument::save(smallProject(), small(), *library_);
    }

    fs::path root_;
    bool temporary_ = false;
    std::unique_ptr<qarn::SoundLibraryStore> library_;
};

fs::path projectOf(int which) { return which == 0 ? Projects::shared().large() : Projects::shared().small(); }

void BM_Open(benchmark::State& state, int which) {
    const fs::path project = projectOf(which);
    for (auto _ : state) benchmark::DoNotOptimize(qarn::ProjectDocument::load(project));
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(fs::file_size(qarn::ProjectDocument::arrangementFileURL(project))));
}
BENCHMARK_CAPTURE(BM_Open, large, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Open, small, 1)->Unit(benchmark::kMillisecond);

// The whole save: encoding, the history check and the flushed atomic replacement.
void BM_Save(benchmark::State& state, int which) {
    const fs::path project = projectOf(which);
    const qarn::Arrangement song = qarn::ProjectDocument::load(project).arrangement;
    const fs::path target = project.parent_path() / (project.filename().string() + "-saved");
    // The history archive is made at most every few minutes: once here, not inside the timing.
    qarn::ProjectDocument::save(song, target, Projects::shared().library());
    for (auto _ : state) qarn::ProjectDocument::save(song, target, Projects::shared().library());
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(fs::file_size(qarn::ProjectDocument::arrangementFileURL(target))));
}
BENCHMARK_CAPTURE(BM_Save, large, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Save, small, 1)->Unit(benchmark::kMillisecond);

// One load of QARN_BENCH_IO_PROJECT (a project folder), for timing the whole process.
void BM_OpenOnce(benchmark::State& state) {
    const char* project = std::getenv("QARN_BENCH_IO_PROJECT");
    if (!project) {
        state.SkipWithError("QARN_BENCH_IO_PROJECT not set");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(qarn::ProjectDocument::load(project));
}
BENCHMARK(BM_OpenOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
