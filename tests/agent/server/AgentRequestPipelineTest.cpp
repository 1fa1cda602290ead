/*
 * Feeds JSON-RPC lines to an AgentRequestPipeline, directly with a session object or over a real
 * socket, and checks the answers, the audit entries and the state left behind. A fake executor
 * plays the API methods: it answers at once or holds a completion, so a test can look at the
 * pipeline while a request is under way. The pipeline asks the fixture for the current executor,
 * which a project switch replaces. Writes go through a gate one at a time while reads pass it by,
 * so tests run the main loop until a waiting write has had its turn. A session has to authenticate
 * before its methods are served.
 */
#include <gtest/gtest.h>

#include <deque>

#include "AgentSocketTestClient.h"
#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentRequestPipeline.h"
#include "agent/server/AgentSocketServer.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::AgentSocketTestClient;
using testing::TempDir;

// Records calls; answers at once, or holds the completion when asked to, so a test can play a
// method that suspends.
class PipelineFakeExecutor : public AgentCommandExecuting {
public:
    struct Call {
        AgentAPIMethod method;
        std::optional<AgentJSONValue> params;
        std::string clientID;
    };
    // In the order in which calls reached the executor, held ones included. A request refused by
    // the pipeline or still waiting at the gate does not appear.
    std::vector<Call> calls;
    // Holds one call only; execute lowers it again when it is used.
    bool holdNext = false;
    // A suspended call. The two signals in ending are kept apart: cancellation is the host giving
    // up on the request, clientGone is the connection having closed.
    struct Held {
        AgentAPIMethod method;
        AgentRequestCancellation ending;
        Completion completion;
        const CancellationToken& cancellation() const { return ending.cancellation; }
    };
    std::deque<Held> held;
    // The result echoes the method's name, so a test can tell answers apart by their text. The
    // second part becomes the audit object, for example "track:add_notes".
    std::function<Result(AgentAPIMethod)> answer = [](AgentAPIMethod method) -> Result {
        return Outcome{AgentJSONValue::object({{"method", AgentJSONValue::string(std::string(toString(method)))}}),
                       "track:" + std::string(toString(method))};
    };

    void execute(AgentAPIMethod method, const std::optional<AgentJSONValue>& params, const AgentClient& client,
                 const AgentRequestCancellation& cancellation, Completion completion) override {
        calls.push_back({method, params, client.id});
        // The call is already recorded at this point. Lowering the flag first lets a read run to
        // its end while a write is held.
        if (holdNext) {
            holdNext = false;
            held.push_back({method, cancellation, std::move(completion)});
            return;
        }
        completion(answer(method));
    }
    // Needs at least one held call. The answer is worked out now and not when the call came in, so
    // a test may change it in between.
    void completeHeld() {
        // The call is taken off the queue before its completion runs, because that completion may
        // lead to another execute that adds to the same queue.
        Held call = std::move(held.front());
        held.pop_front();
        call.completion(answer(call.method));
    }
};

// Wires a pipeline to real auth and audit stores over a temporary folder and an in-memory
// credential store, with the fake executor behind it.
class AgentRequestPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_unique<SettingsStore>(SettingsStore::factorySettings());
        auth = std::make_shared<AgentAPIAuthStore>(*settings, credentials);
        audit = std::make_shared<AgentAPIAuditLog>(dir / "agent-audit.json", 200);
        pipeline = AgentRequestPipeline::create();
        pipeline->auth = auth;
        pipeline->audit = audit;
        // Reads the member at each request, so a write that waited gets the executor bound by then
        // and not the one from its arrival.
        pipeline->executor = [this] { return current; };
        // Plays the host after a project switch: a new executor with an empty call list and the
        // default answer. Its generation starts one above the old one, so a value already given
        // out is not used again.
        pipeline->rebindProjectBinding = [this] {
            ++rebinds;
            auto next = std::make_shared<PipelineFakeExecutor>();
            next->stateGeneration = current->stateGeneration + 1;
            current = next;
        };
        pipeline->clientsChanged = [this] { ++clientsRevision; };
        pipeline->auditChanged = [this] { ++auditRevision; };
        // Three levels of access: Full has every scope and may run destructive methods, Editor can
        // read and edit but not destroy, Reader can only read.
        full = auth->createClient("Full",
                                  std::vector<AgentAPIScope>(allAgentAPIScopes.begin(), allAgentAPIScopes.end()), true);
        editor = auth->createClient("Editor", {AgentAPIScope::read, AgentAPIScope::edit}, false);
        reader = auth->createClient("Reader", {AgentAPIScope::read}, false);
    }

    // Runs one line through the pipeline directly and returns the answer (none: connection closed).
    std::optional<std::string> handle(const std::string& line, const std::shared_ptr<AgentConnectionSession>& session) {
        // Two layers: the outer one tells whether an answer has come at all, the inner one whether
        // it is a text or the closing of the connection.
        std::optional<std::optional<std::string>> answer;
        pipeline->handleRequestLine(line, session, [&](std::optional<std::string> text) { answer = std::move(text); });
        MainLoop::shared().runUntil([&] { return answer.has_value(); }, testing::kPatience);
        // A request that got no answer in time yields "<pending>", so it is not mistaken for a
        // closed connection.
        return answer.value_or(std::string("<pending>"));
    }
    // A closed connection is decoded as "{}" and so looks like some response. Tests that care
    // about closing use handle instead.
    AgentRPCResponse call(const std::string& line, const std::shared_ptr<AgentConnectionSession>& session) {
        return AgentRPCResponse::decode(handle(line, session).value_or("{}"));
    }
    // Goes through the real authenticate method, so the session carries what later requests are
    // checked against. A failure is reported, but the session is still returned.
    std::shared_ptr<AgentConnectionSession> sessionFor(const std::string& token) {
        auto session = std::make_shared<AgentConnectionSession>();
        const auto response = call(authenticateLine(token), session);
        EXPECT_TRUE(response.result) << response.encodedLine();
        return session;
    }
    // The token is inserted without escaping. One test relies on this to send a JSON escape
    // sequence as part of the token.
    static std::string authenticateLine(const std::string& token, int id = 1) {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
               ",\"method\":\"authenticate\",\"params\":{\"token\":\"" + token + "\"}}";
    }
    static std::string requestLine(const std::string& method, int id = 2) {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}";
    }
    // Zero stands for no error, so comparing with a code also fails when the request succeeded.
    static int64_t errorCode(const AgentRPCResponse& response) { return response.error ? response.error->code : 0; }

    TempDir dir;
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<AgentAPIAuthStore> auth;
    std::shared_ptr<AgentAPIAuditLog> audit;
    std::shared_ptr<AgentRequestPipeline> pipeline;
    // Shared, so a test can keep the old executor in hand after a switch has replaced this one.
    std::shared_ptr<PipelineFakeExecutor> current = std::make_shared<PipelineFakeExecutor>();
    AgentAPIAuthStore::IssuedClient full, editor, reader;
    int rebinds = 0;
    int clientsRevision = 0;
    int auditRevision = 0;
};

