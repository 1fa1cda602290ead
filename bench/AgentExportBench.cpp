// The audio exports of the agent interface on the 64-track project of the offline render benchmark
// (3 minutes at 48 kHz: 44 MIDI tracks on generated SFZ instruments, 20 audio tracks of clips,
// inserts, sends to two reverb buses and a delay bus, a master EQ, compressor and limiter, volume
// automation), saved as a project and opened by a real qarn-host; requests go over its socket.
//
// BM_ExportMix: export_mix against the direct render of the same project in this process, in the
// same run. Counter "ratio" (export time / direct time; the goal is at most 1.05), and "ceiling_gain", the
// render's ceiling gain: below 1, the file written during the render is dropped and written again after it.
// BM_ExportStems: export_stems against what no stem can skip: one full mix render plus, per stem,
// one render of the bus and master chains alone (every track silent). Counter "ratio" (the goal is
// at most 1.2), "stems", and "stems_direct_s": the stem renders alone, in this process (every eighth
// target, scaled), which tells the renders' own cost from the host's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MixBenchProject.h"
#include "arranger/Arranger.h"
#include "audio/mix/MixdownRenderer.h"
#include "library/SoundLibraryStore.h"
#include "platform/ChildProcess.h"
#include "platform/UnixSocketCalls.h"
#include "storage/ProjectDocument.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

using namespace bench::mix_project_detail;

// The project's sounds in the library and the song itself, saved as a project.
Arrangement benchSong(const fs::path& folder) {
    installSounds();
    Arrangement song("bench");
    for (int b = 0; b < 3; ++b) {
        MixBus bus("bus " + std::to_string(b));
        bus.volumeDb = -4;
        bus.effects = {EffectSlot(b < 2 ? EffectType::reverb : EffectType::delay, {}, 1.0f)};
        song.buses.push_back(bus);
    }
    // Inserts and sends by the index over MIDI then audio tracks.
    const auto insertsOf = [](std::size_t t) {
        std::vector<EffectSlot> slots;
        if (t % 2 == 0) slots.emplace_back(EffectType::eq, EffectParamMap{}, 1.0f);
        if (t % 4 == 0) slots.emplace_back(EffectType::compressor, EffectParamMap{}, 1.0f);
        return slots;
    };
    const auto sendsOf = [&](std::size_t t) {
        return t % 2 == 1 ? std::vector<BusSend>{BusSend(song.buses[(t / 2) % 3].id.string(), -12)}
                          : std::vector<BusSend>{};
    };
    std::vector<std::string> ids;
    for (Track& track : midiTracks()) {
        const std::size_t t = ids.size();
        track.volumeDb = -14;
        track.panPos = float((t % 9) * 20) - 80;
        track.effects = insertsOf(t);
        track.sends = sendsOf(t);
        ids.push_back(track.id.string());
        song.tracks.push_back(std::move(track));
    }
    for (int a = 0; a < kAudioTracks; ++a) {
        const fs::path clipFile = folder / ("clip" + std::to_string(a) + ".wav");
        writeWav(clipFile, 44100, 2, 8.0, 110.0 + 37.0 * a, false);
        AudioTrackItem item("audio " + std::to_string(a));
        for (std::uint32_t bar = std::uint32_t(a % 4); bar + 4 <= kBars; bar += 8)
            item.clips.emplace_back(ClipAssetRef::external(clipFile.string()), double(bar * kBar), 8.0);
        item.volumeDb = -16;
        item.effects = insertsOf(ids.size());
        item.sends = sendsOf(ids.size());
        ids.push_back(item.id.string());
        song.audioTracks.push_back(std::move(item));
    }
    for (std::size_t t = 0; t < 8; ++t) {
        AutomationLane lane;
        lane.target = AutomationTarget::volume();
        for (std::uint32_t bar = 0; bar <= kBars; bar += 4)
            lane.points.push_back(
                {bar * kBar, (bar / 4) % 2 ? -20.0f : -10.0f, AutomationPoint::Interpolation::linear});
        song.automation[ids[t * 5]].push_back(lane);
    }
    song.masterEffects = {EffectSlot(EffectType::eq, {}, 1.0f), EffectSlot(EffectType::compressor, {}, 1.0f),
                          EffectSlot(EffectType::limiter, {}, 1.0f)};
    return song;
}

// The saved project, a qarn-host that has it open, and one authenticated connection.
struct ExportBench {
    fs::path folder;
    fs::path project;
    std::shared_ptr<ChildProcess> host;
    int fd = -1;
    std::string pending;
    int nextID = 1;

