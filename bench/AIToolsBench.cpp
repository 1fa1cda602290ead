// The assistant's tool vocabulary on the request path: the serialised tool list sent with every
// model request (warm against copying the cached bytes, cold once), validating recorded tool calls
// against only building their commands, and the streaming array parser fed a large addNotes
// argument text in small fragments against one parse of the whole text; the controller-data
// planner expanding a 20,000-event waveform against filling a plain vector of as many events, and
// its refusal of a 10^9-event request against planning 1,000 events.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "ai/tools/AICommandValidator.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/CCWriteService.h"
#include "ai/tools/IncrementalJSONArrayParser.h"
#include "foundation/AppPaths.h"
#include "library/SoundLibraryStore.h"
#include "model/document/Arrangement.h"
#include "platform/Json.h"

namespace {

using namespace qarn;
using Names = std::set<std::string, std::less<>>;

// --- Tool list --------------------------------------------------------------------------------

// Registered first, so that it also pays for building the catalogue.
void BM_ToolsDataCold(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(AIToolCatalog::toolsData());
}
BENCHMARK(BM_ToolsDataCold)->Iterations(1);

// A whitelist never asked for before, every iteration: the serialisation itself.
void BM_ToolsDataNewWhitelist(benchmark::State& state) {
    std::vector<std::string> names(AIToolCatalog::allToolNames().begin(), AIToolCatalog::allToolNames().end());
    uint64_t counter = 1;
    for (auto _ : state) {
        Names whitelist{"getInfo", "moveKeyChange"};
        for (size_t i = 0; i < 64; ++i)
            if ((counter >> i) & 1) whitelist.insert(names[i]);
        ++counter;
        benchmark::DoNotOptimize(AIToolCatalog::toolsData(whitelist));
    }
}
BENCHMARK(BM_ToolsDataNewWhitelist)->Iterations(200);

void BM_ToolsDataWarm(benchmark::State& state) {
    AIToolCatalog::toolsData();
    for (auto _ : state) benchmark::DoNotOptimize(AIToolCatalog::toolsData());
}
BENCHMARK(BM_ToolsDataWarm);

// The turn driver passes every tool name when a turn has no whitelist.
void BM_ToolsDataWarmAllNames(benchmark::State& state) {
    const Names& all = AIToolCatalog::allToolNames();
    AIToolCatalog::toolsData(all);
    for (auto _ : state) benchmark::DoNotOptimize(AIToolCatalog::toolsData(all));
}
BENCHMARK(BM_ToolsDataWarmAllNames);

// Any other whitelist is looked up name by name.
void BM_ToolsDataWarmEqualWhitelist(benchmark::State& state) {
    const Names all = AIToolCatalog::allToolNames();
    AIToolCatalog::toolsData(all);
    for (auto _ : state) benchmark::DoNotOptimize(AIToolCatalog::toolsData(all));
}
BENCHMARK(BM_ToolsDataWarmEqualWhitelist);

// Floor: copying the cached bytes.
void BM_CopyCachedBytes(benchmark::State& state) {
    const auto bytes = AIToolCatalog::toolsData();
    for (auto _ : state) {
        std::string copy = *bytes;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes->size()));
}
BENCHMARK(BM_CopyCachedBytes);

void BM_ToolsJSON(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(AIToolCatalog::toolsJSON());
}
BENCHMARK(BM_ToolsJSON);

