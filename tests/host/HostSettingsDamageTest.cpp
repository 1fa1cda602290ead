#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "HostOptions.h"
#include "HostProcess.h"
#include "platform/Files.h"
#include "support/FileText.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::AgentSocketTestClient;
using testing::HostProcess;
using testing::readText;
using testing::TempDir;

const std::string mcpBefore = "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";

void connectCursor(const TempDir& dir) {
    testing::writeText(dir / "home/.cursor/mcp.json", mcpBefore);
    HostProcess connect(dir.path(), {"--connect-client", "cursor"});
    EXPECT_TRUE(connect.awaitLine("Connected:    Cursor (cursor)"));
    ASSERT_EQ(connect.finish(), 0) << connect.errorOutput();
}

// The settings as the host left them, changed by `edit` as a user's hand edit would.
void editSettings(const TempDir& dir, const std::function<void(Json&)>& edit) {
    Json settings = json::parse(readText(dir / "settings.json"));
    edit(settings);
    testing::writeText(dir / "settings.json", settings.dump(2));
}

Json* cursorRecord(Json& settings) {
    for (Json& client : settings["agentAccess"]["clients"])
        if (client.contains("setup") && client["setup"].value("adapterID", "") == "cursor") return &client;
    return nullptr;
}

const std::string settingsNoCard =
    "none (no client is made while the client list in settings.json cannot be read: see the settings line above)";

// A host start that serves, says `errorLine` (or nothing) about the settings on standard error, and
// stops cleanly.
void startAndStop(const TempDir& dir, const std::optional<std::string>& errorLine) {
    HostProcess host(dir.path());
    const auto access = testing::awaitAccess(host);
    const int status = host.finish(SIGTERM);
    ASSERT_TRUE(access) << host.errorOutput();
    EXPECT_EQ(status, 0) << host.errorOutput();
    if (errorLine) {
        EXPECT_NE(host.errorOutput().find("qarn-host: settings: " + *errorLine + "\n"), std::string::npos)
            << host.errorOutput();
    } else {
        EXPECT_EQ(host.errorOutput().find("qarn-host: settings:"), std::string::npos) << host.errorOutput();
    }
}

// One key of the wrong type among the access rules: the host starts, says which key and where the
// copy is, and keeps Cursor's record; corrected, it starts quietly; Cursor disconnects as usual.
TEST(HostSettingsDamageTest, AKeyOfTheWrongTypeCostsNoClient) {
    TempDir dir;
    connectCursor(dir);
    editSettings(dir, [](Json& s) { s["agentAccess"]["requireToken"] = "yes"; });
    const std::string damaged = readText(dir / "settings.json");
    ASSERT_NO_FATAL_FAILURE(startAndStop(
        dir, "in " + (dir / "settings.json").string() +
                 ", agentAccess.requireToken is unreadable (expected a boolean, got a string): it reads as true "
                 "until it is corrected; the file as it was is copied to " +
                 (dir / "settings.corrupted.json").string()));
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), damaged);
    // Whether or not the start saved, Cursor's record is there, and the key is the user's or the
    // closed setting.
    Json settings = json::parse(readText(dir / "settings.json"));
    EXPECT_TRUE(settings["agentAccess"]["requireToken"] == "yes" || settings["agentAccess"]["requireToken"] == true);
    EXPECT_EQ(settings["agentAccess"]["enabled"], true);
    ASSERT_TRUE(cursorRecord(settings));

    editSettings(dir, [](Json& s) { s["agentAccess"]["requireToken"] = false; });
    ASSERT_NO_FATAL_FAILURE(startAndStop(dir, std::nullopt));
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted-2.json"));

    HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
    EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
    EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    EXPECT_EQ(readText(dir / "home/.cursor/mcp.json"), mcpBefore);
}