TEST_F(AgentRequestPipelineTest, RefusalsInOrderOverTheSocket) {
    auto server = AgentSocketServer::create((dir / "agent.sock").string(), 0);
    server->setOnLine(pipeline->lineHandler());
    server->start();
    AgentSocketTestClient client(server->path());

    // The id is null even where the line has one: {"id":5,"method":"ping"} lacks the version and
    // is not accepted as a request at all.
    const std::string parseError =
        "{\"error\":{\"code\":-32700,\"message\":\"Parse error: request must be a single JSON-RPC 2.0 "
        "object.\"},\"id\":"
        "null,\"jsonrpc\":\"2.0\"}";
    // Valid JSON is not enough. An array, a bare string, an object without a version and one whose
    // version is a number all count as parse errors.
    for (const char* line : {"not json", "{}", "[1,2]", "{\"id\":5,\"method\":\"ping\"}", "{\"id\":\"s\"}",
                             "{\"jsonrpc\":2,\"method\":\"ping\",\"id\":1}", "\"text\""}) {
        EXPECT_EQ(client.request(line), parseError) << line;
    }
    // Nesting past the decoder's depth is a parse error too, not a crash.
    EXPECT_EQ(client.request(std::string(600, '[') + std::string(600, ']')), parseError);

    // A version that is text but wrong gets a code of its own and keeps the id 7, while the number
    // 2 above ended as a parse error.
    EXPECT_EQ(
        client.request("{\"jsonrpc\":\"1.0\",\"id\":7,\"method\":\"ping\"}"),
        "{\"error\":{\"code\":-32600,\"message\":\"Unsupported JSON-RPC version (expected \\\"2.0\\\").\"},\"id\":7,"
        "\"jsonrpc\":\"2.0\"}");
    // The refusals so far have left the connection open, and the same client goes on using it.
    EXPECT_EQ(client.request(requestLine("ping", 3)),
              "{\"error\":{\"code\":-32001,\"data\":{\"reason\":\"unauthorized\"},\"message\":\"Authentication "
              "required.\"},\"id\":3,\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(client.request(authenticateLine("qrn_wrong", 4)),
              "{\"error\":{\"code\":-32001,\"data\":{\"reason\":\"unauthorized\"},\"message\":\"Invalid or revoked "
              "token.\"},\"id\":4,\"jsonrpc\":\"2.0\"}");
    // Neither the request before authentication nor the wrong token leaves an entry; there is no
    // known client to record.
    EXPECT_TRUE(audit->entries().empty());

    // The reader: unknown method, scope, then (as editor) destructive.
    const auto authenticated = AgentRPCResponse::decode(client.request(authenticateLine(reader.token + "\\n", 5)));
    // The token was sent with an escaped line break at its end and is accepted all the same, so
    // surrounding white space does not count.
    ASSERT_TRUE(authenticated.result);
    EXPECT_EQ(authenticated.result->encodedString(),
              "{\"api\":\"agent-api-v1\",\"client_id\":\"" + reader.client.id +
                  "\",\"client_name\":\"Reader\",\"destructive_enabled\":false,\"ok\":true,\"scopes\":[\"read\"]}");
    // Whether the method exists is settled before any scope, so the reader is told that it is
    // unknown and not that it is forbidden.
    EXPECT_EQ(
        client.request(requestLine("no_such", 6)),
        "{\"error\":{\"code\":-32601,\"message\":\"Method not found: 'no_such'.\"},\"id\":6,\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(
        client.request(requestLine("import_midi", 8)),
        "{\"error\":{\"code\":-32002,\"data\":{\"reason\":\"scope_denied\",\"scope\":\"import\"},\"message\":\"Client "
        "is not authorized for scope 'import'.\"},\"id\":8,\"jsonrpc\":\"2.0\"}");
    // Lacking both the scope and the permission, the scope is named.
    EXPECT_EQ(errorCode(AgentRPCResponse::decode(client.request(requestLine("delete_track", 9)))), -32002);
    // Authenticating again on the same connection replaces its client, here the reader by the
    // editor.
    ASSERT_TRUE(AgentRPCResponse::decode(client.request(authenticateLine(editor.token, 10))).result);
    // The editor has the scope that the reader lacked for this method, so the check gets as far as
    // the destructive permission.
    EXPECT_EQ(client.request(requestLine("delete_track", 11)),
              "{\"error\":{\"code\":-32003,\"data\":{\"reason\":\"destructive_denied\"},\"message\":\"Destructive "
              "operations are disabled for this client.\"},\"id\":11,\"jsonrpc\":\"2.0\"}");
    // Changed in the store only; the connection is not touched. The refusal below shows that the
    // client is looked up again at each request.
    AgentClient disabled = *auth->client(editor.client.id);
    disabled.isEnabled = false;
    auth->updateClient(disabled);
    EXPECT_EQ(client.request(requestLine("ping", 12)),
              "{\"error\":{\"code\":-32001,\"data\":{\"reason\":\"unauthorized\"},\"message\":\"Client is temporarily "
              "disabled.\"},\"id\":12,\"jsonrpc\":\"2.0\"}");
    // None of the refusals above reached the executor.
    EXPECT_TRUE(current->calls.empty());

    // Denials are audited, newest first, with the method text as sent.
    ASSERT_EQ(audit->entries().size(), 5u);
    // The two delete_track entries differ in their codes: -32003 was the editor's, the later one,
    // so it stands before the reader's -32002.
    const std::vector<std::pair<std::string, int64_t>> expected = {{"ping", -32001},
                                                                   {"delete_track", -32003},
                                                                   {"delete_track", -32002},
                                                                   {"import_midi", -32002},
                                                                   {"no_such", -32601}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(audit->entries()[i].method, expected[i].first);
        EXPECT_EQ(audit->entries()[i].errorCode, expected[i].second);
        EXPECT_EQ(audit->entries()[i].outcome, AgentAuditOutcome::denied);
    }
    // One change call for each entry.
    EXPECT_EQ(auditRevision, 5);

    // Without an executor every method is refused as not configured, unaudited.
    pipeline->executor = nullptr;
    // Authentication works without an executor; only the methods behind it need one.
    auto session = sessionFor(full.token);
    EXPECT_EQ(handle(requestLine("ping", 13), session),
              "{\"error\":{\"code\":-32004,\"data\":{\"reason\":\"app_state\"},\"message\":\"Agent API is not "
              "configured.\"},\"id\":13,\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(audit->entries().size(), 5u);
}

// Each line is answered from all of its bytes, and an integer id comes back in the digits it was sent with.
TEST_F(AgentRequestPipelineTest, WholeLinesAndExactIdsOverTheSocket) {
    auto server = AgentSocketServer::create((dir / "agent.sock").string(), 0);
    server->setOnLine(pipeline->lineHandler());
    server->start();
    AgentSocketTestClient client(server->path());
    ASSERT_TRUE(AgentRPCResponse::decode(client.request(authenticateLine(full.token))).result);

    const std::string parseError =
        "{\"error\":{\"code\":-32700,\"message\":\"Parse error: request must be a single JSON-RPC 2.0 "
        "object.\"},\"id\":null,\"jsonrpc\":\"2.0\"}";
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
    // The strings are built with explicit lengths so that the zero byte is kept. Handling the line
    // as a C string would stop there and take the first case for a valid ping. In the last case
    // the byte falls after the 17 characters up to the first comma, just before "id".
    for (const std::string& line : {ping + std::string(1, '\0') + " }}}} not json", ping + std::string(1, '\0'),
                                    std::string(1, '\0') + ping, ping.substr(0, 17) + '\0' + ping.substr(17)}) {
        EXPECT_EQ(client.request(line), parseError) << ::testing::PrintToString(line);
    }

    // 9007199254740993 is 2^53 + 1, which a double cannot hold: by way of a double it would come
    // back as 9007199254740992. Other values lie at the edges of 64-bit integers or beyond them,
    // so no fixed integer type would serve either. The fraction 2.5 has to come through as well.
    for (const char* id : {"9007199254740993", "18446744073709551615", "-9223372036854775808",
                           "123456789012345678901234567890", "-18446744073709551617", "9007199254740991", "2.5"}) {
        EXPECT_EQ(client.request(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id + ",\"method\":\"ping\"}"),
                  std::string("{\"id\":") + id + ",\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"ping\"}}");
    }
    // Refusals echo the digits as well.
    EXPECT_EQ(client.request("{\"jsonrpc\":\"1.0\",\"id\":18446744073709551615,\"method\":\"ping\"}"),
              "{\"error\":{\"code\":-32600,\"message\":\"Unsupported JSON-RPC version (expected \\\"2.0\\\").\"},"
              "\"id\":18446744073709551615,\"jsonrpc\":\"2.0\"}");
}

TEST_F(AgentRequestPipelineTest, IdsAndAuthenticateParams) {
    auto session = std::make_shared<AgentConnectionSession>();
    // Params absent, not an object, or a numeric token: the empty token, refused without a default client.
    for (const char* line : {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\"}",
                             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\",\"params\":[1]}",
                             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\",\"params\":{\"token\":5}}"}) {
        // A token that is not text is treated as missing and gets the same refusal as a wrong one,
        // not a complaint about its type.
        EXPECT_EQ(call(line, session).error->message, "Invalid or revoked token.") << line;
    }
    // Gives the empty token a client to stand for, so the numeric token refused just above now
    // authenticates.
    settings->update([&](AppSettings& s) { s.agentAccess.defaultClientID = reader.client.id; });
    const auto viaDefault = call(
        "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"authenticate\",\"params\":{\"token\":5}}", session);
    ASSERT_TRUE(viaDefault.result);
    // The id keeps its type: text comes back as text.
    EXPECT_EQ(viaDefault.id, AgentJSONValue::string("a"));
    EXPECT_TRUE(session->isAuthenticated());

    // A request without id is answered without id.
    EXPECT_EQ(handle("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", session),
              "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"ping\"}}");
    // A failed authenticate keeps the client the connection had.
    EXPECT_TRUE(call(authenticateLine("bad"), session).error);
    // The token "bad" is not empty, so it does not fall back on the default client, and its
    // refusal does not sign the connection out.
    ASSERT_TRUE(session->client);
    EXPECT_EQ(session->client->id, reader.client.id);
    // A fraction is a usable id. An array is not, and a line that cannot be parsed has none; both
    // give nothing.
    EXPECT_EQ(AgentRequestPipeline::peekID("{\"id\":4.5}"), AgentJSONValue::number(4.5));
    EXPECT_EQ(AgentRequestPipeline::peekID("{\"id\":[1]}"), std::nullopt);
    EXPECT_EQ(AgentRequestPipeline::peekID("nope"), std::nullopt);
}

TEST_F(AgentRequestPipelineTest, SuccessFailureAuditAndStateGeneration) {
    auto session = sessionFor(full.token);
    const auto read = call(requestLine("query_state"), session);
    ASSERT_TRUE(read.result);
    // A read leaves the generation alone; the write after it raises it from 0 to 1.
    EXPECT_EQ(current->stateGeneration, 0);
    ASSERT_TRUE(call(requestLine("add_notes"), session).result);
    EXPECT_EQ(current->stateGeneration, 1);
    // Reads are audited as well as writes, and the newer write stands first.
    ASSERT_EQ(audit->entries().size(), 2u);
    EXPECT_EQ(audit->entries()[0].method, "add_notes");
    EXPECT_EQ(audit->entries()[0].object, "track:add_notes");
    EXPECT_EQ(audit->entries()[0].outcome, AgentAuditOutcome::ok);
    EXPECT_EQ(audit->entries()[0].clientID, full.client.id);
    EXPECT_EQ(audit->entries()[0].clientName, "Full");
    EXPECT_FALSE(audit->entries()[0].errorCode);
    EXPECT_TRUE(audit->entries()[0].durationMilliseconds);

    // Agent errors pass through as they are; anything else is an internal error; neither counts.
    current->answer = [](AgentAPIMethod) -> AgentCommandExecuting::Result {
        // The failure is handed over as a result and not thrown, in the way a method that suspends
        // would report it.
        return std::make_exception_ptr(AgentAPIError::notFound("Unknown track id 'X'."));
    };
    EXPECT_EQ(handle(requestLine("delete_track", 5), session),
              "{\"error\":{\"code\":-32007,\"data\":{\"reason\":\"not_found\"},\"message\":\"Unknown track id 'X'.\"},"
              "\"id\":5,\"jsonrpc\":\"2.0\"}");
    current->answer = [](AgentAPIMethod) -> AgentCommandExecuting::Result {
        return std::make_exception_ptr(std::runtime_error("boom"));
    };
    EXPECT_EQ(handle(requestLine("set_tempo", 6), session),
              "{\"error\":{\"code\":-32603,\"message\":\"Internal error: boom\"},\"id\":6,\"jsonrpc\":\"2.0\"}");
    // Neither failed write moved the generation on from 1.
    EXPECT_EQ(current->stateGeneration, 1);
    EXPECT_EQ(audit->entries()[0].outcome, AgentAuditOutcome::failed);
    EXPECT_EQ(audit->entries()[0].errorCode, -32603);
    EXPECT_EQ(audit->entries()[1].errorCode, -32007);
    // A write that fails must let go of the gate too, or every later write would wait for good.
    EXPECT_FALSE(pipeline->writeGate.isBusy());

    // A project switch raises the old executor's count and rebinds; a failed one changes nothing.
    EXPECT_TRUE(call(requestLine("new_project"), session).error);
    // The answer is still the failing one from above, so this switch never took place and nothing
    // is rebound.
    EXPECT_EQ(rebinds, 0);
    // Brings back the default answer, taken from a fresh fake.
    current->answer = PipelineFakeExecutor().answer;
    // Keeps hold of the old executor, whose count is read after current has been replaced.
    auto old = current;
    ASSERT_TRUE(call(requestLine("new_project"), session).result);
    EXPECT_EQ(rebinds, 1);
    // The old count goes from 1 to 2 before the rebinding; the new executor reads 2 and starts at
    // 3. Rebinding first would have started it at 2.
    EXPECT_EQ(old->stateGeneration, 2);
    EXPECT_EQ(current->stateGeneration, 3);
}

TEST_F(AgentRequestPipelineTest, WritesRunOneAtATimeInArrivalOrderAndReadsDoNotWait) {
    auto a = sessionFor(full.token);
    // A second connection with another client, so the order checked is that of the whole pipeline
    // and not of one session.
    auto b = sessionFor(editor.token);
    std::vector<std::string> answers;
    auto collect = [&](std::optional<std::string> text) { answers.push_back(text.value_or("<none>")); };
    // Holds add_notes, which keeps the gate taken for as long as the test needs.
    current->holdNext = true;
    pipeline->handleRequestLine(requestLine("add_notes", 1), a, collect);
    pipeline->handleRequestLine(requestLine("set_tempo", 2), b, collect);
    MainLoop::shared().drain();
    ASSERT_EQ(current->calls.size(), 1u);  // the second write waits at the gate
    EXPECT_TRUE(pipeline->writeGate.isBusy());
    // The loop is not run between this call and the check below, so the read must be answered
    // within the call itself.
    pipeline->handleRequestLine(requestLine("query_state", 3), b, collect);
    ASSERT_EQ(answers.size(), 1u);  // the read was answered meanwhile
    EXPECT_NE(answers[0].find("query_state"), std::string::npos);

    current->completeHeld();  // add_notes returns; set_tempo gets the gate
    MainLoop::shared().runUntil([&] { return answers.size() == 3; }, testing::kPatience);
    // The calls are add_notes, the read and then set_tempo, which is why the waiting write is
    // found at index 2.
    ASSERT_EQ(current->calls.size(), 3u);
    EXPECT_EQ(current->calls[2].method, AgentAPIMethod::setTempo);
    EXPECT_NE(answers[1].find("add_notes"), std::string::npos);
    EXPECT_NE(answers[2].find("set_tempo"), std::string::npos);

    // The write queued behind a project switch acts on the executor bound after the switch.
    auto before = current;
    // The test keeps this executor under a name of its own, since current points to another once
    // the switch is done.
    before->holdNext = true;
    pipeline->handleRequestLine(requestLine("open_project", 4), a, collect);
    pipeline->handleRequestLine(requestLine("add_notes", 5), b, collect);
    MainLoop::shared().drain();
    // Three calls from the first half and open_project make four; add_notes is still waiting.
    ASSERT_EQ(before->calls.size(), 4u);
    EXPECT_EQ(before->calls[3].method, AgentAPIMethod::openProject);
    before->completeHeld();
    MainLoop::shared().runUntil([&] { return answers.size() == 5; }, testing::kPatience);
    ASSERT_EQ(answers.size(), 5u);
    ASSERT_NE(current, before);
    // The new executor has seen only the queued write. Had the executor been chosen on arrival,
    // add_notes would have gone to the old project.
    ASSERT_EQ(current->calls.size(), 1u);
    EXPECT_EQ(current->calls[0].method, AgentAPIMethod::addNotes);
    EXPECT_FALSE(pipeline->writeGate.isBusy());
}

// The same ordering with real connections, where lines arrive through the main loop.
TEST_F(AgentRequestPipelineTest, WriteOrderAcrossConnectionsOverTheSocket) {
    auto server = AgentSocketServer::create((dir / "agent.sock").string(), 0);
    server->setOnLine(pipeline->lineHandler());
    server->start();
    AgentSocketTestClient first(server->path());
    AgentSocketTestClient second(server->path());
    ASSERT_NE(first.request(authenticateLine(full.token)).find("\"ok\":true"), std::string::npos);
    ASSERT_NE(second.request(authenticateLine(full.token)).find("\"ok\":true"), std::string::npos);
    current->holdNext = true;
    first.sendLine(requestLine("set_key", 1));
    // Without this wait nothing fixes which connection is read first, and set_tempo could take the
    // gate ahead of set_key.
    MainLoop::shared().runUntil([&] { return current->held.size() == 1; }, testing::kPatience);
    second.sendLine(requestLine("set_tempo", 2));
    // The second connection's read is answered, its write still waits.
    AgentSocketTestClient third(server->path());
    ASSERT_NE(third.request(authenticateLine(full.token)).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(third.request(requestLine("query_state", 3)).find("query_state"), std::string::npos);
    EXPECT_EQ(current->calls.size(), 2u);  // set_key and the read
    current->completeHeld();
    // Each answer comes back on the connection that asked, although the two writes shared one
    // queue.
    EXPECT_NE(first.readLine().value_or("").find("set_key"), std::string::npos);
    EXPECT_NE(second.readLine().value_or("").find("set_tempo"), std::string::npos);
    ASSERT_EQ(current->calls.size(), 3u);
    EXPECT_EQ(current->calls[2].method, AgentAPIMethod::setTempo);
}

TEST_F(AgentRequestPipelineTest, AccessChangesReachOpenConnections) {
    // Scopes cut and the destructive permission withdrawn take effect at the next request.
    auto session = sessionFor(full.token);
    // Succeeds with the full rights, so the refusal of the same method below is due to the change
    // alone.
    ASSERT_TRUE(call(requestLine("delete_track"), session).result);
    AgentClient cut = *auth->client(full.client.id);
    cut.scopes = {AgentAPIScope::read, AgentAPIScope::edit};
    cut.allowsDestructive = false;
    auth->updateClient(cut);
    // Edit is still among the scopes, so this one fails on the destructive permission. The next
    // one fails on its scope, because import has been taken away.
    EXPECT_EQ(errorCode(call(requestLine("delete_track"), session)), -32003);
    EXPECT_EQ(errorCode(call(requestLine("import_midi"), session)), -32002);

    // A rotated token ends the sessions that used the old one; the new token works.
    const std::string rotated = auth->rotateToken(full.client.id);
    const auto refused = call(requestLine("ping"), session);
    EXPECT_EQ(refused.error->message, "Invalid or revoked token.");
    EXPECT_EQ(audit->entries()[0].errorCode, -32001);
    // The refusal before this also signed the session out, so the same request is now treated like
    // one from a connection that never authenticated.
    EXPECT_EQ(call(requestLine("ping"), session).error->message, "Authentication required.");
    session = sessionFor(rotated);
    EXPECT_TRUE(call(requestLine("ping"), session).result);

    // A removed client is no longer served.
    auto readerSession = sessionFor(reader.token);
    // Removing the client has the effect of revoking its token: the session is refused at its next
    // request.
    auth->removeClient(reader.client.id);
    EXPECT_EQ(call(requestLine("ping"), readerSession).error->message, "Invalid or revoked token.");

    // A session of the default client without token ends once a token is required.
    settings->update([&](AppSettings& s) { s.agentAccess.defaultClientID = editor.client.id; });
    // The empty token gets the default client while tokens are optional.
    auto tokenless = sessionFor("");
    EXPECT_TRUE(call(requestLine("ping"), tokenless).result);
    // Applies to sessions already open, not only to new ones: the ping that worked a moment ago is
    // refused.
    auth->setRequireToken(true);
    EXPECT_EQ(call(requestLine("ping"), tokenless).error->message, "Invalid or revoked token.");

    // Switching access off closes connections at their next line, authenticated or not.
    auth->setEnabled(false);
    // No text means that the connection is to be closed without an error answer.
    EXPECT_EQ(handle(requestLine("ping"), session), std::nullopt);
    EXPECT_EQ(handle(authenticateLine(rotated), std::make_shared<AgentConnectionSession>()), std::nullopt);
}

TEST_F(AgentRequestPipelineTest, RevocationReachesAnOpenSocketConnection) {
    auto server = AgentSocketServer::create((dir / "agent.sock").string(), 0);
    server->setOnLine(pipeline->lineHandler());
    server->start();
    AgentSocketTestClient client(server->path());
    // Checks that the token works before it is withdrawn, so the later refusal has one possible
    // cause.
    ASSERT_NE(client.request(authenticateLine(editor.token)).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(client.request(requestLine("ping")).find("\"result\""), std::string::npos);
    // The connection stays open after a revocation and gets an error, while switching access off
    // below closes it.
    auth->removeClient(editor.client.id);
    EXPECT_NE(client.request(requestLine("ping")).find("Invalid or revoked token."), std::string::npos);
    auth->setEnabled(false);
    // Sent without waiting for a reply, since none is to come before the connection closes.
    client.sendLine(requestLine("ping"));
    EXPECT_TRUE(client.closedWithoutData());
}

// The host's quit: requests under way are answered and their work cancelled, the write waiting
// at the gate never runs, and every request from then on is refused unrun.
TEST_F(AgentRequestPipelineTest, AQuitCancelsTheRequestsUnderWayAndRefusesNewOnes) {
    auto a = sessionFor(full.token);
    auto b = sessionFor(editor.token);
    std::vector<std::string> answers;
    auto collect = [&](std::optional<std::string> text) { answers.push_back(text.value_or("<none>")); };
    current->holdNext = true;
    // An export holds the gate although it changes no document, so set_tempo has to wait behind
    // it.
    pipeline->handleRequestLine(requestLine("export_mix", 1), a, collect);
    pipeline->handleRequestLine(requestLine("set_tempo", 2), b, collect);
    MainLoop::shared().drain();
    ASSERT_EQ(current->held.size(), 1u);
    ASSERT_EQ(current->calls.size(), 1u);
    ASSERT_TRUE(answers.empty());

    // The first of two steps: new requests are refused from here on, but those under way are left
    // to finish.
    pipeline->beginQuit();
    const std::string refused =
        "{\"error\":{\"code\":-32004,\"data\":{\"reason\":\"app_state\"},\"message\":\"Qarn is quitting; the request "
        "was not run.\"},\"id\":3,\"jsonrpc\":\"2.0\"}";
    // The third session never authenticated and gets the same answer, so quitting is checked
    // before authentication. The authenticate method is refused as well.
    for (const auto& session : {a, b, std::make_shared<AgentConnectionSession>()}) {
        EXPECT_EQ(handle(requestLine("query_state", 3), session), refused);
        EXPECT_EQ(handle(authenticateLine(full.token, 3), session), refused);
    }
    // Until the drain ends, what is under way goes on.
    EXPECT_FALSE(current->held.front().cancellation().isCancelled());
    ASSERT_TRUE(answers.empty());

    // Counted after the refusals, so the difference below belongs to the two cancelled requests.
    const size_t audited = audit->entries().size();
    // The second step answers on behalf of the requests at once: the answers are compared below
    // without running the loop.
    pipeline->cancelRequestsUnderWay();
    EXPECT_TRUE(current->held.front().cancellation().isCancelled());
    const auto cancelled = [](int id) {
        return "{\"error\":{\"code\":-32004,\"data\":{\"reason\":\"app_state\"},\"message\":\"Qarn is quitting; the "
               "request was cancelled before it finished.\"},\"id\":" +
               std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
    };
    // The export under way and the write still waiting are both answered, in the order of their
    // arrival, each with its own id.
    EXPECT_EQ(answers, (std::vector<std::string>{cancelled(1), cancelled(2)}));
    ASSERT_EQ(audit->entries().size(), audited + 2);
    for (const AgentAuditEntry& entry : audit->entries()) {
        EXPECT_EQ(entry.outcome, AgentAuditOutcome::failed);
        EXPECT_EQ(entry.errorCode, -32004);
    }

    // The render ends later: nothing more is sent, and the waiting write never runs.
    current->completeHeld();
    // The method's late completion is dropped as an answer, but it still has to free the gate.
    MainLoop::shared().runUntil([&] { return !pipeline->writeGate.isBusy(); }, testing::kPatience);
    MainLoop::shared().drain();
    EXPECT_FALSE(pipeline->writeGate.isBusy());
    EXPECT_EQ(answers.size(), 2u);
    // Only the export was ever run. The opened gate must not let set_tempo through after it has
    // been answered as cancelled.
    EXPECT_EQ(current->calls.size(), 1u);
    EXPECT_EQ(current->stateGeneration, 0);
}

// A request whose connection closes while it is under way: the method hears that its client has
// gone, apart from the host giving up on it, and decides itself what it leaves undone. What it
// ends with is audited as ever, and the log says that it ended after its client had gone.
TEST_F(AgentRequestPipelineTest, AClientGoingIsToldApartFromTheHostGivingUp) {
    // Collects log messages, which are compared as whole lists, so an extra message fails the test
    // too.
    testing::LogCapture log;
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "succeeding" : "failing");
        auto session = sessionFor(full.token);
        // Captures the flag by value, because the function stays in the executor after this round
        // of the loop.
        current->answer = [succeeds](AgentAPIMethod method) -> PipelineFakeExecutor::Result {
            if (!succeeds) return std::make_exception_ptr(AgentAPIError::ioFailure("Cannot write WAV: full"));
            return PipelineFakeExecutor::Outcome{AgentJSONValue::null(), "file:/tmp/" + std::string(toString(method))};
        };
        std::vector<std::string> answers;
        current->holdNext = true;
        pipeline->handleRequestLine(requestLine("export_mix", 1), session,
                                    [&](std::optional<std::string> text) { answers.push_back(text.value_or("")); });
        MainLoop::shared().drain();
        ASSERT_EQ(current->held.size(), 1u);
        // There is no socket here, so the test itself raises the signal that stands for the closed
        // connection.
        session->closed.cancel();
        // The method sees its client gone while the host's own cancellation stays unset, so it can
        // choose to finish its work.
        EXPECT_TRUE(current->held.front().ending.clientGone.isCancelled());
        EXPECT_FALSE(current->held.front().cancellation().isCancelled());
        log.clear();
        current->completeHeld();
        // The pipeline still delivers its answer; the closed connection does not change how a
        // request ends.
        EXPECT_EQ(answers.size(), 1u);
        ASSERT_FALSE(audit->entries().empty());
        EXPECT_EQ(audit->entries().front().outcome, succeeds ? AgentAuditOutcome::ok : AgentAuditOutcome::failed);
        // The message ends with the audit object after a success and with the error text after a
        // failure.
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{succeeds ? "[AgentAPI] export_mix ended after its client had gone, "
                                                      "succeeding: file:/tmp/export_mix"
                                                    : "[AgentAPI] export_mix ended after its client had gone, "
                                                      "failing: Cannot write WAV: full"});
        // The gate must be free before the next round, or that round's export would wait and
        // nothing would be held.
        MainLoop::shared().runUntil([&] { return !pipeline->writeGate.isBusy(); }, testing::kPatience);
    }
}

