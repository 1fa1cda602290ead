/*
 * Times the project's JSON reader and writer, with nlohmann's parse and dump on the same document
 * as a reference. One fixture is built on first use and shared unchanged: the parse benchmarks
 * take its stored text, the write and dump benchmarks its tree, and the record benchmark walks the
 * tree through the lenient reader. Every function calls fixture() before its timed loop, so
 * neither building the document nor checking that it reads back counts in a figure. Throughput is
 * iterations times the size of the text concerned.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/Json.h"

using qarn::Json;
namespace json = qarn::json;

namespace {

// A project-sized document: 200 tracks of 12 blocks with 50 notes each (120 000 notes) plus
// controller events, identifiers as upper-case UUID text, reals and a little non-ASCII.
struct Fixture {
    // The constructor fills these in order: the tree first, then both texts written from it. They
    // stay constant afterwards, because the benchmarks reach them through a const reference.
    Json doc;
    std::string compact;
    std::string pretty;

    Fixture() {
        // A fixed seed makes the document the same in every run, so figures from different runs
        // compare. The seed must not be zero: shifts and xors of zero give zero again, and every
        // value drawn would then be 0.
        uint64_t state = 0x2545F4914F6CDD1Dull;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        // Builds 32 hex digits with dashes before digits 8, 12, 16 and 20, which makes the 36
        // characters reserved. Digits 0 to 15 come from the first word and 16 to 31 from the
        // second, lowest four bits first: digit 17 is bits 4 to 7 of b. No version bits are set,
        // so it is a UUID in shape only.
        auto uuid = [&] {
            static constexpr char hex[] = "0123456789ABCDEF";
            std::string text;
            text.reserve(36);
            uint64_t a = next(), b = next();
            for (int i = 0; i < 32; ++i) {
                if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
                uint64_t word = i < 16 ? a : b;
                text.push_back(hex[(word >> ((i % 16) * 4)) & 0xF]);
            }
            return text;
        };
        Json tracks = Json::array();
        for (int t = 0; t < 200; ++t) {
            Json blocks = Json::array();
            for (int b = 0; b < 12; ++b) {
                Json notes = Json::array();
                for (int n = 0; n < 50; ++n) {
                    // A braced list whose elements are all pairs starting with a string becomes a
                    // JSON object. Its elements are evaluated left to right, so the draws from
                    // next() keep a fixed order; reordering the keys changes the generated values.
                    // Dividing by 97 gives durations with long fractions (1000 / 97 is
                    // 10.3092...), which makes the number code work. muted is true for n = 0, 17
                    // and 34.
                    notes.push_back({{"id", uuid()},
                                     {"pitch", static_cast<int>(next() % 128)},
                                     {"velocity", static_cast<int>(next() % 127) + 1},
                                     {"start", static_cast<int>(next() % 7680)},
                                     {"duration", static_cast<double>(next() % 100000) / 97.0},
                                     {"probability", json::fromFloat(static_cast<float>(next() % 1000) / 1000.0f)},
                                     {"muted", n % 17 == 0}});
                }
                // Twenty events per block at ticks 0 to 1824, which makes 48,000 in the whole
                // document.
                Json events = Json::array();
                for (int e = 0; e < 20; ++e)
                    events.push_back(
                        {{"id", uuid()}, {"cc", 224}, {"tick", e * 96}, {"value", static_cast<int>(next() % 128)}});
                // notes and events are moved into the block, so neither may be used after this
                // statement. Blocks start 7680 ticks apart, and note starts are drawn below 7680.
                blocks.push_back({{"id", uuid()},
                                  {"name", "Block/" + std::to_string(b)},
                                  {"startTick", b * 7680},
                                  {"notes", std::move(notes)},
                                  {"controllerEvents", std::move(events)}});
            }
            // The quotes in the name have to be escaped on writing and unescaped on parsing, and
            // the dash takes several bytes in UTF-8. Sound identifiers repeat after 128 tracks:
            // track 130 gets gm-2.
            tracks.push_back({{"id", uuid()},
                              {"name", "Spur " + std::to_string(t) + " – Bass \"Sub\""},
                              {"volume", 0.8},
                              {"pan", -0.25},
                              {"soundId", "gm-" + std::to_string(t % 128)},
                              {"blocks", std::move(blocks)}});
        }
        // BM_ReadRecords walks the keys arrangement, tracks, blocks and notes by name, so a key
        // renamed here has to be renamed there too.
        doc = {
            {"projectVersion", 1},
            {"arrangement", {{"id", uuid()}, {"tempo", 120.0}, {"title", "Benchmark"}, {"tracks", std::move(tracks)}}}};
        compact = json::write(doc);
        pretty = json::write(doc, json::Style::pretty);
        // The first large parse of a process pays for growing the heap; keep that out of the
        // figures. The result stays alive: freeing millions of small blocks here would make the
        // next large allocation sort them all, which says nothing about the JSON code.
        reparsed = json::parse(compact);
        // The comparison covers the reals as well, so a double that loses a digit on the way
        // through the text stops the run here, before any loop is timed.
        if (reparsed != doc) throw std::runtime_error("the document does not read back as written");
    }
    Json reparsed;
};

// The static is constructed by the first caller and lives until the process exits, so later
// benchmarks get the same object at no cost.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// The parsed tree is a temporary that dies at the end of the statement, so the time includes
// destroying it as well as building it.
void BM_Parse(benchmark::State& state) {
    const std::string& text = fixture().compact;
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The byte count is that of the indented text, so the rate includes passing over whitespace.
// Compare times, not rates, with BM_Parse.
void BM_ParsePretty(benchmark::State& state) {
    const std::string& text = fixture().pretty;
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParsePretty)->Unit(benchmark::kMillisecond);

// Each iteration starts from an empty string, so its allocation, growth and release are part of
// the time. The document does not change, so the size kept from the last iteration holds for all
// of them.
void BM_WriteCompact(benchmark::State& state) {
    const Json& doc = fixture().doc;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::write(doc);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
    const Json& doc = fixture().doc;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::write(doc, json::Style::pretty);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

// Writing into a buffer that is reused, as a caller that saves repeatedly can do: the writer's own
// speed, without the page faults of a fresh 20-45 MB string.
void BM_WriteCompactReusedBuffer(benchmark::State& state) {
    const Json& doc = fixture().doc;
    std::string out;
    for (auto _ : state) {
        // Clearing drops the text but in practice keeps the storage, so the cost of growing the
        // string falls on the first iteration.
        out.clear();
        json::write(doc, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCompactReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_WritePrettyReusedBuffer(benchmark::State& state) {
    const Json& doc = fixture().doc;
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::write(doc, out, json::Style::pretty);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WritePrettyReusedBuffer)->Unit(benchmark::kMillisecond);

// Reading every note into plain records through the lenient reader.
struct Note {
    // BM_ReadRecords fills this aggregate by position, so the field order here has to match the
    // order of the braces there.
    std::string id;
    int pitch;
    int velocity;
    int start;
    double duration;
    float probability;
    bool muted;
};

// Starts from the parsed tree, so no text is parsed in the timed loop. The nested callbacks return
// a list of tracks, each a list of blocks, each a list of notes. The byte rate still uses the
// compact text's size, which puts it on the same scale as BM_Parse.
void BM_ReadRecords(benchmark::State& state) {
    const Json& doc = fixture().doc;
    size_t notes = 0;
    for (auto _ : state) {
        qarn::JsonReader root(doc);
        auto tracks = root.object("arrangement", [](const qarn::JsonReader& a) {
            return a.objects("tracks", [](const qarn::JsonReader& t) {
                return t.objects("blocks", [](const qarn::JsonReader& b) {
                    return b.objects(
                        "notes",
                        [](const qarn::JsonReader& n) {
                            // The identifier, probability and muted flag are read with a fallback
                            // value, the other four fields through require, which takes none.
                            return Note{n.get("id", ""),
                                        n.require<int>("pitch"),
                                        n.require<int>("velocity"),
                                        n.require<int>("start"),
                                        n.require<double>("duration"),
                                        n.get<float>("probability", 1.0f),
                                        n.get("muted", false)};
                        },
                        true);
                });
            });
        });
        // Reset in every iteration so that it ends as the count of one pass, 120,000; the item
        // total below multiplies it by the iterations.
        notes = 0;
        for (const auto& t : tracks)
            for (const auto& b : t) notes += b.size();
        benchmark::DoNotOptimize(tracks.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * notes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().compact.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// nlohmann's own parse and dump on the same document, for reference.
void BM_ReferenceNlohmannParse(benchmark::State& state) {
    const std::string& text = fixture().compact;
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ReferenceNlohmannDump(benchmark::State& state) {
    const Json& doc = fixture().doc;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = doc.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReferenceNlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
