// Looking sounds up and indexing the SFZ tree. Look-ups run on render workers through an
// atomically swapped snapshot; each is measured beside a hand-written floor in the same run: a
// linear scan of plain vectors holding the same lists, with no snapshot taken. The scan of a tree
// of 16 families with 128 instruments each is measured beside the bare directory listings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"

namespace {

namespace fs = std::filesystem;

struct BenchFolder {
    fs::path path;
    BenchFolder() {
        char pattern[] = "/tmp/q-bench-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::vector<qarn::Sound> userSounds(int count) {
    std::vector<qarn::Sound> out;
    for (int i = 0; i < count; ++i) {
        qarn::Sound s;
        s.id = "user-" + std::to_string(i);
        s.name = "Sound " + std::to_string(i);
        s.origin = qarn::SoundOrigin::user;
        out.push_back(s);
    }
    return out;
}

void BM_StoreLookUp(benchmark::State& state) {
    BenchFolder folder;
    qarn::SoundLibraryStore store(folder.path / "SoundPatches", qarn::OfficialSoundCatalog{}, false);
    store.adoptProjectEmbeddedSounds(userSounds(20));
    for (auto _ : state) benchmark::DoNotOptimize(store.sound("gm-100"));
}

// The floor: the same four lists as plain vectors, scanned in the same order.
void BM_PlainVectorLookUp(benchmark::State& state) {
    const std::vector<qarn::Sound> user;
    const std::vector<qarn::Sound> embedded = userSounds(20);
    const std::vector<qarn::Sound> builtin = qarn::SoundLibraryStore::buildBuiltinLibrary();
    const std::vector<qarn::Sound> official;
    const auto find = [](const std::vector<qarn::Sound>& list, const std::string& id) -> std::optional<qarn::Sound> {
        for (const qarn::Sound& s : list)
            if (s.id == id) return s;
        return std::nullopt;
    };
    const std::string id = "gm-100";
    for (auto _ : state) {
        std::optional<qarn::Sound> found = find(user, id);
        if (!found) found = find(embedded, id);
        if (!found) found = find(builtin, id);
        if (!found) found = find(official, id);
        benchmark::DoNotOptimize(found);
    }
}

void makeTree(const fs::path& root) {
    for (const char* family : {"piano", "organ", "mallet", "agt", "egt_clean", "egt_drive", "bass", "strings",
                               "ensemble", "brass", "reed", "pipe", "synth_lead", "synth_pad", "world", "drum"}) {
        const fs::path bank = root / family / "000";
        fs::create_directories(bank);
        for (int p = 0; p < 128; ++p)
            std::ofstream(bank / (std::to_string(p) + "_Instrument.sfz")) << "<region> sample=*sine\n";
    }
}

void BM_ScanTree(benchmark::State& state) {
    BenchFolder folder;
    makeTree(folder.path);
    qarn::SFZAssetStore store(folder.path);
    for (auto _ : state) benchmark::DoNotOptimize(store.scan());
}

// The floor: listing the same family and bank folders, nothing checked or kept.
void BM_ListTree(benchmark::State& state) {
    BenchFolder folder;
    makeTree(folder.path);
    for (auto _ : state) {
        size_t entries = 0;
        for (const auto& family : fs::directory_iterator(folder.path))
            for (const auto& bank : fs::directory_iterator(family.path()))
                for (const auto& file : fs::directory_iterator(bank.path()))
                    entries += file.path().filename().string().size();
        benchmark::DoNotOptimize(entries);
    }
}

// The snapshot a render worker takes before resolving an instrument file.
void BM_ManifestLookUp(benchmark::State& state) {
    BenchFolder folder;
    makeTree(folder.path);
    qarn::SFZAssetStore store(folder.path);
    store.scan();
    for (auto _ : state) benchmark::DoNotOptimize(store.url(qarn::InstrumentFamily::drum, 0, 127));
}

}  // namespace

BENCHMARK(BM_StoreLookUp);
BENCHMARK(BM_PlainVectorLookUp);
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestLookUp);
