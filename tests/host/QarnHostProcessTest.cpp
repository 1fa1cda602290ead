#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "HostOptions.h"
#include "HostProcess.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentAccessCard.h"
#include "foundation/FileCredentialStore.h"
#include "model/settings/SettingsStore.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/HalfProvisionedSettings.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/TempDir.h"
#include "telemetry/CrashReports.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::answer;
using testing::errorCode;
using testing::HostProcess;
using testing::Reading;
using testing::tokenFromCard;

size_t trackCount(AgentSocketTestClient& client, int id) {
    return answer(client, id, "query_state")["result"]["tracks"].size();
}

TEST(QarnHostProcessTest, ServesAFreshFolderAndExitsCleanlyOnSIGTERM) {
    testing::TempDir dir;
    HostProcess host(dir.path());
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    EXPECT_EQ(*socket, (dir / "agent.sock").string());
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    EXPECT_EQ(fs::path(*card), dir / AgentAccessCard::fileName);
    EXPECT_EQ(fs::status(*card).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(host.awaitLine("Project:      "), (dir / "DemoProject").string());
    const std::string token = tokenFromCard(*card);
    ASSERT_EQ(token.size(), 52u);

    int requests = 0;
    {
        AgentSocketTestClient client(*socket);
        const Reading authenticated = answer(client, 1, "authenticate", "{\"token\":\"" + token + "\"}");
        ASSERT_TRUE(authenticated.has("result")) << authenticated.encodedString();
        EXPECT_EQ(authenticated["result"]["destructive_enabled"]->boolValue(), true);

        const Reading pong = answer(client, 2, "ping");
        EXPECT_EQ(pong["result"]["ok"]->boolValue(), true);
        const Reading state = answer(client, 3, "query_state");
        ASSERT_TRUE(state.has("result")) << state.encodedString();
        const Reading project = state["result"]["project"];
        EXPECT_EQ(project["root"]->stringValue(), (dir / "DemoProject").string());
        const size_t tracks = trackCount(client, 4);
        EXPECT_GT(tracks, 0u);

        // Track creation and undo go through the write gate to the executor. Until the executor
        // has those methods it answers them as unsupported; once it has, the edit and its undo
        // must show in the state.
        const Reading created = answer(client, 5, "create_track", "{\"name\":\"Bass\",\"sound\":\"gm-32\"}");
        const Reading undone = [&] {
            if (errorCode(created) == -32009) return answer(client, 6, "undo");
            EXPECT_TRUE(created.has("result")) << created.encodedString();
            EXPECT_EQ(trackCount(client, 7), tracks + 1);
            return answer(client, 8, "undo");
        }();
        if (errorCode(created) == -32009) {
            // Nothing was edited, so there is nothing to undo.
            EXPECT_EQ(errorCode(undone), -32004) << undone.encodedString();
        } else {
            EXPECT_TRUE(undone.has("result")) << undone.encodedString();
            EXPECT_EQ(trackCount(client, 9), tracks);
        }
        requests = errorCode(created) == -32009 ? 5 : 7;  // audited calls: all but authenticate
    }

    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_FALSE(fs::exists(dir / "agent.sock"));
    // Every call made within the audit log's write throttle still reached the file.
    const Reading audit(V::decode(readFile(dir / AgentAPIAuditLog::fileName)), AgentAPIAuditLog::fileName);
    EXPECT_EQ(audit.size(), static_cast<size_t>(requests));
    // The log folder gets the same entries as standard error.
    const std::string log = readFile(dir / "state" / "Qarn" / "logs" / "qarn-host.log");
    EXPECT_NE(log.find("[Host] 代理接口已就绪: " + *socket), std::string::npos) << log;
    EXPECT_NE(log.find("[Host] 已退出"), std::string::npos) << log;
}

// With the user's consent (and outside the test domain, which keeps telemetry internal) a quit by
// The application-support folder of a host whose user agreed to telemetry, sent to a service
// that answers each upload `delay` seconds late.
fs::path rootWithSlowTelemetry(const testing::TempDir& dir, testing::LoopbackHTTPServer& service, double delay) {
    const fs::path root = dir / "data" / "Qarn";
    fs::create_directories(root);
    AppSettings settings = SettingsStore::factorySettings();
    settings.telemetryEnabled = true;
    settings.experienceProgramNoticeShown = true;
    writeFileAtomically(root / "settings.json", json::write(settings.toJson()), 0600);
    service.setFallback([delay](const testing::LoopbackHTTPServer::Request&) {
        auto response = testing::LoopbackHTTPServer::Response::text(200, "{}", "application/json");
        response.delayBeforeHead = delay;
        return response;
    });
    return root;
}

// SIGTERM ends the telemetry session before the process goes: "session.json" says clean, none of
// its temporary files is left behind, and the upload under way at the quit is not cut short.
TEST(QarnHostProcessTest, ASIGTERMQuitEndsTheTelemetrySessionCleanly) {
    testing::TempDir dir;
    testing::LoopbackHTTPServer server;
    // Answered late, so the launch upload is still under way when the quit comes.
    const fs::path root = rootWithSlowTelemetry(dir, server, 0.5);
    const fs::path telemetry = root / "Telemetry";
    // Each quit leaves a clean end, so no later start takes it for a crash.
    for (std::size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        HostProcess host(dir.path(), {}, false,
                         {{"QARN_APP_SUPPORT_HOME", std::nullopt}, {"QARN_TELEMETRY_BASE_URL", server.url("")}});
        const auto socket = host.awaitLine("Agent socket: ");
        ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
        ASSERT_EQ(fs::path(*socket).parent_path(), root);
        ASSERT_TRUE(server.waitFor([&] { return server.requests().size() >= run; }, testing::kPatience));

        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_EQ(json::parse(readFile(telemetry / "session.json")), json::parse(R"({"clean": true})"));
        for (const auto& entry : fs::directory_iterator(telemetry))
            EXPECT_EQ(entry.path().filename().string().find(".session.json"), std::string::npos) << entry.path();
        EXPECT_FALSE(fs::exists(telemetry / "queue.jsonl")) << "the launch events went out before the exit";
    }
    for (const auto& request : server.requests())
        EXPECT_EQ(request.body.find("\"crash\""), std::string::npos) << request.body;
}

// With telemetry off, as it is until the user agrees, the telemetry folder keeps nothing, its crash
// note included: a host that dies of a fatal signal leaves the signal and the machine's facts in
// the crash file of its application-support folder.
TEST(QarnHostProcessTest, AFatalSignalWithTelemetryOffLeavesTheSignalAndTheMachinesFacts) {
    testing::TempDir dir;
    const fs::path root = dir / "data" / "Qarn";
    const auto started = std::chrono::steady_clock::now();
    HostProcess host(dir.path(), {}, false, {{"QARN_APP_SUPPORT_HOME", std::nullopt}});
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    ASSERT_EQ(fs::path(*socket).parent_path(), root);
    EXPECT_EQ(host.finish(SIGSEGV), -1) << host.errorOutput();
    const auto ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("crash_context_", 0) != 0) continue;
        EXPECT_TRUE(lines.empty()) << "a second crash file " << name;
        std::istringstream text(readFile(entry.path()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u) << "no crash file in " << root;
    EXPECT_EQ(lines[1], "SIGSEGV (11)");
    const auto machine = std::find(lines.begin(), lines.end(), "--- machine ---");
    ASSERT_EQ(lines.end() - machine, 4) << "no machine facts at the end";
    EXPECT_EQ(machine[1], std::string("build=") + environment::buildNumber() + " version=" + environment::appVersion());
    EXPECT_EQ(machine[2], "system=" + CrashReportCollector::systemVersion().value_or("unknown"));
    ASSERT_EQ(machine[3].rfind("uptime_s=", 0), 0u) << machine[3];
    const double uptime = std::stod(machine[3].substr(9));
    EXPECT_GE(uptime, 0);
    EXPECT_LE(uptime, ran + 1);
}

// With no Secret Service (the host runs without a session bus), tokens live in a private file of
// the folder, so the access card, MCP configurations and token files keep working after a restart.
TEST(QarnHostProcessTest, TheTokenSurvivesARestartWithoutASecretService) {
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path credentials = dir / "credentials.json";
    std::string token;
    {
        HostProcess host(dir.path());
        const auto card = host.awaitLine("Access card:  ");
        ASSERT_TRUE(card) << host.finish(SIGKILL) << host.errorOutput();
        token = tokenFromCard(*card);
        ASSERT_TRUE(host.awaitLine("Project:"));
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_NE(host.errorOutput().find("[Credentials] No Secret Service answers: credentials are kept in " +
                                          credentials.string()),
                  std::string::npos)
            << host.errorOutput();
    }
    ASSERT_TRUE(fs::exists(credentials));
    EXPECT_EQ(fs::status(credentials).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(readFile(credentials).find(token), std::string::npos);
    {
        HostProcess host(dir.path());
        const auto socket = host.awaitLine("Agent socket: ");
        ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
        const auto card = host.awaitLine("Access card:  ");
        ASSERT_TRUE(card);
        EXPECT_EQ(tokenFromCard(*card), token);
        {
            AgentSocketTestClient client(*socket);
            const Reading authenticated = answer(client, 1, "authenticate", "{\"token\":\"" + token + "\"}");
            EXPECT_TRUE(authenticated.has("result")) << authenticated.encodedString();
        }
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    }

    // A file others can read is refused with a message saying how to fix it, and left alone.
    ::chmod(credentials.c_str(), 0644);
    const std::string before = readFile(credentials);
    {
        HostProcess host(dir.path());
        EXPECT_EQ(host.awaitLine("Access card:  "), "none (no default client token)")
            << host.finish(SIGKILL) << host.errorOutput();
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_NE(host.errorOutput().find("Refusing to use the credentials file \"" + credentials.string() +
                                          "\": other users can read or change it (mode 0644); make it private "
                                          "with \"chmod 600 " +
                                          credentials.string() + "\""),
                  std::string::npos)
            << host.errorOutput();
    }
    EXPECT_EQ(readFile(credentials), before);
    EXPECT_EQ(fs::status(credentials).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A default client the user removed from the settings is not made again, and its card goes with
// it; so does the card of one switched off: a card never hands out a token that does not sign in.
TEST(QarnHostProcessTest, TheCardOfARemovedOrDisabledDefaultClientIsDeleted) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json& access)> edit;
        std::string cardLine;
    };
    const std::vector<Case> cases = {
        {"removed",
         [](nlohmann::json& access) {
             access["clients"] = nlohmann::json::array();
             access.erase("defaultClientID");
         },
         "none (no default client token)"},
        {"disabled",
         [](nlohmann::json& access) {
             for (auto& client : access["clients"])
                 if (client["id"] == access["defaultClientID"]) client["isEnabled"] = false;
         },
         "none (the default client is disabled: \"isEnabled\": false in settings.json)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path cardFile = dir / AgentAccessCard::fileName;
        std::string token;
        {
            HostProcess host(dir.path());
            const auto card = host.awaitLine("Access card:  ");
            ASSERT_TRUE(card) << host.finish(SIGKILL) << host.errorOutput();
            token = tokenFromCard(*card);
            ASSERT_TRUE(host.awaitLine("Project:"));
            EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        }
        ASSERT_TRUE(fs::exists(cardFile));
        auto settings = nlohmann::json::parse(readFile(dir / "settings.json"));
        auto& access = settings["agentAccess"];
        ASSERT_TRUE(access.contains("defaultClientID")) << settings.dump();
        c.edit(access);
        writeFileAtomically(dir / "settings.json", settings.dump(), 0600);

        HostProcess host(dir.path());
        const auto socket = host.awaitLine("Agent socket: ");
        ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
        EXPECT_EQ(host.awaitLine("Access card:  "), c.cardLine) << host.finish(SIGKILL) << host.errorOutput();
        ASSERT_TRUE(host.awaitLine("Project:"));
        EXPECT_FALSE(fs::exists(cardFile));
        {
            // The token the card held does not sign in.
            AgentSocketTestClient client(*socket);
            const Reading refused = answer(client, 1, "authenticate", "{\"token\":\"" + token + "\"}");
            EXPECT_FALSE(refused.has("result")) << refused.encodedString();
        }
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    }
}

TEST(QarnHostProcessTest, ASecondHostOnTheSameFolderRefusesWhileTheFirstRuns) {
    testing::TempDir dir;
    HostProcess first(dir.path());
    const auto socket = first.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << first.finish(SIGKILL) << first.errorOutput();
    ASSERT_TRUE(first.awaitLine("Project:"));  // printed once the card is written
    const std::string cardBefore = readFile(dir / AgentAccessCard::fileName);

    HostProcess second(dir.path(), {}, false,
                       {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}});
    EXPECT_EQ(second.finish(), HostOptions::folderInUse);
    EXPECT_NE(
        second.errorOutput().find("is in use by a running qarn-host (process " + std::to_string(first.pid()) + ")"),
        std::string::npos)
        << second.errorOutput();
    // The refused host touched neither the socket nor the first host's card.
    EXPECT_EQ(readFile(dir / AgentAccessCard::fileName), cardBefore);
    {
        AgentSocketTestClient client(*socket);
        const Reading authenticated = answer(client, 1, "authenticate",
                                             "{\"token\":\"" + tokenFromCard(dir / AgentAccessCard::fileName) + "\"}");
        EXPECT_TRUE(authenticated.has("result")) << authenticated.encodedString();
        EXPECT_EQ(answer(client, 2, "ping")["result"]["ok"]->boolValue(), true);
    }
    EXPECT_EQ(first.finish(SIGINT), 0) << first.errorOutput();
    EXPECT_FALSE(fs::exists(dir / "agent.sock"));
}

// Killed hosts leave the temporary files of their interrupted writes in the folder and in the
// folders of its own records (telemetry, setup instructions, caches, stores); the host that serves
// it next removes them, while one refused because another serves the folder touches none (the
// serving one may be writing them right now).
TEST(QarnHostProcessTest, TheServingHostSweepsTheFoldersInterruptedWrites) {
    testing::TempDir dir;
    const std::vector<std::string> leftovers = {".agent-audit.json.qarn-tmp-Ab12Cd",
                                                ".settings.json.qarn-tmp-x9Y8z7",
                                                ".credentials.json.qarn-tmp-Qw3Er4",
                                                ".Qarn-MCP-接入.md.qarn-tmp-Zx5Cv6",
                                                "Telemetry/.queue.jsonl.qarn-tmp-Ab12Cd",
                                                "Telemetry/.session.json.qarn-tmp-Cd34Ef",
                                                "Telemetry/.install.json.qarn-tmp-Ef56Gh",
                                                "AgentSetup/.QARN-AGENT-SETUP.md.qarn-tmp-Gh78Ij",
                                                "AnalysisCache/.5f1e0c2a9b7d3e41.tfm.qarn-tmp-Ij90Kl",
                                                "AISkills/.user_skills.json.qarn-tmp-Kl12Mn",
                                                "PresetSets/.Warm.json.qarn-tmp-Mn34Op",
                                                "TrackPresets/.index.json.qarn-tmp-Op56Qr",
                                                "Shortcuts/.mine.json.qarn-tmp-Qr78St"};
    // A killed host's: written before this host starts.
    const timespec before[2] = {{0, UTIME_OMIT}, {fileClockNow().tv_sec - 60, 0}};
    for (const std::string& name : leftovers) {
        fs::create_directories((dir / name).parent_path());
        writeFileAtomically(dir / name, "half a file");
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), before, 0), 0);
    }
    const std::vector<std::string> usersFiles = {".notes.txt.backup", "Telemetry/.notes.txt.backup"};
    for (const std::string& name : usersFiles) writeFileAtomically(dir / name, "the user's");
    // With the user's consent, so the telemetry folder stays for its sweep (without it, it goes).
    AppSettings settings = SettingsStore::factorySettings();
    settings.telemetryEnabled = true;
    settings.experienceProgramNoticeShown = true;
    writeFileAtomically(dir / "settings.json", json::write(settings.toJson()), 0600);
    HostProcess first(dir.path());
    ASSERT_TRUE(first.awaitLine("Agent socket: ")) << first.finish(SIGKILL) << first.errorOutput();
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : usersFiles) EXPECT_TRUE(fs::exists(dir / name)) << name;

    for (const std::string writing : {".settings.json.qarn-tmp-Mn7Bv8", "Telemetry/.queue.jsonl.qarn-tmp-Mn7Bv8"}) {
        writeFileAtomically(dir / writing, "being written");
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / writing).c_str(), before, 0), 0);
    }
    HostProcess second(dir.path());
    EXPECT_EQ(second.finish(), HostOptions::folderInUse);
    for (const std::string writing : {".settings.json.qarn-tmp-Mn7Bv8", "Telemetry/.queue.jsonl.qarn-tmp-Mn7Bv8"})
        EXPECT_TRUE(fs::exists(dir / writing)) << writing;
    EXPECT_EQ(first.finish(SIGTERM), 0) << first.errorOutput();
}