// Floor of a fresh list value: copying a list already built.
void BM_CopyToolsJSONList(benchmark::State& state) {
    const Json list = AIToolCatalog::toolsJSON();
    for (auto _ : state) {
        Json copy = list;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyToolsJSONList);

// --- Validation -------------------------------------------------------------------------------

// Edit records as a turn records them: many note and controller calls, the rest mixed.
const std::vector<Json>& recordedCalls() {
    static const std::vector<Json> calls = [] {
        std::mt19937 random(7);
        std::vector<Json> out;
        out.reserve(10000);
        for (int i = 0; i < 10000; ++i) {
            Json call;
            switch (i % 10) {
                case 0:
                case 1:
                case 2: {
                    Json notes = Json::array();
                    for (int n = 0; n < 16; ++n)
                        notes.push_back(
                            {{"tick", 480 * n + int(random() % 240)}, {"dur", 240}, {"note", 48 + n}, {"vel", 90}});
                    call = {{"action", "addNotes"}, {"track", "Piano"}, {"notes", std::move(notes)}};
                    break;
                }
                case 3:
                    call = {{"action", "writeCC"},
                            {"track", "Pad"},
                            {"controller", "expression"},
                            {"curve", "easeIn"},
                            {"points", {{{"bar", 0}, {"value", 20}}, {{"bar", 4}, {"value", 110}}}}};
                    break;
                case 4:
                    call = {{"action", "updateNotes"},
                            {"track", "Bass"},
                            {"ids", {"a", "b", "c"}},
                            {"changes", {{"tick", 120}, {"vel", 100}}}};
                    break;
                case 5: call = {{"action", "setVolume"}, {"track", "Drums"}, {"volume", -3.5}}; break;
                case 6: call = {{"action", "setTempo"}, {"tempo", 96}}; break;
                case 7:
                    call = {
                        {"action", "generateAudio"},
                        {"track", "Beat"},
                        {"style", "drums"},
                        {"bars", "0-8"},
                        {"voices", {{{"voice", "kick"}, {"beats", {0, 2}}}, {{"voice", "snare"}, {"beats", {1, 3}}}}}};
                    break;
                case 8:
                    call = {{"action", "setBlockTranspose"}, {"track", "Lead"}, {"bars", "4-8"}, {"semitones", -2}};
                    break;
                default: call = {{"action", "getInfo"}, {"info", {"tempo", "trackList"}}}; break;
            }
            out.push_back(std::move(call));
        }
        return out;
    }();
    return calls;
}

void BM_BuildCommands(benchmark::State& state) {
    const auto& calls = recordedCalls();
    for (auto _ : state)
        for (const Json& call : calls) benchmark::DoNotOptimize(AICommand::fromJson(call));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(calls.size()));
}
BENCHMARK(BM_BuildCommands);

void BM_BuildAndValidateCommands(benchmark::State& state) {
    const auto& calls = recordedCalls();
    for (const Json& call : calls) {
        auto result = AICommandValidator::validate(*AICommand::fromJson(call));
        if (!std::holds_alternative<AICommand>(result)) {
            std::fprintf(stderr, "a recorded call was refused: %s\n", std::get<AICommandError>(result).what());
            std::abort();
        }
    }
    for (auto _ : state)
        for (const Json& call : calls)
            benchmark::DoNotOptimize(AICommandValidator::validate(*AICommand::fromJson(call)));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(calls.size()));
}
BENCHMARK(BM_BuildAndValidateCommands);

// --- Streaming array --------------------------------------------------------------------------

// About 1 MiB of addNotes arguments.
const std::string& largeNoteArguments() {
    static const std::string text = [] {
        std::string out = R"({"track":"Piano \"grand\"","notes":[)";
        for (int i = 0; out.size() < (1u << 20); ++i) {
            if (i) out += ',';
            out += R"({"tick":)" + std::to_string(i * 120) + R"(,"dur":110,"note":)" + std::to_string(36 + i % 48) +
                   R"(,"vel":)" + std::to_string(60 + i % 60) + R"(,"lyric":"la{}"})";
        }
        out += "]}";
        return out;
    }();
    return text;
}

void BM_StreamedArrayIn20ByteFragments(benchmark::State& state) {
    const std::string& text = largeNoteArguments();
    size_t elements = 0;
    for (auto _ : state) {
        IncrementalJSONArrayParser parser;
        elements = 0;
        for (size_t length = 20; length < text.size() + 20; length += 20)
            elements +=
                parser.completedElements(std::string_view(text).substr(0, std::min(length, text.size()))).size();
        benchmark::DoNotOptimize(elements);
    }
    state.counters["elements"] = double(elements);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_StreamedArrayIn20ByteFragments)->Unit(benchmark::kMillisecond);

