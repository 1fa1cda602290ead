/*
 * Runs the qarn-mcp program under the official MCP SDK client, as a separate Node.js process, and
 * checks the JSON report that the client script writes. A fake agent server stands behind the
 * program, so both sides can be checked: what the client received and which requests reached the
 * agent. The report has one section for a live agent and one for a socket nobody listens on. The
 * test skips when Node.js, the SDK or the test data path is absent, but fails when the program
 * itself is.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/protocol/AgentJSONValue.h"
#include "support/FakeAgentServer.h"
#include "support/NodePeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using V = AgentJSONValue;
namespace fs = std::filesystem;

// The pinned SDK that scripts/install-mcp-sdk puts outside the repository.
fs::path mcpSDKFolder() {
    // A variable that is set but empty counts as unset, so the fixed folder is used.
    if (const char* dir = std::getenv("QARN_MCP_SDK_DIR"); dir && *dir) return dir;
    return "/var/tmp/qarn-mcp-sdk-1.32.2";
}

// Returns null for a missing step, so an incomplete report fails a comparison instead of
// dereferencing a null pointer. A member that is present but null looks the same.
V peerMember(const V& value, std::initializer_list<const char*> path) {
    const V* current = &value;
    for (const char* key : path) {
        current = (*current)[key];
        if (!current) return V::null();
    }
    return *current;
}

TEST(MCPSDKPeerTest, TheOfficialClientListsCallsAndPingsThroughQarnMCP) {
    const auto node = testing::findNode();
    if (!node) GTEST_SKIP() << "node is not installed: the MCP SDK peer test needs Node.js (scripts/install-deps)";
    const fs::path sdk = mcpSDKFolder();
    if (!fs::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json"))
        GTEST_SKIP() << "the MCP SDK is not installed in " << sdk << " (run scripts/install-mcp-sdk)";
    const char* data = std::getenv("QARN_TEST_DATA");
    if (!data) GTEST_SKIP() << "QARN_TEST_DATA is not set (run through ctest): the peer script is not found";
    const fs::path script = fs::path(data).parent_path() / "agent/mcp/peer/sdk-client.cjs";
    // The program is expected beside the running test binary, which Linux exposes through
    // /proc/self/exe.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "qarn-mcp";
    ASSERT_TRUE(fs::exists(program)) << program;

    // Declared before the server, so it is destroyed after it and the socket's folder outlives the
    // server.
    testing::TempDir dir;
    testing::FakeAgentServer agent(dir / "agent.sock");
    // Each method gets a distinct answer, which lets the checks tell the read result from the
    // write result.
    agent.setHandler([](const testing::FakeAgentServer::Request& request) {
        using Reply = testing::FakeAgentServer::Reply;
        if (request.method == "authenticate") return testing::FakeAgentServer::defaultReply(request);
        if (request.method == "add_bus") return Reply::result(request, V::object({{"bus", V::string("bus-1")}}));
        return Reply::result(request, V::object({{"state_generation", V::number(7)}}));
    });
    // The temporary stream closes at the end of this statement, so the token is on disk before the
    // client starts.
    std::ofstream(dir / "token") << "peer-token\n";

    const fs::path output = dir / "report.json";
    // The last socket path is not created here; the script uses it for the "missing" section.
    ASSERT_EQ(testing::runToEnd({node->string(), script.string(), sdk.string(), program.string(),
                                 agent.socketPath().string(), (dir / "token").string(), (dir / "none.sock").string()},
                                output),
              0);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const V report = V::decode(text.str());

    const V live = peerMember(report, {"live"});
    EXPECT_EQ(peerMember(live, {"serverVersion"}),
              V::object({{"name", V::string("qarn-mcp")}, {"version", V::string("1.0.0")}}));
    EXPECT_EQ(peerMember(live, {"toolCount"}), V::number(76));
    EXPECT_EQ(peerMember(live, {"firstTool"}), V::string("import_midi"));
    EXPECT_EQ(peerMember(live, {"lastTool"}), V::string("restore_backup"));
    EXPECT_EQ(peerMember(live, {"schemaFailures"}), V::array({}));
    EXPECT_EQ(peerMember(live, {"read", "isError"}), V::bool_(false));
    EXPECT_EQ(peerMember(live, {"read", "structuredContent"}), V::object({{"state_generation", V::number(7)}}));
    EXPECT_EQ(peerMember(live, {"write", "structuredContent"}), V::object({{"bus", V::string("bus-1")}}));
    EXPECT_EQ(peerMember(live, {"ping"}), V::object({}));
    EXPECT_EQ(peerMember(live, {"exitCode"}), V::number(0));
    EXPECT_EQ(peerMember(live, {"stderr"}), V::string(""));
    // Listing tools and pinging do not reach the agent: it sees one authentication, then the two
    // tool calls in order. The token arrives without the newline stored in its file.
    EXPECT_EQ(agent.methods(), (std::vector<std::string>{"authenticate", "query_state", "add_bus"}));
    EXPECT_EQ(agent.requests()[0].params, V::object({{"token", V::string("peer-token")}}));
    EXPECT_EQ(agent.requests()[2].params, V::object({{"name", V::string("Drums")}}));

    // With no agent to reach, the call still gets a tool result marked as an error, and the
    // program still exits with 0.
    const V missing = peerMember(report, {"missing"});
    EXPECT_EQ(peerMember(missing, {"read", "isError"}), V::bool_(true));
    EXPECT_EQ(peerMember(missing, {"read", "structuredContent", "error", "reason"}), V::string("connection_failed"));
    EXPECT_EQ(peerMember(missing, {"exitCode"}), V::number(0));
}

}  // namespace
}  // namespace qarn
