/*
 * Runs the MCP stdio program in-process and checks its option parsing, line framing, replies,
 * standard error text and exit statuses. A fixture writes the input to a file, hands descriptors
 * for it and for an output file to MCPStdioRunner, closes both and then reads the output back.
 * serve() takes a server the test has built, while run() starts from a command line and so covers
 * parsing as well. Parsing tests call configuration() directly and inspect the returned value or
 * the MCPLaunchError. Tool calls go to a fake agent on a socket in the same folder, or to a socket
 * path where nothing listens.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agent/mcp/MCPServer.h"
#include "agent/mcp/MCPStdioRunner.h"
#include "support/DocumentedExitStatuses.h"
#include "support/FakeAgentServer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using V = AgentJSONValue;

// Lets a server be built without a socket. Each call is answered with an empty object, so the
// framing tests depend on the runner and the server alone.
class NullTransport : public MCPAgentTransport {
public:
    int calls = 0;
    V call(std::string_view, const std::optional<V>&) override {
        ++calls;
        return V::object({});
    }
};

// Standard input and output as files of a temporary folder: a file is read in whole chunks, so a
// long message spans several reads and short ones share one.
class MCPStdioRunnerTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Collects the texts in the order they are written. It is not cleared between runs, so a test
    // that runs twice sees the texts of both.
    std::vector<std::string> errors;
    MCPStdioRunner::ErrorWriter errorWriter = [this](const std::string& text) { errors.push_back(text); };

    // The stream is a temporary that ends with its statement, so the bytes are flushed and the
    // file closed before open() reads it. Binary mode keeps carriage returns and invalid bytes as
    // given. The caller owns the descriptor returned.
    int openInput(const std::string& bytes) {
        const auto path = dir / "stdin";
        std::ofstream(path, std::ios::binary) << bytes;
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    // O_TRUNC empties the file for each run, so a test that serves twice reads back just the
    // replies of its latest run. The mode is needed because O_CREAT may create the file.
    int openOutput() { return ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
    // Splits at line feeds and drops them, so a last line without its line feed looks the same as
    // one with it. Use outputText() where the exact bytes matter.
    std::vector<std::string> outputLines() {
        std::ifstream in(dir / "stdout", std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string outputText() {
        std::ifstream in(dir / "stdout", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The test builds the server, so no command line is parsed here. The descriptors are opened
    // and closed here, and the output may be read once this returns.
    int serve(const std::string& input, MCPServer& server) {
        const int in = openInput(input);
        const int out = openOutput();
        const int status = MCPStdioRunner::serve(server, in, out, errorWriter);
        ::close(in);
        ::close(out);
        return status;
    }
    // Goes through the whole program path: arguments, environment, then serving. The environment
    // is empty unless the test gives one, so neither a token nor a support folder is passed by
    // default.
    int run(const std::vector<std::string>& arguments, const std::string& input = "",
            const MCPStdioRunner::Environment& environment = {}) {
        const int in = openInput(input);
        const int out = openOutput();
        const int status = MCPStdioRunner::run(arguments, environment, in, out, errorWriter);
        ::close(in);
        ::close(out);
        return status;
    }
};

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
// Replies are compared as text, so the member order counts: pong(1) is
// {"id":1,"jsonrpc":"2.0","result":{}}, with the names sorted, although ping() writes jsonrpc
// first.
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }
// The expected refusal has no id member. The figure in it is the limit in bytes, 8 * 1024 * 1024 =
// 8388608, and must change together with maxLineBytes.
const std::string oversize = R"({"error":{"code":-32600,"message":"Message exceeds 8388608 bytes."},"jsonrpc":"2.0"})";

TEST_F(MCPStdioRunnerTest, ConfigurationDefaultsAndOptions) {
    // With no options the socket is agent.sock inside the given support folder, the token is
    // empty, the time-out is 120, the heartbeat 60 and debug is off.
    const auto config = MCPStdioRunner::configuration({}, {{"QARN_APP_SUPPORT_HOME", "/tmp/x"}});
    EXPECT_EQ(config, (MCPConfiguration{"/tmp/x/agent.sock", "", 120, 60, false}));

    // Of two --socket options the later one wins, giving /b.sock. The token from the environment
    // loses its surrounding blanks and line feed, so " tok\n" becomes "tok". A heartbeat of 0 is a
    // valid value, unlike a time-out of 0.
    const auto given = MCPStdioRunner::configuration(
        {"--socket", "/a.sock", "--timeout", "2.5", "--heartbeat", "0", "--debug", "--socket", "/b.sock"},
        {{"QARN_AGENT_TOKEN", " tok\n"}});
    EXPECT_EQ(given, (MCPConfiguration{"/b.sock", "tok", 2.5, 0, true}));
    // Numbers may be written with an exponent or in hexadecimal: 1e1 is 10 and 0x10 is 16.
    EXPECT_EQ(MCPStdioRunner::configuration({"--timeout", "1e1", "--heartbeat", "0x10"}, {}).timeout, 10);
    EXPECT_EQ(MCPStdioRunner::configuration({"--timeout", "1e1", "--heartbeat", "0x10"}, {}).heartbeat, 16);
}

TEST_F(MCPStdioRunnerTest, ConfigurationRefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // These strings must outlive the table below, which keeps bare pointers into them. The two
    // rules differ at zero: a time-out has to be above 0, while a heartbeat may be 0.
    const std::string timeout = "--timeout expects a positive number of seconds.";
    const std::string heartbeat = "--heartbeat expects seconds >= 0 (0 disables the heartbeat).";
    // The number has to fill the whole argument: a leading blank, a trailing unit and an empty
    // string are refused, and so are inf and nan, which C number parsing would accept. In the last
    // row --debug is valid, so the message names the option after it.
    const Case cases[] = {
        {{"--timeout"}, "Missing value for --timeout."},
        {{"--socket", "/s", "--token-file"}, "Missing value for --token-file."},
        {{"--timeout", "0"}, timeout.c_str()},
        {{"--timeout", "-1"}, timeout.c_str()},
        {{"--timeout", "abc"}, timeout.c_str()},
        {{"--timeout", ""}, timeout.c_str()},
        {{"--timeout", " 5"}, timeout.c_str()},
        {{"--timeout", "5s"}, timeout.c_str()},
        {{"--timeout", "inf"}, timeout.c_str()},
        {{"--heartbeat", "-0.5"}, heartbeat.c_str()},
        {{"--heartbeat", "nan"}, heartbeat.c_str()},
        {{"extra"}, "Unknown option: extra"},
        {{"--debug", "--verbose"}, "Unknown option: --verbose"},
    };
    for (const auto& c : cases) {
        try {
            // The failure line is reached when nothing is thrown. An exception of another type is
            // not caught here, and GoogleTest reports it as a failure of the test.
            MCPStdioRunner::configuration(c.arguments, {});
            ADD_FAILURE() << c.message;
        } catch (const MCPLaunchError& error) {
            EXPECT_EQ(error.kind(), MCPLaunchError::Kind::usage);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST_F(MCPStdioRunnerTest, TokenFileGivesItsFirstNonBlankLineAndOutranksTheEnvironment) {
    const auto tokenPath = (dir / "token").string();
    // The first line is empty and the second holds blanks and a carriage return, so both are
    // passed over. The third is trimmed to "secret", the fourth is not used, and the token in the
    // environment is ignored.
    std::ofstream(tokenPath) << "\n   \r\n \t secret \t\r\nsecond\n";
    const auto config = MCPStdioRunner::configuration({"--token-file", tokenPath}, {{"QARN_AGENT_TOKEN", "env"}});
    EXPECT_EQ(config.token, "secret");

    // Unicode line breaks count as well: U+2028 and U+2029 close two lines without text, and
    // U+0085 ends the line that holds the token. Split at line feeds alone, the file would be one
    // line and "rest" would end up in the token.
    std::ofstream(tokenPath) << "\u2028  \u2029\x0b tok\u0085rest";
    EXPECT_EQ(MCPStdioRunner::configuration({"--token-file", tokenPath}, {}).token, "tok");

    // Three files without a usable token: blank lines, no bytes at all, and bytes that are not
    // UTF-8, since 0xff and 0xfe never occur in it. The environment offers a token each time, yet
    // the launch must fail instead of falling back to it.
    for (const std::string& content : {std::string("\n  \n\t\n"), std::string(""), std::string("\xff\xfe token\n")}) {
        std::ofstream(tokenPath, std::ios::trunc | std::ios::binary) << content;
        try {
            MCPStdioRunner::configuration({"--token-file", tokenPath}, {{"QARN_AGENT_TOKEN", "env"}});
            ADD_FAILURE() << "accepted " << content;
        } catch (const MCPLaunchError& error) {
            EXPECT_EQ(error.kind(), MCPLaunchError::Kind::config);
            EXPECT_EQ(std::string(error.what()), "Cannot read token from '" + tokenPath + "'.");
        }
    }
    EXPECT_THROW(MCPStdioRunner::configuration({"--token-file", (dir / "missing").string()}, {}), MCPLaunchError);
}

TEST_F(MCPStdioRunnerTest, HelpAndVersionWinWhereverTheyStand) {
    // Here -h stands where the value of --socket belongs and still asks for help. In the next run
    // --version hides the unknown option, and in the third --help wins over a --version that comes
    // before it.
    EXPECT_EQ(run({"--socket", "-h"}), 0);
    EXPECT_EQ(outputText(), MCPStdioRunner::usageText() + "\n");
    EXPECT_EQ(run({"--bogus", "--version"}), 0);
    EXPECT_EQ(outputText(), "qarn-mcp 1.0.0 (agent-api-v1)\n");
    EXPECT_EQ(run({"--version", "--help"}), 0);
    EXPECT_EQ(outputText(), MCPStdioRunner::usageText() + "\n");
    EXPECT_TRUE(errors.empty());

    const std::string& usage = MCPStdioRunner::usageText();
    // Pins the number of line feeds, so a line added to the usage text or taken from it must be
    // counted here too.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 31);
    for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  "}) EXPECT_NE(usage.find(status), std::string::npos);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(usage.rfind("qarn-mcp 1.0.0 \u2014 MCP stdio server for Qarn (agent-api-v1)\n", 0), 0u);
    EXPECT_NE(usage.find("\nagent-api-v1 methods (import_midi,"), std::string::npos);
}

TEST_F(MCPStdioRunnerTest, ConfigurationErrorsPrintTheMessageAndUsageAndExitTwo) {
    // The input holds a valid ping, and the empty output shows that serving never began. The
    // message and the usage text reach the error writer as two separate texts, in that order.
    EXPECT_EQ(run({"--timeout"}, ping(1)), 2);
    EXPECT_EQ(errors, (std::vector<std::string>{"Missing value for --timeout.", MCPStdioRunner::usageText()}));
    EXPECT_EQ(outputText(), "");
}

TEST_F(MCPStdioRunnerTest, LinesAreFramedHandledOnceAndAnsweredInOrder) {
    NullTransport transport;
    // The transport lives on the stack, so the shared pointer gets a deleter that does nothing;
    // the default one would delete a local variable. The transport is declared before the server
    // and is therefore destroyed after it. The other tests that build a server rely on the same
    // order.
    MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}), MCPServerInfo::qarn());
    // Two messages in one read, a blank line, CRLF endings, and an unterminated tail that is dropped.
    const std::string longPing = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" +
                                 std::string(200000, 'x') + "\"}}";
    // Five line feeds end three messages and two blank lines, and the blank lines get no reply.
    // The padded ping is far below the size limit, so it is answered although it is long. ping(4)
    // has no line feed, and the input still ends with status 0.
    EXPECT_EQ(serve(ping(1) + "\n" + ping(2) + "\r\n\n\r\n" + longPing + "\n" + ping(4), server), 0);
    EXPECT_EQ(outputLines(), (std::vector<std::string>{pong(1), pong(2), pong(3)}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(MCPStdioRunnerTest, InvalidUTF8IsReplacedNotRefused) {
    NullTransport transport;
    MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}), MCPServerInfo::qarn());
    // The bad byte sits in an ordinary literal between raw ones, because a raw literal would keep
    // \xff as four characters. The reply carries U+FFFD, the bytes ef bf bd, in its place, so the
    // id differs from the one sent but the request is still answered.
    EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":"a)"
                    "\xff"
                    R"(","method":"ping"})"
                    "\n",
                    server),
              0);
    EXPECT_EQ(outputLines(),
              (std::vector<std::string>{"{\"id\":\"a\xef\xbf\xbd\",\"jsonrpc\":\"2.0\",\"result\":{}}"}));
}

TEST_F(MCPStdioRunnerTest, ExitEndsTheLoopAtOnce) {
    NullTransport transport;
    MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}), MCPServerInfo::qarn());
    // The exit message has no id and so gets no reply. ping(2) stands complete in the input behind
    // it and must stay unanswered, even if the same read brought it in.
    EXPECT_EQ(serve(ping(1) + "\n" + R"({"jsonrpc":"2.0","method":"exit"})" + "\n" + ping(2) + "\n", server), 0);
    EXPECT_EQ(outputLines(), (std::vector<std::string>{pong(1)}));
}

TEST_F(MCPStdioRunnerTest, OversizedMessagesAreRefusedAndTheNextOneIsServed) {
    NullTransport transport;
    MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}), MCPServerInfo::qarn());
    // Exactly one byte over the limit, terminated: one error, nothing else from it.
    std::string input(MCPStdioRunner::maxLineBytes + 1, 'a');
    input += "\n" + ping(1) + "\n";
    // The count leaves out the line feed: maxLineBytes + 1 letters are refused, while exactly
    // maxLineBytes letters are passed on in the second half of the test.
    EXPECT_EQ(serve(input, server), 0);
    EXPECT_EQ(outputLines(), (std::vector<std::string>{oversize, pong(1)}));

    // At the limit it is handled (as a parse error, being no JSON).
    std::string atLimit(MCPStdioRunner::maxLineBytes, 'a');
    EXPECT_EQ(serve(atLimit + "\n", server), 0);
    const auto lines = outputLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("-32700"), std::string::npos);
}

TEST_F(MCPStdioRunnerTest, AMessageThatPassesTheLimitBeforeItsLineFeedIsAnsweredOnce) {
    NullTransport transport;
    MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}), MCPServerInfo::qarn());
    // The line feed stands at offset `length`, after letters 0 to length - 1. If the limit is a
    // whole number of chunks and reads are full, limit + 2 * chunk makes it the first byte of a
    // read, and one less makes it the last byte of the read before.
    constexpr std::size_t limit = MCPStdioRunner::maxLineBytes;
    constexpr std::size_t chunk = MCPStdioRunner::readBufferBytes;
    // Line lengths that put the line feed in the middle of a read, first and last in one, and
    // past twice the limit. The rest of the line after the answer is never a message of its own.
    for (const std::size_t length : {limit + 200000, limit + 2 * chunk, limit + 2 * chunk - 1, 2 * limit + 5}) {
        const std::string input = std::string(length, 'a') + "\n" + ping(5) + "\n";
        EXPECT_EQ(serve(input, server), 0);
        // One refusal and then pong(5) is the whole output. A reader that took the rest of a
        // refused line for a new message would add a parse error or a second refusal; the longest
        // line, past twice the limit, tests the second case.
        EXPECT_EQ(outputLines(), (std::vector<std::string>{oversize, pong(5)})) << length;
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(MCPStdioRunnerTest, ReadFailuresEndWithStatusOne) {
    NullTransport transport;
    MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}), MCPServerInfo::qarn());
    const int out = openOutput();
    EXPECT_EQ(MCPStdioRunner::serve(server, out, out, errorWriter), 1);  // a write-only descriptor cannot be read
    ::close(out);
    // The number comes from EBADF, so the expected text follows the platform's own value. A failed
    // read gives its message alone, without the usage text that follows a bad command line.
    EXPECT_EQ(errors, (std::vector<std::string>{"read(stdin) failed (errno " + std::to_string(EBADF) + ")"}));
}

TEST_F(MCPStdioRunnerTest, ToolCallsReachTheSocketWithTheTokenAndDebugLinesGoToStandardError) {
    testing::FakeAgentServer agent(dir / "agent.sock");
    const auto tokenPath = (dir / "token").string();
    std::ofstream(tokenPath) << "tok\n";
    // Four messages but three replies, because the notification has no id. lines[1] below is
    // therefore the answer to id 2.
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query_state"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add_bus","arguments":{"name":"B"}}})"
        "\n";
    EXPECT_EQ(
        run({"--socket", agent.socketPath().string(), "--token-file", tokenPath, "--heartbeat", "0", "--debug"}, input),
        0);
    const auto lines = outputLines();
    ASSERT_EQ(lines.size(), 3u);
    // Looking up a member gives a pointer, hence the mix of * and ->. The fake agent's reply names
    // the method it was asked for, and it must arrive unchanged as the structured content.
    EXPECT_EQ(*V::decode(lines[1])["result"]->operator[]("structuredContent"),
              V::object({{"method", V::string("query_state")}}));
    // authenticate comes first and is sent once, with the token read from the file. Both tool
    // calls then share one connection, and their arguments become the request's params as they
    // are. The heartbeat is off, so the list holds just what the input causes.
    EXPECT_EQ(agent.methods(), (std::vector<std::string>{"authenticate", "query_state", "add_bus"}));
    EXPECT_EQ(agent.requests()[0].params, V::object({{"token", V::string("tok")}}));
    EXPECT_EQ(agent.requests()[2].params, V::object({{"name", V::string("B")}}));
    EXPECT_EQ(agent.connectionCount(), 1);
    // The question mark stands for the client name, because this initialize message carries no
    // client information.
    EXPECT_EQ(errors,
              (std::vector<std::string>{"[qarn-mcp] initialize client=? protocol=2025-06-18", "[qarn-mcp] initialized",
                                        "[qarn-mcp] tools/call query_state", "[qarn-mcp] tools/call add_bus"}));
}

TEST_F(MCPStdioRunnerTest, WithoutAWorkstationToolCallsFailAsResultsAndNothingGoesToStandardError) {
    const std::string socket = (dir / "none.sock").string();
    // Nothing creates this socket. The ping is answered all the same, so serving does not depend
    // on reaching the agent; the failure shows up when a tool is called.
    EXPECT_EQ(run({"--socket", socket, "--heartbeat", "0"},
                  ping(1) + "\n" +
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query_state"}})"
                      "\n"),
              0);
    const auto lines = outputLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], pong(1));
    // The result is copied out of the decoded reply, so it stays valid in the statements below.
    // The failure is a normal result with isError set, not a JSON-RPC error, and it comes twice:
    // as structured members and as one line of text built from them.
    const V result = *V::decode(lines[1])["result"];
    EXPECT_EQ(result["isError"]->boolValue(), true);
    const V error = *result["structuredContent"]->operator[]("error");
    EXPECT_EQ(error["code"]->intValue(), -32020);
    EXPECT_EQ(error["reason"]->stringValue(), "connection_failed");
    EXPECT_EQ(error["message"]->stringValue()->rfind("Cannot reach Qarn at ", 0), 0u);
    EXPECT_EQ(result["content"]->arrayValue()->at(0)["text"]->stringValue(),
              "error [-32020] connection_failed: " + *error["message"]->stringValue());
    EXPECT_TRUE(errors.empty());
}

// A tool call whose answer comes too late tells the agent what becomes of the request, as qarn-cli's
// time-out tells its user: an agent that hears only that it timed out runs the export again.
TEST_F(MCPStdioRunnerTest, ATimedOutToolCallSaysWhatBecomesOfTheRequest) {
    testing::FakeAgentServer agent(dir / "agent.sock");
    // Authentication has to succeed, or the calls would fail before they could time out. Other
    // requests get no reply, so both tool calls run into the time-out of 0.2 seconds.
    agent.setHandler([](const testing::FakeAgentServer::Request& r) {
        if (r.method == "authenticate") return testing::FakeAgentServer::defaultReply(r);
        return testing::FakeAgentServer::Reply::none();
    });
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"export_mix","arguments":{"path":"/m.wav"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add_bus","arguments":{"name":"B"}}})"
        "\n";
    EXPECT_EQ(run({"--socket", agent.socketPath().string(), "--timeout", "0.2", "--heartbeat", "0"}, input), 0);
    const auto lines = outputLines();
    ASSERT_EQ(lines.size(), 2u);
    // One text per call, in input order. The export names the path given in its arguments, so the
    // agent knows where to look for the file; the other write points to query_state, since it may
    // have been applied.
    const std::vector<std::string> expected = {
        "Timed out waiting for Qarn to answer. An export whose render has begun goes on in Qarn; its file will be at "
        "/m.wav. One whose render had not begun is not run.",
        "Timed out waiting for Qarn to answer. A request that had not begun by then (one waiting behind another "
        "write, such as an export) is not run; one that had begun may still be applied: look at the project "
        "(query_state) before sending it again."};
    for (size_t i = 0; i < lines.size(); ++i) {
        const V result = *V::decode(lines[i])["result"];
        EXPECT_EQ(result["isError"]->boolValue(), true);
        const V error = *result["structuredContent"]->operator[]("error");
        EXPECT_EQ(error["reason"]->stringValue(), "timeout");
        EXPECT_EQ(error["message"]->stringValue(), expected[i]);
    }
}

// The statuses qarn-mcp's usage text and its page list are those its return paths give: each path
// is taken here and its status gathered, so a path that returns a new status fails until both
// name it.
TEST_F(MCPStdioRunnerTest, TheDocumentedExitStatusesAreThoseTheProgramReturns) {
    std::set<int> returned;
    const auto tokenPath = (dir / "empty-token").string();
    std::ofstream(tokenPath) << "\n";
    const std::string socket = (dir / "none.sock").string();
    struct Path {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        int status;
    };
    // A token file without a token ends with the same status as an unknown option, although the
    // two errors differ in kind. Both ways a session ends normally, end of input and an exit
    // message, give ok.
    const std::vector<Path> paths = {
        {"--help", {"--help"}, "", MCPExit::ok},
        {"--version", {"--version"}, "", MCPExit::ok},
        {"an unknown option", {"--bogus"}, "", MCPExit::usage},
        {"a token file without a token", {"--token-file", tokenPath}, "", MCPExit::usage},
        {"the end of standard input", {"--socket", socket, "--heartbeat", "0"}, ping(1) + "\n", MCPExit::ok},
        {"exit",
         {"--socket", socket, "--heartbeat", "0"},
         R"({"jsonrpc":"2.0","method":"exit"})"
         "\n",
         MCPExit::ok},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        const int status = run(path.arguments, path.input);
        EXPECT_EQ(status, path.status);
        returned.insert(status);
    }
    {
        // This path needs serve() with an unreadable descriptor, because the fixture's run() opens
        // an input that can be read.
        SCOPED_TRACE("a failed read of standard input");
        NullTransport transport;
        MCPServer server(std::shared_ptr<MCPAgentTransport>(&transport, [](MCPAgentTransport*) {}),
                         MCPServerInfo::qarn());
        const int out = openOutput();
        const int status = MCPStdioRunner::serve(server, out, out, errorWriter);
        ::close(out);
        EXPECT_EQ(status, MCPExit::inputFailed);
        returned.insert(status);
    }
    // Equality works both ways: a declared status that no path above returns fails as well, so a
    // new one needs a path here.
    EXPECT_EQ(returned, (std::set<int>(MCPExit::all.begin(), MCPExit::all.end())));

    const std::string& usage = MCPStdioRunner::usageText();
    const size_t block = usage.find("\nExit status:\n");
    ASSERT_NE(block, std::string::npos);
    std::set<int> listed;
    // The 14 skipped characters are the heading with its two line feeds. Reading stops at the
    // first line not indented by two spaces. std::stoi throws on a line without a leading number,
    // so text wrapped onto an indented line of its own would fail the test.
    std::istringstream lines(usage.substr(block + 14));
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;)
        listed.insert(std::stoi(line.substr(2)));
    EXPECT_EQ(listed, returned) << usage;
    EXPECT_EQ(testing::documentedExitStatuses("docs/clients.md", "### Exit statuses of qarn-mcp"), returned);
}

}  // namespace
}  // namespace qarn