// A client record that cannot be read is named and kept: the disconnection refuses rather than
// saying "Not connected" over a registration that stays, and works once the record is right.
TEST(HostSettingsDamageTest, AnUnreadableClientRecordIsKeptAndNamed) {
    TempDir dir;
    connectCursor(dir);
    Json hint;
    editSettings(dir, [&](Json& s) {
        Json* cursor = cursorRecord(s);
        ASSERT_TRUE(cursor);
        hint = (*cursor)["tokenHint"];
        cursor->erase("tokenHint");
    });
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
        EXPECT_EQ(disconnect.finish(), HostOptions::internalFailure) << disconnect.errorOutput();
        EXPECT_NE(disconnect.errorOutput().find("is unreadable (tokenHint: missing key): the entry is left unused and "
                                                "kept as it is in the file\n"),
                  std::string::npos)
            << disconnect.errorOutput();
        EXPECT_NE(disconnect.errorOutput().find("qarn-host: cannot disconnect Cursor: its client record in "),
                  std::string::npos)
            << disconnect.errorOutput();
    }
    EXPECT_NE(readText(dir / "home/.cursor/mcp.json").find("\"qarn\""), std::string::npos);
    Json settings = json::parse(readText(dir / "settings.json"));
    Json* kept = cursorRecord(settings);
    ASSERT_TRUE(kept) << "the record stays in the file";
    EXPECT_FALSE(kept->contains("tokenHint"));
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json")) << "nothing of the file was replaced";

    editSettings(dir, [&](Json& s) { (*cursorRecord(s))["tokenHint"] = hint; });
    HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
    EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
    EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    EXPECT_EQ(readText(dir / "home/.cursor/mcp.json"), mcpBefore);
}

// A client list that cannot be read (its brackets lost in a hand edit, or the file no longer JSON)
// hides whether Cursor is connected: the disconnection exits 70 saying so rather than "Not
// connected", and the list stays in the file as it is; once it is put right, Cursor disconnects.
TEST(HostSettingsDamageTest, AClientListThatCannotBeReadStopsTheDisconnection) {
    TempDir dir;
    connectCursor(dir);
    const std::string sound = readText(dir / "settings.json");
    const std::string mcpConnected = readText(dir / "home/.cursor/mcp.json");
    Json lost;
    editSettings(dir, [&](Json& s) {
        s["agentAccess"]["clients"] = *cursorRecord(s);
        lost = s["agentAccess"]["clients"];
    });
    const std::string broken = sound.substr(0, sound.size() / 2);
    for (const bool wholeFile : {false, true}) {
        SCOPED_TRACE(wholeFile ? "not JSON" : "brackets lost");
        if (wholeFile) testing::writeText(dir / "settings.json", broken);
        HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
        EXPECT_EQ(disconnect.finish(), HostOptions::internalFailure) << disconnect.errorOutput();
        EXPECT_NE(disconnect.errorOutput().find(wholeFile ? "cannot be read: the file cannot be read ("
                                                          : "agentAccess.clients cannot be read (expected a list"),
                  std::string::npos)
            << disconnect.errorOutput();
        if (wholeFile) {
            EXPECT_EQ(readText(dir / "settings.json"), broken);
        } else {
            EXPECT_EQ(json::parse(readText(dir / "settings.json"))["agentAccess"]["clients"], lost);
        }
        EXPECT_EQ(readText(dir / "home/.cursor/mcp.json"), mcpConnected);
        EXPECT_TRUE(fs::exists(dir / "home/.qarn-agent-token-cursor"));
    }
    testing::writeText(dir / "settings.json", sound);
    HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
    EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
    EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    EXPECT_EQ(readText(dir / "home/.cursor/mcp.json"), mcpBefore);
}

// A file that is not JSON at all, twice: two numbered copies, each named at its start.
TEST(HostSettingsDamageTest, EachUnreadableFileGetsACopyOfItsOwn) {
    TempDir dir;
    for (const std::string copy : {"settings.corrupted.json", "settings.corrupted-2.json"}) {
        SCOPED_TRACE(copy);
        const std::string bytes = "{\"theme\": \"light\", " + copy;
        testing::writeText(dir / "settings.json", bytes);
        HostProcess host(dir.path());
        const auto card = host.awaitLine("Access card:  ");
        EXPECT_EQ(host.finish(SIGTERM), 0);
        ASSERT_TRUE(card) << host.errorOutput();
        EXPECT_EQ(*card, settingsNoCard);
        const std::string& errors = host.errorOutput();
        EXPECT_NE(errors.find("qarn-host: settings: " + (dir / "settings.json").string() + " cannot be read ("),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("; factory settings are in use, except that until it can be read no agent client signs "
                              "in without a token and no client is made; the file as it was is copied to " +
                              (dir / copy).string() + "\n"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(readText(dir / copy), bytes);
    }
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), "{\"theme\": \"light\", settings.corrupted.json");
}

