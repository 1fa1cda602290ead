// The agent client's hot path: one request line encoded, one response line decoded and turned
// into the --human summary. The peer is a plain nlohmann parse of the same response bytes, the
// least any client must do with them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/client/AgentCLIFormatter.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/protocol/AgentRPCResponse.h"

namespace {

// A list_notes answer with `count` notes, as the workstation writes it.
std::string listNotesResponse(int count) {
    std::string notes;
    for (int i = 0; i < count; ++i) {
        if (i) notes += ',';
        notes += "{\"duration\":240,\"id\":\"5F0C1E2A-7B3D-4C5E-9F60-" + std::to_string(100000000000 + i) +
                 "\",\"lyrics\":\"la\",\"muted\":false,\"note\":" + std::to_string(36 + i % 60) +
                 ",\"start_bar\":" + std::to_string(1.0 + i * 0.25) + ",\"tick\":" + std::to_string(i * 240) +
                 ",\"velocity\":" + std::to_string(40 + i % 80) + "}";
    }
    return "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"notes\":[" + notes + "],\"returned\":" + std::to_string(count) +
           ",\"total\":" + std::to_string(count) + ",\"track_id\":\"T1\",\"truncated\":false}}";
}

void AgentClientRoundTrip(benchmark::State& state) {
    const std::string response = listNotesResponse(static_cast<int>(state.range(0)));
    const qarn::AgentJSONValue params = qarn::AgentJSONValue::object(
        {{"track", qarn::AgentJSONValue::string("5F0C1E2A-7B3D-4C5E-9F60-A1B2C3D4E5F6")},
         {"from_bar", qarn::AgentJSONValue::number(1)},
         {"to_bar", qarn::AgentJSONValue::number(9)},
         {"limit", qarn::AgentJSONValue::int64(500)}});
    for (auto _ : state) {
        const qarn::AgentRPCRequest request("2.0", qarn::AgentJSONValue::int_(1), "list_notes", params);
        std::string line = request.jsonValue().encodedString(false);
        line += '\n';
        benchmark::DoNotOptimize(line);
        const qarn::AgentRPCResponse decoded = qarn::AgentRPCResponse::decode(response);
        std::string summary = qarn::AgentCLIFormatter::summary("list_notes", *decoded.result);
        benchmark::DoNotOptimize(summary);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
}
BENCHMARK(AgentClientRoundTrip)->Arg(1)->Arg(50)->Arg(500);

void PlainNlohmannParse(benchmark::State& state) {
    const std::string response = listNotesResponse(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json parsed = nlohmann::json::parse(response);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
}
BENCHMARK(PlainNlohmannParse)->Arg(1)->Arg(50)->Arg(500);

}  // namespace