// A request whose client has gone before it began is not run: a write that waited behind another
// (as behind a long export) and a request read after its connection closed alike. Its client,
// having stopped waiting, sends it again, and would have it done twice. The log says so when the
// client goes while the write waits, and again when the request ends; the audit records a failure.
TEST_F(AgentRequestPipelineTest, ARequestWhoseClientHasGoneBeforeItBeginsIsNotRun) {
    struct Case {
        const char* name;
        const char* method;
        bool behindAnExport;  // else the client has gone before its line is handled
    };
    const Case cases[] = {
        {"a write waiting behind an export", "add_notes", true},
        {"an export waiting behind another", "export_mix", true},
        {"a write whose connection closed before its line was handled", "set_tempo", false},
        {"a read whose connection closed before its line was handled", "query_state", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so messages of an earlier case cannot satisfy a later one.
        testing::LogCapture log;
        auto exporter = sessionFor(full.token);
        auto asker = sessionFor(full.token);
        // The cases share one executor, and the count below is meant for this case alone.
        current->calls.clear();
        std::vector<std::string> answers;
        auto collect = [&](std::optional<std::string> text) { answers.push_back(text.value_or("<none>")); };
        if (c.behindAnExport) {
            current->holdNext = true;
            pipeline->handleRequestLine(requestLine("export_stems", 1), exporter, collect);
        }
        const std::string waiting = "[AgentAPI] " + std::string(c.method) +
                                    " will not run: its client went while it waited behind another write.";
        // The session authenticated while it was open; it closes before its request is handed
        // over.
        if (!c.behindAnExport) asker->closed.cancel();
        pipeline->handleRequestLine(requestLine(c.method, 2), asker, collect);
        MainLoop::shared().drain();
        if (c.behindAnExport) {
            // Waiting alone is not worth a message; the client has to have gone.
            EXPECT_FALSE(log.contains(waiting));
            asker->closed.cancel();
            // Logged as soon as the client goes, while the export still holds the gate, not when
            // the write's turn comes.
            EXPECT_TRUE(log.contains(waiting)) << ::testing::PrintToString(log.messages());
            current->completeHeld();
        }
        // Behind an export there are two answers, the exporter's and the asker's. Otherwise there
        // is just the asker's.
        MainLoop::shared().runUntil([&] { return answers.size() == (c.behindAnExport ? 2u : 1u); }, testing::kPatience);
        MainLoop::shared().drain();
        // Only the export reached the executor, or nothing at all where there was no export.
        ASSERT_EQ(current->calls.size(), c.behindAnExport ? 1u : 0u);
        EXPECT_FALSE(pipeline->writeGate.isBusy());
        EXPECT_TRUE(log.contains("[AgentAPI] " + std::string(c.method) +
                                 " ended after its client had gone, failing: The client had gone before the request "
                                 "began; it was not run."))
            << ::testing::PrintToString(log.messages());
        // The message about waiting belongs to writes that stood at the gate. A request whose
        // client had gone beforehand logs its end only.
        EXPECT_EQ(log.contains(waiting), c.behindAnExport);
        ASSERT_FALSE(audit->entries().empty());
        EXPECT_EQ(audit->entries().front().method, c.method);
        // Recorded as failed and not as denied: the client had the right to ask, but the request
        // was not run.
        EXPECT_EQ(audit->entries().front().outcome, AgentAuditOutcome::failed);
        EXPECT_EQ(audit->entries().front().errorCode, -32004);
    }
}

// A write that waited and began while its client still waited says nothing of its client going.
TEST_F(AgentRequestPipelineTest, AWriteThatBeganBeforeItsClientWentRuns) {
    testing::LogCapture log;
    auto exporter = sessionFor(full.token);
    auto asker = sessionFor(full.token);
    std::vector<std::string> answers;
    auto collect = [&](std::optional<std::string> text) { answers.push_back(text.value_or("<none>")); };
    current->holdNext = true;
    pipeline->handleRequestLine(requestLine("export_mix", 1), exporter, collect);
    pipeline->handleRequestLine(requestLine("add_notes", 2), asker, collect);
    // Frees the gate while the asker is still connected, so its write may begin.
    current->completeHeld();
    MainLoop::shared().runUntil([&] { return answers.size() == 2; }, testing::kPatience);
    // The write has been answered by now. The watch kept on its client while it waited must have
    // ended, or this would log that the write will not run.
    asker->closed.cancel();
    ASSERT_EQ(current->calls.size(), 2u);
    EXPECT_EQ(current->calls[1].method, AgentAPIMethod::addNotes);
    EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
}

// Only a write that may change the document counts as changing it: the exports hold the gate, so
// what they write comes from one state of the project, but change nothing in it.
TEST_F(AgentRequestPipelineTest, AnExportHoldingTheGateChangesNoDocument) {
    auto session = sessionFor(full.token);
    std::vector<std::string> answers;
    auto collect = [&](std::optional<std::string> text) { answers.push_back(text.value_or("<none>")); };
    for (const char* method : {"export_mix", "export_stems", "export_audio_clip", "export_midi", "add_notes",
                               "add_marker", "import_audio", "open_project"}) {
        SCOPED_TRACE(method);
        // The expectation comes from the same function that is under test elsewhere, so the loops
        // below pin down its values separately.
        const bool changes = !leavesDocumentAlone(*agentAPIMethodFromString(method));
        current->holdNext = true;
        pipeline->handleRequestLine(requestLine(method, 1), session, collect);
        // The loop has not run since the request, so a write that finds the gate free starts
        // within the call.
        ASSERT_EQ(current->held.size(), 1u);
        EXPECT_TRUE(pipeline->writeGate.isBusy());
        EXPECT_EQ(pipeline->isChangingDocument(), changes);
        current->completeHeld();
        // The gate may open only once the loop runs, and the next method needs it free to start at
        // once.
        MainLoop::shared().runUntil([&] { return !pipeline->writeGate.isBusy(); }, testing::kPatience);
        EXPECT_FALSE(pipeline->isChangingDocument());
    }
    for (const char* method : {"export_mix", "export_stems", "export_audio_clip", "export_midi"})
        EXPECT_TRUE(leavesDocumentAlone(*agentAPIMethodFromString(method))) << method;
    // Every other write may change the document, the project-switching ones and the package export
    // (which goes through the host) included.
    for (const AgentAPIMethod method : allAgentAPIMethods()) {
        // Looks for "export_" at the very start of the name; these methods are dealt with
        // separately above and below.
        if (isWrite(method) && toString(method).rfind("export_", 0) != 0) {
            EXPECT_FALSE(leavesDocumentAlone(method)) << toString(method);
        }
    }
    // The loop above skips it because of its name, so it is checked here by itself: it is an
    // export that does count as a possible change.
    EXPECT_FALSE(leavesDocumentAlone(AgentAPIMethod::exportPackage));
}

// The host's quit cancels an export whose client had gone: the log says how it ended, as it does
// for one that ends by itself.
TEST_F(AgentRequestPipelineTest, AQuitCancellingARequestWhoseClientHadGoneSaysSo) {
    testing::LogCapture log;
    auto session = sessionFor(full.token);
    std::vector<std::string> answers;
    current->holdNext = true;
    pipeline->handleRequestLine(requestLine("export_stems", 1), session,
                                [&](std::optional<std::string> text) { answers.push_back(text.value_or("")); });
    MainLoop::shared().drain();
    // The client goes first and the quit follows, so the request ends by the host's hand while
    // nobody is waiting for it.
    session->closed.cancel();
    pipeline->beginQuit();
    pipeline->cancelRequestsUnderWay();
    EXPECT_EQ(answers.size(), 1u);
    // The message is the one used for a request that ends by itself, with the cancellation as its
    // reason.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[AgentAPI] export_stems ended after its client had gone, "
                                                       "failing: Qarn is quitting; the request was cancelled before "
                                                       "it finished."});
    current->completeHeld();
    MainLoop::shared().runUntil([&] { return !pipeline->writeGate.isBusy(); }, testing::kPatience);
    // The late completion adds no second message; the end of the request was already told when it
    // was cancelled.
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(AgentRequestPipelineTest, ActivityIsRecordedOncePerMinutePerConnection) {
    Date now(1000);
    // Replaces the clock before the first session is made, so every time recorded here is one the
    // test has chosen.
    pipeline->clock = [&] { return now; };
    auto session = sessionFor(full.token);
    EXPECT_EQ(auth->client(full.client.id)->lastActiveAt, Date(1000));
    now = Date(1030);
    // 30 seconds after this connection's record at 1000, so nothing is written and no change is
    // announced.
    call(authenticateLine(full.token), session);
    EXPECT_EQ(clientsRevision, 1);
    EXPECT_EQ(auth->client(full.client.id)->lastActiveAt, Date(1000));
    // A new connection has no record yet and writes at once, although the same client was recorded
    // 30 seconds earlier.
    auto other = sessionFor(full.token);
    EXPECT_EQ(clientsRevision, 2);
    EXPECT_EQ(auth->client(full.client.id)->lastActiveAt, Date(1030));
    // 61 seconds after this connection's own record, but only 31 after the other one's at 1030.
    // That it records again shows that the minute is counted for each connection and not for the
    // client.
    now = Date(1061);
    call(authenticateLine(full.token), session);
    EXPECT_EQ(clientsRevision, 3);
    // Authentication itself is never audited.
    EXPECT_TRUE(audit->entries().empty());
}

}  // namespace
}  // namespace qarn
