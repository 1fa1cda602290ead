/*
 * Runs the command line client against servers that live in the test process, over Unix sockets in
 * temporary directories. The first group scripts a fake server through a handler that picks a
 * reply for each request, then compares what the client returned or threw with the lines and
 * connections the server recorded. The second group needs sockets that are missing, refused, full
 * or owned by another user, so it starts without the fake server. The last group replaces the
 * client's clock and triggers heartbeat ticks by hand. The handlers run on the server's thread, so
 * state they share with a test is atomic, captured by value or passed through a future.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>

#include "agent/client/AgentCLIClient.h"
#include "agent/server/AgentSocketServer.h"
#include "agent/server/AgentSocketTestClient.h"
#include "foundation/L10n.h"
#include "platform/MainLoop.h"
#include "platform/UnixSocket.h"
#include "support/FakeAgentServer.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::FakeAgentServer;
using Reply = FakeAgentServer::Reply;
using Request = FakeAgentServer::Request;

// The exact bytes of the first line on a new connection, for the token that client() passes by
// default. Authentication uses id 0 and the trailing line feed belongs to the request, so tests
// can compare whole lines.
const char* const authLine =
    "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"authenticate\",\"params\":{\"token\":\"tok\"}}\n";

// Builds the line for a call made without parameters: the params member is left out entirely. The
// id is 1 for later calls too; it is not counted up.
std::string methodLine(const std::string& method) {
    return "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\"}\n";
}

// Runs f and hands back the client error it threw, so a test can check several properties of it.
// If nothing is thrown the test is marked as failed, and a usage error is returned so that the
// caller still has an object to inspect. An exception of another type passes through to the test
// framework.
template <class F> AgentCLIError errorOf(F&& f) {
    try {
        f();
    } catch (const AgentCLIError& e) {
        return e;
    }
    ADD_FAILURE() << "no AgentCLIError";
    return AgentCLIError::usage("none");
}

// The members depend on each other in declaration order: the directory must exist before the path
// is formed, and the path before the server binds to it. Destruction runs backwards, so the server
// goes before its directory.
class AgentCLIClientTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::string socketPath = (dir / "agent.sock").string();
    FakeAgentServer server{socketPath};

    // The last argument is the heartbeat interval. Zero means no timer, so no ping can slip in
    // between the lines a test counts.
    std::unique_ptr<AgentCLIClient> client(double timeout = 5, std::string token = "tok") {
        return std::make_unique<AgentCLIClient>(socketPath, std::move(token), timeout, 0);
    }
};

TEST_F(AgentCLIClientTest, FirstCallAuthenticatesThenSendsTheMethodAndLaterCallsOnlyTheMethod) {
    auto c = client();
    // The fake server's default reply carries the method name back in its result, which shows that
    // the answer belongs to this call.
    EXPECT_EQ(c->call("query_state"), AgentJSONValue::object({{"method", AgentJSONValue::string("query_state")}}));
    EXPECT_EQ(c->call("get_transport"), AgentJSONValue::object({{"method", AgentJSONValue::string("get_transport")}}));
    // Three lines stand for two calls: one authentication and two methods. An assertion is used
    // because comparing the lines makes no sense if they did not arrive.
    ASSERT_TRUE(server.waitForLines(3));
    EXPECT_EQ(server.lines(),
              (std::vector<std::string>{authLine, methodLine("query_state"), methodLine("get_transport")}));
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(c->isAuthenticated());
}

TEST_F(AgentCLIClientTest, RequestLinesAreCompactWithKeysSortedAtEveryLevel) {
    auto c = client(5, "");
    // The members are given out of order on purpose: track before notes, and velocity before note.
    // On the wire both levels are sorted, the slash becomes \/, and 100 has no fraction while 60.5
    // keeps its own.
    c->call("add_notes", AgentJSONValue::object({{"track", AgentJSONValue::string("a/b")},
                                                 {"notes", AgentJSONValue::array({AgentJSONValue::object(
                                                               {{"velocity", AgentJSONValue::number(100)},
                                                                {"note", AgentJSONValue::number(60.5)}})})}}));
    ASSERT_TRUE(server.waitForLines(2));
    EXPECT_EQ(server.lines(),
              (std::vector<std::string>{
                  "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"authenticate\",\"params\":{\"token\":\"\"}}\n",
                  "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"add_notes\",\"params\":{\"notes\":[{\"note\":60.5,"
                  "\"velocity\":100}],\"track\":\"a\\/b\"}}\n"}));
}

TEST_F(AgentCLIClientTest, ResponsesAreTakenByOrderWithTheirResultOrNull) {
    server.setHandler([](const Request& r) {
        if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
        // The request carried id 1, yet this answer with the id "other" is accepted. The client
        // pairs answers with requests by their order on the connection, which is why a connection
        // with an outstanding answer cannot be reused.
        if (r.method == "ping") return Reply::line(R"({"id":"other","jsonrpc":"2.0","result":[1,true]})");
        // Neither result nor error is present; the call then succeeds and returns null.
        return Reply::line(R"({"jsonrpc":"2.0","id":1})");
    });
    auto c = client();
    EXPECT_EQ(c->call("ping"), AgentJSONValue::array({AgentJSONValue::number(1), AgentJSONValue::bool_(true)}));
    EXPECT_TRUE(c->call("query_state").isNull());
}

TEST_F(AgentCLIClientTest, ErrorResponsesBecomeRpcErrorsWithCodeAndData) {
    server.setHandler([](const Request& r) {
        // Authentication has to succeed first, otherwise the error would be raised for that step
        // and the method would never be sent.
        if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
        return Reply::error(r, -32007, "Track 'x' not found.",
                            AgentJSONValue::object({{"reason", AgentJSONValue::string("not_found")}}));
    });
    auto c = client();
    const AgentCLIError e = errorOf([&] { c->call("delete_track"); });
    EXPECT_EQ(e.kind(), AgentCLIError::Kind::rpc);
    EXPECT_EQ(e.message(), "Track 'x' not found.");
    EXPECT_EQ(e.rpcCode(), -32007);
    EXPECT_EQ(e.rpcError()->data, AgentJSONValue::object({{"reason", AgentJSONValue::string("not_found")}}));
    // The connection survives an error answer.
    EXPECT_TRUE(c->isConnected());
    EXPECT_EQ(server.connectionCount(), 1);
}

// Each round sends only the authentication line. The refusal ends the call before its method goes
// out, and because the client stays unauthenticated the next call starts with the token again. Two
// rounds therefore give two lines on one connection.
TEST_F(AgentCLIClientTest, ARefusedTokenFailsWithoutRetryAndIsSentAgainOnTheNextCall) {
    server.setHandler([](const Request& r) { return Reply::error(r, -32001, "Invalid or missing token."); });
    auto c = client();
    for (int i = 0; i < 2; ++i) {
        const AgentCLIError e = errorOf([&] { c->call("query_state"); });
        EXPECT_EQ(e.kind(), AgentCLIError::Kind::rpc);
        EXPECT_EQ(e.rpcCode(), -32001);
        EXPECT_TRUE(c->isConnected());
        EXPECT_FALSE(c->isAuthenticated());
    }
    ASSERT_TRUE(server.waitForLines(2));
    EXPECT_EQ(server.lines(), (std::vector<std::string>{authLine, authLine}));
    EXPECT_EQ(server.connectionCount(), 1);
}

// The four replies fail for different reasons: no version member, no JSON at all, a version that
// is a number, and an error code with a fraction. Each is still a complete line, so the stream
// stands at a line boundary and the connection can be kept.
TEST_F(AgentCLIClientTest, MalformedResponsesAreProtocolViolationsThatKeepTheConnection) {
    for (const char* reply :
         {"{}", "not json", R"({"jsonrpc":2})", R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"x"}})"}) {
        SCOPED_TRACE(reply);
        // The pointer is captured by value since the handler outlives this statement and runs on
        // the server's thread. The new client of each round has to authenticate again, hence the
        // separate branch for it.
        server.setHandler([reply](const Request& r) {
            if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
            return Reply::line(reply);
        });
        auto c = client();
        const AgentCLIError e = errorOf([&] { c->call("query_state"); });
        EXPECT_EQ(e.kind(), AgentCLIError::Kind::protocolViolation);
        EXPECT_EQ(e.message(), "Malformed response from Qarn.");
        EXPECT_TRUE(c->isConnected());
    }
}

// Both calls find the connection already closed by the server. A read can be repeated without
// changing the project, so the client reconnects, authenticates and sends it. A write is reported
// as dropped instead.
TEST_F(AgentCLIClientTest, AConnectionThatWentStaleWhileIdleIsReplacedForAReadButNotForAWrite) {
    auto c = client();
    c->call("query_state");
    server.dropConnections();
    EXPECT_EQ(c->call("query_state"), AgentJSONValue::object({{"method", AgentJSONValue::string("query_state")}}));
    ASSERT_TRUE(server.waitForLines(4));
    auto requests = server.requests();
    // Recorded requests hold their line without the line feed, so it is added for the comparison.
    // Indexes 2 and 3 are the authentication and the read on the second connection.
    EXPECT_EQ(requests[2].line + "\n", authLine);
    EXPECT_EQ(requests[2].connection, 2);
    EXPECT_EQ(requests[3].method, "query_state");

    server.dropConnections();
    // The write does not appear in the final list of methods: it never reached the server on the
    // stale connection and was not sent on a new one. The ping afterwards opens the third
    // connection and brings the total to six lines.
    const AgentCLIError e = errorOf([&] { c->call("add_notes"); });
    EXPECT_EQ(e.kind(), AgentCLIError::Kind::connectionDropped);
    c->call("ping");
    ASSERT_TRUE(server.waitForLines(6));
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"authenticate", "query_state", "authenticate", "query_state",
                                                          "authenticate", "ping"}));
}

TEST_F(AgentCLIClientTest, AReadWhoseConnectionDropsIsSentOnceMore) {
    std::atomic<int> seen{0};
    server.setHandler([&](const Request& r) {
        // The method is tested first, so authentication does not advance the counter. Only the
        // first query_state loses its connection; the repeated one sees 1 and gets the default
        // reply.
        if (r.method == "query_state" && seen++ == 0) return Reply::close();
        return FakeAgentServer::defaultReply(r);
    });
    auto c = client();
    EXPECT_EQ(c->call("query_state"), AgentJSONValue::object({{"method", AgentJSONValue::string("query_state")}}));
    ASSERT_TRUE(server.waitForLines(4));
    EXPECT_EQ(server.lines(),
              (std::vector<std::string>{authLine, methodLine("query_state"), authLine, methodLine("query_state")}));
    EXPECT_EQ(server.connectionCount(), 2);
}

// The handler closes on every list_notes, so the retry fails as well. The client then gives up
// with a plain connection error, not connectionDropped, since a read leaves no doubt about changes
// to the project.
TEST_F(AgentCLIClientTest, AReadIsRetriedOnlyOnce) {
    server.setHandler([](const Request& r) {
        if (r.method == "list_notes") return Reply::close();
        return FakeAgentServer::defaultReply(r);
    });
    auto c = client();
    const AgentCLIError e = errorOf([&] { c->call("list_notes"); });
    EXPECT_EQ(e.kind(), AgentCLIError::Kind::connection);
    EXPECT_EQ(e.message(), "Qarn closed the connection unexpectedly.");
    EXPECT_FALSE(c->isConnected());
    // The ping needs a third connection and makes the record conclusive: a third list_notes would
    // show up before it.
    c->call("ping");
    ASSERT_TRUE(server.waitForLines(6));
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"authenticate", "list_notes", "authenticate", "list_notes",
                                                          "authenticate", "ping"}));
}

// A method the client does not know is treated as repeatable. The first attempt loses its
// connection, the second gets the host's own "not found" answer, and the count of 2 proves that it
// was resent.
TEST_F(AgentCLIClientTest, UnknownMethodsAreRetriedLikeReads) {
    std::atomic<int> seen{0};
    server.setHandler([&](const Request& r) {
        if (r.method == "no_such_method" && seen++ == 0) return Reply::close();
        if (r.method == "no_such_method") return Reply::error(r, -32601, "Method not found: no_such_method");
        return FakeAgentServer::defaultReply(r);
    });
    auto c = client();
    const AgentCLIError e = errorOf([&] { c->call("no_such_method"); });
    EXPECT_EQ(e.rpcCode(), -32601);
    EXPECT_EQ(seen.load(), 2);
}

// The server has read the request before it closes, so the client cannot tell whether the write
// took effect. Sending it again could add the notes twice; the error therefore names the method
// and advises reading the state first.
TEST_F(AgentCLIClientTest, AWriteWhoseConnectionDropsIsNeverSentAgain) {
    server.setHandler([](const Request& r) {
        if (r.method == "add_notes") return Reply::close();
        return FakeAgentServer::defaultReply(r);
    });
    auto c = client();
    const AgentCLIError e = errorOf([&] { c->call("add_notes", AgentJSONValue::object({})); });
    EXPECT_EQ(e.kind(), AgentCLIError::Kind::connectionDropped);
    EXPECT_EQ(e.message(),
              "Connection to Qarn dropped while 'add_notes' was in flight. The request may or may not have been "
              "applied \u2014 read the project state (query_state) before retrying a write.");
    EXPECT_FALSE(c->isConnected());
    // The next call's lines follow at once: nothing was resent in between.
    c->call("ping");
    ASSERT_TRUE(server.waitForLines(4));
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"authenticate", "add_notes", "authenticate", "ping"}));
}

TEST_F(AgentCLIClientTest, ATimeOutClosesTheConnectionSoALateAnswerIsNeverTakenForTheNext) {
    std::atomic<int> seen{0};
    server.setHandler([&](const Request& r) {
        // The first query_state is received but left unanswered, so its connection still owes a
        // reply. Since answers are matched by order, reusing it could hand that reply to
        // get_transport.
        if (r.method == "query_state" && seen++ == 0) return Reply::none();
        return FakeAgentServer::defaultReply(r);
    });
    auto c = client(0.2);  // below one second: must still time out
    const AgentCLIError e = errorOf([&] { c->call("query_state"); });
    EXPECT_EQ(e.kind(), AgentCLIError::Kind::timeout);
    EXPECT_EQ(e.message(), "Timed out waiting for Qarn to answer. A request that had not begun by then is not run.");
    EXPECT_FALSE(c->isConnected());
    EXPECT_TRUE(server.waitForClosedByPeer(1));
    EXPECT_EQ(c->call("get_transport"), AgentJSONValue::object({{"method", AgentJSONValue::string("get_transport")}}));
    // No wait is needed here: get_transport has returned its answer, so the server must already
    // have recorded the four requests.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].method, "authenticate");
    EXPECT_EQ(requests[3].connection, 2);
}

TEST_F(AgentCLIClientTest, AnOversizedResponseFailsAndClosesTheConnection) {
    server.setHandler([](const Request& r) {
        if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
        // The reply is one byte over the limit and contains no line feed, so the client has to
        // stop on the size alone. Unlike a malformed line this closes the connection, because the
        // rest of the oversized line would be read as the next answer.
        return Reply::raw(std::string(AgentCLIClient::maxResponseBytes + 1, 'x'));
    });
    auto c = client();
    const AgentCLIError e = errorOf([&] { c->call("query_state"); });
    EXPECT_EQ(e.kind(), AgentCLIError::Kind::protocolViolation);
    EXPECT_EQ(e.message(), "Response is too large.");
    EXPECT_FALSE(c->isConnected());
    EXPECT_TRUE(server.waitForClosedByPeer(1));
}

TEST_F(AgentCLIClientTest, AResponseOfExactlyTheLimitIsAccepted) {
    // 8 MiB including the line feed: a string member padded to the size.
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
    const std::string tail = "\"}";
    // The last 1 is the line feed that the server appends. With a limit of 8388608 bytes, a head
    // of 34 and a tail of 2, the padding is 8388571 characters. One more would tip the response
    // over the limit.
    const std::string pad(AgentCLIClient::maxResponseBytes - head.size() - tail.size() - 1, 'p');
    // The server thread keeps its own copy: it knows nothing of this test's locals.
    server.setHandler([line = head + pad + tail](const Request& r) {
        if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
        return Reply::line(line);
    });
    auto c = client();
    EXPECT_EQ(c->call("query_state").stringValue()->size(), pad.size());
}

// The future carries either the result or the exception, and get() rethrows the latter on the
// calling thread.
TEST_F(AgentCLIClientTest, CallAsyncDeliversResultAndError) {
    auto c = client();
    EXPECT_EQ(c->callAsync("ping").get(), AgentJSONValue::object({{"method", AgentJSONValue::string("ping")}}));
    server.setHandler([](const Request& r) { return Reply::error(r, -32001, "no"); });
    // A fresh client is used because the first one has already authenticated; here the refusal
    // meets the authentication step.
    auto c2 = client();
    EXPECT_THROW(c2->callAsync("ping").get(), AgentCLIError);
}

// Provides a directory only. Each test decides what, if anything, exists at the socket path.
class AgentCLIClientUnreachableTest : public ::testing::Test {
protected:
    testing::TempDir dir;
};

// To the user a missing socket file and one that nobody listens on mean the same thing: the host
// is not running. Both connect failures must therefore give one text, including the path and the
// setting to check.
TEST_F(AgentCLIClientUnreachableTest, MissingAndRefusedSocketsGiveTheSameText) {
    const std::string missing = (dir / "agent.sock").string();
    const std::string expected = "Cannot reach Qarn at " + missing +
                                 ". Is qarn-host running, with \"enabled\": true under \"agentAccess\" in its "
                                 "settings.json (the default)?";
    AgentCLIClient a(missing, "tok", 5, 0);
    const AgentCLIError e1 = errorOf([&] { a.call("ping"); });
    EXPECT_EQ(e1.kind(), AgentCLIError::Kind::connection);
    EXPECT_EQ(e1.message(), expected);

    // A socket file whose listener is gone refuses connections.
    {
        int error = 0;
        // The listener is destroyed at the end of this block while its file remains, which turns
        // the earlier "no such file" case into a refused connection at the same path.
        UnixSocket gone = UnixSocket::listening(missing, 1, error);
        ASSERT_TRUE(gone.isOpen());
    }
    AgentCLIClient b(missing, "tok", 5, 0);
    const AgentCLIError e2 = errorOf([&] { b.call("ping"); });
    EXPECT_EQ(e2.message(), expected);
}

// The workstation's own server turns a connection beyond its limit away without a byte.
TEST_F(AgentCLIClientUnreachableTest, AHostWithEveryConnectionTakenIsNamedAsSuch) {
    const std::string path = (dir / "agent.sock").string();
    auto server = AgentSocketServer::create(path, 0);
    server->setOnLine([](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer,
                         AgentSocketServer::Reply reply) { reply("echo:" + line); });
    server->start();
    // Holds the clients open; destroying an element frees its place on the server.
    std::vector<std::unique_ptr<testing::AgentSocketTestClient>> taken;
    for (int i = 0; i < AgentSocketServer::maxConnections; ++i) {
        taken.push_back(std::make_unique<testing::AgentSocketTestClient>(path));
        // Waiting for the echo proves that the server has accepted this connection before the next
        // one is opened. Without it the limit might not be reached yet when the client under test
        // connects.
        ASSERT_EQ(taken.back()->request("hold"), "echo:hold");
    }
    AgentCLIClient full(path, "tok", 5, 0);
    const AgentCLIError refused = errorOf([&] { full.call("query_state"); });
    EXPECT_EQ(refused.kind(), AgentCLIError::Kind::connection);
    EXPECT_EQ(refused.message(),
              "Qarn closed the connection without answering: it serves at most 8 connections at once and all are "
              "taken. A connection that has not authenticated is closed after 30 seconds of silence; one that has "
              "stays open until its client ends it (each running MCP client keeps one through qarn-mcp). Close a "
              "client you do not need and try again.");
    EXPECT_FALSE(full.isConnected());

    // Once one is free the host answers (here with a line that is no response).
    taken.pop_back();
    // The server notices the closed client only when its events are processed, so the main loop
    // runs until the count has fallen from 8 to 7. Calling earlier could still meet a full server.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return server->activeConnections() == 7; }, testing::kPatience));
    EXPECT_EQ(errorOf([&] { full.call("query_state"); }).kind(), AgentCLIError::Kind::protocolViolation);
}

// A host of another user says why it turns the connection away, so the client tells that apart
// from a host with every connection taken. The host may close before the authentication line
// is written or after: rounds vary which comes first, and each gives the host's own words.
TEST_F(AgentCLIClientUnreachableTest, AHostOfAnotherUserIsNamedAsSuch) {
    const std::string path = (dir / "agent.sock").string();
    auto server = AgentSocketServer::create(path, 0);
    server->setOnLine([](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer,
                         AgentSocketServer::Reply reply) { reply("echo:" + line); });
    // The test cannot change its own user, so the server is told to serve another one. The next
    // user number is certain to differ from that of the connecting process.
    const uint32_t owner = static_cast<uint32_t>(::geteuid()) + 1;
    server->setServedUser(owner);
    server->start();
    // The expected text is built from the server's own message key, with both user numbers filled
    // in, so it follows changes to the wording.
    const std::string expected = L10n::interpolate(
        L10n::shared().t(AgentSocketServer::strangerMessageKey),
        {{"owner", std::to_string(owner)}, {"peer", std::to_string(::geteuid())}});
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        AgentCLIClient stranger(path, "tok", 5, 0);
        const AgentCLIError refused = errorOf([&] { stranger.call("query_state"); });
        EXPECT_EQ(refused.kind(), AgentCLIError::Kind::rpc) << refused.describe();
        EXPECT_EQ(refused.rpcCode(), -32001);
        EXPECT_EQ(refused.message(), expected);
    }
}

TEST_F(AgentCLIClientUnreachableTest, PathsLongerThanTheAddressFailBeforeConnecting) {
    std::string base = dir.path().string() + "/";
    // Fills the path up to exactly the longest length allowed. With a base of 30 characters, 77
    // more give 107, which leaves room for the terminating null in the 108 bytes of a Linux socket
    // address.
    const std::string fits = base + std::string(UnixSocket::maxPathBytes - base.size(), 's');
    const std::string tooLong = fits + "s";
    ASSERT_EQ(fits.size(), 107u);
    AgentCLIClient a(fits, "tok", 5, 0);
    // Finding the text at position 0 means that the message starts with it. A path that just fits
    // gets as far as connecting and fails there, while one more character is rejected with a
    // message of its own.
    EXPECT_EQ(errorOf([&] { a.call("ping"); }).message().rfind("Cannot reach Qarn at " + fits, 0), 0u);
    AgentCLIClient b(tooLong, "tok", 5, 0);
    EXPECT_EQ(errorOf([&] { b.call("ping"); }).message(), "Socket path is too long: " + tooLong);
}

TEST_F(AgentCLIClientUnreachableTest, OtherConnectFailuresNameTheErrorNumber) {
    // A path that runs through a regular file.
    const std::string path = (dir / "file").string();
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A regular file used as a directory makes connect() fail with ENOTDIR. That is neither
    // "missing" nor "refused", so the message gives the number instead of the hint about the host.
    AgentCLIClient c(path + "/agent.sock", "tok", 5, 0);
    EXPECT_EQ(errorOf([&] { c.call("ping"); }).message(), "connect() failed (errno " + std::to_string(ENOTDIR) + ").");
}

// --- Heartbeat ---------------------------------------------------------------------------------

class AgentCLIHeartbeatTest : public AgentCLIClientTest {
protected:
    // The clock the client reads for idle times. It is atomic because the heartbeat may read it
    // while the test moves it forward.
    std::atomic<double> now{0};
    std::unique_ptr<AgentCLIClient> heartbeatClient(double interval) {
        return std::make_unique<AgentCLIClient>(socketPath, "tok", 5, interval, [this] { return now.load(); });
    }
};

TEST_F(AgentCLIHeartbeatTest, NoTimerWithoutAPositiveFiniteInterval) {
    // Zero, negative, not-a-number and infinite intervals all switch the heartbeat off and are
    // reported as 0, so callers need not tell them apart.
    for (double interval : {0.0, -5.0, std::nan(""), double(INFINITY)}) {
        AgentCLIClient c(socketPath, "tok", 5, interval);
        EXPECT_FALSE(c.hasHeartbeat()) << interval;
        EXPECT_EQ(c.heartbeatInterval(), 0.0);
    }
    AgentCLIClient c(socketPath, "tok", 5, 60);
    EXPECT_TRUE(c.hasHeartbeat());
}

TEST_F(AgentCLIHeartbeatTest, ATickPingsOnlyAConnectionIdleForNineTenthsOfTheInterval) {
    // With an interval of an hour the real timer does not fire during the test, and only the
    // explicit ticks count.
    auto c = heartbeatClient(3600);
    now = 10000;
    c->heartbeatTick();  // never connected: opens nothing
    EXPECT_EQ(server.connectionCount(), 0);

    c->call("query_state");  // last activity 10000
    // Nine tenths of 3600 is 3240. An idle time of 3239 is just short of it and sends nothing;
    // 3240 sends the ping, so the limit itself is included. The ping uses id 0, unlike a normal
    // call.
    now = 10000 + 3239;
    c->heartbeatTick();
    now = 10000 + 3240;
    c->heartbeatTick();
    c->call("get_transport");
    ASSERT_TRUE(server.waitForLines(4));
    EXPECT_EQ(server.lines(), (std::vector<std::string>{authLine, methodLine("query_state"),
                                                        "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n",
                                                        methodLine("get_transport")}));
}

TEST_F(AgentCLIHeartbeatTest, AFailedPingReconnectsSilently) {
    server.setHandler([](const Request& r) {
        if (r.method == "ping") return Reply::error(r, -32603, "boom");
        return FakeAgentServer::defaultReply(r);
    });
    auto c = heartbeatClient(10);
    c->call("query_state");
    now = 100;
    // The connection has been idle for 100 against a threshold of 9, so this tick pings. Even an
    // error answer makes it drop the connection, reconnect and authenticate within the same tick,
    // and nothing is thrown.
    c->heartbeatTick();
    ASSERT_TRUE(server.waitForLines(4));
    const auto requests = server.requests();
    EXPECT_EQ(requests[2].method, "ping");
    EXPECT_EQ(requests[3].method, "authenticate");
    EXPECT_EQ(requests[3].connection, 2);
    EXPECT_TRUE(c->isAuthenticated());
}

TEST_F(AgentCLIHeartbeatTest, APingAgainstAStoppedWorkstationLeavesTheClientDisconnected) {
    {
        testing::TempDir other;
        const std::string path = (other / "agent.sock").string();
        auto local = std::make_unique<FakeAgentServer>(path);
        auto client = std::make_unique<AgentCLIClient>(path, "tok", 5, 10, [this] { return now.load(); });
        client->call("query_state");
        local.reset();  // stops the server and removes its socket file
        now = 100;
        // Both the ping and the reconnect fail here. The tick swallows that and leaves the client
        // disconnected; the next call tries to connect again and reports the problem to its
        // caller.
        client->heartbeatTick();
        EXPECT_FALSE(client->isConnected());
        const AgentCLIError e = errorOf([&] { client->call("query_state"); });
        EXPECT_EQ(e.message().rfind("Cannot reach Qarn at ", 0), 0u);
    }
}

TEST_F(AgentCLIHeartbeatTest, ATickSkipsWhileACallHoldsTheLock) {
    std::promise<void> release;
    // A shared future can be copied, which lets the handler keep its own copy while the test holds
    // on to the promise.
    std::shared_future<void> released = release.get_future().share();
    server.setHandler([released](const Request& r) {
        if (r.method == "query_state") released.wait();
        return FakeAgentServer::defaultReply(r);
    });
    auto c = heartbeatClient(10);
    now = 1000;
    auto pending = c->callAsync("query_state");
    // Once the second line has arrived the call is certainly waiting for its answer, and so holds
    // the lock when the tick runs.
    ASSERT_TRUE(server.waitForLines(2));
    c->heartbeatTick();  // returns at once: the call holds the lock
    release.set_value();
    pending.get();
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"authenticate", "query_state"}));
}

TEST_F(AgentCLIHeartbeatTest, TheTimerPingsAnIdleConnection) {
    // The timer runs in real time, but idleness is measured on the test's clock. That stands still
    // during the call, so no early ping can be sent; the jump to 1000 then makes the next timer
    // tick find the connection idle.
    auto c = heartbeatClient(0.02);
    c->call("query_state");
    now = 1000;
    ASSERT_TRUE(server.waitForLines(3));
    EXPECT_EQ(server.lines()[2], "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n");
}

}  // namespace
}  // namespace qarn