// An earlier version killed on its first start between saving the default client and saving it
// as the default left the client and its token, and no default: the next start makes it the
// default, so the card carries its token and a tokenless sign-in reaches it.
TEST(QarnHostProcessTest, AStartFinishesAFirstStartKilledBetweenItsTwoSaves) {
    testing::TempDir dir;
    const std::string id = "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string token = AgentAPIAuthStore::generateToken();
    FileCredentialStore(dir.path()).saveSecret(token, CredentialKey::agentClientToken(id));
    writeFileAtomically(dir / SettingsStore::fileName,
                        testing::halfProvisionedSettings(id, token.substr(48), "默认 Agent", true), 0600);

    HostProcess host(dir.path());
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_EQ(card, (dir / AgentAccessCard::fileName).string()) << host.finish(SIGKILL) << host.errorOutput();
    EXPECT_EQ(tokenFromCard(*card), token);
    {
        AgentSocketTestClient client(*socket);
        const Reading authenticated = answer(client, 1, "authenticate", "{}");
        ASSERT_TRUE(authenticated.has("result")) << authenticated.encodedString();
        EXPECT_EQ(authenticated["result"]["client_id"]->stringValue(), id);
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    const AgentAccessSettings stored = SettingsStore::load(dir / SettingsStore::fileName).agentAccess;
    EXPECT_EQ(stored.defaultClientID, id);
    EXPECT_EQ(stored.clients.size(), 1u);
}

double savedTempo(const fs::path& project) {
    try {
        return ProjectDocument::load(project).arrangement.tempos.front().tempo;
    } catch (const std::exception&) {
        return 0;
    }
}

// Authenticates with the card's token and sets the tempo; false when either is refused.
bool setTempo(AgentSocketTestClient& client, const fs::path& card, int bpm, int& id) {
    const Reading authenticated = answer(client, ++id, "authenticate", "{\"token\":\"" + tokenFromCard(card) + "\"}");
    const Reading set = answer(client, ++id, "set_tempo", "{\"bpm\":" + std::to_string(bpm) + "}");
    return authenticated.has("result") && set.has("result");
}

TEST(QarnHostProcessTest, ChangesAreSavedAFewSecondsLaterAndAtTheStop) {
    testing::TempDir dir;
    HostProcess host(dir.path());
    ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    const auto project = host.awaitLine("Project:      ");
    ASSERT_TRUE(project);
    ASSERT_NE(savedTempo(*project), 91);
    // Saves replace the document by a rename in its folder: each one wakes the wait.
    DirectoryWatcher watcher(*project, MainLoop::shared(), [](DirectoryWatcher::Event, const auto&) {});
    int id = 0;
    {
        AgentSocketTestClient client(dir / "agent.sock");
        ASSERT_TRUE(setTempo(client, *card, 91, id));
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return savedTempo(*project) == 91; }, testing::kPatience));
        // Stopped right after a change: the stop saves it.
        ASSERT_TRUE(setTempo(client, *card, 92, id));
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_EQ(savedTempo(*project), 92);
}

