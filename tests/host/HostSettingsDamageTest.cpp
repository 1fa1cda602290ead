#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "HostOptions.h"
#include "HostProcess.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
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
        const auto access = testing::awaitAccess(host);
        EXPECT_EQ(host.finish(SIGTERM), 0);
        ASSERT_TRUE(access) << host.errorOutput();
        const std::string& errors = host.errorOutput();
        EXPECT_NE(errors.find("qarn-host: settings: " + (dir / "settings.json").string() + " cannot be read ("),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("; factory settings are in use; the file as it was is copied to " +
                              (dir / copy).string() + "\n"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(readText(dir / copy), bytes);
    }
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), "{\"theme\": \"light\", settings.corrupted.json");
}

}  // namespace
}  // namespace qarn