    ExportBench() {
        char pattern[] = "/tmp/q-exportbench-XXXXXX";
        folder = ::mkdtemp(pattern);
        ::setenv("QARN_APP_SUPPORT_HOME", folder.c_str(), 1);
        project = folder / "Bench";
        fs::create_directory(project);
        ProjectDocument::save(benchSong(folder), project, SoundLibraryStore::shared());

        ProcessOptions options;
        options.arguments = {(fs::read_symlink("/proc/self/exe").parent_path() / "qarn-host").string(), "--project",
                             project.string()};
        options.environment = std::vector<std::string>{
            "QARN_APP_SUPPORT_HOME=" + folder.string(),
            "HOME=" + (folder / "home").string(),
            "XDG_RUNTIME_DIR=" + (folder / "run").string(),
            "XDG_DATA_HOME=" + (folder / "data").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string(),
            "PATH=/usr/bin:/bin"};
        options.output = ProcessOptions::Output::discard;
        options.error = ProcessOptions::Output::inherit;
        host = ChildProcess::launch(std::move(options));
        const fs::path socket = folder / "agent.sock";
        for (int attempt = 0; attempt < 600 && fd < 0; ++attempt) {
            if (fs::exists(socket)) fd = unixsocket::connectTo(socket.string(), 3600);
            if (fd < 0) ::usleep(100000);
        }
        if (fd < 0) throw std::runtime_error("qarn-host did not open its socket");
        if (call("authenticate", "{}").find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("authenticate failed");
    }
    ~ExportBench() {
        ::close(fd);
        host->terminate();
        host->wait();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string call(const std::string& method, const std::string& params) {
        const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(nextID++) + ",\"method\":\"" + method +
                                 "\",\"params\":" + params + "}\n";
        unixsocket::sendAll(fd, line);
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string answer = pending.substr(0, end);
                pending.erase(0, end + 1);
                return answer;
            }
            char chunk[65536];
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count <= 0) throw std::runtime_error("connection closed after " + method);
            pending.append(chunk, static_cast<size_t>(count));
        }
    }

    // The request export_mix renders, made here from the saved project.
    MixdownRequest request() const {
        Arranger arranger;
        arranger.setArrangement(ProjectDocument::load(project).arrangement);
        MixdownRequest made = arranger.makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f, project);
        made.sampleRate = 48000;
        made.respectSolo = true;
        return made;
    }
};

// Target `target` (MIDI tracks, then audio tracks) soloed, as export_stems renders it: without the
// effects and clip channels of what is silent for the whole render.
MixdownRequest stemRequest(const Arrangement& song, const MixdownRequest& mix, std::size_t target) {
    const std::string id = target < song.tracks.size() ? song.tracks[target].id.string()
                                                       : song.audioTracks[target - song.tracks.size()].id.string();
    MixdownRequest one = mix;
    one.trackSolos.clear();
    for (const Track& track : song.tracks) {
        one.trackSolos[track.id.string()] = track.id.string() == id;
        if (track.id.string() != id) one.trackEffects.erase(track.id.string());
    }
    std::erase_if(one.audioTracks, [&](const AudioTrackItem& item) { return item.id.string() != id; });
    for (AudioTrackItem& item : one.audioTracks) item.isSolo = true;
    return one;
}

ExportBench& bench() {
    static ExportBench* shared = new ExportBench;
    static const bool cleanup = (std::atexit([] { delete shared; }), true);
    (void)cleanup;
    return *shared;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExportMix(benchmark::State& state) {
    ExportBench& b = bench();
    const MixdownRequest request = b.request();
    const fs::path out = b.folder / "mix.wav";
    double exported = 0, direct = 0;
    float ceilingGain = 1;
    for (auto _ : state) {
        direct = secondsOf([&] { ceilingGain = MixdownRenderer::render(request).ceilingGain; });
        exported = secondsOf([&] {
            const std::string answer = b.call("export_mix",
                                              "{\"path\":\"" + out.string() + "\",\"sample_rate\":48000}");
            if (answer.find("\"result\"") == std::string::npos) state.SkipWithError(answer.c_str());
        });
        state.SetIterationTime(exported);
    }
    state.counters["direct_s"] = direct;
    state.counters["ceiling_gain"] = ceilingGain;
    state.counters["ratio"] = exported / direct;
}

void BM_ExportStems(benchmark::State& state) {
    ExportBench& b = bench();
    MixdownRequest mix = b.request();
    mix.sampleRate = 44100;
    // The chains every stem renders: the buses and the master with every track silent.
    MixdownRequest chains = mix;
    chains.trackSolos = {{"none", true}};
    const Arrangement song = ProjectDocument::load(b.project).arrangement;
    const auto stems = static_cast<double>(song.tracks.size() + song.audioTracks.size());
    // What the renders of the stems cost here, without the host: every eighth target rendered
    // soloed as export_stems renders it, scaled to all of them.
    const auto soloed = [&](std::size_t target) { return stemRequest(song, mix, target); };
    double exported = 0, floor = 0, direct = 0;
    for (auto _ : state) {
        floor = secondsOf([&] { benchmark::DoNotOptimize(MixdownRenderer::render(mix).peak); }) +
                stems * secondsOf([&] { benchmark::DoNotOptimize(MixdownRenderer::render(chains).peak); });
        double sampled = 0;
        direct = 0;
        for (std::size_t target = 0; target < std::size_t(stems); target += 8, ++sampled) {
            const MixdownRequest one = soloed(target);
            direct += secondsOf([&] { benchmark::DoNotOptimize(MixdownRenderer::render(one).peak); });
        }
        direct *= stems / sampled;
        exported = secondsOf([&] {
            const std::string answer = b.call(
                "export_stems", "{\"directory\":\"" + (b.folder / "stems").string() + "\",\"bit_depth\":16}");
            if (answer.find("\"result\"") == std::string::npos) state.SkipWithError(answer.c_str());
        });
        state.SetIterationTime(exported);
    }
    state.counters["floor_s"] = floor;
    state.counters["stems_direct_s"] = direct;
    state.counters["stems"] = stems;
    state.counters["ratio"] = exported / floor;
}

BENCHMARK(BM_ExportMix)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExportStems)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qarn