// What an agent did to a project made by new_project is kept when another project takes its place
// and when the host stops: each in a folder of its own among the user's projects, which the log
// names; a folder of the user's that bears the name is left as it was.
TEST(QarnHostProcessTest, ANewProjectsAnsweredEditsAreSavedAmongTheUsersProjects) {
    testing::TempDir dir;
    const fs::path projects = dir / "Projects";
    testing::writeText(projects / "New Arrangement" / "notes.txt", "the user's own");
    HostProcess host(dir.path());
    ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    int id = 0;
    {
        AgentSocketTestClient client(dir / "agent.sock");
        ASSERT_TRUE(setTempo(client, *card, 91, id));
        EXPECT_TRUE(answer(client, ++id, "new_project").has("result"));
        ASSERT_TRUE(setTempo(client, *card, 92, id));
        // The next new project takes its place: the edit is kept first.
        EXPECT_TRUE(answer(client, ++id, "new_project").has("result"));
        // Left as it was made, a new project leaves nothing.
        EXPECT_TRUE(answer(client, ++id, "new_project").has("result"));
        EXPECT_TRUE(answer(client, ++id, "create_track", "{\"name\":\"Kept\"}").has("result"));
        ASSERT_TRUE(setTempo(client, *card, 93, id));
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_EQ(savedTempo(projects / "New Arrangement 2"), 92);
    EXPECT_EQ(savedTempo(projects / "New Arrangement 3"), 93);
    size_t tracks = 0;
    try {
        tracks = ProjectDocument::load(projects / "New Arrangement 3").arrangement.tracks.size();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(tracks, 1u);
    EXPECT_FALSE(fs::exists(projects / "New Arrangement 4"));
    EXPECT_EQ(readFile(projects / "New Arrangement" / "notes.txt"), "the user's own");
    EXPECT_FALSE(fs::exists(projects / "New Arrangement" / "arrangement.json"));
    for (const char* folder : {"New Arrangement 2", "New Arrangement 3"})
        EXPECT_NE(host.errorOutput().find("[Host] 新工程的改动已保存到 " + (projects / folder).string()),
                  std::string::npos)
            << host.errorOutput();
}

// While the host quits, its loop goes on serving for the exit work (here: the last upload, which
// the telemetry service is slow to take). A request that arrives then is refused unrun, whatever
// it asks, and every edit answered before is saved.
TEST(QarnHostProcessTest, ARequestArrivingWhileTheHostQuitsIsRefusedAndTheAnsweredEditsAreSaved) {
    testing::TempDir dir;
    testing::LoopbackHTTPServer telemetry;
    const fs::path root = rootWithSlowTelemetry(dir, telemetry, 60);
    HostProcess host(dir.path(), {}, false,
                     {{"QARN_APP_SUPPORT_HOME", std::nullopt}, {"QARN_TELEMETRY_BASE_URL", telemetry.url("")}});
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    const auto project = host.awaitLine("Project:      ");
    ASSERT_TRUE(card && project);
    AgentSocketTestClient client(*socket);
    int id = 0;
    ASSERT_TRUE(setTempo(client, *card, 91, id));

    host.signal(SIGTERM);
    // Edits go on being answered until the host has taken the signal; the first request after is
    // refused, and so is every later one.
    int answered = 91;
    std::optional<Reading> refused;
    for (int sent = 0; sent < 2000 && !refused; ++sent) {
        const int bpm = 92 + sent % 200;
        const Reading response = answer(client, ++id, "set_tempo", "{\"bpm\":" + std::to_string(bpm) + "}");
        if (response.has("result")) answered = bpm;
        else refused = response;
    }
    ASSERT_TRUE(refused) << host.finish(SIGKILL) << host.errorOutput();
    EXPECT_EQ(refused->encodedString(),
              "{\"error\":{\"code\":-32004,\"data\":{\"reason\":\"app_state\"},\"message\":\"Qarn is quitting; the "
              "request was not run.\"},\"id\":" +
                  std::to_string(id) + ",\"jsonrpc\":\"2.0\"}");
    const fs::path mix = dir / "mix.wav";
    EXPECT_EQ(errorCode(answer(client, ++id, "export_mix", "{\"path\":\"" + mix.string() + "\"}")), -32004);
    EXPECT_EQ(host.finish(), 0) << host.errorOutput();
    EXPECT_EQ(savedTempo(*project), answered);
    EXPECT_FALSE(fs::exists(mix));
}

TEST(QarnHostProcessTest, AStopWhoseSaveFailsHasItsOwnExitStatus) {
    testing::TempDir dir;
    HostProcess host(dir.path());
    ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    const auto project = host.awaitLine("Project:      ");
    ASSERT_TRUE(card && project);
    // A folder where the document goes: no save can replace it.
    const fs::path document = fs::path(*project) / "arrangement.json";
    fs::remove(document);
    fs::create_directory(document);
    int id = 0;
    {
        AgentSocketTestClient client(dir / "agent.sock");
        ASSERT_TRUE(setTempo(client, *card, 93, id));
    }
    EXPECT_EQ(host.finish(SIGINT), 74);
    EXPECT_NE(host.errorOutput().find("[Host] 无法保存工程 " + *project), std::string::npos) << host.errorOutput();
}

TEST(QarnHostProcessTest, CommandLineFailuresHaveTheirExitCodes) {
    testing::TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--bogus"}, 64, "unknown option '--bogus'"},
        {{"--project"}, 64, "option '--project' needs a folder"},
        {{"--project", (dir / "missing").string()}, 66, "Not a usable folder"},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const Case& c : cases) {
        HostProcess host(dir.path(), c.arguments);
        EXPECT_EQ(host.finish(), c.status) << c.arguments.front();
        EXPECT_NE(host.errorOutput().find(c.message), std::string::npos) << host.errorOutput();
    }
    EXPECT_FALSE(fs::exists(dir / "agent.sock"));
}

// A command line the host refuses leaves no trace: not the application-support folder, its
// settings, credentials, access card, demo project or log, nor the user's data, state or home
// folders. A key file that may be read by others, or a capture that cannot be written, is refused
// before any of them is made.
TEST(QarnHostProcessTest, ARefusedCommandLineWritesNothing) {
    testing::TempDir keys;
    const fs::path openKey = keys / "open-key", privateKey = keys / "private-key", model = keys / "q.gguf";
    for (const fs::path& file : {openKey, privateKey, model}) writeFileAtomically(file, "sk-test\n", 0600);
    fs::permissions(openKey,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--chat", "--ai-key-file", openKey.string()}, 77, "may be read by others"},
        {{"--ai-key-file", (keys / "missing").string(), "--chat"}, 77, "cannot read the key file"},
        {{"--chat", "--connect-client", "cursor"}, 64, "--connect-client does its work and exits"},
        {{"--project", (keys / "D").string(), "--write-kit", (keys / "K").string()}, 64, "--write-kit does its work"},
        {{"--disconnect-client", "codex", "--audio-device", "null"}, 64, "it does not go with --audio-device"},
        {{"--capture", (keys / "c.wav").string(), "--audio-device", "system"}, 64, "does not go with --audio-device"},
        {{"--capture", (keys / "missing" / "c.wav").string()}, 73, "cannot write the capture"},
        {{"--ai-key-file", privateKey.string()}, 64, "it does not go without --chat"},
        {{"--ai-local-model", model.string(), "--chat"}, 64, "--ai-local-model does its work and exits"},
        {{"--ai-local-model", (keys / "missing.gguf").string()}, 64, "no model file at"},
        {{"--ai-provider", "D", "--ai-endpoint", "ftp://x", "--ai-model", "m"}, 64, "must be an http:// or https://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        testing::TempDir dir;
        HostProcess host(dir.path(), c.arguments, true);
        host.closeInput();
        // A host that took the command line serves until it is stopped.
        const auto served = host.awaitLine("Agent socket: ");
        EXPECT_FALSE(served);
        EXPECT_EQ(host.finish(served ? SIGKILL : 0), c.status);
        EXPECT_NE(host.errorOutput().find(c.message), std::string::npos) << host.errorOutput();
        EXPECT_EQ(host.errorOutput().find("sk-test"), std::string::npos);
        std::vector<std::string> written;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) written.push_back(entry.path().string());
        EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
    }
    EXPECT_FALSE(fs::exists(keys / "K"));
    EXPECT_FALSE(fs::exists(keys / "D"));
}

}  // namespace
}  // namespace qarn
