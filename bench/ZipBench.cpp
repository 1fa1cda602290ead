// Packing and unpacking throughput of the stored ZIP code, for a project-like archive of a few
// large audio files and for many small files.
#include <benchmark/benchmark.h>

#include "storage/ZipArchive.h"

namespace {

std::vector<qarn::ZipArchive::Entry> makeEntries(int count, size_t size) {
    std::vector<qarn::ZipArchive::Entry> entries;
    // A fixed start makes the bytes the same in each run, and the state runs on from entry to
    // entry, so one entry does not repeat the last.
    uint32_t state = 12345;
    for (int i = 0; i < count; ++i) {
        std::string data(size, '\0');
        for (char& c : data) {
            state = state * 1664525u + 1013904223u;
            // The top eight bits are taken because the low bits of such a generator repeat after
            // short periods.
            c = static_cast<char>(state >> 24);
        }
        entries.emplace_back("assets/" + std::to_string(i) + ".wav", std::move(data));
    }
    return entries;
}

void BM_Pack(benchmark::State& state) {
    const auto entries = makeEntries(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string archive = qarn::ZipArchive::writeData(entries);
        bytes = archive.size();
        benchmark::DoNotOptimize(archive.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Unpack(benchmark::State& state) {
    // Built before the timed loop, so packing is not part of the unpacking figure.
    const std::string archive = qarn::ZipArchive::writeData(
        makeEntries(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1))));
    for (auto _ : state) {
        auto entries = qarn::ZipArchive::readData(archive);
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive.size()));
}

}  // namespace

// 16 entries of 4 << 20 bytes make 64 MiB of data; 4000 of 1024 bytes make about 4 MB, where the
// work per entry weighs more.
BENCHMARK(BM_Pack)->Args({16, 4 << 20})->Args({4000, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Args({16, 4 << 20})->Args({4000, 1024})->Unit(benchmark::kMillisecond);
