// Peak memory and time of export_mix and export_stems against rendering the same song without
// writing it, in the same process and run: a song of nine tracks on SFZ instruments whose notes
// fill the first eight bars, and one note far out that makes it 1, 10 or 30 minutes long (120 BPM,
// 44.1 kHz, 32-bit files, as export_mix and export_stems write by default).
//
// Peak memory is the growth of the process's resident peak (VmHWM, reset through clear_refs) over
// what it held when the work started. The peer of export_mix is the same render with its master
// output handed to a sink that keeps nothing; the peer of export_stems is the nine soloed renders so.
// Counters: "export_s", "render_s", "time_ratio" (export / render), "export_mb", "render_mb",
// "memory_ratio" (export / render; the goal for both ratios is at most 1.2), "song_mb", what one
// stereo float copy of the song would take, and, for the time, "kept_s" and "kept_mb": the same
// renders keeping the whole mix and measuring it, as the exports did before they wrote
// ("kept_time_ratio": export / kept). An export cannot end before its bytes are on the disk:
// "write_s" is the time to write and sync the files' bytes alone (1 MiB pieces, the disk's own
// speed in this run), and "floor_ratio" is export / the larger of render_s and write_s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "MixBenchProject.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "audio/mix/MixdownRenderer.h"
#include "platform/MainLoop.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace bench::mix_project_detail;

constexpr int kTracks = 9;
constexpr std::uint32_t kSongBars = 8;

// Kilobytes of a line of /proc/self/status.
double statusKB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return 0;
}

// Seconds `work` took, and how far the resident peak rose above what the process held before it.
struct Measured {
    double seconds = 0;
    double megabytes = 0;
};

Measured measure(const std::function<void()>& work) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusKB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, (statusKB("VmHWM") - before) / 1024.0};
}

struct Song {
    fs::path folder;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::unique_ptr<AgentCommandExecutor> executor;

    Song() {
        char pattern[] = "/tmp/q-exportmemory-XXXXXX";
        folder = ::mkdtemp(pattern);
        ::setenv("QARN_APP_SUPPORT_HOME", folder.c_str(), 1);
        installSounds();
        executor = std::make_unique<AgentCommandExecutor>(arranger, nullptr, [] { return std::optional<fs::path>(); });
    }
    ~Song() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    void lastNoteAt(std::uint32_t bar) {
        Arrangement song("export memory");
        std::vector<Track> tracks = midiTracks();
        for (int t = 0; t < kTracks; ++t) {
            Track track = tracks[static_cast<std::size_t>(t)];
            std::vector<MIDINote> notes;
            for (const MIDINote& note : track.blocks.front().notes)
                if (note.startTick < kSongBars * kBar) notes.push_back(note);
            track.blocks = {Block(0, kSongBars * kBar, std::move(notes))};
            track.volumeDb = -12;
            song.tracks.push_back(std::move(track));
        }
        song.tracks.front().blocks.push_back(Block(double(bar) * kBar, kBar, {MIDINote(60, 90, 0, 480)}));
        arranger->setArrangement(song);
    }

    MixdownRequest request() const {
        MixdownRequest made = arranger->makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f, std::nullopt);
        made.respectSolo = true;
        return made;
    }

    // The render of `request` with its master output dropped block by block.
    static void renderUnwritten(const MixdownRequest& request) {
        std::optional<MixdownRenderer::Outcome> outcome;
        MixdownRenderer::renderStreamedAsync(
            request, [](std::int64_t) {}, [](const float*, const float*, std::int64_t) {},
            [&](MixdownRenderer::Outcome ended) { outcome = std::move(ended); });
        if (!MainLoop::shared().runUntil([&] { return outcome.has_value(); }, 3600))
            throw std::runtime_error("render timed out");
        if (auto* failure = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*failure);
    }

    void call(AgentAPIMethod method, const std::string& params) {
        std::optional<AgentCommandExecuting::Result> answer;
        AgentClient client;
        client.allowsDestructive = true;
        executor->execute(method, AgentJSONValue::decode(params), client, CancellationToken(),
                          [&](AgentCommandExecuting::Result result) { answer = std::move(result); });
        if (!MainLoop::shared().runUntil([&] { return answer.has_value(); }, 3600))
            throw std::runtime_error("export timed out");
        if (auto* failure = std::get_if<std::exception_ptr>(&*answer)) std::rethrow_exception(*failure);
    }
};

