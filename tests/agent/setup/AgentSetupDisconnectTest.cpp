#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "SetupFileShapes.h"
#include "SetupHostFixture.h"
#include "agent/setup/AgentSetupFlow.h"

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
// nothing waits), and a claude that keeps its servers in a registry file beside it.
class AgentSetupDisconnectTest : public testing::SetupHostFixture {
protected:
    void SetUp() override {
        SetupHostFixture::SetUp();
        serve();
        const fs::path bin = dir / "bin";
        writeText(
            bin / "claude",
            "#!/bin/bash\nd=\"$(dirname \"$0\")\"\n"
            "if [ \"$3\" = --help ]; then echo 'claude mcp add [options] <name> --scope'; exit 0; fi\n"
            "case \"$2\" in\n"
            "  list) cat \"$d/registry\" 2>/dev/null ;;\n"
            "  add) printf '%s: %s\\n' \"$5\" \"${*:7}\" >> \"$d/registry\" ;;\n"
            "  remove) grep -q \"^$3:\" \"$d/registry\" 2>/dev/null || { echo 'No MCP server found'; exit 1; }\n"
            "    grep -v \"^$3:\" \"$d/registry\" > \"$d/registry.new\"; mv \"$d/registry.new\" \"$d/registry\" ;;\n"
            "esac\nexit 0\n");
        ::chmod((bin / "claude").c_str(), 0755);
    }
    std::shared_ptr<AgentSetupFlow> makeFlow(bool claudeOnPath = false) {
        AgentSetupFlow::Options options;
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
    fs::path cursorFile() const { return home() / ".cursor/mcp.json"; }

    std::shared_ptr<bool> selfCheckPasses = std::make_shared<bool>(true);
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
    bool secondConnect;  // else a disconnect
    bool fails;          // the step fails (else it has nothing to write and succeeds)
};

class AgentSetupDamageTest : public AgentSetupDisconnectTest, public ::testing::WithParamInterface<DamageCase> {};

// The user had an own "qarn" entry; the file is damaged after the connection. A disconnect that
// cannot give the file back, or a second connection that cannot read it, fails naming the file and
// changes nothing; once the file is mended, the disconnect gives it back byte for byte.
TEST_P(AgentSetupDamageTest, AStepThatCannotFinishKeepsTheConnection) {
    const DamageCase c = GetParam();
    writeText(cursorFile(), userEntryFile);
    ::chmod(cursorFile().c_str(), 0640);
    const SetupFileState before = setupFileState(cursorFile());
    const auto outcome = makeFlow()->connect(ID::cursor, "Cursor", false);
    auto state = [&] {
        return ConnectionState{clientOf(ID::cursor), setupFileState(outcome.tokenFilePath),
                               setupFileState(cursorFile())};
    };

    SetupFileDamageGuard damage(c.damage, cursorFile());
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
        EXPECT_NE(text.find(cursorFile().string()), std::string::npos) << text;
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
                                           DamageCase{SetupFileDamage::tooDeep, true, true}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             std::string name = info.param.secondConnect ? "SecondConnect_" : "Disconnect_";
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

// The user's file before any connection, in the shapes a disconnection must give back exactly.
enum class StartShape { userEntry, none, symbolicLink, danglingLink, hardLink };

// After any sequence of connections (either route, some failing), damage, mending and
// disconnections: a disconnection that succeeds gives every file back byte, mode and link exact, and
// the program's registry as it was; a step that fails changes nothing and keeps the record.
TEST_F(AgentSetupDisconnectTest, RandomSequencesGiveFilesBackOrChangeNothing) {
    const fs::path claudeFile = home() / ".claude.json";
    const fs::path dotfiles = home() / "dotfiles";
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        for (const auto& client : host->clients())
            if (client.setup) host->removeClient(client.id);
        std::error_code error;
        fs::remove_all(home(), error);
        fs::remove_all(dir / "bin/registry", error);
        fs::create_directories(home() / ".cursor");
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
        const SetupFileState cursorStart = setupFileState(cursorFile());
        const SetupFileState claudeStart = setupFileState(claudeFile);
        std::optional<SetupFileDamageGuard> damage;

        for (int step = 0; step < 14; ++step) {
            const unsigned op = pick(6);
            const ID kind = op % 2 == 0 ? ID::cursor : ID::claudeCode;
            const fs::path file = kind == ID::cursor ? cursorFile() : claudeFile;
            auto state = [&] {
                const auto client = clientOf(kind);
                return ConnectionState{client, client ? setupFileState(client->setup->tokenFilePath) : SetupFileState{},
                                       setupFileState(file)};
            };
            if (op == 4) {  // damage or mend the Cursor file
                if (damage) {
                    damage->mend();
                    damage.reset();
                } else if (fs::exists(cursorFile())) {
                    const auto kindOfDamage = static_cast<SetupFileDamage>(pick(4));
                    damage.emplace(kindOfDamage, cursorFile(), destination.parent_path());
                    if (!damage->skipReason().empty()) damage.reset();
                }
                continue;
            }
            const ConnectionState before = state();
            const std::string registryBefore = registry();
            const bool claudeOnPath = pick(2);
            *selfCheckPasses = pick(4) != 0;
            SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
            if (op < 4) {
                SCOPED_TRACE(std::string("connect ") + std::string(toString(kind)));
                try {
                    makeFlow(claudeOnPath)->connect(kind, "Client", false);
                    ASSERT_TRUE(clientOf(kind));
                } catch (const AgentSetupFlowError&) {
                    ASSERT_EQ(state(), before);
                    ASSERT_EQ(registry(), registryBefore);
                }
            } else {
                SCOPED_TRACE(std::string("disconnect ") + std::string(toString(kind)));
                if (!before.client) continue;
                try {
                    ASSERT_TRUE(makeFlow(true)->disconnect(before.client->id));
                    ASSERT_FALSE(clientOf(kind));
                    ASSERT_FALSE(fs::exists(before.client->setup->tokenFilePath));
                    ASSERT_EQ(setupFileState(file), kind == ID::cursor ? cursorStart : claudeStart);
                    if (kind == ID::claudeCode) {
                        ASSERT_EQ(registry(), "");
                    }
                } catch (const AgentSetupFlowError& error) {
                    ASSERT_TRUE(damage) << error.what();
                    ASSERT_EQ(state(), before);
                    ASSERT_EQ(registry(), registryBefore);
                }
            }
        }
        damage.reset();
    }
}

}  // namespace
}  // namespace qarn
