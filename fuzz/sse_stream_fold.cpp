// A streamed chat answer as the transport reads it: bytes in reads of any size, cut into lines and
// folded into events. It ends with an in-stream error, the read error of an oversized event, or
// exactly one `done` as the last event; neither the line buffer nor the fold's event buffer ever
// holds more than its limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/transport/SSEStreamFold.h"
#include "platform/NetworkError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    // Usage reports would otherwise queue ledger writes for every input.
    setenv("QARN_CACHE_LEDGER", "0", 1);
    if (size < 2) return 0;
    // The first byte chooses the read size, the second the line limit; the rest is the body.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::size_t limit = 16 + std::size_t(data[1]) * 64;
    const std::string_view body = qarn::fuzz::text(data + 2, size - 2);

    int doneEvents = 0;
    bool lastWasDone = false;
    qarn::AIService::SSEStreamFold::Config config;
    config.model = "fuzz";
    config.onChunk = [&](const qarn::AIService::StreamChunk& event) {
        QARN_FUZZ_REQUIRE(doneEvents == 0);
        const bool done = std::holds_alternative<qarn::AIService::DoneChunk>(event);
        if (done) ++doneEvents;
        if (const auto* call = std::get_if<qarn::AIService::ToolCallChunk>(&event))
            QARN_FUZZ_REQUIRE(!call->call.name.empty());
        lastWasDone = done;
    };
    qarn::AIService::SSEStreamFold fold(std::move(config));
    qarn::AIService::SSELineSplitter splitter(limit);
    const auto ingest = [&](std::string_view line) {
        QARN_FUZZ_REQUIRE(line.size() <= limit && line.find('\n') == std::string_view::npos);
        return fold.ingestLine(line);
    };
    bool failed = false;
    bool ended = false;
    try {
        for (std::size_t at = 0; at < body.size() && !ended; at += chunk) {
            ended = splitter.append(body.substr(at, chunk), ingest);
            QARN_FUZZ_REQUIRE(splitter.pendingBytes() <= limit);
            QARN_FUZZ_REQUIRE(fold.bufferedBytes() <= qarn::AIService::sseBufferLimit);
        }
        if (!ended) ended = splitter.finish(ingest);
        if (!ended) fold.finishAll();
    } catch (const qarn::AIStreamInlineError& error) {
        QARN_FUZZ_REQUIRE(error.payloadSnippet().size() <= body.size());
        failed = true;
    } catch (const qarn::NetworkError& error) {
        QARN_FUZZ_REQUIRE(error.code() == qarn::NetworkErrorCode::badServerResponse);
        failed = true;
    }
    if (failed) {
        QARN_FUZZ_REQUIRE(doneEvents == 0);
    } else {
        QARN_FUZZ_REQUIRE(doneEvents == 1 && lastWasDone);
    }
    return 0;
}
