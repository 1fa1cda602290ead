#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "HostProcess.h"
#include "platform/Files.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::HostProcess;
using testing::Reading;
using testing::readText;
using testing::TempDir;

// The `qarn-host` commands a piece of advice names, its placeholders filled in: a new folder for
// ‹文件夹›, the client that needs no outside program for ‹客户端›.
std::vector<std::vector<std::string>> hostCommandsIn(const std::string& advice, const fs::path& scratch) {
    std::vector<std::vector<std::string>> commands;
    const std::regex command("qarn-host (--[a-z-]+)(?: <([^>]+)>)?");
    int folders = 0;
    for (auto it = std::sregex_iterator(advice.begin(), advice.end(), command); it != std::sregex_iterator(); ++it) {
        std::vector<std::string> arguments{(*it)[1].str()};
        if ((*it)[2].matched) {
            const std::string placeholder = (*it)[2].str();
            arguments.push_back(placeholder == "客户端" ? std::string("other")
                                                        : (scratch / ("folder-" + std::to_string(++folders))).string());
        }
        commands.push_back(std::move(arguments));
    }
    return commands;
}

// The advice the kit gives on `unauthorized`: its verify script's line and its README's row.
std::vector<std::string> unauthorizedAdvice(const fs::path& kit) {
    std::vector<std::string> advice;
    for (const char* name : {"verify.sh", "README-给AI读.md"}) {
        const std::string text = readText(kit / name);
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.find("(\"unauthorized\",)") != std::string::npos || line.rfind("| `unauthorized`", 0) == 0)
                advice.push_back(line);
        }
    }
    return advice;
}

// A token of the client's kit stops signing in once the default client is removed or switched off,
// and `--write-kit` cannot make a new one then. What the kit advises on `unauthorized` must still
// work: a command it names succeeds and gives a token that signs in.
TEST(HostKitAdviceTest, TheAdviceOnARevokedTokenWorksWithoutADefaultClient) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json& access)> edit;
    };
    const std::vector<Case> cases = {
        {"removed",
         [](nlohmann::json& access) {
             access["clients"] = nlohmann::json::array();
             access.erase("defaultClientID");
         }},
        {"disabled",
         [](nlohmann::json& access) {
             for (auto& client : access["clients"])
                 if (client["id"] == access["defaultClientID"]) client["isEnabled"] = false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path kit;
        {
            HostProcess writer(dir.path(), {"--write-kit", (dir / "kits").string()});
            const auto folder = writer.awaitLine("Kit:          ");
            ASSERT_EQ(writer.finish(), 0) << writer.errorOutput();
            ASSERT_TRUE(folder);
            kit = *folder;
        }
        auto settings = nlohmann::json::parse(readText(dir / "settings.json"));
        c.edit(settings["agentAccess"]);
        writeFileAtomically(dir / "settings.json", settings.dump(), 0600);
        {
            HostProcess again(dir.path(), {"--write-kit", (dir / "kits-again").string()});
            EXPECT_EQ(again.finish(), 70) << "the kit can be made again";
        }

        const std::vector<std::string> advice = unauthorizedAdvice(kit);
        ASSERT_EQ(advice.size(), 2u);
        for (const std::string& line : advice) {
            SCOPED_TRACE(line);
            std::optional<std::string> token;
            for (const auto& command : hostCommandsIn(line, dir.path())) {
                HostProcess step(dir.path(), command);
                const auto tokenFile = step.awaitLine("Token file:   ");
                const auto kitFolder = tokenFile ? std::nullopt : step.awaitLine("Kit:          ");
                if (step.finish() != 0) continue;
                if (tokenFile) token = readText(tokenFile->substr(0, tokenFile->find(" (token")));
                else if (kitFolder) token = readText(fs::path(*kitFolder) / "qarn-agent-token");
                if (token) {
                    while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back())))
                        token->pop_back();
                    break;
                }
            }
            ASSERT_TRUE(token) << "no command of the advice gives a client that signs in";

            HostProcess host(dir.path());
            const auto socket = host.awaitLine("Agent socket: ");
            ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
            {
                testing::AgentSocketTestClient client(*socket);
                const Reading signedIn = answer(client, 1, "authenticate", "{\"token\":\"" + *token + "\"}");
                EXPECT_TRUE(signedIn.has("result")) << signedIn.encodedString();
            }
            EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        }
    }
}

// Without the user's consent to telemetry (the default), the telemetry folder keeps nothing, its
// crash note included, wherever the application-support folder is: the default one, or one moved
// with QARN_APP_SUPPORT_HOME or --app-support. A host that dies of SIGABRT leaves no note there.
TEST(HostTelemetryFolderTest, AFatalSignalWithTelemetryOffLeavesNoCrashNoteInAnyFolder) {
    struct Case {
        const char* name;
        bool movedByVariable;
        bool movedByOption;
    };
    const Case cases[] = {{"default", false, false}, {"variable", true, false}, {"option", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = c.movedByVariable ? dir.path() : c.movedByOption ? dir / "moved" : dir / "data" / "Qarn";
        std::vector<std::string> arguments;
        if (c.movedByOption) arguments = {"--app-support", root.string()};
        std::map<std::string, std::optional<std::string>> environment;
        if (!c.movedByVariable) environment["QARN_APP_SUPPORT_HOME"] = std::nullopt;

        HostProcess host(dir.path(), arguments, false, environment);
        const auto socket = host.awaitLine("Agent socket: ");
        ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
        ASSERT_EQ(fs::path(*socket).parent_path(), root);
        ASSERT_TRUE(host.awaitLine("Project:")) << host.finish(SIGKILL) << host.errorOutput();
        EXPECT_EQ(host.finish(SIGABRT), -1) << host.errorOutput();
        EXPECT_EQ(host.endingSignal(), SIGABRT);

        std::set<std::string> kept;
        if (fs::exists(root / "Telemetry"))
            for (const auto& entry : fs::directory_iterator(root / "Telemetry"))
                kept.insert(entry.path().filename().string());
        EXPECT_EQ(kept, std::set<std::string>{}) << root;
    }
}

}  // namespace
}  // namespace qarn
