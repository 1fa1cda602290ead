#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "FakeClaude.h"
#include "SetupFileShapes.h"
#include "SetupHostFixture.h"
#include "agent/setup/AgentSetupFlow.h"
#include "agent/setup/AgentSetupPayload.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/Json.h"
#include "support/OrdinaryUser.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::SetupFileDamage;
using testing::SetupFileDamageGuard;
using testing::SetupFileState;
using testing::setupFileState;
using testing::writeText;
using ID = AgentSetupClientID;

const std::string userEntryFile =
    "{\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/qarn/bin/qarn-mcp\", \"args\": [\"--socket\", "
    "\"/x\"]},\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";

// The flow with a self-check that passes while `passes` says so (the host serves its socket, so
// nothing waits), and a claude stand-in.
class AgentSetupDisconnectTest : public testing::SetupHostFixture {
protected:
    void SetUp() override {
        SetupHostFixture::SetUp();
        serve();
        testing::writeFakeClaude(dir / "bin");
    }
    std::shared_ptr<AgentSetupFlow> makeFlow(bool claudeOnPath = false,
                                             std::optional<CancellationToken> cancellation = std::nullopt) {
        AgentSetupFlow::Options options;
        options.cancellation = std::move(cancellation);
        options.host = host;
        options.mcpBinaryPath = mcpBinary();
        options.home = home();
        options.payloadDirectory = dir / "payload";
        options.cliSearchPath = claudeOnPath ? (dir / "bin").string() : "/nonexistent";
        auto passes = selfCheckPasses;
        options.selfCheck = [passes](const std::string&, const std::string&, const std::string&,
                                     std::int64_t expected) -> AgentSetupSelfCheckResult {
            if (!*passes) throw AgentSetupSelfCheckFailure::connectionFailed("no socket");
            AgentSetupSelfCheckResult result;
            result.toolCount = expected;
            return result;
        };
        options.userHome = dir / "user";
        return std::make_shared<AgentSetupFlow>(options);
    }
    std::optional<AgentClient> clientOf(ID kind) {
        for (const auto& client : host->clients())
            if (client.setup && client.setup->adapterID == toString(kind)) return client;
        return std::nullopt;
    }
    std::string registry() { return readText(dir / "bin/registry"); }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
        }
        return out;
    }
    std::vector<std::string> registeredTokenFiles() { return testing::fakeClaudeTokenFiles(dir / "bin"); }
    // A sequence starts with no connection on record and an empty home folder.
    void forgetEveryConnection() {
        for (const auto& client : host->clients())
            if (client.setup) host->removeClient(client.id);
        for (const auto& stranded : host->auth()->strandedTokenFiles())
            host->auth()->releaseStrandedTokenFiles(stranded.adapterID);
        std::error_code error;
        fs::remove_all(home(), error);
    }
    fs::path cursorFile() const { return home() / ".cursor/mcp.json"; }

    std::shared_ptr<bool> selfCheckPasses = std::make_shared<bool>(true);
};

