/*
 * Checks the qarn-cli client from its command line to its exit status, with a fake server
 * listening on a Unix socket in a temporary directory. In most tests the client runs in-process:
 * arguments and an environment map go into AgentCLI::run, and the status and the text passed to
 * its two writers come back as an Outcome. The last test starts the built executable instead and
 * gathers the same Outcome through pipes. A handler installed on the server before a run decides
 * how that run is answered. The server's connection count and received lines add up over the runs
 * of one test, so assertions on them depend on the order of the runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>

#include "agent/client/AgentCLI.h"
#include "agent/client/AgentCLIParser.h"
#include "agent/protocol/AgentAPIErrorCode.h"
#include "support/DocumentedExitStatuses.h"
#include "support/FakeAgentServer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::FakeAgentServer;
using Reply = FakeAgentServer::Reply;
using Request = FakeAgentServer::Request;

// What one run of the client left behind, in-process or spawned. The status stays -1 when a
// spawned program could not be started or did not exit normally, so it can't be mistaken for a
// real exit status, which is 0 or more.
struct Outcome {
    int32_t status = -1;
    std::string out;
    std::string err;
    // Counted by the fixture's run(); spawnProgram leaves it at 0, because a pipe doesn't show how
    // many writes produced its bytes.
    int errWrites = 0;
};

class AgentCLITest : public ::testing::Test {
protected:
    // Declared before the server, whose initializer uses it. Members are destroyed in reverse
    // order, so the server goes first and its directory after it.
    testing::TempDir dir;
    FakeAgentServer server{dir / "agent.sock"};
    // QARN_APP_SUPPORT_HOME names the directory that holds agent.sock, which is how the client
    // finds the fake server without a --socket option. Tests erase or change entries freely:
    // GoogleTest builds a new fixture for each test, so a change doesn't reach the next one.
    AgentCLIEnvironment environment{{"QARN_APP_SUPPORT_HOME", dir.path().string()}, {"QARN_AGENT_TOKEN", "tok"}};

    // The writers add the line feed, as the program's own do.
    Outcome run(const std::vector<std::string>& arguments) {
        Outcome o;
        o.status = AgentCLI::run(
            arguments, environment, [&](std::string_view text) { o.out.append(text).append("\n"); },
            [&](std::string_view text) {
                o.err.append(text).append("\n");
                // Counts calls, not lines, so a test can tell an error delivered in one piece from
                // one delivered in several.
                ++o.errWrites;
            });
        return o;
    }

    // Lets the sign-in succeed and fails whatever request follows, so the error belongs to the
    // command and not to the authentication. The error also carries a data object with a reason;
    // the texts the tests expect don't contain it. The handler copies code and message, since it
    // outlives this call.
    void answerWithError(int64_t code, const std::string& message) {
        server.setHandler([code, message](const Request& r) {
            if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
            return Reply::error(r, code, message, AgentJSONValue::object({{"reason", AgentJSONValue::string("x")}}));
        });
    }
};

// An error of each kind, with a code of the workstation for `rpc`.
AgentCLIError errorOfKind(AgentCLIError::Kind kind, int64_t code) {
    // There is no default case, so a compiler that checks switches over enums can point out a kind
    // added later. The code is used for the rpc kind alone; callers may pass anything for the
    // others.
    switch (kind) {
        case AgentCLIError::Kind::usage: return AgentCLIError::usage("u");
        case AgentCLIError::Kind::connection: return AgentCLIError::connection("c");
        case AgentCLIError::Kind::connectionDropped: return AgentCLIError::connectionDropped("d");
        case AgentCLIError::Kind::rpc: return AgentCLIError::rpc(AgentRPCErrorObject(code, "m"));
        case AgentCLIError::Kind::protocolViolation: return AgentCLIError::protocolViolation("p");
        case AgentCLIError::Kind::timeout: return AgentCLIError::timeout();
    }
    // Reached when the value is none of the cases above; the function still has to return
    // something.
    return AgentCLIError::usage("u");
}

// Every status qarn-cli can end with: those of its own paths (help, a refused command line, no
// token, a success) and what every error the client can meet maps to, each error code of the
// workstation and one it does not know included.
std::set<int32_t> statusesTheProgramReturns() {
    // Success comes from no error, so it has to be put in by hand. The rest is derived from
    // AgentCLI::exitCode, and since this is a set, codes that share a status collapse into one
    // entry: -32005 and -32006 both give 6.
    std::set<int32_t> statuses = {AgentCLIExit::success, AgentCLIExit::usage};
    for (const AgentCLIError::Kind kind : allAgentCLIErrorKinds) {
        if (kind != AgentCLIError::Kind::rpc) {
            statuses.insert(AgentCLI::exitCode(errorOfKind(kind, 0)));
            continue;
        }
        for (const AgentAPIErrorCode code : allAgentAPIErrorCodes)
            statuses.insert(AgentCLI::exitCode(errorOfKind(kind, rawValue(code))));
        statuses.insert(AgentCLI::exitCode(errorOfKind(kind, -31999)));
    }
    return statuses;
}

// The statuses the "Exit status:" lines of a usage text list.
std::set<int32_t> exitStatusLines(const std::string& usage) {
    std::set<int32_t> listed;
    const size_t block = usage.find("\nExit status:\n");
    // ASSERT_NE can't be used in a function that returns a value, so the failure is recorded here
    // and the early return below keeps npos out of the arithmetic.
    EXPECT_NE(block, std::string::npos);
    if (block == std::string::npos) return listed;
    // 14 is the length of the heading searched for, both line feeds included, so the text starts
    // at the first listed status. It has to change with the heading.
    std::istringstream lines(usage.substr(block + 14));
    // The list ends at the first line not indented by two spaces, such as the blank line after it.
    // std::stoi reads the leading number and ignores the description behind it, but throws on an
    // indented line that doesn't start with a number, so a description wrapped onto a second line
    // would break this.
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;)
        listed.insert(std::stoi(line.substr(2)));
    return listed;
}

TEST_F(AgentCLITest, UsageTextIsTheDocumentedOneWithTheLinuxSocketPath) {
    const std::string& usage = AgentCLI::usageText();
    // Size and line count pin the whole text, including parts not quoted below: an intended edit
    // of the usage has to update both numbers. The size is in bytes, so the dash in the title
    // counts as three in UTF-8.
    EXPECT_EQ(usage.size(), 5878u);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 122);
    // rfind with position 0 can match at the start alone, which makes it a "starts with" test; the
    // tests below use it the same way.
    EXPECT_EQ(usage.rfind("qarn-cli \u2014 Qarn agent-api-v1 client\n\nUsage:\n", 0), 0u);
    EXPECT_NE(usage.find("\nGlobal options:\n  " + std::string(AgentCLI::socketOptionLine) + "\n  --token <token>"),
              std::string::npos);
    EXPECT_EQ(AgentCLI::socketOptionLine,
              "--socket <path>   Unix socket (default: agent.sock in $QARN_APP_SUPPORT_HOME, else in\n"
              "                    $XDG_DATA_HOME/Qarn, ~/.local/share/Qarn)");
    EXPECT_NE(usage.find("\n  write_automation --track <id> --lane volume|pan|effectParam|effectMix\n"),
              std::string::npos);
    // The commands' lines are those a refused option quotes.
    EXPECT_NE(usage.find("\nCommands:\n" + AgentCLIParser::commandsUsage() + "\n\nExit status:\n"), std::string::npos);
    // The statuses listed are those the program returns (see below).
    EXPECT_EQ(exitStatusLines(usage), statusesTheProgramReturns());
    // The text ends without a line feed. The writer adds it, which is why the other tests compare
    // against usageText() + "\n".
    const std::string tail = "the default).\nThird-party tools and their output are the user's own responsibility.";
    EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
    EXPECT_NE(usage.find("qarn-host must be running with its agent socket\non (\"enabled\": true under \"agentAccess\" "
                         "in its settings.json, the default)."),
              std::string::npos);
}

// The statuses of the program's own paths are those statusesTheProgramReturns takes, and its page
// in the docs lists exactly the statuses it returns.
TEST_F(AgentCLITest, TheDocumentedExitStatusesAreThoseTheProgramReturns) {
    // The order matters: the first ping still has its token and succeeds, the second runs after
    // the token is erased and is refused. With help and the unknown option that makes two
    // successes and two usage errors, hence a set of two.
    std::set<int32_t> own;
    own.insert(run({"--help"}).status);
    own.insert(run({"--bogus", "ping"}).status);
    own.insert(run({"ping"}).status);
    environment.erase("QARN_AGENT_TOKEN");
    own.insert(run({"ping"}).status);
    EXPECT_EQ(own, (std::set<int32_t>{AgentCLIExit::success, AgentCLIExit::usage}));
    // The section is found by its heading, so the page's path and heading have to be kept in step
    // with these strings.
    const std::set<int32_t> documented = testing::documentedExitStatuses("docs/agent-socket.md",
                                                                         "### Exit statuses of qarn-cli");
    EXPECT_EQ(documented, statusesTheProgramReturns());
}

TEST_F(AgentCLITest, HelpPrintsTheUsageWithoutTokenOrConnection) {
    // Without a token any command that needed one would end with status 2, so status 0 below shows
    // that help is handled before the token is looked at.
    environment.erase("QARN_AGENT_TOKEN");
    for (const char* help : {"--help", "-h", "help"}) {
        const Outcome o = run({help});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, AgentCLI::usageText() + "\n");
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(AgentCLITest, CommandLineErrorsPrintMessageAndUsageInPlainText) {
    const Outcome none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Missing command. Run `qarn-cli --help` for usage.\n" + AgentCLI::usageText() + "\n");
    // Even with --json a refused command line is reported as plain text followed by the usage. A
    // bad payload, tested further down, is reported as JSON instead.
    const Outcome unknown = run({"--json", "--bogus", "ping"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "Unknown option: --bogus\n" + AgentCLI::usageText() + "\n");
    const Outcome extra = run({"query_state", "extra", "--token", "t"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.out, "");
    EXPECT_EQ(extra.err, "Unexpected argument 'extra' for query_state.\n" + AgentCLI::usageText() + "\n");
    EXPECT_EQ(server.connectionCount(), 0);
}

// An option of another command is refused with the command's usage and sends nothing: the tempo
// of the whole song is not changed by a tempo change meant for bar 5.
TEST_F(AgentCLITest, AnOptionOfAnotherCommandSendsNothing) {
    const std::vector<std::vector<std::string>> lines = {
        {"set_tempo", "--bpm", "90", "--at", "5"},
        {"set_tempo", "--bpm", "90", "--volume", "-3"},
        {"export_mix", (dir / "A.wav").string(), "--path", (dir / "B.wav").string()},
        {"delete_track", "--track", "X", "--tracks", "Y"},
        {"list_notes", "--track", "X", "--range", "1-2"},
    };
    for (const auto& line : lines) {
        const Outcome o = run(line);
        EXPECT_EQ(o.status, 2) << line.front();
        EXPECT_EQ(o.out, "");
        // Each row ends with the foreign option and its value, so the option is the last element
        // but one: of the five words of the first row it is index 3, "--at". A new row has to keep
        // that shape.
        const std::string& option = line[line.size() - 2];
        // Compares the beginning alone: the refusal, then the usage of this one command. What
        // follows is not checked.
        EXPECT_EQ(o.err.rfind(line.front() + " does not take " + option + ".\nUsage:\n" +
                                  AgentCLIParser::commandUsage(line.front()) + "\n",
                              0),
                  0u)
            << o.err;
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

// Two ways of giving one thing, given together, send nothing: the later one does not quietly win.
TEST_F(AgentCLITest, TwoAlternativesTogetherSendNothing) {
    // The file is not created, so the rows that name it have to be refused for the pair of
    // options, before its contents could matter.
    const std::string notes = (dir / "n.json").string();
    const std::vector<std::vector<std::string>> lines = {
        {"delete_notes", "--track", "t", "--ids", "N", "--json", R"({"note":12})"},
        {"add_notes", "--track", "t", "--json", "[]", "--notes", "[]"},
        {"update_notes", "--track", "t", "--set", "{}", "--json", "{}"},
        {"write_cc", "--track", "t", "--range", "1-2", "--controller", "7", "--pattern", "{}", "--json", "{}"},
        {"delete_notes", "--track", "t", "--filter", "{}", "--json", "{}"},
        {"add_notes", "--track", "t", "--notes", "[]", "--notes-file", notes},
        {"set_effect_chain", "--track", "t", "--effects", "[]", "--effects-file", notes},
        {"import_midi", (dir / "a.mid").string(), "--tempo", "--no-tempo"},
    };
    for (const auto& line : lines) {
        const Outcome o = run(line);
        EXPECT_EQ(o.status, 2) << line.front();
        EXPECT_EQ(o.out, "");
        // The pair named differs from row to row, so just the common opening is compared.
        EXPECT_EQ(o.err.rfind("Use either ", 0), 0u) << o.err;
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

// Both ways of lacking a token, an empty option and an unset variable, give the same plain message
// with status 2 and without the usage text.
TEST_F(AgentCLITest, AMissingTokenStopsBeforeConnecting) {
    const std::string message =
        "Missing token: pass --token or set QARN_AGENT_TOKEN (the token of a client connected with "
        "`qarn-host --connect-client` is in the token file it printed, ~/.qarn-agent-token-<kind>; the "
        "default client's is on the access card Qarn-MCP-\u63a5\u5165.md beside the agent socket, which qarn-host "
        "writes at its start while that client exists and is enabled).\n";
    // The environment still holds "tok" here. An empty --token overrides it and counts as missing;
    // it does not fall back to the variable.
    const Outcome empty = run({"--json", "ping", "--token", ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, message);
    environment.erase("QARN_AGENT_TOKEN");
    // Unlike --help, --version needs a token and stops with the same message.
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 2);
    EXPECT_EQ(version.err, message);
    EXPECT_EQ(server.connectionCount(), 0);
}

// The command line itself parses, but the payload is an object where an array is needed. This
// error follows the output mode: a JSON object by default, the bare message with --human. The code
// in the object doesn't decide the status: -32603 with kind "usage" ends with 2, while the same
// code sent by the server ends with 1.
TEST_F(AgentCLITest, ABadPayloadIsAUsageErrorAndNothingIsSent) {
    const Outcome json = run({"add_notes", "--track", "t", "--json", "{}"});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(
        json.err,
        R"({"error":{"code":-32603,"kind":"usage","message":"--json\/--notes payload must be a JSON array of note objects."}})"
        "\n");
    const Outcome human = run({"--human", "add_notes", "--track", "t", "--json", "{}"});
    EXPECT_EQ(human.err, "--json/--notes payload must be a JSON array of note objects.\n");
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(AgentCLITest, SuccessPrintsTheResultAndSendsExactlyOneRequest) {
    server.setHandler([](const Request& r) {
        if (r.method == "authenticate") return FakeAgentServer::defaultReply(r);
        // The id is fixed at 1 because a run signs in with id 0 and sends its command with id 1.
        // The keys are deliberately not in alphabetical order: the expected output is sorted, so
        // it can't be a mere copy of the server's line.
        return Reply::line(
            R"({"jsonrpc":"2.0","id":1,"result":{"project":{"name":"Song"},"tracks":[1],"audio_tracks":[],"arrangement":{"tempo":98}}})");
    });
    const Outcome json = run({"query_state"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, R"({"arrangement":{"tempo":98},"audio_tracks":[],"project":{"name":"Song"},"tracks":[1]})"
                        "\n");
    EXPECT_EQ(json.err, "");
    // ASSERT rather than EXPECT: comparing lines makes no sense until the sign-in and the command
    // have both been recorded.
    ASSERT_TRUE(server.waitForLines(2));
    EXPECT_EQ(server.lines(),
              (std::vector<std::string>{
                  "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"authenticate\",\"params\":{\"token\":\"tok\"}}\n",
                  "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"query_state\"}\n"}));

    const Outcome pretty = run({"query_state", "--pretty", "--token", "other"});
    EXPECT_EQ(pretty.out,
              "{\n  \"arrangement\": {\n    \"tempo\": 98\n  },\n  \"audio_tracks\": [],\n  \"project\": {\n"
              "    \"name\": \"Song\"\n  },\n  \"tracks\": [\n    1\n  ]\n}\n")
        << pretty.out;
    // The summary counts the arrays: "tracks" has one element, "audio_tracks" none, and the tempo
    // is taken from "arrangement".
    const Outcome human = run({"query_state", "--human"});
    EXPECT_EQ(human.out, "Song: 1 MIDI track(s), 0 audio track(s), 98 BPM\n");
    // Three runs with two lines each make six, so index 2 is the sign-in of the second run, the
    // one whose --token replaced the environment's. The ASSERT also guards that index.
    ASSERT_TRUE(server.waitForLines(6));
    EXPECT_EQ(server.lines()[2],
              "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"authenticate\",\"params\":{\"token\":\"other\"}}\n");
    EXPECT_EQ(server.connectionCount(), 3);
}

TEST_F(AgentCLITest, ServerErrorsMapToExitStatusesByCode) {
    // Pairs of a server code and the status it must produce. Several codes share a status, and
    // codes without a status of their own, such as 0, end with 1.
    const struct {
        int64_t code;
        int32_t status;
    } cases[] = {{-32700, 2}, {-32600, 2}, {-32601, 2}, {-32602, 2}, {-32603, 1}, {-32001, 4},
                 {-32002, 5}, {-32003, 5}, {-32004, 8}, {-32005, 6}, {-32006, 6}, {-32007, 7},
                 {-32008, 1}, {-32009, 1}, {-32010, 9}, {-32099, 1}, {0, 1}};
    for (const auto& c : cases) {
        // Replaces the handler of the previous round, so both runs below meet the current code.
        // The slash in the message is there to show the escaping: plain with --human, written as
        // \/ in JSON.
        answerWithError(c.code, "Nope/no.");
        const Outcome human = run({"query_state", "--human"});
        EXPECT_EQ(human.status, c.status) << c.code;
        EXPECT_EQ(human.err, "Nope/no.\n");
        EXPECT_EQ(human.out, "");
        const Outcome json = run({"query_state"});
        EXPECT_EQ(json.status, c.status) << c.code;
        EXPECT_EQ(json.err, "{\"error\":{\"code\":" + std::to_string(c.code) +
                                ",\"kind\":\"rpc\",\"message\":\"Nope\\/no.\"}}\n");
        // The whole error object reaches the writer in a single call.
        EXPECT_EQ(json.errWrites, 1);
    }
}

TEST_F(AgentCLITest, ConnectionClassFailuresExitWithThree) {
    // Dropped while a write was in flight.
    server.setHandler([](const Request& r) {
        // Each method stands for one way to fail: undo loses its connection, query_state gets
        // valid JSON that is no JSON-RPC response, get_transport gets no answer. The sign-in falls
        // through to the default reply, so the failures hit the command itself.
        if (r.method == "undo") return Reply::close();
        if (r.method == "query_state") return Reply::line("{}");
        if (r.method == "get_transport") return Reply::none();
        return FakeAgentServer::defaultReply(r);
    });
    const Outcome dropped = run({"undo"});
    EXPECT_EQ(dropped.status, 3);
    EXPECT_EQ(
        dropped.err,
        "{\"error\":{\"code\":-32023,\"kind\":\"connection\",\"message\":\"Connection to Qarn dropped while 'undo' "
        "was in flight. The request may or may not have been applied \u2014 read the project state (query_state) "
        "before retrying a write.\"}}\n");

    const Outcome malformed = run({"query_state"});
    EXPECT_EQ(malformed.status, 3);
    EXPECT_EQ(malformed.err, R"({"error":{"code":-32603,"kind":"protocol","message":"Malformed response from Qarn."}})"
                             "\n");

    // The server stays silent, so this run lasts the full time-out; 0.2 seconds keeps the test
    // short.
    const Outcome late = run({"get_transport", "--timeout", "0.2"});
    EXPECT_EQ(late.status, 3);
    EXPECT_EQ(late.err,
              R"({"error":{"code":-32603,"kind":"timeout","message":"Timed out waiting for Qarn to answer. A request )"
              R"(that had not begun by then is not run."}})"
              "\n");

    const Outcome plainLate = run({"get_transport", "--timeout", "0.2", "--human"});
    EXPECT_EQ(plainLate.err,
              "Timed out waiting for Qarn to answer. A request that had not begun by then is not run.\n");

    // Points the client at a directory without a socket. It comes last because every later run in
    // this test would look there too.
    environment["QARN_APP_SUPPORT_HOME"] = (dir / "elsewhere").string();
    const Outcome unreachable = run({"ping"});
    EXPECT_EQ(unreachable.status, 3);
    std::string escaped = (dir / "elsewhere" / "agent.sock").string();
    // Escapes the path as the client's JSON does. The step of 2 passes over the inserted backslash
    // and the slash behind it: "/a" becomes "\/a" and the search goes on at index 2. With a
    // smaller step the same slash would be found again and the loop would not end.
    for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.replace(at, 1, "\\/");
    EXPECT_EQ(unreachable.err,
              "{\"error\":{\"code\":-32603,\"kind\":\"connection\",\"message\":\"Cannot reach Qarn at " + escaped +
                  ". Is qarn-host running, with \\\"enabled\\\": true under \\\"agentAccess\\\" in its "
                  "settings.json (the default)?\"}}\n");
}

// A request whose answer comes too late: the time-out says what becomes of it. The client closes
// its connection, and the host runs no request whose client had gone before it began; one that had
// begun may still be applied, and an export whose render has begun goes on (a client that stops
// waiting has not cancelled), so the time-out says where its files will be. One that timed out
// signing in never sent its request.
TEST_F(AgentCLITest, ATimeOutSaysWhatBecomesOfTheRequest) {
    // Atomic because run() blocks this thread while the server answers, so the handler reads the
    // flag on another thread.
    std::atomic<bool> answerSignIn{true};
    server.setHandler([&](const Request& r) {
        if (r.method == "authenticate" && answerSignIn) return FakeAgentServer::defaultReply(r);
        return Reply::none();
    });
    const std::string mix = (dir / "out" / "mix.wav").string();
    const std::string stems = (dir / "out" / "stems").string();
    const std::string write =
        "A request that had not begun by then (one waiting behind another write, such as an export) is not run; "
        "one that had begun may still be applied: look at the project (query_state) before sending it again.";
    // The wording depends on the command and on how far it got. The exports of audio name where
    // their files will be; export_midi gets the text for ordinary writes, and a pure query gets
    // the shortest one. The same add_notes line appears twice: with the sign-in answered it may
    // still be applied, without that it was not sent.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
        bool signInAnswered = true;
    } cases[] = {
        {{"export_mix", mix},
         "An export whose render has begun goes on in Qarn; its file will be at " + mix +
             ". One whose render had not begun is not run."},
        {{"export_audio_clip", "--track", "T", "--path", mix},
         "An export whose render has begun goes on in Qarn; its file will be at " + mix +
             ". One whose render had not begun is not run."},
        {{"export_stems", stems},
         "An export whose render has begun goes on in Qarn; its stems will be in " + stems +
             ". One whose render had not begun is not run."},
        {{"export_midi", mix}, write},
        {{"undo"}, write},
        {{"add_notes", "--track", "T", "--notes", R"([{"pitch":60,"start":0,"duration":480}])"}, write},
        {{"query_state"}, "A request that had not begun by then is not run."},
        {{"add_notes", "--track", "T", "--notes", R"([{"pitch":60,"start":0,"duration":480}])"},
         "The request was not sent.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + (c.signInAnswered ? "" : ", signing in"));
        // Has to be set before the run, as the sign-in is the first thing the handler is asked.
        answerSignIn = c.signInAnswered;
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--timeout", "0.2", "--human"});
        const Outcome late = run(arguments);
        EXPECT_EQ(late.status, 3);
        EXPECT_EQ(late.err, "Timed out waiting for Qarn to answer. " + c.message + "\n");
    }
    // The last row left the sign-in unanswered. Without this reset the run below would report that
    // the request was not sent.
    answerSignIn = true;
    const Outcome json = run({"export_stems", stems, "--timeout", "0.2"});
    std::string escaped = stems;
    // The same escaping loop as in the test above, again in steps of 2.
    for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.replace(at, 1, "\\/");
    EXPECT_EQ(json.err, R"({"error":{"code":-32603,"kind":"timeout","message":"Timed out waiting for Qarn to answer. )"
                        "An export whose render has begun goes on in Qarn; its stems will be in " +
                            escaped + ". One whose render had not begun is not run.\"}}\n");
}

// A dropped connection shares both status and kind with one that could not be made. A protocol
// violation and a time-out share the status but are told apart by their kind.
TEST_F(AgentCLITest, ExitCodeAndKindOfEachErrorCase) {
    EXPECT_EQ(AgentCLI::exitCode(AgentCLIError::usage("u")), AgentCLIExit::usage);
    EXPECT_EQ(AgentCLI::exitCode(AgentCLIError::connection("c")), AgentCLIExit::connection);
    EXPECT_EQ(AgentCLI::exitCode(AgentCLIError::connectionDropped("d")), AgentCLIExit::connection);
    EXPECT_EQ(AgentCLI::exitCode(AgentCLIError::protocolViolation("p")), AgentCLIExit::connection);
    EXPECT_EQ(AgentCLI::exitCode(AgentCLIError::timeout()), AgentCLIExit::connection);
    EXPECT_EQ(AgentCLI::kind(AgentCLIError::usage("u")), "usage");
    EXPECT_EQ(AgentCLI::kind(AgentCLIError::connectionDropped("d")), "connection");
    EXPECT_EQ(AgentCLI::kind(AgentCLIError::protocolViolation("p")), "protocol");
    EXPECT_EQ(AgentCLI::kind(AgentCLIError::rpc(AgentRPCErrorObject(-32007, "m"))), "rpc");
    EXPECT_EQ(AgentCLIError::rpc(AgentRPCErrorObject(-32007, "m")).describe(), "rpc(code: -32007, message: \"m\")");
    EXPECT_EQ(AgentCLIError::usage("u").describe(), "usage(\"u\")");
    // A time-out has no code of its own; the -32603 in its JSON output is filled in when the error
    // is printed.
    EXPECT_EQ(AgentCLIError::timeout().rpcCode(), std::nullopt);
}

// --- The program itself -------------------------------------------------------------------------

std::filesystem::path programPath() {
    // /proc/self/exe is a link to the running test binary, so qarn-cli is looked for beside it,
    // whatever the working directory.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qarn-cli";
}

// Runs the executable to its end and returns what it wrote and its status. The environment given
// is the child's entire environment: nothing of the test's own is inherited, so a token left out
// here is really absent.
Outcome spawnProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    Outcome o;
    int out[2], err[2];
    // O_CLOEXEC closes the original pipe ends in the child when the program starts. The copies
    // made by dup2 don't carry the flag, so the child keeps just its standard output and error.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const std::string program = programPath().string();
    // posix_spawn takes pointers to non-const char, hence the casts. The pointers refer to strings
    // owned by this function or its caller, which outlive the call, and both arrays must end with
    // a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed right after this. As long as it held them, the pipes
    // would not report their end when the child exits, and the loop below would wait for its time
    // limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned == 0) {
        // Both pipes are watched together: if one were read to its end first, a child filling the
        // other would block, and neither side would go on.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&o.out, &o.err};
        int open = 2;
        // The 10000 milliseconds apply to each wait, not to the whole run.
        while (open > 0 && ::poll(fds, 2, 10000) > 0) {
            for (int i = 0; i < 2; ++i) {
                // Looks for any event, not just POLLIN, because a closed pipe may report a hang-up
                // alone. poll skips negative descriptors, which is how a finished stream is taken
                // out.
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buffer[4096];
                // A read returns at most one buffer, so longer output, such as the usage with its
                // 5878 bytes, is collected over several rounds.
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // End of file and a read error both finish the stream; the descriptor itself
                    // stays in out or err and is closed at the end.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        // A signal can interrupt the wait, so it is repeated until the child has been collected.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
    ::close(err[0]);
    return o;
}

// Covers what the in-process tests can't: the real writers, which add the line feeds, and the
// status passed on to the operating system.
TEST_F(AgentCLITest, TheProgramWritesLinesAndExitsWithTheStatus) {
    ASSERT_TRUE(std::filesystem::exists(programPath())) << "build qarn-cli first";
    const std::vector<std::string> env{"QARN_APP_SUPPORT_HOME=" + dir.path().string(), "QARN_AGENT_TOKEN=tok"};

    // Runs before a handler is installed, so the server's default reply answers, naming the method
    // it was asked for.
    const Outcome ok = spawnProgram({"get_transport"}, env);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"method\":\"get_transport\"}\n");
    EXPECT_EQ(ok.err, "");

    const Outcome help = spawnProgram({"--help"}, {"QARN_APP_SUPPORT_HOME=" + dir.path().string()});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, AgentCLI::usageText() + "\n");

    answerWithError(-32007, "Track 'x' not found.");
    const Outcome missing = spawnProgram({"delete_track", "--track", "x", "--human"}, env);
    EXPECT_EQ(missing.status, 7);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Track 'x' not found.\n");

    const Outcome usage = spawnProgram({"frobnicate"}, env);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "Unknown command: frobnicate\n" + AgentCLI::usageText() + "\n");
    // The transport query and the track deletion each connected once; help and the unknown command
    // ended before connecting.
    EXPECT_EQ(server.connectionCount(), 2);
}

}  // namespace
}  // namespace qarn
