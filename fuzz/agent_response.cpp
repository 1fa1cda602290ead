// Agent JSON-RPC response lines as the socket client reads them: only AgentJSONError; a decoded
// response encodes to a line that decodes to the same, and every summary of its result is one line.
#include <cstdint>

#include "FuzzSupport.h"
#include "agent/client/AgentCLIFormatter.h"
#include "agent/protocol/AgentRPCResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    try {
        const qarn::AgentRPCResponse response = qarn::AgentRPCResponse::decode(qarn::fuzz::text(data, size));
        const std::string encoded = response.encodedLine();
        QARN_FUZZ_REQUIRE(qarn::AgentRPCResponse::decode(encoded) == response);
        if (response.result) {
            for (const char* method : {"query_state", "list_notes", "list_tracks", "create_track", "ping"}) {
                const std::string line = qarn::AgentCLIFormatter::summary(method, *response.result);
                QARN_FUZZ_REQUIRE(line.find('\n') == std::string::npos);
            }
        }
    } catch (const qarn::AgentJSONError&) {}
    return 0;
}
