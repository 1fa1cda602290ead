// MCP messages as qarn-mcp reads them from standard input: nothing escapes `handle`, and every
// reply is one line of JSON that the agent protocol's reader accepts.
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "agent/mcp/MCPProtocol.h"
#include "agent/mcp/MCPServer.h"
#include "agent/protocol/AgentJSONValue.h"

namespace {

// Answers every call with its own parameters, as a workstation that accepts everything would.
class EchoTransport : public qarn::MCPAgentTransport {
public:
    qarn::AgentJSONValue call(std::string_view, const std::optional<qarn::AgentJSONValue>& params) override {
        return params.value_or(qarn::AgentJSONValue::object(qarn::AgentJSONValue::Object{}));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::MCPServer server(std::make_shared<EchoTransport>(), qarn::MCPServerInfo::qarn());
    const std::optional<std::string> reply = server.handle(qarn::fuzz::text(data, size));
    if (reply) {
        QARN_FUZZ_REQUIRE(reply->find('\n') == std::string::npos);
        try {
            (void)qarn::AgentJSONValue::decode(*reply);
        } catch (const qarn::AgentJSONError&) {
            QARN_FUZZ_REQUIRE(false);
        }
    }
    return 0;
}