// The settings file replaced whole, as an editor saves it.
void settingsReplaced(const TempDir& dir, const std::string& text) { writeFileAtomically(dir / "settings.json", text); }

// Whether `token` signs in on the socket.
bool settingsSignsIn(const std::string& socket, const std::string& token) {
    AgentSocketTestClient client(socket);
    return testing::answer(client, 1, "authenticate", "{\"token\":\"" + token + "\"}").has("result");
}

// A first start on an empty folder: the default client's token from the card.
std::string settingsFirstStart(const TempDir& dir) {
    HostProcess host(dir.path());
    const auto access = testing::awaitAccess(host);
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_TRUE(access && !access->token.empty()) << host.errorOutput();
    return access ? access->token : std::string();
}

// A settings file that cannot be read, or whose client list has lost its brackets, at a start: the
// socket serves, but no one signs in without a token and no client is made; the start says so,
// and the file stays as it is.
TEST(HostSettingsDamageTest, AFileThatCannotBeReadOpensTheSocketToNoOne) {
    const struct {
        const char* name;
        std::string text;
        const char* said;
    } rows[] = {
        {"a stray comma", R"({"agentAccess": {"requireToken": true,, "enabled": true}})",
         "factory settings are in use, except that until it can be read no agent client signs in without a token "
         "and no client is made"},
        {"a client list without brackets",
         R"({"agentAccess": {"clients": {"id": "C1", "name": "Mine", "scopes": ["read"], "allowsDestructive": false,
             "createdAt": 1.5, "tokenHint": "abcd"}}})",
         "agentAccess.clients (\"Mine\") is unreadable (expected a list, got an object)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        testing::writeText(dir / "settings.json", row.text);
        HostProcess host(dir.path());
        const auto socket = host.awaitLine("Agent socket: ");
        const auto card = socket ? host.awaitLine("Access card:  ") : std::nullopt;
        const bool emptyTokenSignsIn = card && settingsSignsIn(*socket, "");
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        ASSERT_TRUE(card) << host.errorOutput();
        EXPECT_EQ(*card, settingsNoCard);
        EXPECT_FALSE(emptyTokenSignsIn);
        EXPECT_NE(host.errorOutput().find(row.said), std::string::npos) << host.errorOutput();
        EXPECT_EQ(readText(dir / "settings.json"), row.text);
        EXPECT_FALSE(fs::exists(dir / "Qarn-MCP-接入.md"));
    }
}

// A change answered while the file cannot be read waits: saved once the user puts the file back
// (at the latest at the quit); a quit that still finds it broken says which changes were not
// saved, exits 74 and leaves the file as it is.
TEST(HostSettingsDamageTest, ChangesMadeWhileTheFileIsBrokenAreSavedOnceItCanBeRead) {
    for (const bool mended : {true, false}) {
        SCOPED_TRACE(mended ? "put back before the quit" : "still broken at the quit");
        TempDir dir;
        const std::string token = settingsFirstStart(dir);
        const std::string good = readText(dir / "settings.json");
        const std::string broken = good.substr(0, good.size() / 2);
        HostProcess host(dir.path());
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.errorOutput();
        {
            AgentSocketTestClient client(access->socket);
            int id = 0;
            testing::resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
            settingsReplaced(dir, broken);
            EXPECT_EQ(testing::resultOf(client, id, "set_metronome", R"({"enabled":true})")["enabled"]->boolValue(),
                      true);
        }
        if (mended) settingsReplaced(dir, good);
        const int status = host.finish(SIGTERM);
        if (mended) {
            EXPECT_EQ(status, 0) << host.errorOutput();
            EXPECT_EQ(json::parse(readText(dir / "settings.json"))["metronomeEnabled"], true);
        } else {
            EXPECT_EQ(status, HostOptions::saveFailed) << host.errorOutput();
            EXPECT_EQ(readText(dir / "settings.json"), broken);
            EXPECT_NE(host.errorOutput().find("qarn-host: settings: " + (dir / "settings.json").string() +
                                              " holds no settings that can be read (kept as it is), so these "
                                              "changes were not saved: "),
                      std::string::npos)
                << host.errorOutput();
            EXPECT_NE(host.errorOutput().find("metronomeEnabled (true)"), std::string::npos) << host.errorOutput();
        }
    }
}