// Writes `bytes` zero bytes into a new file of `folder` in 1 MiB pieces and syncs it, as an
// export's writer does; the file goes afterwards.
void writeAlone(const fs::path& folder, std::int64_t bytes) {
    const fs::path file = folder / "alone.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    const std::vector<char> piece(std::size_t{1} << 20, 0);
    for (std::int64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(bytes - done, std::int64_t(piece.size())));
        if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
        done += static_cast<std::int64_t>(n);
        if (done % (std::int64_t{1} << 23) == 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    ::fsync(fd);
    ::close(fd);
    fs::remove(file);
}

std::int64_t bytesIn(const fs::path& path) {
    if (fs::is_regular_file(path)) return static_cast<std::int64_t>(fs::file_size(path));
    std::int64_t total = 0;
    for (const auto& entry : fs::directory_iterator(path)) total += static_cast<std::int64_t>(entry.file_size());
    return total;
}

Song& song() {
    static Song* shared = new Song;
    return *shared;
}

void report(benchmark::State& state, const Measured& exported, const Measured& rendered, const Measured& kept,
            const fs::path& written, double minutes) {
    const double writeSeconds = measure([&] { writeAlone(song().folder, bytesIn(written)); }).seconds;
    state.counters["write_s"] = writeSeconds;
    state.counters["floor_ratio"] = exported.seconds / std::max(rendered.seconds, writeSeconds);
    state.counters["kept_s"] = kept.seconds;
    state.counters["kept_mb"] = kept.megabytes;
    state.counters["kept_time_ratio"] = exported.seconds / kept.seconds;
    state.SetIterationTime(exported.seconds);
    state.counters["export_s"] = exported.seconds;
    state.counters["render_s"] = rendered.seconds;
    state.counters["time_ratio"] = exported.seconds / rendered.seconds;
    state.counters["export_mb"] = exported.megabytes;
    state.counters["render_mb"] = rendered.megabytes;
    state.counters["memory_ratio"] = exported.megabytes / rendered.megabytes;
    state.counters["song_mb"] = minutes * 60 * 44100 * 8 / (1024.0 * 1024.0);
}

// Args: minutes, bits (16 adds the pass that turns the floats on disk into integers).
void BM_ExportMix(benchmark::State& state) {
    Song& s = song();
    const auto minutes = static_cast<std::uint32_t>(state.range(0));
    const std::string bits = std::to_string(state.range(1));
    s.lastNoteAt(minutes * 30 - 1);
    const MixdownRequest request = s.request();
    const fs::path out = s.folder / "mix.wav";
    // Sounds and caches loaded once before either is measured.
    Song::renderUnwritten(request);
    for (auto _ : state) {
        const Measured rendered = measure([&] { Song::renderUnwritten(request); });
        const Measured kept = measure([&] { benchmark::DoNotOptimize(MixdownRenderer::render(request).peak); });
        const Measured exported = measure([&] {
            s.call(AgentAPIMethod::exportMix, "{\"path\":\"" + out.string() + "\",\"bit_depth\":" + bits + "}");
        });
        report(state, exported, rendered, kept, out, minutes);
    }
    fs::remove(out);
}

void BM_ExportStems(benchmark::State& state) {
    Song& s = song();
    const auto minutes = static_cast<std::uint32_t>(state.range(0));
    s.lastNoteAt(minutes * 30 - 1);
    const MixdownRequest mix = s.request();
    const Arrangement& arrangement = s.arranger->arrangement();
    std::vector<MixdownRequest> soloed;
    for (const Track& target : arrangement.tracks) {
        MixdownRequest one = mix;
        for (const Track& track : arrangement.tracks) {
            one.trackSolos[track.id.string()] = track.id == target.id;
            if (track.id != target.id) one.trackEffects.erase(track.id.string());
        }
        soloed.push_back(std::move(one));
    }
    const fs::path folder = s.folder / "stems";
    Song::renderUnwritten(soloed.front());
    for (auto _ : state) {
        const Measured rendered = measure([&] {
            for (const MixdownRequest& one : soloed) Song::renderUnwritten(one);
        });
        const Measured kept = measure([&] {
            for (const MixdownRequest& one : soloed) benchmark::DoNotOptimize(MixdownRenderer::render(one).peak);
        });
        const Measured exported = measure(
            [&] { s.call(AgentAPIMethod::exportStems, "{\"directory\":\"" + folder.string() + "\"}"); });
        report(state, exported, rendered, kept, folder, minutes);
    }
    fs::remove_all(folder);
}

BENCHMARK(BM_ExportMix)
    ->Args({1, 32})
    ->Args({10, 32})
    ->Args({30, 32})
    ->Args({10, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ExportStems)->Arg(1)->Arg(10)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qarn
