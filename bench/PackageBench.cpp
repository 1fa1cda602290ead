// Packing a project folder into the single-file package and installing it again, beside `zip -0`
// and `unzip` run on the same generated folder in the same run (started with posix_spawn, so the
// peers' times include their process start, as a user's would). The folder is mostly WAV-sized
// files with some small ones; two sizes show that the heap peak does not grow with the project.
//
// Counters: `peakHeapMiB` is the largest amount of heap in use at once during an iteration, over
// what was in use before it; `MiB` is the folder's size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "storage/ProjectPackage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Heap in use and its peak, counted by the replaced global allocation functions below.
std::atomic<int64_t> heapInUse{0};
std::atomic<int64_t> heapPeak{0};

void countAllocation(int64_t bytes) {
    const int64_t now = heapInUse.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

// The block's size sits in a header before it, so that delete can count it down.
constexpr size_t heapHeader = alignof(std::max_align_t);

void* countedAllocate(size_t size) {
    void* block = std::malloc(size + heapHeader);
    if (!block) throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    countAllocation(static_cast<int64_t>(size));
    return static_cast<char*>(block) + heapHeader;
}

void countedFree(void* p) noexcept {
    if (!p) return;
    void* block = static_cast<char*>(p) - heapHeader;
    countAllocation(-static_cast<int64_t>(*static_cast<size_t*>(block)));
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return countedAllocate(size); }
void* operator new[](size_t size) { return countedAllocate(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

// A generated project: an arrangement, `wavCount` files of 7.5 MiB and 200 small files.
struct ProjectFolder {
    fs::path base;
    fs::path project;
    uint64_t bytes = 0;

    explicit ProjectFolder(int wavCount) {
        std::string pattern = (fs::temp_directory_path() / "q-pkgbench-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        ::setenv("QARN_APP_SUPPORT_HOME", (base / "support").c_str(), 1);
        project = base / "project";
        fs::create_directories(project / "assets" / "audio");
        fs::create_directories(project / "assets" / "notes");
        uint32_t state = 12345;
        auto noise = [&](size_t size) {
            std::string data(size, '\0');
            for (size_t i = 0; i + 4 <= size; i += 4) {
                state = state * 1664525u + 1013904223u;
                const uint32_t v = state >> 20;
                data[i] = static_cast<char>(v);
                data[i + 1] = static_cast<char>(v >> 8);
                data[i + 2] = static_cast<char>(state >> 8);
                data[i + 3] = static_cast<char>(state >> 16);
            }
            return data;
        };
        auto put = [&](const fs::path& at, const std::string& data) {
            qarn::writeFileAtomically(at, data);
            bytes += data.size();
        };
        put(project / "arrangement.json", "{\"projectVersion\": 2, \"arrangement\": {}}");
        for (int i = 0; i < wavCount; ++i)
            put(project / "assets" / "audio" / ("take-" + std::to_string(i) + ".wav"), noise((15u << 20) / 2));
        for (int i = 0; i < 200; ++i)
            put(project / "assets" / "notes" / ("n" + std::to_string(i) + ".mid"), noise(256 + 64 * size_t(i)));
    }
    ~ProjectFolder() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

ProjectFolder& folder(int wavCount) {
    // Each size is generated once and removed at exit.
    static std::map<int, std::unique_ptr<ProjectFolder>> folders;
    auto& f = folders[wavCount];
    if (!f) f = std::make_unique<ProjectFolder>(wavCount);
    return *f;
}

int run(const std::vector<std::string>& arguments, const fs::path& in) {
    std::vector<std::string> all = arguments;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, in.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void report(benchmark::State& state, const ProjectFolder& f, int64_t peak) {
    state.counters["MiB"] = double(f.bytes) / (1 << 20);
    state.counters["peakHeapMiB"] = double(peak) / (1 << 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

void BM_ExportPackage(benchmark::State& state) {
    ProjectFolder& f = folder(int(state.range(0)));
    const fs::path out = f.base / "p.qarnzip";
    int64_t peak = 0;
    for (auto _ : state) {
        const int64_t before = heapInUse.load();
        heapPeak.store(before);
        qarn::ProjectPackage::exportPackage(f.project, out, false);
        peak = std::max(peak, heapPeak.load() - before);
    }
    report(state, f, peak);
}

void BM_ZipStored(benchmark::State& state) {
    ProjectFolder& f = folder(int(state.range(0)));
    const fs::path out = f.base / "p.zip";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);  // zip would otherwise update the archive in place
        state.ResumeTiming();
        if (run({"zip", "-0", "-q", "-r", "-X", out.string(), "arrangement.json", "assets"}, f.project) != 0)
            state.SkipWithError("zip failed");
    }
    report(state, f, 0);
}

void BM_InstallPackage(benchmark::State& state) {
    ProjectFolder& f = folder(int(state.range(0)));
    const fs::path package = f.base / "in.qarnzip";
    qarn::ProjectPackage::exportPackage(f.project, package, false);
    const fs::path to = f.base / "installed";
    int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(to);
        state.ResumeTiming();
        const int64_t before = heapInUse.load();
        heapPeak.store(before);
        qarn::ProjectPackage::install(package, to);
        peak = std::max(peak, heapPeak.load() - before);
    }
    report(state, f, peak);
}

void BM_Unzip(benchmark::State& state) {
    ProjectFolder& f = folder(int(state.range(0)));
    const fs::path package = f.base / "in.qarnzip";
    qarn::ProjectPackage::exportPackage(f.project, package, false);
    const fs::path to = f.base / "unzipped";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(to);
        state.ResumeTiming();
        if (run({"unzip", "-q", "-o", package.string(), "-d", to.string()}, f.base) != 0)
            state.SkipWithError("unzip failed");
    }
    report(state, f, 0);
}

}  // namespace

// 12 audio files make the ~95 MB folder; 3 make a quarter of it.
BENCHMARK(BM_ExportPackage)->Arg(12)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipStored)->Arg(12)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallPackage)->Arg(12)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unzip)->Arg(12)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