// The user's hand edits of a client record: a key of their own stays through sign-ins; switched
// off and renamed while a host runs, the client's next sign-in there writes neither back, and after
// a restart it no longer signs in.
TEST(HostSettingsDamageTest, HandEditsOfAClientRecordStayThroughSignIns) {
    TempDir dir;
    const std::string token = settingsFirstStart(dir);
    auto editRecord = [&](const std::function<void(Json&)>& edit) {
        Json settings = json::parse(readText(dir / "settings.json"));
        edit(settings["agentAccess"]["clients"][0]);
        settingsReplaced(dir, settings.dump(2));
    };
    auto record = [&] { return json::parse(readText(dir / "settings.json"))["agentAccess"]["clients"][0]; };
    editRecord([](Json& client) { client["myNote"] = "mine"; });
    {
        HostProcess host(dir.path());
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.errorOutput();
        EXPECT_TRUE(settingsSignsIn(access->socket, token));
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_EQ(record()["myNote"], "mine");
        EXPECT_TRUE(record().contains("lastActiveAt"));
    }
    {
        HostProcess host(dir.path());
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.errorOutput();
        editRecord([](Json& client) {
            client["isEnabled"] = false;
            client["name"] = "Switched off";
        });
        EXPECT_TRUE(settingsSignsIn(access->socket, token)) << "the running host read it switched on";
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_EQ(record()["isEnabled"], false);
        EXPECT_EQ(record()["name"], "Switched off");
        EXPECT_EQ(record()["myNote"], "mine");
    }
    HostProcess host(dir.path());
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.errorOutput();
    EXPECT_FALSE(settingsSignsIn(*socket, token));
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
}

// The default client signs in without a token until requireToken is damaged: a value of the wrong
// type reads as true, so only its token signs it in; put right, the exemption is back.
TEST(HostSettingsDamageTest, ADamagedRequireTokenSignsInNoOneWithoutAToken) {
    TempDir dir;
    const std::string token = settingsFirstStart(dir);
    ASSERT_FALSE(token.empty());
    const auto signsIn = [&](const std::string& presented) {
        HostProcess host(dir.path());
        const auto socket = host.awaitLine("Agent socket: ");
        const bool signedIn = socket && settingsSignsIn(*socket, presented);
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_TRUE(socket) << host.errorOutput();
        return signedIn;
    };
    EXPECT_TRUE(signsIn("")) << "the default client is exempt from the token";
    for (const Json& damage : {Json("yes"), Json(1), Json::object()}) {
        SCOPED_TRACE(damage.dump());
        editSettings(dir, [&](Json& s) { s["agentAccess"]["requireToken"] = damage; });
        EXPECT_FALSE(signsIn("")) << "an empty token signed in with requireToken " << damage.dump();
        EXPECT_TRUE(signsIn(token));
        EXPECT_EQ(json::parse(readText(dir / "settings.json"))["agentAccess"]["requireToken"], damage);
    }
    editSettings(dir, [](Json& s) { s["agentAccess"]["requireToken"] = false; });
    EXPECT_TRUE(signsIn(""));
}

