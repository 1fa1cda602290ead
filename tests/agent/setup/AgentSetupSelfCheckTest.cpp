/*
 * Runs the setup self-check against a live agent host, a socket nobody serves, bad paths and small
 * bash scripts posing as the server, and compares the typed failure or its text. The check runs on
 * a worker thread through offMain, because the test thread's main loop has to go on serving the
 * socket; what it throws is rethrown on the test thread, where failure() catches it. Tests that
 * need the host to answer call serve() first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SetupHostFixture.h"
#include "agent/setup/AgentSetupSelfCheck.h"
#include "agent/setup/AgentSetupWriter.h"
#include "support/FileText.h"

namespace qarn {
namespace {

using testing::writeText;
using Failure = AgentSetupSelfCheckFailure;

class AgentSetupSelfCheckTest : public testing::SetupHostFixture {
protected:
    std::string tokenFile(const std::string& token) {
        const auto path = dir / "token";
        AgentSetupTokenFile::write(token, path);
        return path.string();
    }
    AgentSetupSelfCheckResult check(const std::string& binary, const std::string& socket, const std::string& token,
                                    std::int64_t expected = 76, double timeout = 20) {
        return offMain<AgentSetupSelfCheckResult>(
            [=] { return AgentSetupSelfCheck::run(binary, socket, token, expected, timeout); });
    }
    // Turns the thrown failure into a value the tests can compare. When the call passes, the test
    // is marked failed and callFailed("none") merely fills the return value.
    Failure failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const Failure& failure) {
            return failure;
        }
        ADD_FAILURE() << "the self-check passed";
        return Failure::callFailed("none");
    }
};

TEST_F(AgentSetupSelfCheckTest, ProvesAWorkingConfiguration) {
    serve();
    const auto issued = host->createClient("Cursor", {AgentAPIScope::read}, false);
    const auto result = check(mcpBinary(), socketPath(), tokenFile(issued.token));
    EXPECT_EQ(result.toolCount, 76);
    EXPECT_EQ(result.serverName, std::optional<std::string>("qarn-mcp"));
    EXPECT_TRUE(result.serverVersion);
    // The same working server with 77 expected: the failure carries the expected count first, then
    // the count found.
    const auto mismatch = failure([&] { check(mcpBinary(), socketPath(), tokenFile(issued.token), 77); });
    EXPECT_EQ(mismatch, Failure::toolCountMismatch(77, 76));
}

TEST_F(AgentSetupSelfCheckTest, AWrongTokenIsRejected) {
    serve();
    const auto f = failure([&] { check(mcpBinary(), socketPath(), tokenFile("qrn_wrong")); });
    EXPECT_EQ(f.kind(), Failure::Case::unauthorized) << f.what();
    EXPECT_TRUE(std::string(f.what()).starts_with("token rejected: "));
}

TEST_F(AgentSetupSelfCheckTest, AnUnreachableSocketFailsTheProof) {
    const auto f = failure([&] { check(mcpBinary(), (dir / "nothing.sock").string(), tokenFile("qrn_x")); });
    EXPECT_EQ(f.kind(), Failure::Case::connectionFailed) << f.what();
    EXPECT_TRUE(std::string(f.what()).starts_with("cannot reach Qarn: "));
}

TEST_F(AgentSetupSelfCheckTest, FailsBeforeStartingWhatCannotRun) {
    EXPECT_EQ(failure([&] { check((dir / "none").string(), socketPath(), tokenFile("t")); }),
              Failure::binaryMissing((dir / "none").string()));
    const std::string unreadable = (dir / "missing-token").string();
    EXPECT_EQ(failure([&] { check(mcpBinary(), socketPath(), unreadable); }).what(),
              std::string("handshake failed: token file is not readable at ") + unreadable);
}

TEST_F(AgentSetupSelfCheckTest, ReadsServersThatMisbehave) {
    struct Case {
        const char* script;
        Failure expected;
    };
    // Scripts that sleep outlast the 1 second limit by far, so their failure has to come from the
    // answer and not from an exit. An error object without a code shows "?"; an error that is the
    // bare number 5 has no message either, hence "unknown (code ?)".
    const Case cases[] = {
        {"exit 3", Failure::processExited(3, "no output")},
        {"echo oops >&2; exit 4", Failure::processExited(4, "oops")},
        {"read l; printf '\\n\\r\\nnot json\\r\\n'; sleep 30", Failure::handshakeFailed("unparseable response")},
        {"read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"no\"}}'; sleep 30",
         Failure::handshakeFailed("no (code ?)")},
        {"read l; echo '{\"id\":1,\"error\":5}'; sleep 30", Failure::handshakeFailed("unknown (code ?)")},
        {"read l; sleep 30", Failure::timedOut("initialize")},
    };
    const std::string token = tokenFile("t");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto program = dir / "fake-mcp";
        // Gives each case a new file, since a bash from an earlier case may still have the old
        // script open.
        std::filesystem::remove(program);
        writeText(program, std::string("#!/bin/bash\n") + c.script + "\n");
        ::chmod(program.c_str(), 0755);
        EXPECT_EQ(failure([&] { check(program.string(), socketPath(), token, 76, 1.0); }), c.expected);
    }
}

}  // namespace
}  // namespace qarn