// Floor: one parse of the whole text.
void BM_WholeArgumentsParse(benchmark::State& state) {
    const std::string& text = largeNoteArguments();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_WholeArgumentsParse)->Unit(benchmark::kMillisecond);

// --- Controller-data planning -------------------------------------------------------------------

// One piano track in 4/4, with an empty application-support folder of its own so no user sound is
// read; the shared sound library is built before the timing starts.
const Arrangement& ccSong() {
    static const Arrangement song = [] {
        char folder[] = "/tmp/qb-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("QARN_APP_SUPPORT_HOME", folder, 1);
        AppPaths::resetForTesting();
        (void)SoundLibraryStore::shared().allSounds();
        Arrangement a;
        a.tracks = TrackList(std::vector<Track>{Track("gm-0")});
        a.timeSignatures = {TimeSignatureSlot(0, 4, 4)};
        return a;
    }();
    return song;
}

// A sine over `bars` with a period of `periodBars`: 32 points a period.
AICommand waveformCommand(const std::string& bars, double periodBars) {
    return AICommand(
        "writeCC",
        {{"track", "1"}, {"controller", 1}, {"waveform", "sine"}, {"bars", bars}, {"periodBars", periodBars}});
}

size_t plannedEvents(const CCWriteService::Result& result) {
    const auto* plan = std::get_if<CCWriteService::Plan>(&result);
    return plan ? std::get<CCWriteService::Plan::Write>(plan->operation).events.size() : 0;
}

// 625 bars of one-bar periods: 20,000 events.
void BM_PlanWaveform20000Events(benchmark::State& state) {
    const Arrangement& song = ccSong();
    const AICommand command = waveformCommand("0-624", 1);
    size_t events = 0;
    for (auto _ : state) {
        const auto result = CCWriteService::evaluate(command, song);
        events = plannedEvents(result);
        benchmark::DoNotOptimize(events);
    }
    if (events != 20000) state.SkipWithError("the plan did not hold 20,000 events");
}
BENCHMARK(BM_PlanWaveform20000Events)->Unit(benchmark::kMicrosecond);

// Floor: a vector filled with 20,000 events.
void BM_Fill20000Events(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<CCEditor::CCInput> events;
        events.reserve(20000);
        for (uint32_t i = 0; i < 20000; ++i) events.emplace_back(i * 60, static_cast<uint8_t>(i & 127));
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_Fill20000Events)->Unit(benchmark::kMicrosecond);

// 520,834 bars at one point a tick: about 10^9 events, refused before any is made.
void BM_RefuseBillionEventWaveform(benchmark::State& state) {
    const Arrangement& song = ccSong();
    const AICommand command = waveformCommand("0-520833", 0.001);
    for (auto _ : state) {
        const auto result = CCWriteService::evaluate(command, song);
        benchmark::DoNotOptimize(&result);
        if (!std::holds_alternative<AICommandError>(result)) state.SkipWithError("the request was not refused");
    }
}
BENCHMARK(BM_RefuseBillionEventWaveform)->Unit(benchmark::kMicrosecond);

// The peer of the refusal: 125 bars of four-bar periods, 1,000 events.
void BM_PlanWaveform1000Events(benchmark::State& state) {
    const Arrangement& song = ccSong();
    const AICommand command = waveformCommand("0-124", 4);
    size_t events = 0;
    for (auto _ : state) {
        events = plannedEvents(CCWriteService::evaluate(command, song));
        benchmark::DoNotOptimize(events);
    }
    if (events != 1000) state.SkipWithError("the plan did not hold 1,000 events");
}
BENCHMARK(BM_PlanWaveform1000Events)->Unit(benchmark::kMicrosecond);

}  // namespace