// The metronome on, the user writes it off by hand while the host runs, and set_metronome asks for
// it on: the answer is what the file holds, at once and after the quit.
TEST(HostSettingsDamageTest, AValueTheHostIsAskedToSetGoesOverAHandEdit) {
    TempDir dir;
    const std::string token = settingsFirstStart(dir);
    HostProcess host(dir.path());
    const auto access = testing::awaitAccess(host);
    ASSERT_TRUE(access) << host.errorOutput();
    {
        AgentSocketTestClient client(access->socket);
        int id = 0;
        testing::resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
        testing::resultOf(client, id, "set_metronome", R"({"enabled":true})");
        EXPECT_EQ(json::parse(readText(dir / "settings.json"))["metronomeEnabled"], true);
        editSettings(dir, [](Json& s) {
            s["metronomeEnabled"] = false;
            s["myNote"] = "mine";
        });
        EXPECT_EQ(testing::resultOf(client, id, "set_metronome", R"({"enabled":true})")["enabled"]->boolValue(), true);
        EXPECT_EQ(json::parse(readText(dir / "settings.json"))["metronomeEnabled"], true);
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    const Json settings = json::parse(readText(dir / "settings.json"));
    EXPECT_EQ(settings["metronomeEnabled"], true);
    EXPECT_EQ(settings["myNote"], "mine");
}

// settings.json kept elsewhere behind a link (as in a folder of dotfiles): a host's saves and a
// setup run write through the link, which stays; its target keeps the clients and the user's keys
// and is owner only.
TEST(HostSettingsDamageTest, ALinkedSettingsFileIsWrittenThroughItsLink) {
    TempDir dir;
    const std::string token = settingsFirstStart(dir);
    fs::create_directories(dir / "dotfiles");
    const fs::path target = dir / "dotfiles" / "settings.json";
    fs::rename(dir / "settings.json", target);
    fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
    fs::create_symlink("dotfiles/settings.json", dir / "settings.json");
    editSettings(dir, [](Json& s) { s["myNote"] = "mine"; });
    const Json clients = json::parse(readText(target))["agentAccess"]["clients"];
    {
        HostProcess host(dir.path());
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.errorOutput();
        {
            AgentSocketTestClient client(access->socket);
            int id = 0;
            testing::resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
            testing::resultOf(client, id, "set_metronome", R"({"enabled":true})");
        }
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    }
    const fs::path model = dir / "m.gguf";
    testing::writeText(model, "GGUF");
    HostProcess setup(dir.path(), {"--ai-local-model", model.string()});
    EXPECT_EQ(setup.finish(), 0) << setup.errorOutput();
    ASSERT_TRUE(fs::is_symlink(dir / "settings.json"));
    EXPECT_EQ(fs::read_symlink(dir / "settings.json"), "dotfiles/settings.json");
    const Json settings = json::parse(readText(target));
    EXPECT_EQ(settings["metronomeEnabled"], true);
    EXPECT_EQ(settings["localAIEngine"]["modelPath"], model.string());
    EXPECT_EQ(settings["myNote"], "mine");
    EXPECT_EQ(settings["agentAccess"]["clients"].size(), clients.size());
    EXPECT_EQ(settings["agentAccess"]["clients"][0]["id"], clients[0]["id"]);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A settings.json that cannot be opened (left by a run as another user, or mode 000): the setup
// runs that change the assistant's settings say so and exit 70 before they change anything, and a
// host start serves to no one and writes nothing; the file, with its clients, stays as it was.
TEST(HostSettingsDamageTest, AFileThatCannotBeOpenedIsNotReplacedBySetupRuns) {
    // Root opens any file.
    if (testing::rerunAsOrdinaryUser()) return;
    TempDir dir;
    ASSERT_FALSE(settingsFirstStart(dir).empty());
    const std::string before = readText(dir / "settings.json");
    const fs::path file = dir / "settings.json";
    const fs::path model = dir / "m.gguf";
    testing::writeText(model, "GGUF");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const std::vector<std::vector<std::string>> runs = {
        {"--ai-local-model", model.string()},
        {"--ai-provider", "Loopback", "--ai-endpoint", "http://127.0.0.1:9/v1", "--ai-model", "m"},
    };
    for (const auto& arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        HostProcess setup(dir.path(), arguments);
        EXPECT_EQ(setup.finish(), HostOptions::internalFailure) << setup.errorOutput();
        EXPECT_NE(setup.errorOutput().find("qarn-host: settings: " + file.string() + " cannot be read ("),
                  std::string::npos)
            << setup.errorOutput();
        EXPECT_NE(setup.errorOutput().find(" (kept as it is), so nothing is changed; put it right and run again\n"),
                  std::string::npos)
            << setup.errorOutput();
    }
    {
        HostProcess host(dir.path());
        const auto card = host.awaitLine("Access card:  ");
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_EQ(card, settingsNoCard) << host.errorOutput();
    }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(readText(file), before);
}

// The application-support folder closed for a moment while a host runs: set_metronome is answered,
// its save fails, and is tried again; once the folder opens before the quit the change is saved,
// and a quit that still cannot save says which changes were not saved and exits 74.
TEST(HostSettingsDamageTest, AFailedSaveIsTriedAgainAndAQuitThatCannotSaveSaysSo) {
    // Root writes into any folder.
    if (testing::rerunAsOrdinaryUser()) return;
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "opened again before the quit" : "still closed at the quit");
        TempDir dir;
        const std::string token = settingsFirstStart(dir);
        HostProcess host(dir.path());
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.errorOutput();
        {
            AgentSocketTestClient client(access->socket);
            int id = 0;
            testing::resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
            ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
            EXPECT_EQ(testing::resultOf(client, id, "set_metronome", R"({"enabled":true})")["enabled"]->boolValue(),
                      true);
            EXPECT_TRUE(host.awaitLogLine("[Settings] 保存失败: "));
        }
        if (opened) {
            ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
            EXPECT_TRUE(host.awaitLogLine("[Settings] 等待中的更改已保存到设置文件")) << "tried again";
            EXPECT_EQ(json::parse(readText(dir / "settings.json"))["metronomeEnabled"], true);
        }
        const int status = host.finish(SIGTERM);
        ::chmod(dir.path().c_str(), 0700);
        if (opened) {
            EXPECT_EQ(status, 0) << host.errorOutput();
            EXPECT_EQ(json::parse(readText(dir / "settings.json"))["metronomeEnabled"], true);
        } else {
            EXPECT_EQ(status, HostOptions::saveFailed) << host.errorOutput();
            EXPECT_NE(host.errorOutput().find("qarn-host: settings: " + (dir / "settings.json").string() +
                                              " could not be written ("),
                      std::string::npos)
                << host.errorOutput();
            const std::string& errors = host.errorOutput();
            const size_t named = errors.find("(kept as it is), so these changes were not saved: ");
            EXPECT_NE(named, std::string::npos) << errors;
            EXPECT_NE(errors.find("metronomeEnabled (true)", named), std::string::npos) << errors;
            EXPECT_EQ(json::parse(readText(dir / "settings.json"))["metronomeEnabled"], false);
        }
    }
}

