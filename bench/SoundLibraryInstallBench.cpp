// The sound library installer's work on a generated library, each beside its peer program in
// the same run: the streamed digest of the archive against `sha256sum`, the extraction against
// `unzip -q`, and the ranged download (8 MiB chunks) from lighttpd on loopback against `curl -o`
// from the same server. QARN_BENCH_LIBRARY_MIB sets the library's size (default 1024, a few
// thousand files); the archive is built once per run with python3's zipfile (stored entries, as
// sample libraries compress poorly). Each of ours reports the process's peak resident size, which
// must not grow with the library.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "OutsideProgram.h"
#include "soundlib/SoundLibraryFiles.h"
#include "soundlib/SoundLibraryInstaller.h"
#include "storage/ZipExtractor.h"
#include "support/LighttpdPeer.h"

namespace {

namespace fs = std::filesystem;

// The paths and extraction limits shared by every case. All the generated data lives under folder,
// the archive and the output folders included, so removing that one folder clears the whole run.
struct Library {
    fs::path folder;
    fs::path archive;
    qarn::ZipExtractLimits limits;
};

// The kernel keeps this figure as a high-water mark that never falls, so it also covers building
// the library and the cases run earlier in the process. RUSAGE_SELF leaves out child processes, so
// the peer programs do not add to it.
double peakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// The first call builds the library and later calls return the same object. Cases call it before
// their timed loop, which keeps the building out of the measurements.
const Library& library() {
    static const Library made = [] {
        Library l;
        // The process id in the name keeps two runs at the same time out of each other's folder.
        l.folder = fs::temp_directory_path() / ("qarn-soundlib-bench-" + std::to_string(::getpid()));
        fs::create_directories(l.folder / "src");
        const char* mib = std::getenv("QARN_BENCH_LIBRARY_MIB");
        // The shift by 20 turns MiB into bytes: 1024 becomes 1,073,741,824. Text that is not a
        // number reads as 0, and the loop below then writes no files.
        const int64_t total = (mib ? std::atoll(mib) : 1024) << 20;
        const int64_t fileBytes = 300 * 1024;
        std::string block(static_cast<size_t>(fileBytes), '\0');
        // A fixed seed gives the same file contents in every run, so results can be compared
        // between runs.
        uint32_t state = 12345;
        int64_t written = 0;
        for (int i = 0; written < total; ++i) {
            for (auto& c : block) {
                // Unsigned arithmetic wraps at 32 bits, which this generator relies on. The state
                // carries on from one file to the next, so the files differ. The top byte is taken
                // because the low bits of such a generator repeat after short periods.
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            // Files are spread over 16 folders: number 17 becomes Family1/s17.wav.
            const std::string name = "Family" + std::to_string(i % 16) + "/s" + std::to_string(i) + ".wav";
            fs::create_directories((l.folder / "src" / name).parent_path());
            std::ofstream(l.folder / "src" / name, std::ios::binary).write(block.data(), std::streamsize(block.size()));
            // The key must equal the entry name in the archive. It does because the script below
            // stores each path relative to src, which is how name is formed here.
            l.limits.allowed[name] = fileBytes;
            written += fileBytes;
        }
        // The sum of what was written, not the size asked for: the loop stops only once the total
        // is reached. At the default size that is 3,496 files of 307,200 bytes, or 1,073,971,200
        // bytes.
        l.limits.totalBytes = written;
        l.archive = l.folder / "library.zip";
        const std::string script =
            "import os,sys,zipfile\nroot=sys.argv[1]\n"
            "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_STORED) as z:\n"
            " for d,_,fs in os.walk(root):\n"
            "  for f in fs:\n"
            "   p=os.path.join(d,f); z.write(p, os.path.relpath(p, root))\n";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before python3 starts.
        std::ofstream(l.folder / "zip.py") << script;
        qarn::bench::runToEnd(
            {"/usr/bin/python3", (l.folder / "zip.py").string(), (l.folder / "src").string(), l.archive.string()});
        return l;
    }();
    // Made after the library (and before the server), so it goes before the library and after
    // the server stopped serving the folder.
    static const struct Remover {
        fs::path folder;
        ~Remover() {
            // With an error code remove_all reports failure instead of throwing, and an exception
            // leaving a destructor at exit would end the process.
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } remover{made.folder};
    return made;
}

void BM_ArchiveDigest_Streamed(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state) benchmark::DoNotOptimize(qarn::SoundLibraryFiles::sha256Streamed(l.archive, 8388608));
    // The digest covers the archive's own headers as well as the stored files, so the rate uses
    // the archive's size, not limits.totalBytes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(l.archive)));
    state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_ArchiveDigest_Streamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArchiveDigest_Sha256sumPeer(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state)
        if (!qarn::bench::runToEnd({"/usr/bin/sha256sum", l.archive.string()})) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(l.archive)));
}
// The peer works in a child process, whose processor time is not charged to this one. Wall time is
// therefore the only measure that means the same for both sides.
BENCHMARK(BM_ArchiveDigest_Sha256sumPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract_Ours(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state) {
        // Emptying the output folder is not timed. Each iteration then creates new files instead
        // of meeting those of the last one, or those the other extraction case left in the same
        // folder.
        state.PauseTiming();
        fs::remove_all(l.folder / "out");
        fs::create_directories(l.folder / "out");
        state.ResumeTiming();
        qarn::ZipExtractor::extract(l.archive, l.folder / "out", l.limits);
    }
    state.SetBytesProcessed(state.iterations() * l.limits.totalBytes);
    state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_Extract_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract_UnzipPeer(benchmark::State& state) {
    const auto& l = library();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(l.folder / "out");
        fs::create_directories(l.folder / "out");
        state.ResumeTiming();
        // The time includes starting the unzip process, which our own extraction does not have.
        if (!qarn::bench::runToEnd({"/usr/bin/unzip", "-q", l.archive.string(), "-d", (l.folder / "out").string()}))
            state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(state.iterations() * l.limits.totalBytes);
}
BENCHMARK(BM_Extract_UnzipPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// lighttpd serving the library's folder for the whole run, or none when it is not installed.
qarn::testing::LighttpdPeer* server() {
    static const std::unique_ptr<qarn::testing::LighttpdPeer> made =
        []() -> std::unique_ptr<qarn::testing::LighttpdPeer> {
        if (!qarn::testing::LighttpdPeer::program()) return nullptr;
        // Calling library() inside this initialiser completes the library and its remover before
        // the server exists, even if server() were called first. Statics are destroyed in reverse
        // order, so the server goes first at exit.
        const auto& l = library();
        return std::make_unique<qarn::testing::LighttpdPeer>(l.folder, l.folder / "lighttpd");
    }();
    return made.get();
}

void BM_RangedDownload_Ours(benchmark::State& state) {
    const auto& l = library();
    if (!server()) return state.SkipWithError(qarn::testing::LighttpdPeer::missingReason().c_str());
    qarn::SoundLibraryInstaller installer(l.folder / "SFZ", server()->url("/manifest.json"));
    const auto size = static_cast<int64_t>(fs::file_size(l.archive));
    const fs::path destination = l.folder / "download" / "library.zip";
    for (auto _ : state) {
        state.PauseTiming();
        // The parent folder is removed and not made again, so every download starts with no
        // partial file and has to create the folder itself.
        fs::remove_all(destination.parent_path());
        state.ResumeTiming();
        installer.download(server()->url("/library.zip"), destination, size);
    }
    // Checked once after the timing, and by length only.
    if (fs::file_size(destination) != fs::file_size(l.archive)) state.SkipWithError("download incomplete");
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_RangedDownload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RangedDownload_CurlPeer(benchmark::State& state) {
    const auto& l = library();
    if (!server()) return state.SkipWithError(qarn::testing::LighttpdPeer::missingReason().c_str());
    const fs::path destination = l.folder / "download" / "library.zip";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(destination.parent_path());
        // curl -o does not create missing folders, so the folder is made here, outside the timing.
        fs::create_directories(destination.parent_path());
        state.ResumeTiming();
        // With -f an HTTP error gives a failing exit status instead of saving the error page as
        // the library; -s drops the progress meter.
        if (!qarn::bench::runToEnd(
                {"/usr/bin/curl", "-s", "-f", "-o", destination.string(), server()->url("/library.zip")}))
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(l.archive)));
}
BENCHMARK(BM_RangedDownload_CurlPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
