// The search for VST3 bundles that runs at every start, twice (the catalogue's fingerprint, and
// the scanner when that changed), over a plug-in folder laid out one folder per maker, beside a
// floor: a plain recursive listing of the same folders (readdir and the entry types, no order, no
// loop check). The fingerprint adds a stat of each bundle's library.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/PluginScanService.h"
#include "plugins/Vst3BundleSearch.h"

namespace {

namespace fs = std::filesystem;

// 40 makers, each with 5 bundles (a library and 12 resource files inside), a folder of 30 presets
// and a few loose files: 200 bundles, as a well-stocked machine has.
const std::string& pluginFolder() {
    static const std::string root = [] {
        char folder[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        const fs::path base = fs::path(folder) / "vst3";
        for (int maker = 0; maker < 40; ++maker) {
            const fs::path makerFolder = base / ("Maker" + std::to_string(maker));
            for (int bundle = 0; bundle < 5; ++bundle) {
                const std::string name = "Plug" + std::to_string(bundle);
                const fs::path contents = makerFolder / (name + ".vst3") / "Contents";
                fs::create_directories(contents / "x86_64-linux");
                fs::create_directories(contents / "Resources");
                std::ofstream(contents / "x86_64-linux" / (name + ".so")) << "library";
                for (int file = 0; file < 12; ++file)
                    std::ofstream(contents / "Resources" / ("r" + std::to_string(file) + ".png")) << "x";
            }
            fs::create_directories(makerFolder / "Presets");
            for (int preset = 0; preset < 30; ++preset)
                std::ofstream(makerFolder / "Presets" / ("p" + std::to_string(preset) + ".vstpreset")) << "x";
            for (const char* loose : {"README.txt", "LICENSE", "uninstall.sh"})
                std::ofstream(makerFolder / loose) << "x";
        }
        return base.string();
    }();
    return root;
}

void plainListing(const std::string& folder, std::vector<std::string>& bundles) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
        std::string path = folder + "/" + entry->d_name;
        if (qarn::Vst3BundleSearch::isBundleName(name)) {
            bundles.push_back(std::move(path));
        } else {
            plainListing(path, bundles);
        }
    }
    ::closedir(listing);
}

void BM_FloorPlainRecursiveListing(benchmark::State& state) {
    const std::string& root = pluginFolder();
    for (auto _ : state) {
        std::vector<std::string> bundles;
        plainListing(root, bundles);
        if (bundles.size() != 200) state.SkipWithError("the floor missed bundles");
        benchmark::DoNotOptimize(bundles.data());
    }
}
BENCHMARK(BM_FloorPlainRecursiveListing);

void BM_Search(benchmark::State& state) {
    const std::vector<std::string> roots{pluginFolder()};
    for (auto _ : state) {
        const qarn::Vst3BundleSearch::Result found = qarn::Vst3BundleSearch::find(roots);
        if (found.bundles.size() != 200) state.SkipWithError("the search missed bundles");
        benchmark::DoNotOptimize(found.bundles.data());
    }
}
BENCHMARK(BM_Search);

// The same folder beside one of links, one to each bundle (as some installers lay them out): each
// link is followed and its bundle looked up, and the 200 bundles are still listed once.
const std::string& linkedPluginFolder() {
    static const std::string root = [] {
        const fs::path base = fs::path(pluginFolder()).parent_path() / "linked";
        fs::create_directories(base / "Links");
        fs::create_directory_symlink(pluginFolder(), base / "vst3");
        for (int maker = 0; maker < 40; ++maker)
            for (int bundle = 0; bundle < 5; ++bundle) {
                const std::string name = "Plug" + std::to_string(bundle) + ".vst3";
                fs::create_directory_symlink(fs::path("../vst3") / ("Maker" + std::to_string(maker)) / name,
                                             base / "Links" / ("M" + std::to_string(maker) + name));
            }
        return base.string();
    }();
    return root;
}

void BM_SearchWithLinksToEveryBundle(benchmark::State& state) {
    const std::vector<std::string> roots{linkedPluginFolder()};
    for (auto _ : state) {
        const qarn::Vst3BundleSearch::Result found = qarn::Vst3BundleSearch::find(roots);
        if (found.bundles.size() != 200) state.SkipWithError("the search did not list each bundle once");
        benchmark::DoNotOptimize(found.bundles.data());
    }
}
BENCHMARK(BM_SearchWithLinksToEveryBundle);

void BM_Fingerprint(benchmark::State& state) {
    const std::vector<std::string> roots{pluginFolder()};
    for (auto _ : state) benchmark::DoNotOptimize(qarn::PluginScanService::vst3Fingerprint(roots));
}
BENCHMARK(BM_Fingerprint);

}  // namespace
