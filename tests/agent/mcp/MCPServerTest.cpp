/*
 * Tests the MCP server's line handling directly: one JSON-RPC line goes into handle, and a reply
 * line or nothing comes back. A scripted transport stands in for the agent connection, records the
 * calls that get through and returns or throws what the test sets. Faults in the message itself
 * must come back as JSON-RPC errors, whereas a failure behind a valid tool call must come back as
 * an ordinary result with isError set. Several tests therefore also check that the transport was
 * not called. The response builder and the server's preset information are tested on their own
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "agent/client/AgentCLIError.h"
#include "agent/mcp/MCPProtocol.h"
#include "agent/mcp/MCPServer.h"

namespace qarn {
namespace {

using V = AgentJSONValue;

// A member path through nested objects; JSON null when any step is missing.
V at(const V& value, std::initializer_list<const char*> path) {
    // Returns a copy, so it can be applied to a temporary reply without leaving a reference into
    // it.
    const V* current = &value;
    for (const char* key : path) {
        current = (*current)[key];
        if (!current) return V::null();
    }
    return *current;
}

// Records every call and answers with a scripted value or error.
class ScriptedTransport : public MCPAgentTransport {
public:
    // Keeping params optional separates a call made without params from one made with a JSON null;
    // the argument tests depend on the difference.
    struct Call {
        std::string method;
        std::optional<V> params;
    };
    std::vector<Call> calls;
    // Tests replace this to return another value or to throw, and the exception then passes
    // through call into the server.
    std::function<V(const Call&)> answer = [](const Call&) { return V::object({{"ok", V::bool_(true)}}); };

    V call(std::string_view method, const std::optional<V>& params) override {
        // The call is recorded before the answer runs, so it is kept even when the answer throws.
        calls.push_back({std::string(method), params});
        return answer(calls.back());
    }
};

// Uses EXPECT rather than ASSERT because the fatal form needs a function that returns void. A
// missing reply is thus reported and a default value is returned for the checks that follow.
V parse(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value());
    return line ? V::decode(*line) : V();
}

class MCPServerTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::vector<std::string> logged;
    // Declared last because it is built from transport and its log callback writes to logged.
    // Members are destroyed in reverse order, so both outlive the server.
    MCPServer server{transport, MCPServerInfo::qarn(), [this](const std::string& text) { logged.push_back(text); }};

    // Passes the whole reply on, not just the error member, so that callers can check the
    // identifier too.
    V errorOf(const std::string& line) {
        V reply = parse(server.handle(line));
        EXPECT_TRUE(reply["error"]) << line;
        return reply;
    }
    // The argument is raw JSON text spliced into the request, which allows params of the wrong
    // type. The request always has id 9, so it is never taken for a notification.
    V toolCall(const std::string& params) {
        return parse(server.handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}"));
    }
};

TEST(MCPResponseBuilderTest, SuccessLinesCarryTheIdentifierOnlyWhenGivenWithMembersSorted) {
    // An absent identifier leaves the member out, while a null result is still written out.
    // Comparing whole lines also fixes the member order: error, id, jsonrpc, result.
    EXPECT_EQ(MCPResponseBuilder::success(std::nullopt, V::object({})), R"({"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(MCPResponseBuilder::success(V::string("abc"), V::null()),
              R"({"id":"abc","jsonrpc":"2.0","result":null})");
    EXPECT_EQ(V::decode(MCPResponseBuilder::success(V::number(2), V::object({})))["id"]->doubleValue(), 2.0);
    EXPECT_EQ(MCPResponseBuilder::failure(V::number(3), -32601, "m"),
              R"({"error":{"code":-32601,"message":"m"},"id":3,"jsonrpc":"2.0"})");
}

TEST(MCPResponseBuilderTest, AResultThatCannotBeEncodedGivesTheFixedFallbackLine) {
    // JSON has no notation for infinity, so encoding fails and a constant line is sent instead.
    // Its id is null although 1 was given, and its members are not in sorted order.
    const std::string line = MCPResponseBuilder::success(V::number(1),
                                                         V::number(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"encoding failed"}})");
    EXPECT_EQ(line.size(), 79u);
}

TEST(MCPResponseBuilderTest, PeekIDReadsNumbersAndStringsOnly) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view line;
        std::optional<V> expected;
    };
    // Booleans are read as 1 and 0, while null, arrays and objects give no identifier. Just the
    // outermost object counts: an id inside an array or a nested object is ignored. When the key
    // is repeated with an array last, the earlier 1 is not used either. The large values are 2^53
    // + 1, which a double would round to 9007199254740992, and one below the smallest 64-bit
    // integer. 1e400 is beyond the range of a double and gives nothing.
    const Case cases[] = {
        {R"({"id":4,"x":[)", std::nullopt},  // not JSON
        {R"({"id":4})", V::number(4)},
        {R"({"id":"x"})", V::string("x")},
        {R"({"id":true})", V::number(1)},
        {R"({"id":false})", V::number(0)},
        {R"({"id":null})", std::nullopt},
        {R"({"id":[1]})", std::nullopt},
        {R"({"id":{"a":1}})", std::nullopt},
        {R"([{"id":1}])", std::nullopt},
        {R"({"method":"x"})", std::nullopt},
        {"7", std::nullopt},
        // Integers keep the digits no double holds; only the text before a NUL byte is read.
        {R"({"id":9007199254740993})", V::decode("9007199254740993")},
        {R"({"id":-9223372036854775809})", V::decode("-9223372036854775809")},
        {"{\"id\":9007199254740993}\0junk"sv, V::decode("9007199254740993")},
        {R"({"id":1,"id":[2]})", std::nullopt},
        {R"({"a":{"id":1},"id":"b"})", V::string("b")},
        {R"({"id":1e400})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MCPResponseBuilder::peekID(c.line), c.expected) << c.line;
}

TEST(MCPServerInfoTest, PresetCarriesTheDefaultInstructionsAndComparesMemberByMember) {
    const std::string& text = MCPServerInfo::defaultInstructions();
    // The exact length makes an accidental edit of the instructions show up. Fourteen line breaks
    // with none at the end make fifteen lines; initialize later adds its notice after a line break
    // of its own.
    EXPECT_EQ(text.size(), 1009u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(MCPServerInfo::qarn(), MCPServerInfo("qarn-mcp", "1.0.0", text));
    EXPECT_NE(MCPServerInfo::qarn(), MCPServerInfo("qarn-mcp", "1.0.0", "other"));
    EXPECT_NE(MCPServerInfo::qarn(), MCPServerInfo("qarn-mcp", "1.0.0"));
}

TEST_F(MCPServerTest, BlankLinesAndNotificationsGetNoReply) {
    EXPECT_FALSE(server.handle(""));
    EXPECT_FALSE(server.handle(" \t "));
    EXPECT_FALSE(server.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_FALSE(server.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
    // A null id is treated like an absent one, so this ping is a notification and gets no answer.
    EXPECT_FALSE(server.handle(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"));
    // A tool call without an id is logged but not carried out, since nobody could receive its
    // result.
    EXPECT_FALSE(server.handle(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"query_state"}})"));
    EXPECT_TRUE(transport->calls.empty());
    // The two blank lines leave no log entry; the four messages after them leave one each.
    EXPECT_EQ(logged,
              (std::vector<std::string>{"initialized", "cancelled", "notification ping", "notification tools/call"}));
    EXPECT_FALSE(server.shouldExit());
    // The exit notification is what raises the flag that ends the session. It is not logged, so
    // the count stays at 4.
    EXPECT_FALSE(server.handle(R"({"jsonrpc":"2.0","method":"exit"})"));
    EXPECT_TRUE(server.shouldExit());
    EXPECT_EQ(logged.size(), 4u);
}

TEST_F(MCPServerTest, MessageFaultsAreJSONRPCErrorsWithTheRightIdentifier) {
    // A case without an id expects the reply to have no id member at all, rather than a null one.
    struct Case {
        const char* line;
        int64_t code;
        const char* message;
        std::optional<V> id;
    };
    // These strings must outlive the table below, which stores plain pointers to their text.
    const std::string parseMessage = "Parse error: message must be a single JSON-RPC 2.0 object.";
    const std::string invalid = "Invalid request: 'jsonrpc' and 'method' are required.";
    const std::string version = "Unsupported JSON-RPC version (expected \"2.0\").";
    // A batch array is refused as a parse error, and the id inside it is not echoed. A jsonrpc of
    // the wrong type is an invalid request, while a string other than "2.0" is an unsupported
    // version. The version is checked before the method, so even a notification gets an error
    // then. An exit that carries an id is a request for an unknown method.
    const Case cases[] = {
        {"not json", -32700, parseMessage.c_str(), std::nullopt},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32700, parseMessage.c_str(), std::nullopt},
        {R"("text")", -32700, parseMessage.c_str(), std::nullopt},
        {R"({"jsonrpc":"2.0","id":5})", -32600, invalid.c_str(), V::number(5)},
        {R"({"jsonrpc":"2.0","id":true})", -32600, invalid.c_str(), V::number(1)},
        {R"({"jsonrpc":2,"id":"s","method":"ping"})", -32600, invalid.c_str(), V::string("s")},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", -32600, version.c_str(), V::number(3)},
        {R"({"jsonrpc":"1.0","id":[1],"method":"ping"})", -32600, version.c_str(), V::array({V::number(1)})},
        {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", -32600, version.c_str(), std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601, "Method not found: 'resources/list'.",
         V::number(1)},
        {R"({"jsonrpc":"2.0","id":1,"method":"exit"})", -32601, "Method not found: 'exit'.", V::number(1)},
    };
    for (const auto& c : cases) {
        const V reply = errorOf(c.line);
        EXPECT_EQ(reply["error"]->operator[]("code")->intValue(), c.code) << c.line;
        EXPECT_EQ(reply["error"]->operator[]("message")->stringValue(), c.message) << c.line;
        EXPECT_FALSE(reply["error"]->operator[]("data")) << c.line;
        if (c.id) {
            ASSERT_TRUE(reply["id"]) << c.line;
            EXPECT_EQ(*reply["id"], *c.id) << c.line;
        } else {
            EXPECT_FALSE(reply["id"]) << c.line;
        }
    }
    // Matches the three cases with code -32700; the other faults are not logged as parse errors.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "parse error"), 3);
}

TEST_F(MCPServerTest, ErrorRepliesEchoIntegerIdentifiersBeyond2To53Exactly) {
    // As the agent socket does: an identifier no double holds comes back in its own digits.
    struct Case {
        std::string line;
        int64_t code;
        std::string id;  // as written in the reply
    };
    // 100000 nested arrays are valid JSON, but too deep for the reader, so the line as a whole is
    // refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The values lie around and beyond 2^53, at the top of the unsigned 64-bit range and past it
    // at thirty digits. In the second case text follows a NUL byte: the line is a parse error, yet
    // its identifier is still found. The NUL is appended as a character because a plain literal
    // would be cut off there.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":9007199254740993})", -32600, "9007199254740993"},
        {std::string(R"({"jsonrpc":"2.0","id":9007199254740993})") + '\0' + "junk", -32700, "9007199254740993"},
        {R"({"jsonrpc":"2.0","id":-9007199254740993,"method":7})", -32600, "-9007199254740993"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615})", -32600, "18446744073709551615"},
        {R"({"jsonrpc":"2.0","id":123456789012345678901234567890})", -32600, "123456789012345678901234567890"},
        {R"({"jsonrpc":"2.0","method":"ping","id":9007199254740995,"params":)" + deep + "}", -32700,
         "9007199254740995"},
        {R"({"jsonrpc":"1.0","id":9007199254740993,"method":"ping"})", -32600, "9007199254740993"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"resources/list"})", -32601, "9007199254740993"},
        {R"({"jsonrpc":"2.0","id":2.5})", -32600, "2.5"},
    };
    for (const Case& c : cases) {
        // Shortens the label, since one of the lines is over 200000 characters long.
        SCOPED_TRACE(c.line.substr(0, 80));
        const auto line = server.handle(c.line);
        ASSERT_TRUE(line);
        // Looks at the raw text, because decoding both sides could hide the same rounding in each.
        // The commas and the jsonrpc key around the digits make sure that the entire number
        // matches and not a part of it.
        EXPECT_NE(line->find(",\"id\":" + c.id + ",\"jsonrpc\":"), std::string::npos) << *line;
        const V reply = V::decode(*line);
        EXPECT_EQ(at(reply, {"error", "code"}), V::number(static_cast<double>(c.code)));
        EXPECT_EQ(at(reply, {"id"}), V::decode(c.id));
    }
}

TEST_F(MCPServerTest, HostileNestingIsRefusedWithoutCrashing) {
    // A million unclosed brackets must end in an ordinary parse error rather than exhaust the
    // stack.
    const V unbalanced = errorOf(std::string(1000000, '['));
    EXPECT_EQ(at(unbalanced, {"error", "code"}), V::number(-32700));
    // Valid JSON nested deeper than the reader takes: refused, with the identifier read ahead.
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // The identifier stands before the deep params and can be recovered although the line is
    // refused, so the client can still match the error to its request.
    const V refused = errorOf(deep);
    EXPECT_EQ(at(refused, {"error", "code"}), V::number(-32700));
    EXPECT_EQ(at(refused, {"id"}), V::number(1));
}

TEST_F(MCPServerTest, IdentifiersComeBackAsGivenAndPingAndShutdownAnswerEmptyObjects) {
    // The slash comes back escaped. In JSON this is the same string, so the identifier is
    // unchanged for a client that parses it.
    EXPECT_EQ(*server.handle(R"({"jsonrpc":"2.0","id":"a/b","method":"ping"})"),
              R"({"id":"a\/b","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(*server.handle(R"({"jsonrpc":"2.0","id":7,"method":"shutdown"})"),
              R"({"id":7,"jsonrpc":"2.0","result":{}})");
    // Shutdown is answered but does not end the session; that takes the exit notification.
    EXPECT_FALSE(server.shouldExit());
    EXPECT_EQ(*parse(server.handle(R"({"jsonrpc":"2.0","id":{"k":1},"method":"ping"})"))["id"],
              V::object({{"k", V::number(1)}}));
}

TEST_F(MCPServerTest, InitializeAnswersTheOneVersionAndAddsANoticeForOthers) {
    // The argument is spliced in right after the method, so it has to begin with a comma unless
    // params are to be left out.
    const auto initialize = [&](const std::string& params) {
        return at(parse(server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}")), {"result"});
    };
    const std::string instructions = MCPServerInfo::defaultInstructions();
    for (const std::string& params :
         {std::string(), std::string(R"(,"params":{})"), std::string(R"(,"params":{"protocolVersion":" 2025-06-18 "})"),
          std::string(R"(,"params":{"protocolVersion":""})")}) {
        // The whole result is compared, so an added or missing member fails as well. A requested
        // version with spaces around it counts as a match and brings no notice.
        const V result = initialize(params);
        EXPECT_EQ(result, V::decode(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},
            "serverInfo":{"name":"qarn-mcp","version":"1.0.0"},"instructions":)" +
                                    V::string(instructions).encodedString() + "}"))
            << params;
    }
    // An unsupported version is not an error: the server answers with its own version and appends
    // a notice to the instructions, after a line break.
    const V older = initialize(R"(,"params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"sdk"}})");
    EXPECT_EQ(at(older, {"protocolVersion"}).stringValue(), "2025-06-18");
    EXPECT_EQ(at(older, {"instructions"}).stringValue(),
              instructions +
                  "\nClient protocol version '2024-11-05' is not supported by qarn-mcp; continuing with '2025-06-18'.");
    EXPECT_TRUE(server.didInitialize());
    // The newest entry names the client and the version it asked for. The oldest comes from the
    // first call above, which gave no client information and is therefore logged with a question
    // mark.
    EXPECT_EQ(logged.back(), "initialize client=sdk protocol=2025-06-18 (requested 2024-11-05)");
    EXPECT_EQ(logged.front(), "initialize client=? protocol=2025-06-18");
}

TEST_F(MCPServerTest, InitializeWithoutInstructionsSendsOnlyTheNotice) {
    // Built without instructions and without a log callback.
    MCPServer bare(transport, MCPServerInfo("n", "v"));
    const V plain = parse(bare.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    EXPECT_FALSE(plain["result"]->operator[]("instructions"));
    const V noticed = parse(
        bare.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"9"}})"));
    // With no instructions to follow, the notice stands alone and has no leading line break.
    EXPECT_EQ(noticed["result"]->operator[]("instructions")->stringValue(),
              "Client protocol version '9' is not supported by qarn-mcp; continuing with '2025-06-18'.");
    EXPECT_EQ(noticed["result"]->operator[]("serverInfo")->operator[]("name")->stringValue(), "n");
}

TEST_F(MCPServerTest, ToolsListIsServedWithoutInitialize) {
    // The cursor is ignored: the complete list of 76 tools comes back in one page. Listing does
    // not mark the server as initialized.
    const V reply = parse(server.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"));
    EXPECT_EQ(reply["result"]->operator[]("tools")->arrayValue()->size(), 76u);
    EXPECT_FALSE(server.didInitialize());
}

TEST_F(MCPServerTest, ToolCallRefusalsAreInvalidParams) {
    struct Case {
        const char* params;
        const char* message;
    };
    // Tool names are case-sensitive, and ping is a protocol method, not a tool. A required
    // argument that is null counts as missing. If an object of arguments is given, the message
    // names the missing one, here start_bar; if arguments are null or absent, it lists the
    // required names together.
    const Case cases[] = {
        {"[]", "tools/call requires an object 'params'."},
        {"{}", "tools/call requires 'params.name'."},
        {R"({"name":""})", "tools/call requires 'params.name'."},
        {R"({"name":3})", "tools/call requires 'params.name'."},
        {R"({"name":"ping"})", "Unknown tool: 'ping'. Call tools/list to see the available tools."},
        {R"({"name":"Query_state"})", "Unknown tool: 'Query_state'. Call tools/list to see the available tools."},
        {R"({"name":"import_midi","arguments":[]})", "'arguments' must be an object."},
        {R"({"name":"import_midi","arguments":"x"})", "'arguments' must be an object."},
        {R"({"name":"import_midi","arguments":{"path":null}})",
         "Missing required argument 'path' for tool 'import_midi'."},
        {R"({"name":"add_section","arguments":{"name":"A","length_bars":2}})",
         "Missing required argument 'start_bar' for tool 'add_section'."},
        {R"({"name":"add_section","arguments":null})",
         "Tool 'add_section' requires arguments: name, start_bar, length_bars."},
        {R"({"name":"add_section"})", "Tool 'add_section' requires arguments: name, start_bar, length_bars."},
    };
    for (const auto& c : cases) {
        const V reply = toolCall(c.params);
        ASSERT_TRUE(reply["error"]) << c.params;
        EXPECT_EQ(reply["error"]->operator[]("code")->intValue(), -32602) << c.params;
        EXPECT_EQ(reply["error"]->operator[]("message")->stringValue(), c.message) << c.params;
        EXPECT_EQ(reply["id"]->intValue(), 9);
    }
    // The arguments are checked before the agent is contacted, so a refused call has no effect
    // there.
    EXPECT_TRUE(transport->calls.empty());
}

TEST_F(MCPServerTest, ToolCallPassesArgumentsUnchangedAndWrapsTheResult) {
    transport->answer = [](const ScriptedTransport::Call&) {
        return V::object({{"b", V::number(1)}, {"a", V::string("x")}});
    };
    // The extra argument is not one the server requires, and it is still passed on as given,
    // leaving its judgement to the agent.
    const V reply = toolCall(R"({"name":"import_midi","arguments":{"path":"/a.mid","extra":[1]}})");
    ASSERT_EQ(transport->calls.size(), 1u);
    EXPECT_EQ(transport->calls[0].method, "import_midi");
    EXPECT_EQ(*transport->calls[0].params, V::decode(R"({"path":"/a.mid","extra":[1]})"));
    const V answer = V::object({{"b", V::number(1)}, {"a", V::string("x")}});
    // The answer appears twice: as indented JSON text for clients that show content, and as a
    // value under structuredContent.
    EXPECT_EQ(*reply["result"],
              V::object({{"content", V::array({V::object({{"type", V::string("text")},
                                                          {"text", V::string(answer.encodedString(true))}})})},
                         {"structuredContent", answer},
                         {"isError", V::bool_(false)}}));
    // Confirms that the encoding used for the expected text really spans several lines.
    EXPECT_NE(answer.encodedString(true).find('\n'), std::string::npos);
    EXPECT_EQ(logged.back(), "tools/call import_midi");

    // No arguments: no params; null arguments: a null params for a tool that needs none.
    toolCall(R"({"name":"query_state"})");
    toolCall(R"({"name":"undo","arguments":null})");
    // Index 0 is the import call above, so 1 and 2 are the two calls just made.
    EXPECT_FALSE(transport->calls[1].params.has_value());
    ASSERT_TRUE(transport->calls[2].params.has_value());
    EXPECT_TRUE(transport->calls[2].params->isNull());
}

TEST_F(MCPServerTest, NonObjectResultsAreWrappedUnderResult) {
    // The structured content has to be an object, so other values are placed under a result key: 4
    // becomes {"result":4}. A null answer is wrapped too and still counts as success.
    for (const V& value : {V::number(4), V::null(), V::array({V::string("a")}), V::string("s")}) {
        transport->answer = [value](const ScriptedTransport::Call&) { return value; };
        const V reply = toolCall(R"({"name":"query_state"})");
        EXPECT_EQ(*reply["result"]->operator[]("structuredContent"), V::object({{"result", value}}));
        EXPECT_EQ(reply["result"]->operator[]("isError")->boolValue(), false);
    }
}

TEST_F(MCPServerTest, ClientErrorsBecomeFailedToolResults) {
    struct Case {
        AgentCLIError error;
        int64_t code;
        const char* reason;
        std::string message;
    };
    // The local failures have fixed codes and reasons. A detail given to a timeout follows the
    // standard sentence after a space. For an error sent by the workstation the reason is derived
    // from its code: -32001 gives "unauthorized", while -31999 has no name of its own and gives
    // "error".
    const Case cases[] = {
        {AgentCLIError::usage("bad"), -32602, "invalid_params", "bad"},
        {AgentCLIError::connection("Cannot reach Qarn at /x."), -32020, "connection_failed",
         "Cannot reach Qarn at /x."},
        {AgentCLIError::connectionDropped("dropped"), -32023, "connection_dropped", "dropped"},
        {AgentCLIError::protocolViolation("junk"), -32022, "protocol_violation", "junk"},
        {AgentCLIError::timeout(), -32021, "timeout", "Timed out waiting for Qarn to answer."},
        // The agent hears what becomes of the request it stopped waiting for, as qarn-cli's user does.
        {AgentCLIError::timeout("An export whose render has begun goes on in Qarn; its file will be at /m.wav."),
         -32021, "timeout",
         "Timed out waiting for Qarn to answer. An export whose render has begun goes on in Qarn; its file will be "
         "at /m.wav."},
        {AgentCLIError::rpc(AgentRPCErrorObject(-32001, "Unauthorized.")), -32001, "unauthorized", "Unauthorized."},
        {AgentCLIError::rpc(AgentRPCErrorObject(-31999, "Odd.")), -31999, "error", "Odd."},
    };
    for (const auto& c : cases) {
        // The return type must be spelled out, because a body that just throws would be deduced as
        // void. Capturing the case by reference is fine as the answer runs within the same
        // iteration.
        transport->answer = [&c](const ScriptedTransport::Call&) -> V { throw c.error; };
        const V reply = toolCall(R"({"name":"query_state"})");
        const V* result = reply["result"];
        ASSERT_TRUE(result) << c.reason;
        EXPECT_EQ(result->operator[]("isError")->boolValue(), true);
        EXPECT_EQ(*result->operator[]("structuredContent"),
                  V::object({{"error", V::object({{"code", V::int64(c.code)},
                                                  {"reason", V::string(c.reason)},
                                                  {"message", V::string(c.message)}})}}));
        // The text puts the same facts on one line, for example "error [-32602] invalid_params:
        // bad".
        EXPECT_EQ(
            *result->operator[]("content"),
            V::decode(
                R"([{"type":"text","text":)" +
                V::string("error [" + std::to_string(c.code) + "] " + c.reason + ": " + c.message).encodedString() +
                "}]"));
    }
}

TEST_F(MCPServerTest, WorkstationErrorDataIsMergedExceptItsReasonAndShownIndented) {
    // The message inside the data differs from the error's own, to show which one ends up where.
    const V data = V::object(
        {{"reason", V::string("scope_denied")}, {"scope", V::string("edit")}, {"message", V::string("from data")}});
    transport->answer = [&](const ScriptedTransport::Call&) -> V {
        throw AgentCLIError::rpc(AgentRPCErrorObject(-32002, "Scope denied.", data));
    };
    const V reply = toolCall(R"({"name":"add_bus","arguments":{"name":"B"}})");
    const V* result = reply["result"];
    // The data's message replaces the error's in the structured form, and scope is added beside
    // it. The text checked below keeps the error's own message and shows the data under it.
    EXPECT_EQ(*result->operator[]("structuredContent"),
              V::object({{"error", V::object({{"code", V::number(-32002)},
                                              {"reason", V::string("scope_denied")},
                                              {"message", V::string("from data")},
                                              {"scope", V::string("edit")}})}}));
    const auto text = result->operator[]("content")->arrayValue()->at(0)["text"]->stringValue();
    EXPECT_EQ(*text, "error [-32002] scope_denied: Scope denied.\n" + data.encodedString(true));

    // Data that is not an object is shown but not merged.
    transport->answer = [&](const ScriptedTransport::Call&) -> V {
        throw AgentCLIError::rpc(AgentRPCErrorObject(-32007, "Nope.", V::array({V::number(1)})));
    };
    const V listedReply = toolCall(R"({"name":"query_state"})");
    const V* listed = listedReply["result"];
    // Just code, reason and message are present, so nothing came from the array. The reason
    // follows from the code -32007, since the data has none to offer.
    EXPECT_EQ(listed->operator[]("structuredContent")->operator[]("error")->objectValue()->size(), 3u);
    EXPECT_EQ(listed->operator[]("structuredContent")->operator[]("error")->operator[]("reason")->stringValue(),
              "not_found");
    EXPECT_NE(listed->operator[]("content")->arrayValue()->at(0)["text"]->stringValue()->find("\n["),
              std::string::npos);
}

TEST_F(MCPServerTest, OtherErrorsBecomeInternalErrorResults) {
    // An exception of a type the server does not know must not escape handle; its text becomes the
    // message of a failed tool result.
    transport->answer = [](const ScriptedTransport::Call&) -> V { throw std::runtime_error("boom"); };
    const V reply = toolCall(R"({"name":"query_state"})");
    EXPECT_EQ(at(reply, {"result", "structuredContent", "error"}), V::object({{"code", V::number(-32603)},
                                                                              {"reason", V::string("internal_error")},
                                                                              {"message", V::string("boom")}}));
}

TEST_F(MCPServerTest, AResultThatCannotBeEncodedStillGetsAnAnswer) {
    // NaN cannot be written as JSON, so the call succeeds but its reply cannot be encoded. The
    // client then gets the constant fallback line, with a null id instead of 1, rather than
    // silence.
    transport->answer = [](const ScriptedTransport::Call&) { return V::number(std::nan("")); };
    EXPECT_EQ(*server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_state"}})"),
              MCPResponseBuilder::fallbackLine);
}

}  // namespace
}  // namespace qarn
