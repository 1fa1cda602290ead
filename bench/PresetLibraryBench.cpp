// The preset library as the agent request path uses it: a fresh default library per request,
// searched for the preset of a sound (create_track) and for a name (apply_track_preset), beside a
// floor: reading and decoding the shipped factory pack alone, which any fresh library must do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "model/catalogue/PresetPack.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "presets/FactoryPresetProvider.h"
#include "presets/PresetLibrary.h"

namespace {

// An empty application-support folder of its own, so no user preset or mirror is read.
void privateHome() {
    static const bool done = [] {
        char folder[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("QARN_APP_SUPPORT_HOME", folder, 1);
        qarn::AppPaths::resetForTesting();
        return true;
    }();
    (void)done;
}

void BM_FreshLibraryPresetForSound(benchmark::State& state) {
    privateHome();
    for (auto _ : state) {
        const qarn::PresetLibrary library;
        benchmark::DoNotOptimize(library.firstPreset(std::string_view("gm-48")));
    }
}
BENCHMARK(BM_FreshLibraryPresetForSound);

void BM_FreshLibraryResolveName(benchmark::State& state) {
    privateHome();
    for (auto _ : state) {
        const qarn::PresetLibrary library;
        benchmark::DoNotOptimize(library.resolve("  string ensemble "));
    }
}
BENCHMARK(BM_FreshLibraryResolveName);

void BM_FloorDecodeFactoryPack(benchmark::State& state) {
    const auto url = qarn::FactoryPresetProvider::defaultPackURL();
    if (!url) {
        state.SkipWithError("no factory pack");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qarn::PresetPack::fromJson(qarn::json::parse(qarn::readFile(*url, 1 << 26))));
}
BENCHMARK(BM_FloorDecodeFactoryPack);

}  // namespace