// Random sequences of what a user does to settings.json around a host's runs: keys of their own
// in the default client's record, the client switched off or on and renamed (with the host stopped
// or while it runs, before a sign-in), starts on a file broken in one of two ways, and a file
// broken while a host runs, around a change of the metronome (put back before the quit or not),
// and the metronome set by hand while a host runs and then asked for, on or off, in a run.
// After every run the file holds what the user wrote and what the host was asked to change; a
// broken file opens the socket to no empty token and is never written over. The failures name
// what they found: [record], [metronome], [broken start] or [broken run].
TEST(HostSettingsDamageTest, RandomHandEditsAndDamageAroundSignIns) {
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        TempDir dir;
        const std::string token = settingsFirstStart(dir);
        ASSERT_FALSE(token.empty());
        // What the user wrote into the record, and what the host was asked to change.
        Json notes = Json::object();
        bool enabled = true;
        std::string name = json::parse(readText(dir / "settings.json"))["agentAccess"]["clients"][0]["name"];
        bool metronome = false;
        int edits = 0;
        auto handEdit = [&] {
            Json settings = json::parse(readText(dir / "settings.json"));
            Json& client = settings["agentAccess"]["clients"][0];
            switch (pick(3)) {
                case 0: notes["note" + std::to_string(++edits)] = edits; break;
                case 1: enabled = !enabled; break;
                default: name = "Renamed " + std::to_string(++edits); break;
            }
            for (auto it = notes.begin(); it != notes.end(); ++it) client[it.key()] = *it;
            client["isEnabled"] = enabled;
            client["name"] = name;
            settingsReplaced(dir, settings.dump(2));
        };
        auto checkFile = [&](const std::string& after) {
            SCOPED_TRACE("after " + after);
            const Json settings = json::parse(readText(dir / "settings.json"));
            const Json& client = settings["agentAccess"]["clients"][0];
            for (auto it = notes.begin(); it != notes.end(); ++it)
                EXPECT_EQ(client.value(it.key(), Json()), *it) << "[record] " << it.key() << " lost";
            EXPECT_EQ(client.value("isEnabled", true), enabled) << "[record] isEnabled";
            EXPECT_EQ(client.value("name", ""), name) << "[record] name";
            EXPECT_EQ(settings.value("metronomeEnabled", false), metronome) << "[metronome] metronomeEnabled";
        };
        for (int step = 0; step < 9; ++step) {
            const unsigned op = pick(4);
            if (op == 0) {
                SCOPED_TRACE("step " + std::to_string(step) + ": a hand edit with the host stopped");
                handEdit();
                continue;
            }
            if (op == 2) {
                const bool wholeFile = pick(2) == 0;
                SCOPED_TRACE("step " + std::to_string(step) + ": a start on a file " +
                             (wholeFile ? "broken" : "whose client list lost its brackets"));
                const std::string good = readText(dir / "settings.json");
                Json lost = json::parse(good);
                lost["agentAccess"]["clients"] = lost["agentAccess"]["clients"][0];
                const std::string broken = wholeFile ? "{,," + good.substr(1) : lost.dump(2);
                settingsReplaced(dir, broken);
                HostProcess host(dir.path());
                const auto socket = host.awaitLine("Agent socket: ");
                const bool emptySignsIn = socket && settingsSignsIn(*socket, "");
                const int status = host.finish(SIGTERM);
                EXPECT_TRUE(socket) << host.errorOutput();
                EXPECT_EQ(status, 0) << host.errorOutput();
                EXPECT_FALSE(emptySignsIn) << "[broken start] an empty token signed in";
                EXPECT_EQ(readText(dir / "settings.json"), broken) << "[broken start] the file was written over";
                settingsReplaced(dir, good);
                checkFile("the damage was put right");
                continue;
            }
            const bool breakWhileRunning = op == 3;
            const bool mend = pick(2) == 0;
            const bool editWhileRunning = !breakWhileRunning && pick(2) == 0;
            SCOPED_TRACE("step " + std::to_string(step) + ": a run" +
                         (breakWhileRunning ? std::string(" whose file breaks around a change") +
                                                  (mend ? ", put back before the quit" : "")
                                            : "") +
                         (editWhileRunning ? " with a hand edit before a sign-in" : ""));
            const bool enabledAtStart = enabled;
            HostProcess host(dir.path());
            const auto socket = host.awaitLine("Agent socket: ");
            ASSERT_TRUE(socket) << host.errorOutput();
            EXPECT_EQ(settingsSignsIn(*socket, token), enabledAtStart) << "[record] the client's switch at the start";
            if (editWhileRunning) {
                handEdit();
                EXPECT_EQ(settingsSignsIn(*socket, token), enabledAtStart)
                    << "[record] a running host keeps what it read";
            }
            if (!breakWhileRunning && enabledAtStart && pick(2) == 0) {
                // What the user writes last, by hand or through the host, is what the file keeps.
                AgentSocketTestClient client(*socket);
                int id = 0;
                testing::resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
                if (pick(2) == 0) {
                    metronome = pick(2) == 0;
                    Json settings = json::parse(readText(dir / "settings.json"));
                    settings["metronomeEnabled"] = metronome;
                    settingsReplaced(dir, settings.dump(2));
                }
                metronome = pick(2) == 0;
                const auto answered = testing::resultOf(client, id, "set_metronome",
                                                        metronome ? R"({"enabled":true})" : R"({"enabled":false})");
                EXPECT_TRUE(answered.present());
            }
            std::string broken, good;
            if (breakWhileRunning && enabledAtStart) {
                good = readText(dir / "settings.json");
                broken = good.substr(0, good.size() / 2);
                AgentSocketTestClient client(*socket);
                int id = 0;
                testing::resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
                settingsReplaced(dir, broken);
                const auto answered = testing::resultOf(client, id, "set_metronome",
                                                        metronome ? R"({"enabled":false})" : R"({"enabled":true})");
                EXPECT_TRUE(answered.present());
                if (mend) {
                    settingsReplaced(dir, good);
                    metronome = !metronome;
                }
            }
            const int status = host.finish(SIGTERM);
            if (!broken.empty() && !mend) {
                EXPECT_EQ(status, HostOptions::saveFailed) << "[broken run] " << host.errorOutput();
                EXPECT_EQ(readText(dir / "settings.json"), broken) << "[broken run] the file was written over";
                EXPECT_NE(host.errorOutput().find("metronomeEnabled ("), std::string::npos)
                    << "[broken run] the lost change is not named: " << host.errorOutput();
                // The user puts back what they had; the change the quit named is gone.
                settingsReplaced(dir, good);
                continue;
            }
            EXPECT_EQ(status, 0) << host.errorOutput();
            checkFile("the run");
        }
    }
}

}  // namespace
}  // namespace qarn
