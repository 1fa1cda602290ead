// What the assistant reads of a large project (200 tracks, 100,000 notes): the compact context
// built before every user instruction and the getInfo answer "notes:1", each against encoding the
// same arrangement with the document writer in the same run. Goals: the compact context at most
// 0.2 of the encode (it summarises and must not walk the notes), the notes answer at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "LargeProject.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "foundation/AppPaths.h"
#include "library/SoundLibraryStore.h"
#include "platform/Json.h"

namespace {

using namespace qarn;

// An empty application-support folder of its own, so no user sound is read; the shared sound
// library is built before the timing starts.
const Arrangement& project() {
    static const Arrangement a = [] {
        char folder[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("QARN_APP_SUPPORT_HOME", folder, 1);
        AppPaths::resetForTesting();
        (void)SoundLibraryStore::shared().allSounds();
        Arrangement song = bench::largeProject();
        song.sections = {
            SectionMarker(UUID::random(), 0, 30720, "Verse", SectionPlanNode(UUID::random(), "groove"), 0)};
        song.chords = {ChordSlot(UUID::random(), 0, 1920, Chord("A", "min"))};
        return song;
    }();
    return a;
}

void BM_DocumentEncode(benchmark::State& state) {
    const Arrangement& a = project();
    for (auto _ : state) benchmark::DoNotOptimize(json::write(a.toJson()));
}
BENCHMARK(BM_DocumentEncode)->Unit(benchmark::kMillisecond);

void BM_CompactContext(benchmark::State& state) {
    const Arrangement& a = project();
    for (auto _ : state) benchmark::DoNotOptimize(MusicalContextBuilder::buildLightweight(a));
}
BENCHMARK(BM_CompactContext)->Unit(benchmark::kMillisecond);

void BM_NotesQuery(benchmark::State& state) {
    const Arrangement& a = project();
    for (auto _ : state) benchmark::DoNotOptimize(MusicalContextBuilder::query("notes:1", a, {}, {}));
}
BENCHMARK(BM_NotesQuery)->Unit(benchmark::kMillisecond);

}  // namespace