// Stops a flow's hung claude, as Ctrl-C would, once it says it hangs: "hung" beside it is a pipe, and
// its first line cancels the flow's token. No time limit decides when.
class CancelWhenHung {
public:
    explicit CancelWhenHung(const fs::path& bin) {
        ::mkfifo((bin / "hung").c_str(), 0600);
        hung_ = ::open((bin / "hung").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        watcher_ = std::thread([this] {
            pollfd fds[2] = {{hung_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) > 0 || errno == EINTR) {
                if (fds[1].revents) return;
                if (fds[0].revents & POLLIN) {
                    char byte;
                    if (::read(hung_, &byte, 1) == 1) {
                        token_.cancel();
                        return;
                    }
                }
            }
        });
    }
    ~CancelWhenHung() {
        if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
        watcher_.join();
        for (int fd : {hung_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    CancelWhenHung(const CancelWhenHung&) = delete;
    CancelWhenHung& operator=(const CancelWhenHung&) = delete;
    const CancellationToken& token() const { return token_; }

private:
    CancellationToken token_;
    int hung_ = -1;
    int wake_[2] = {-1, -1};
    std::thread watcher_;
};

// What a failed step must leave: the client with its record, its token file and the file itself.
struct ConnectionState {
    std::optional<AgentClient> client;
    SetupFileState tokenFile;
    SetupFileState file;
    bool operator==(const ConnectionState&) const = default;
};

struct DamageCase {
    SetupFileDamage damage;
    bool secondConnect;     // else a disconnect
    bool fails;             // the step fails (else it has nothing to write and succeeds)
    bool lockHome = false;  // the unwritable folder is the home, which holds the token file
};

class AgentSetupDamageTest : public AgentSetupDisconnectTest, public ::testing::WithParamInterface<DamageCase> {};

// The user had an own "qarn" entry; the file is damaged after the connection (or the home folder,
// where the token file lies, is made unwritable). A disconnect that cannot give the file back or
// delete the token file, or a second connection that cannot read the file or write the token file,
// fails naming the file and changes nothing; once that is mended, the disconnect gives the file back
// byte for byte and deletes the token file.
TEST_P(AgentSetupDamageTest, AStepThatCannotFinishKeepsTheConnection) {
    const DamageCase c = GetParam();
    if (c.damage == SetupFileDamage::unwritable555 && testing::rerunAsOrdinaryUser()) return;
    writeText(cursorFile(), userEntryFile);
    ::chmod(cursorFile().c_str(), 0640);
    const SetupFileState before = setupFileState(cursorFile());
    const auto outcome = makeFlow()->connect(ID::cursor, "Cursor", false);
    auto state = [&] {
        return ConnectionState{clientOf(ID::cursor), setupFileState(outcome.tokenFilePath),
                               setupFileState(cursorFile())};
    };

    // A token file that holds the token privately is not written again: one readable by others is.
    if (c.secondConnect && c.lockHome) ::chmod(outcome.tokenFilePath.c_str(), 0644);
    SetupFileDamageGuard damage(c.damage, cursorFile(), c.lockHome ? std::optional(home()) : std::nullopt);
    if (!damage.skipReason().empty()) GTEST_SKIP() << damage.skipReason();
    const ConnectionState damaged = state();
    ASSERT_TRUE(damaged.client && damaged.tokenFile.exists);
    try {
        if (c.secondConnect) makeFlow()->connect(ID::cursor, "Cursor", true);
        else makeFlow()->disconnect(outcome.clientID);
        EXPECT_FALSE(c.fails) << "the step succeeded";
    } catch (const AgentSetupFlowError& error) {
        EXPECT_TRUE(c.fails) << error.what();
        const std::string text = error.what();
        EXPECT_NE(text.find(c.lockHome ? outcome.tokenFilePath : cursorFile().string()), std::string::npos) << text;
        const char* why = c.damage == SetupFileDamage::strayLine ? "not valid JSON"
                          : c.damage == SetupFileDamage::tooDeep ? "nesting deeper than 512 levels"
                                                                 : "Cannot write";
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_EQ(state(), damaged);
    }
    if (!c.fails) {
        EXPECT_TRUE(clientOf(ID::cursor));
    }

    damage.mend();
    EXPECT_TRUE(makeFlow()->disconnect(outcome.clientID));
    EXPECT_EQ(setupFileState(cursorFile()), before);
    EXPECT_FALSE(fs::exists(outcome.tokenFilePath));
    EXPECT_FALSE(clientOf(ID::cursor));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgentSetupDamageTest,
                         ::testing::Values(DamageCase{SetupFileDamage::unwritable555, false, true},
                                           DamageCase{SetupFileDamage::unwritableImmutable, false, true},
                                           DamageCase{SetupFileDamage::strayLine, false, true},
                                           DamageCase{SetupFileDamage::tooDeep, false, true},
                                           // The entry is in place: a second connection has nothing to write.
                                           DamageCase{SetupFileDamage::unwritable555, true, false},
                                           DamageCase{SetupFileDamage::unwritableImmutable, true, false},
                                           DamageCase{SetupFileDamage::strayLine, true, true},
                                           DamageCase{SetupFileDamage::tooDeep, true, true},
                                           // The token file can be neither deleted nor written again (a
                                           // second connection must write it: it is readable by others).
                                           DamageCase{SetupFileDamage::unwritable555, false, true, true},
                                           DamageCase{SetupFileDamage::unwritableImmutable, false, true, true},
                                           DamageCase{SetupFileDamage::unwritable555, true, true, true},
                                           DamageCase{SetupFileDamage::unwritableImmutable, true, true, true}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             std::string name = info.param.secondConnect ? "SecondConnect_" : "Disconnect_";
                             if (info.param.lockHome) name += "Home_";
                             for (const char ch : std::string(testing::setupFileDamageName(info.param.damage)))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

// What the connection could read its removal can read: a file nested deeper than the reader goes
// is refused before anything is written, one at the limit comes back as it was.
TEST_F(AgentSetupDisconnectTest, NestingIsBoundedAlikeForTheConnectionAndItsRemoval) {
    const std::string deep = testing::withDeepMember(userEntryFile, 600);
    writeText(cursorFile(), deep);
    try {
        makeFlow()->connect(ID::cursor, "Cursor", false);
        ADD_FAILURE() << "connected";
    } catch (const AgentSetupFlowError& error) {
        EXPECT_NE(std::string(error.what()).find("nesting deeper than 512 levels"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readText(cursorFile()), deep);
    EXPECT_FALSE(clientOf(ID::cursor));

    const std::string atLimit = testing::withDeepMember(userEntryFile, 511);
    writeText(cursorFile(), atLimit);
    const auto outcome = makeFlow()->connect(ID::cursor, "Cursor", false);
    EXPECT_NE(readText(cursorFile()), atLimit);
    EXPECT_TRUE(makeFlow()->disconnect(outcome.clientID));
    EXPECT_EQ(readText(cursorFile()), atLimit);
}

struct RouteCase {
    const char* name;
    bool firstThroughProgram;
};

class AgentSetupRouteTest : public AgentSetupDisconnectTest, public ::testing::WithParamInterface<RouteCase> {};

// Claude Code connected through its file and then through its program, or the other way round: the
// disconnection undoes both.
TEST_P(AgentSetupRouteTest, TheReceiptFollowsTheClientAcrossRoutes) {
    const bool first = GetParam().firstThroughProgram;
    const fs::path file = home() / ".claude.json";
    writeText(file, "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/old\"}\n  }\n}");
    const SetupFileState before = setupFileState(file);
    const auto one = makeFlow(first)->connect(ID::claudeCode, "Claude Code", false);
    const auto two = makeFlow(!first)->connect(ID::claudeCode, "Claude Code", false);
    EXPECT_EQ(one.clientID, two.clientID);
    EXPECT_EQ(one.method, first ? AgentSetupMethod::cli : AgentSetupMethod::json);
    EXPECT_EQ(two.method, first ? AgentSetupMethod::json : AgentSetupMethod::cli);
    EXPECT_NE(registry().find("qarn: "), std::string::npos);
    EXPECT_NE(readText(file), before.bytes);

    EXPECT_TRUE(makeFlow(true)->disconnect(one.clientID));
    EXPECT_EQ(setupFileState(file), before);
    EXPECT_EQ(registry(), "");
}

INSTANTIATE_TEST_SUITE_P(Routes, AgentSetupRouteTest,
                         ::testing::Values(RouteCase{"FileThenProgram", false}, RouteCase{"ProgramThenFile", true}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

struct TokenShapeCase {
    const char* name;
    unsigned mode;
    bool hardLink;
    bool symbolicLink;
};

class AgentSetupTokenShapeTest : public AgentSetupDisconnectTest,
                                 public ::testing::WithParamInterface<TokenShapeCase> {};

// A disconnection that fails after the token file went (claude cannot remove its server) gives the
// file back as it was: its bytes, its mode (000 too), its second hard link, a symbolic link as a link.
TEST_P(AgentSetupTokenShapeTest, AFailedDisconnectGivesTheTokenFileBackExactly) {
    const TokenShapeCase c = GetParam();
    const auto outcome = makeFlow(true)->connect(ID::claudeCode, "Claude Code", false);
    ASSERT_EQ(outcome.method, AgentSetupMethod::cli);
    const fs::path token = outcome.tokenFilePath;
    const fs::path elsewhere = home() / "dotfiles/token";
    fs::create_directories(elsewhere.parent_path());
    if (c.symbolicLink) {
        fs::rename(token, elsewhere);
        fs::create_symlink(elsewhere, token);
    } else if (c.hardLink) {
        fs::create_hard_link(token, elsewhere);
    }
    ::chmod(token.c_str(), c.mode);
    const SetupFileState before = setupFileState(token);
    const SetupFileState otherBefore = setupFileState(elsewhere);
    const std::string registered = registry();
    writeText(dir / "bin/fail-remove", "");

    EXPECT_THROW(makeFlow(true)->disconnect(outcome.clientID), AgentSetupFlowError);
    EXPECT_EQ(setupFileState(token), before);
    EXPECT_EQ(setupFileState(elsewhere), otherBefore);
    EXPECT_TRUE(clientOf(ID::claudeCode));
    EXPECT_EQ(registry(), registered);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(token.parent_path()))
        if (entry.path().filename().string().starts_with("." + token.filename().string())) left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << left.front();

    fs::remove(dir / "bin/fail-remove");
    EXPECT_TRUE(makeFlow(true)->disconnect(outcome.clientID));
    EXPECT_FALSE(fs::exists(fs::symlink_status(token)));
    EXPECT_EQ(registry(), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgentSetupTokenShapeTest,
                         ::testing::Values(TokenShapeCase{"Private", 0600, false, false},
                                           TokenShapeCase{"NoAccess", 0000, false, false},
                                           TokenShapeCase{"ReadOnlyWithASecondLink", 0400, true, false},
                                           TokenShapeCase{"SymbolicLink", 0600, false, true}),
                         [](const ::testing::TestParamInfo<TokenShapeCase>& info) {
                             return std::string(info.param.name);
                         });

// A registration left behind by a disconnection without claude on the PATH is removed by a later
// disconnection that has it, also of a connection made meanwhile through the file; one that claude
// cannot remove fails the disconnection, which then changes nothing.
TEST_F(AgentSetupDisconnectTest, ALaterDisconnectRemovesARegistrationLeftBehind) {
    for (const bool removalFails : {false, true}) {
        SCOPED_TRACE(removalFails ? "claude cannot remove" : "claude removes");
        fs::remove(dir / "bin/registry");
        fs::remove(dir / "bin/fail-remove");
        const auto first = makeFlow(true)->connect(ID::claudeCode, "Claude Code", false);
        ASSERT_EQ(first.method, AgentSetupMethod::cli);
        ASSERT_TRUE(makeFlow(false)->disconnect(first.clientID));
        const std::string leftBehind = registry();
        ASSERT_NE(leftBehind.find("qarn: "), std::string::npos);

        const auto second = makeFlow(false)->connect(ID::claudeCode, "Claude Code", false);
        ASSERT_EQ(second.method, AgentSetupMethod::json);
        if (removalFails) {
            writeText(dir / "bin/fail-remove", "");
            const SetupFileState file = setupFileState(home() / ".claude.json");
            EXPECT_THROW(makeFlow(true)->disconnect(second.clientID), AgentSetupFlowError);
            EXPECT_EQ(registry(), leftBehind);
            EXPECT_TRUE(clientOf(ID::claudeCode));
            EXPECT_EQ(setupFileState(home() / ".claude.json"), file);
            fs::remove(dir / "bin/fail-remove");
        }
        EXPECT_TRUE(makeFlow(true)->disconnect(second.clientID));
        EXPECT_EQ(registry(), "");
        EXPECT_TRUE(host->auth()->strandedTokenFiles().empty());
        EXPECT_FALSE(clientOf(ID::claudeCode));
    }
}

// `claude mcp add` registers the server and then fails, or hangs until it is stopped: the failed
// connection counts the server as registered and takes it back through claude, checking the
// listing. When claude cannot take it back, the registration stays on record (reading only Claude
// Code's own token file), and a later disconnection removes it.
TEST_F(AgentSetupDisconnectTest, AnAddThatFailedAfterRegisteringIsTakenBack) {
    for (const char* way : {"fail-after-add", "hang-after-add"}) {
        for (const bool removalFails : {false, true}) {
            SCOPED_TRACE(std::string(way) + (removalFails ? ", claude cannot remove" : ""));
            for (const char* name : {"registry", "fail-remove", "fail-after-add", "hang-after-add", "hung"})
                fs::remove(dir / "bin" / name);
            writeText(dir / "bin" / way, "");
            if (removalFails) writeText(dir / "bin/fail-remove", "");
            CancelWhenHung stop(dir / "bin");
            try {
                makeFlow(true, stop.token())->connect(ID::claudeCode, "Claude Code", false);
                ADD_FAILURE() << "connected";
            } catch (const AgentSetupFlowError& error) {
                EXPECT_NE(std::string(error.what()).find("claude mcp add"), std::string::npos) << error.what();
            }
            fs::remove(dir / "bin" / way);
            EXPECT_FALSE(clientOf(ID::claudeCode));
            const std::string own = (home() / ".qarn-agent-token-claude_code").string();
            EXPECT_FALSE(fs::exists(own));
            if (!removalFails) {
                EXPECT_EQ(registry(), "");
                EXPECT_TRUE(host->auth()->strandedTokenFiles().empty());
                continue;
            }
            EXPECT_EQ(registeredTokenFiles(), std::vector<std::string>{own});
            EXPECT_EQ(host->auth()->strandedTokenFiles(), (std::vector<AgentStrandedTokenFile>{{own, "claude_code"}}));
            // Another kind never gets that file.
            const auto cursor = makeFlow(false)->connect(ID::cursor, "Cursor", false);
            EXPECT_NE(cursor.tokenFilePath, own);
            EXPECT_TRUE(makeFlow(false)->disconnect(cursor.clientID));
            fs::remove(dir / "bin/fail-remove");
            EXPECT_EQ(makeFlow(true)->removeLeftBehind(ID::claudeCode), AgentSetupFlow::LeftBehind::removed);
            EXPECT_EQ(registry(), "");
            EXPECT_TRUE(host->auth()->strandedTokenFiles().empty());
        }
    }
}

// A connection that fails after writing its instructions leaves them describing the clients that
// remain (or saying that none is), never the client it took back with its token file.
TEST_F(AgentSetupDisconnectTest, AFailedConnectionLeavesTheInstructionsOfTheClientsThatRemain) {
    const fs::path instructions = dir / "payload" / AgentSetupPayload::fileName;
    const auto codex = makeFlow()->connect(ID::codex, "Codex", false);
    for (const bool codexRemains : {true, false}) {
        SCOPED_TRACE(codexRemains ? "Codex remains" : "none remains");
        if (!codexRemains) {
            ASSERT_TRUE(makeFlow()->disconnect(codex.clientID));
        }
        *selfCheckPasses = false;
        EXPECT_THROW(makeFlow()->connect(ID::cursor, "Cursor", false), AgentSetupFlowError);
        *selfCheckPasses = true;
        const std::string text = readText(instructions);
        EXPECT_EQ(text.find(".qarn-agent-token-cursor"), std::string::npos) << text;
        EXPECT_EQ(text.find(codex.tokenFilePath) != std::string::npos, codexRemains) << text;
    }
}

// A listing in colour with bullets, or one that shows our program without a token file, is not
// taken for one without our server: the record stays and the disconnection says which line.
TEST_F(AgentSetupDisconnectTest, AnUnclearListingKeepsTheRecord) {
    const auto first = makeFlow(true)->connect(ID::claudeCode, "Claude Code", false);
    ASSERT_EQ(first.method, AgentSetupMethod::cli);
    ASSERT_TRUE(makeFlow(false)->disconnect(first.clientID));
    const std::string left = registry();
    ASSERT_FALSE(host->auth()->strandedTokenFiles().empty());
    const std::string stranded = host->auth()->strandedTokenFiles().front().path;
    const std::string shapes[] = {
        "qarn: " + mcpBinary() + " (stdio)\n", "qarn: " + mcpBinary() + "\n", "old: " + mcpBinary() + " --socket /s\n",
        // Cut short where the token file may be ours.
        "qarn: " + mcpBinary() + " --socket /s --token-file " + stranded.substr(0, stranded.size() - 6) + "\u2026\n",
        "qarn: " + mcpBinary() + " --socket /s --token-file " + stranded.substr(0, stranded.size() - 6) + "...\n",
        "qarn: " + mcpBinary().substr(0, 8) + "\u2026\n"};
    for (const std::string& shape : shapes) {
        SCOPED_TRACE(shape);
        writeText(dir / "bin/registry", shape);
        try {
            makeFlow(true)->removeLeftBehind(ID::claudeCode);
            ADD_FAILURE() << "removed";
        } catch (const AgentSetupFlowError& error) {
            const std::string line = shape.substr(0, shape.size() - 1);
            EXPECT_NE(std::string(error.what()).find(line), std::string::npos) << error.what();
            if (line.ends_with("\u2026") || line.ends_with("...")) {
                EXPECT_NE(std::string(error.what()).find("cut its line short"), std::string::npos) << error.what();
            }
        }
        EXPECT_FALSE(host->auth()->strandedTokenFiles().empty());
        EXPECT_EQ(registry(), shape);
    }
    // In colour with a bullet, the registration left behind is still found and removed.
    writeText(dir / "bin/registry", left);
    writeText(dir / "bin/colour", "");
    EXPECT_EQ(makeFlow(true)->removeLeftBehind(ID::claudeCode), AgentSetupFlow::LeftBehind::removed);
    EXPECT_EQ(registry(), "");
    EXPECT_TRUE(host->auth()->strandedTokenFiles().empty());
    fs::remove(dir / "bin/colour");
}

// The user keeps a server of their own named `qarn` in another scope, listed first. A connection
// through claude does not replace it; a disconnection removes ours in the scope it was added in and
// says "Disconnected" only once the listing shows no server reading our token file.
TEST_F(AgentSetupDisconnectTest, TheUsersOwnQarnServerIsNeverTheOneRemoved) {
    const std::string theirs = "qarn: /opt/their/qarn --port 7\n";
    writeText(dir / "bin/registry-local", theirs);
    try {
        makeFlow(true)->connect(ID::claudeCode, "Claude Code", false);
        ADD_FAILURE() << "connected";
    } catch (const AgentSetupFlowError& error) {
        EXPECT_NE(std::string(error.what()).find("does not start qarn-mcp"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readText(dir / "bin/registry-local"), theirs);
    EXPECT_EQ(registry(), "");
    EXPECT_FALSE(clientOf(ID::claudeCode));

    // Theirs came after our connection.
    fs::remove(dir / "bin/registry-local");
    const auto outcome = makeFlow(true)->connect(ID::claudeCode, "Claude Code", false);
    ASSERT_EQ(outcome.method, AgentSetupMethod::cli);
    writeText(dir / "bin/registry-local", theirs);
    EXPECT_TRUE(makeFlow(true)->disconnect(outcome.clientID));
    EXPECT_EQ(readText(dir / "bin/registry-local"), theirs);
    EXPECT_EQ(registry(), "");
    EXPECT_FALSE(fs::exists(outcome.tokenFilePath));

    // The program says it removed the server, but a server reading our token file is still listed
    // (in whatever form the listing takes): not disconnected, nothing given up.
    fs::remove(dir / "bin/registry-local");
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "listing cut short" : "whole listing");
        const auto again = makeFlow(true)->connect(ID::claudeCode, "Claude Code", false);
        const std::string ours = registry();
        writeText(dir / "bin/registry-local", theirs + ours);
        if (cut) writeText(dir / "bin/cut", "");
        try {
            makeFlow(true)->disconnect(again.clientID);
            ADD_FAILURE() << "disconnected";
        } catch (const AgentSetupFlowError& error) {
            EXPECT_NE(std::string(error.what()).find(cut ? "cut its line short" : "still shows"), std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(clientOf(ID::claudeCode));
        EXPECT_TRUE(fs::exists(again.tokenFilePath));
        EXPECT_EQ(readText(dir / "bin/registry-local"), theirs + ours);
        fs::remove(dir / "bin/cut");
        fs::remove(dir / "bin/registry-local");
        writeText(dir / "bin/registry", ours);
        EXPECT_TRUE(makeFlow(true)->disconnect(again.clientID));
        EXPECT_EQ(registry(), "");
    }
}

// A client list the settings could not read (brackets lost in a hand edit) hides which clients
// are connected: connecting and asking what is left behind refuse, saying so, and the list stays
// in the file as it is.
TEST_F(AgentSetupDisconnectTest, AClientListThatCannotBeReadStopsTheSetup) {
    const fs::path file = dir / "damaged/settings.json";
    const std::string text =
        R"({"agentAccess": {"clients": {"id": "c2", "name": "Cursor", "scopes": ["read"], "allowsDestructive": false,)"
        R"( "createdAt": 2.5, "setup": {"adapterID": "cursor", "method": "json", "tokenFilePath": ")" +
        (home() / ".qarn-agent-token-cursor").string() + R"(", "connectedAt": 3.5}}}})";
    writeText(file, text);
    auto store = std::make_shared<SettingsStore>(file, credentials);
    auto damaged = AgentAPIHost::create(dir / "damaged", credentials);
    damaged->configure(
        lifecycle->current, nullptr, store, [this] { return std::optional<fs::path>(dir / "Song"); }, lifecycle);
    AgentSetupFlow::Options options;
    options.host = damaged;
    options.mcpBinaryPath = mcpBinary();
    options.home = home();
    options.payloadDirectory = dir / "damaged/payload";
    options.cliSearchPath = "/nonexistent";
    AgentSetupFlow flow(options);
    for (const bool connecting : {true, false}) {
        try {
            if (connecting) flow.connect(ID::cursor, "Cursor", false);
            else flow.leftBehindTokenFiles(ID::cursor);
            ADD_FAILURE() << "went on";
        } catch (const AgentSetupFlowError& error) {
            EXPECT_NE(std::string(error.what())
                          .find("agentAccess.clients cannot be read (expected a list, got an "
                                "object)"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_FALSE(fs::exists(home() / ".qarn-agent-token-cursor"));
    EXPECT_FALSE(fs::exists(cursorFile()));
    store->save();
    EXPECT_EQ(json::parse(readText(file))["agentAccess"]["clients"], json::parse(text)["agentAccess"]["clients"]);
    damaged->stop();
}

// A "qarn" table written by hand without `command`, `args` or both is rewritten in place (the
// missing key added below the header, every other line kept) and given back byte for byte.
TEST_F(AgentSetupDisconnectTest, ACodexTableWithoutItsKeysIsRewrittenInPlace) {
    const fs::path file = home() / ".codex/config.toml";
    const std::string shapes[] = {
        "[mcp_servers.qarn]\ncommand = \"/opt/old\"\n",
        "model = \"o3\"\n\n[mcp_servers.qarn]\nargs = [\"--x\"]\nenv = { A = \"1\" }\n",
        "[mcp_servers.qarn]\nenv = { A = \"1\" }\n\n[other]\nk = 1\n",
        "[mcp_servers.qarn]\r\ncommand = \"/opt/old\"\r\n",
        "# mine\n[mcp_servers.qarn]",
    };
    for (const std::string& shape : shapes) {
        SCOPED_TRACE(shape);
        writeText(file, shape);
        fs::remove(home() / ".codex/config.toml.bak");
        const auto outcome = makeFlow()->connect(ID::codex, "Codex", false);
        const std::string text = readText(file);
        EXPECT_EQ(text.find("[mcp_servers.qarn]"), text.rfind("[mcp_servers.qarn]")) << text;
        EXPECT_NE(text.find("command = \"" + mcpBinary() + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"--token-file\", \"" + outcome.tokenFilePath + "\"]"), std::string::npos) << text;
        EXPECT_EQ(text.find("/opt/old"), std::string::npos) << text;
        EXPECT_EQ(text.find("--x"), std::string::npos) << text;
        for (const char* kept : {"env = { A = \"1\" }", "[other]", "model = \"o3\"", "# mine"})
            EXPECT_EQ(text.find(kept) != std::string::npos, shape.find(kept) != std::string::npos) << kept;
        EXPECT_TRUE(makeFlow()->disconnect(outcome.clientID));
        EXPECT_EQ(readText(file), shape);
    }
}

// The user's file before any connection, in the shapes a disconnection must give back exactly.
enum class StartShape { userEntry, none, symbolicLink, danglingLink, hardLink };

// What the user does meanwhile: damages a client's file or makes a folder unwritable (the home
// folder holds the token files).
class RandomDamage {
public:
    RandomDamage() = default;
    RandomDamage(const RandomDamage&) = delete;
    RandomDamage& operator=(const RandomDamage&) = delete;
    ~RandomDamage() { mend(); }

    bool active() const { return file_.has_value() || folder_.has_value(); }
    bool damages(const fs::path& file) const { return file_ && damagedFile_ == file; }
    void damageFile(SetupFileDamage damage, const fs::path& file, const fs::path& folder) {
        file_.emplace(damage, file, folder);
        damagedFile_ = file;
        if (!file_->skipReason().empty()) file_.reset();
    }
    void lockFolder(const fs::path& folder, bool mode555) {
        folder_.emplace(folder,
                        mode555 ? testing::UnwritableFolder::Way::mode555 : testing::UnwritableFolder::Way::immutable);
        if (!folder_->skipReason().empty()) folder_.reset();
    }
    void mend() {
        if (file_) file_->mend();
        if (folder_) folder_->mend();
        file_.reset();
        folder_.reset();
    }

private:
    std::optional<SetupFileDamageGuard> file_;
    fs::path damagedFile_;
    std::optional<testing::UnwritableFolder> folder_;
};

// After any sequence of connections of Cursor, Codex and Claude Code (either route, some failing),
// damage, mending, lines the user adds after the Codex table, a claude that fails, and
// disconnections with or without claude on the PATH: a disconnection that succeeds gives every file
// back byte, mode and link exact (the user's added lines kept) and deletes the token file; the
// program's registration goes with it when claude is on the PATH (also one an earlier connection
// left behind), else stays; a step that fails
// changes nothing (the registration included) and keeps the record. At every step, each
// registration reads the token file of a connected Claude Code or one that no other kind is given.
TEST_F(AgentSetupDisconnectTest, RandomSequencesGiveFilesBackOrChangeNothing) {
    const fs::path claudeFile = home() / ".claude.json";
    const fs::path codexFile = home() / ".codex/config.toml";
    const fs::path dotfiles = home() / "dotfiles";
    const fs::path bin = dir / "bin";
    const ID kinds[] = {ID::cursor, ID::claudeCode, ID::codex};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        forgetEveryConnection();
        std::error_code error;
        for (const char* name : {"registry", "fail-add", "fail-remove", "fail-after-add", "hang-after-add", "colour"})
            fs::remove(bin / name, error);
        fs::create_directories(home() / ".cursor");
        fs::create_directories(home() / ".codex");
        fs::create_directories(dotfiles);
        const auto shape = static_cast<StartShape>(pick(5));
        fs::path destination = cursorFile();
        switch (shape) {
            case StartShape::userEntry: writeText(cursorFile(), userEntryFile); break;
            case StartShape::none: break;
            case StartShape::symbolicLink:
                writeText(dotfiles / "mcp.json", userEntryFile);
                fs::create_symlink(dotfiles / "mcp.json", cursorFile());
                destination = dotfiles / "mcp.json";
                break;
            case StartShape::danglingLink:
                fs::create_symlink(dotfiles / "mcp.json", cursorFile());
                destination = dotfiles / "mcp.json";
                break;
            case StartShape::hardLink:
                writeText(dotfiles / "mcp.json", userEntryFile);
                fs::create_hard_link(dotfiles / "mcp.json", cursorFile());
                break;
        }
        if (pick(2))
            writeText(claudeFile, "{\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/old\"}\n  }\n}\n");
        // What the Codex file is to be once Codex is disconnected; none: no file.
        std::optional<std::string> codexExpected;
        const char* const codexStarts[] = {nullptr, "model = \"o3\"", "model = \"o3\"\n", "# mine\n\n"};
        if (const char* start = codexStarts[pick(4)]) {
            writeText(codexFile, start);
            codexExpected = start;
        }
        const SetupFileState cursorStart = setupFileState(cursorFile());
        const SetupFileState claudeStart = setupFileState(claudeFile);
        RandomDamage damage;

        for (int step = 0; step < 20; ++step) {
            const unsigned op = pick(12);
            SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
            if (op == 9) {  // damage or mend
                if (damage.active()) {
                    damage.mend();
                    continue;
                }
                const bool mode555 = pick(2);
                switch (pick(4)) {
                    case 0:
                        if (fs::exists(cursorFile()))
                            damage.damageFile(static_cast<SetupFileDamage>(pick(4)), cursorFile(),
                                              destination.parent_path());
                        break;
                    case 1:
                        if (fs::exists(claudeFile))
                            damage.damageFile(pick(2) ? SetupFileDamage::strayLine : SetupFileDamage::tooDeep,
                                              claudeFile, home());
                        break;
                    case 2: damage.lockFolder(home() / ".codex", mode555); break;
                    default: damage.lockFolder(home(), mode555); break;
                }
                continue;
            }
            if (op == 10) {  // the user adds lines at the end of the Codex file
                if (damage.active() || !codexExpected) continue;
                const char* const added[] = {"# mine\n", "\n[user]\nk = 1\n", "\n# mine\n\n"};
                const std::string lines = added[pick(3)];
                const std::string current = readText(codexFile);
                const std::string separator = !current.empty() && current.back() != '\n' ? "\n" : "";
                writeText(codexFile, current + separator + lines);
                if (clientOf(ID::codex)) {
                    // The table was appended after what the file held, so these lines follow it.
                    if (!codexExpected->empty() && codexExpected->back() != '\n') *codexExpected += '\n';
                    *codexExpected += lines;
                } else {
                    codexExpected = current + separator + lines;
                }
                continue;
            }
            if (op == 11) {  // claude fails (also after registering), hangs, lists in colour, or works again
                const char* const flags[] = {"fail-add", "fail-remove", "fail-after-add", "hang-after-add", "colour"};
                const fs::path flag = bin / flags[pick(5)];
                if (fs::exists(flag)) fs::remove(flag);
                else writeText(flag, "");
                continue;
            }
            const ID kind = kinds[op % 3];
            const fs::path file = kind == ID::cursor ? cursorFile() : kind == ID::codex ? codexFile : claudeFile;
            auto state = [&] {
                const auto client = clientOf(kind);
                return ConnectionState{client, client ? setupFileState(client->setup->tokenFilePath) : SetupFileState{},
                                       setupFileState(file)};
            };
            const ConnectionState before = state();
            const std::string registryBefore = registry();
            // The registration reads a token file an earlier Claude Code connection left behind.
            bool leftBehind = false;
            for (const auto& stranded : host->auth()->strandedTokenFiles())
                for (const auto& path : registeredTokenFiles())
                    leftBehind = leftBehind || (stranded.adapterID == "claude_code" && stranded.path == path);
            const bool claudeOnPath = pick(2);
            const bool failRemove = fs::exists(bin / "fail-remove");
            // A hanging claude is stopped once it hangs.
            fs::remove(bin / "hung", error);
            std::optional<CancelWhenHung> stop;
            if (fs::exists(bin / "hang-after-add")) stop.emplace(bin);
            *selfCheckPasses = pick(4) != 0;
            if (op < 6) {
                SCOPED_TRACE(std::string("connect ") + std::string(toString(kind)));
                try {
                    makeFlow(claudeOnPath, stop ? std::optional(stop->token()) : std::nullopt)
                        ->connect(kind, "Client", false);
                    ASSERT_TRUE(clientOf(kind));
                } catch (const AgentSetupFlowError&) {
                    ASSERT_EQ(state(), before);
                    // A registration this call made stays only where claude failed to take it back; one
                    // naming another token file may have been replaced before claude failed to add.
                    if (!failRemove) {
                        for (const auto& line : lines(registry()))
                            ASSERT_NE(registryBefore.find(line + "\n"), std::string::npos) << line;
                    }
                }
            } else {
                SCOPED_TRACE(std::string("disconnect ") + std::string(toString(kind)) +
                             (claudeOnPath ? "" : " without claude"));
                if (!before.client) {
                    if (kind != ID::claudeCode) continue;
                    // No client: a registration left behind is removed, or the answer says it may remain;
                    // "nothing there" only when claude lists nothing of ours.
                    const auto strandedBefore = host->auth()->strandedTokenFiles();
                    try {
                        const auto left = makeFlow(claudeOnPath)->removeLeftBehind(kind);
                        if (left == AgentSetupFlow::LeftBehind::programMissing) {
                            ASSERT_FALSE(claudeOnPath);
                            ASSERT_EQ(registry(), registryBefore);
                        } else {
                            ASSERT_TRUE(claudeOnPath || strandedBefore.empty());
                            if (claudeOnPath) {
                                ASSERT_EQ(registry(), "");
                            }
                        }
                        if (left == AgentSetupFlow::LeftBehind::none) {
                            ASSERT_EQ(registry(), "");
                        }
                    } catch (const AgentSetupFlowError& error) {
                        ASSERT_TRUE(failRemove && claudeOnPath) << error.what();
                        ASSERT_EQ(host->auth()->strandedTokenFiles(), strandedBefore);
                        ASSERT_EQ(registry(), registryBefore);
                    }
                    continue;
                }
                const AgentSetupRecord record = *before.client->setup;
                try {
                    ASSERT_TRUE(makeFlow(claudeOnPath)->disconnect(before.client->id));
                    ASSERT_FALSE(clientOf(kind));
                    ASSERT_FALSE(fs::exists(record.tokenFilePath));
                    if (kind == ID::codex) {
                        ASSERT_EQ(fs::exists(codexFile), codexExpected.has_value());
                        if (codexExpected) {
                            ASSERT_EQ(readText(codexFile), *codexExpected);
                        }
                    } else if (damage.damages(file)) {
                        // A disconnection that did not need the damaged file leaves it to the user.
                        ASSERT_EQ(setupFileState(file), before.file);
                    } else {
                        ASSERT_EQ(setupFileState(file), kind == ID::cursor ? cursorStart : claudeStart);
                    }
                    const bool registeredByUs = kind == ID::claudeCode &&
                                                record.cliRegistered.value_or(record.method == "cli");
                    if ((registeredByUs || (kind == ID::claudeCode && leftBehind)) && claudeOnPath) {
                        ASSERT_EQ(registry(), "");
                    } else {
                        ASSERT_EQ(registry(), registryBefore);
                    }
                } catch (const AgentSetupFlowError& error) {
                    ASSERT_TRUE(damage.active() || (kind == ID::claudeCode && failRemove && claudeOnPath))
                        << error.what();
                    ASSERT_EQ(state(), before);
                    ASSERT_EQ(registry(), registryBefore);
                }
            }
            // A registration reads the token file of a connected Claude Code, or one no other kind is given;
            // what it reads is never the token of a client of another kind.
            const auto stranded = host->auth()->strandedTokenFiles();
            for (const auto& path : registeredTokenFiles()) {
                SCOPED_TRACE("registered " + path);
                if (fs::exists(path)) {
                    const std::string read = readText(path);
                    for (const auto& client : host->clients()) {
                        if (client.setup && client.setup->adapterID == "claude_code") continue;
                        const auto token = host->existingToken(client.id);
                        ASSERT_FALSE(token && !token->empty() && read == *token + "\n") << client.name;
                    }
                }
                // Every registration is on record: a Claude Code client, or a registration left behind.
                ASSERT_TRUE(clientOf(ID::claudeCode) || !stranded.empty());
                bool claudes = std::any_of(stranded.begin(), stranded.end(), [&](const AgentStrandedTokenFile& s) {
                    return s.path == path && s.adapterID == "claude_code";
                });
                for (const auto& client : host->clients()) {
                    if (!client.setup || client.setup->tokenFilePath != path) continue;
                    ASSERT_EQ(client.setup->adapterID, "claude_code");
                    claudes = true;
                }
                ASSERT_TRUE(claudes);
            }
        }
        damage.mend();
    }
}

// The user's own `qarn` server (in another scope, listed first), listings cut short and client
// lists of the wrong type, among connections and disconnections of Claude Code (through claude or
// its file) and Cursor. At every step: the user's own server is never touched; "Disconnected"
// means no listed server reads the client's token file, its record is gone and never comes back;
// a disconnection that fails keeps the record and its token file; "Connected" means a record, a
// token file and an entry reading it; and a settings file whose client list is not a list stops
// connecting and disconnecting, saying so, and keeps the list as it is.
// A copy of the settings with the client list made into something else: the flow over it refuses
// and the list stays in the file as it is.
void checkUnreadableClientList(const std::shared_ptr<SettingsStore>& live,
                               const std::shared_ptr<testing::SetupTestLifecycle>& lifecycle, const fs::path& folder,
                               const fs::path& home, unsigned shape) {
    Json file = live->settings().toJson();
    Json clients = file["agentAccess"]["clients"];
    const Json wrong = shape == 0 && !clients.empty() ? clients[0] : shape == 1 ? Json("clients") : Json::object();
    file["agentAccess"]["clients"] = wrong;
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeText(folder / "settings.json", json::write(file));
    auto store = std::make_shared<SettingsStore>(folder / "settings.json", std::make_shared<InMemoryCredentialStore>());
    auto other = AgentAPIHost::create(folder, std::make_shared<InMemoryCredentialStore>());
    other->configure(
        lifecycle->current, nullptr, store, [folder] { return std::optional<fs::path>(folder / "Song"); }, lifecycle);
    AgentSetupFlow::Options options;
    options.host = other;
    options.mcpBinaryPath = "/nonexistent/qarn-mcp";
    options.home = home;
    options.payloadDirectory = folder / "payload";
    options.cliSearchPath = "/nonexistent";
    AgentSetupFlow flow(options);
    for (const ID kind : {ID::claudeCode, ID::cursor}) {
        EXPECT_THROW(flow.connect(kind, "X", false), AgentSetupFlowError);
        EXPECT_THROW(flow.leftBehindTokenFiles(kind), AgentSetupFlowError);
    }
    store->update([](AppSettings& s) { s.theme = "light"; });
    store->save();
    EXPECT_EQ(json::parse(readText(folder / "settings.json"))["agentAccess"]["clients"], wrong);
    other->stop();
}

TEST_F(AgentSetupDisconnectTest, RandomSequencesWithTheUsersOwnServerAndCutListingsKeepTheirWord) {
    const fs::path bin = dir / "bin";
    const std::string theirs = "qarn: /opt/their/qarn --port 7\n";
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int failuresBefore = result->total_part_count();
        forgetEveryConnection();
        std::error_code error;
        fs::create_directories(home() / ".cursor");
        for (const char* name : {"registry", "registry-local", "cut", "colour", "fail-remove"})
            fs::remove(bin / name, error);
        std::string local = pick(2) ? theirs : "";
        writeText(bin / "registry-local", local);
        std::vector<std::string> disconnected;
        bool broken = false;
        for (int step = 0; step < 14 && !broken; ++step) {
            const unsigned op = pick(9);
            SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
            if (op == 6) {  // the user adds or removes their own server
                local = local.empty() ? theirs : "";
                writeText(bin / "registry-local", local);
                continue;
            }
            if (op == 7) {  // claude cuts its listing short, or stops doing so
                if (fs::exists(bin / "cut")) fs::remove(bin / "cut");
                else writeText(bin / "cut", "");
                continue;
            }
            if (op == 8) {
                checkUnreadableClientList(settings, lifecycle, dir / "wrong", home(), pick(3));
                continue;
            }
            const ID kind = op % 3 == 2 ? ID::cursor : ID::claudeCode;
            const bool claudeOnPath = pick(3) != 0;
            const auto before = clientOf(kind);
            if (op < 3) {
                try {
                    const auto outcome = makeFlow(claudeOnPath)->connect(kind, "Client", false);
                    const auto stored = clientOf(kind);
                    EXPECT_TRUE(stored && fs::exists(outcome.tokenFilePath)) << "connected without a record";
                    const auto reading = registeredTokenFiles();
                    const std::string entry = kind == ID::cursor ? readText(cursorFile())
                                                                 : readText(home() / ".claude.json");
                    const bool registered =
                        std::find(reading.begin(), reading.end(), outcome.tokenFilePath) != reading.end() ||
                        (outcome.method == AgentSetupMethod::cli &&
                         readText(bin / "registry").find(outcome.tokenFilePath) != std::string::npos);
                    EXPECT_TRUE(registered || entry.find(outcome.tokenFilePath) != std::string::npos)
                        << "connected with no entry reading the token file";
                } catch (const AgentSetupFlowError&) {
                    EXPECT_EQ(clientOf(kind).has_value(), before.has_value());
                }
            } else if (before) {
                try {
                    EXPECT_TRUE(makeFlow(claudeOnPath)->disconnect(before->id));
                    EXPECT_FALSE(clientOf(kind)) << "the record stayed";
                    EXPECT_FALSE(fs::exists(before->setup->tokenFilePath));
                    if (claudeOnPath) {
                        const auto reading = registeredTokenFiles();
                        EXPECT_EQ(std::find(reading.begin(), reading.end(), before->setup->tokenFilePath),
                                  reading.end())
                            << "disconnected while a registration reads its token file";
                    }
                    disconnected.push_back(before->id);
                } catch (const AgentSetupFlowError&) {
                    EXPECT_TRUE(clientOf(kind)) << "a failed disconnection lost the record";
                    EXPECT_TRUE(fs::exists(before->setup->tokenFilePath));
                }
            }
            EXPECT_EQ(readText(bin / "registry-local"), local) << "the user's own server was touched";
            for (const auto& id : disconnected) EXPECT_FALSE(host->auth()->client(id)) << "a record came back";
            broken = result->total_part_count() > failuresBefore;
        }
    }
}

}  // namespace
}  // namespace qarn
