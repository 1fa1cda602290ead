// The streamed-answer fold against floors measured in the same run over the same bytes:
// - a plain split of the body at line feeds;
// - the same split plus one JSON parse of each data payload (what any reader of the stream does).
// The fold should cost little beside the parse, and its cost per byte should not grow with the
// length of the answer (no rescans of text already received).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "ai/transport/SSEStreamFold.h"
#include "platform/Json.h"

using namespace qarn;

namespace {

// A recorded-style answer of about `bytes`: content deltas of 10 to 40 bytes with a tool call
// streamed in fragments every few hundred events, then usage and the end marker.
std::string makeAnswer(std::size_t bytes) {
    // The fixed seed, with plain remainders instead of library distributions, gives the same bytes
    // on every run, so timings of different runs cover the same input.
    std::mt19937 random(7);
    const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e", "f", "g", "h",  "i",  "j",  " ",  "k",  "l",
                                               "m", "n", "o", "p", "q", "r", "s", "音", "乐", "和", "弦", "旋", "律"};
    std::string out;
    int event = 0;
    int call = 0;
    // The size is checked only between events, so the body ends somewhat above the requested size,
    // and the closing events come on top.
    while (out.size() < bytes) {
        ++event;
        if (event % 300 == 0) {
            // The call number grows without limit while its slot cycles through 0 to 3: the fifth
            // call, number 4, reuses slot 0 under the new id call_4.
            const int index = call++;
            out +=
                "data: " +
                Json{{"choices",
                      Json::array({Json{
                          {"index", 0},
                          {"delta",
                           Json{{"tool_calls",
                                 Json::array({Json{{"index", index % 4},
                                                   {"id", "call_" + std::to_string(index)},
                                                   {"function", Json{{"name", "addNote"}, {"arguments", ""}}}}})}}}}})}}
                    .dump() +
                "\n\n";
            // Eight fragments of 12 bytes follow the opening event, so each call carries 96 bytes
            // of argument text under the same slot number.
            for (int f = 0; f < 8; ++f)
                out += "data: " +
                       Json{{"choices",
                             Json::array({Json{
                                 {"index", 0},
                                 {"delta",
                                  Json{{"tool_calls",
                                        Json::array({Json{{"index", index % 4},
                                                          {"function", Json{{"arguments", "{\"pitch\":60,"}}}}})}}}}})}}
                           .dump() +
                       "\n\n";
            continue;
        }
        std::string text;
        // The target is 10 to 40 bytes, counted in bytes and not characters. The Chinese
        // characters take three bytes each in UTF-8, so a text can overshoot to 42.
        const std::size_t length = 10 + random() % 31;
        while (text.size() < length) text += alphabet[random() % alphabet.size()];
        out += "data: " +
               Json{{"choices",
                     Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}, {"finish_reason", nullptr}}})}}
                   .dump() +
               "\n\n";
    }
    out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":5}}\n\ndata: [DONE]\n\n";
    return out;
}

// Both bodies are built on the first call, whichever size is asked for, and live until the program
// ends, so returned references stay valid. Callers fetch theirs before the timed loop, which keeps
// generation out of the measurement. Any argument other than 1 selects the larger body.
const std::string& answer(std::size_t megabytes) {
    static const std::string one = makeAnswer(1u << 20);
    static const std::string eight = makeAnswer(8u << 20);
    return megabytes == 1 ? one : eight;
}

// Reads are cut at fixed byte counts, so a cut can fall inside a line or a multi-byte character.
// The smaller body, a little over 1 MiB, takes at least 65 reads.
constexpr std::size_t kRead = 16384;

void BM_Fold(benchmark::State& state) {
    setenv("QARN_CACHE_LEDGER", "0", 1);
    const std::string& body = answer(static_cast<std::size_t>(state.range(0)));
    std::size_t events = 0;
    for (auto _ : state) {
        // Config, fold and splitter are made anew for each pass, since the config is moved away
        // and the other two carry state from read to read. Their construction is part of the
        // measured time.
        AIService::SSEStreamFold::Config config;
        config.model = "bench";
        config.onChunk = [&](const AIService::StreamChunk&) { ++events; };
        AIService::SSEStreamFold fold(std::move(config));
        AIService::SSELineSplitter splitter;
        const auto ingest = [&](std::string_view line) { return fold.ingestLine(line); };
        bool ended = false;
        // What the fold returns for a line goes back to the splitter, and a true result from
        // append stops the reading. The last piece may be shorter, as substr clamps it.
        for (std::size_t at = 0; at < body.size() && !ended; at += kRead)
            ended = splitter.append(std::string_view(body).substr(at, kRead), ingest);
        if (!ended) fold.finishAll();
    }
    benchmark::DoNotOptimize(events);
    // Counting bytes makes the two sizes comparable: a cost per byte that grew with length would
    // show as a lower rate for the larger body.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Fold)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Floor_SplitLines(benchmark::State& state) {
    const std::string& body = answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t lines = 0, start = 0;
        // Text after the last line feed would be ignored, but the body ends with a blank line, so
        // nothing is lost. Blank lines between events are counted as well.
        for (std::size_t feed; (feed = body.find('\n', start)) != std::string::npos; start = feed + 1) {
            std::string_view line(body.data() + start, feed - start);
            benchmark::DoNotOptimize(line);
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Floor_SplitLines)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Floor_SplitAndParse(benchmark::State& state) {
    const std::string& body = answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t start = 0, objects = 0;
        for (std::size_t feed; (feed = body.find('\n', start)) != std::string::npos; start = feed + 1) {
            std::string_view line(body.data() + start, feed - start);
            // Blank lines and the end marker hold no JSON. The prefix is six bytes long, hence
            // substr(6) below.
            if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
            try {
                // Adding the result to a count that is used later keeps the parse from being
                // optimised away. Building and freeing the parsed value both fall inside the timed
                // loop.
                objects += json::parse(line.substr(6)).is_object();
            } catch (const JsonError&) {}
        }
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Floor_SplitAndParse)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
