// The sound library installer's file work on a generated library, each beside its peer program
// in the same run: the streamed digest of the archive against `sha256sum`, and the extraction
// against `unzip -q`. QARN_BENCH_LIBRARY_MIB sets the library's size (default 1024, a few thousand
// files); the archive is built once per run with python3's zipfile (stored entries, as sample
// libraries compress poorly).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "OutsideProgram.h"
#include "soundlib/SoundLibraryFiles.h"
#include "storage/ZipExtractor.h"

namespace {

namespace fs = std::filesystem;

struct Library {
    fs::path folder;
    fs::path archive;
    qarn::ZipExtractLimits limits;
};

const Library& library() {
    static const Library made = [] {
        Library l;
        l.folder = fs::temp_directory_path() / ("qarn-soundlib-bench-" + std::to_string(::getpid()));
        fs::create_directories(l.folder / "src");
        const char* mib = std::getenv("QARN_BENCH_LIBRARY_MIB");
        const int64_t total = (mib ? std::atoll(mib) : 1024) << 20;
        const int64_t fileBytes = 300 * 1024;
        std::string block(static_cast<size_t>(fileBytes), '\0');
        uint32_t state = 12345;
        int64_t written = 0;
        for (int i = 0; written < total; ++i) {
            for (auto& c : block) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            const std::string name = "Family" + std::to_string(i % 16) + "/s" + std::to_string(i) + ".wav";
            fs::create_directories((l.folder / "src" / name).parent_path());
            std::ofstream(l.folder / "src" / name, std::ios::binary).write(block.data(), std::streamsize(block.size()));
            l.limits.allowed[name] = fileBytes;
            written += fileBytes;
        }
        l.limits.totalBytes = written;
        l.archive = l.folder / "library.zip";
        const std::string script =
            "import os,sys,zipfile\nroot=sys.argv[1]\n"
            "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_STORED) as z:\n"
            " for d,_,fs in os.walk(root):\n"
            "  for f in fs:\n"
            "   p=os.path.join(d,f); z.write(p, os.path.relpath(p, root))\n";
        std::ofstream(l.folder / "zip.py") << script;
        qarn::bench::runToEnd(
            {"/usr/bin/python3", (l.folder / "zip.py").string(), (l.folder / "src").string(), l.archive.string()});
        std::atexit([] { fs::remove_all(library().folder); });
        return l;
    }();
    return made;
}

void BM_ArchiveDigest_Streamed(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state) benchmark::DoNotOptimize(qarn::SoundLibraryFiles::sha256Streamed(l.archive, 8388608));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(l.archive)));
}
BENCHMARK(BM_ArchiveDigest_Streamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArchiveDigest_Sha256sumPeer(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state)
        if (!qarn::bench::runToEnd({"/usr/bin/sha256sum", l.archive.string()})) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(l.archive)));
}
BENCHMARK(BM_ArchiveDigest_Sha256sumPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract_Ours(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(l.folder / "out");
        fs::create_directories(l.folder / "out");
        state.ResumeTiming();
        qarn::ZipExtractor::extract(l.archive, l.folder / "out", l.limits);
    }
    state.SetBytesProcessed(state.iterations() * l.limits.totalBytes);
}
BENCHMARK(BM_Extract_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract_UnzipPeer(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(l.folder / "out");
        fs::create_directories(l.folder / "out");
        state.ResumeTiming();
        if (!qarn::bench::runToEnd({"/usr/bin/unzip", "-q", l.archive.string(), "-d", (l.folder / "out").string()}))
            state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(state.iterations() * l.limits.totalBytes);
}
BENCHMARK(BM_Extract_UnzipPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
