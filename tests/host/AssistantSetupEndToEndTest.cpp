// The assistant's setup actions as a new user runs them, each followed by an ordinary chat run:
// a provider with a key on standard input against the fake chat service, and a local model that
// the host starts through the fake llama-server. Everything stays on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/FakeChatServer.h"
#include "support/GGUFWriter.h"
#include "support/ScopedEnv.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace assistant_setup_end_to_end_test {

namespace fs = std::filesystem;
using F = testing::FakeChatServer;
using testing::HostProcess;

constexpr const char* idleLine = "[assistant idle]";

class AssistantSetupEndToEndTest : public ::testing::Test {
protected:
    AssistantSetupEndToEndTest() {
        project = dir / "Song";
        fs::create_directory(project);
        Arranger arranger;
        arranger.addTrackWithSound("gm-0", "Piano");
        ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());
    }

    std::unique_ptr<HostProcess> chat() {
        auto host = std::make_unique<HostProcess>(
            dir.path(), std::vector<std::string>{"--project", project.string(), "--chat"}, true);
        EXPECT_TRUE(host->awaitLine("Project:      "));
        return host;
    }
    Json settingsFile() const { return Json::parse(readFile(dir / "settings.json")); }

    testing::SoundLibraryHome home;
    testing::TempDir dir;
    fs::path project;
};

TEST_F(AssistantSetupEndToEndTest, AProviderSetUpWithAKeyOnStandardInputServesTheNextChat) {
    F server;
    server.enqueue(F::stream(F::data(F::contentDelta("你好，我在")) + F::data(F::finish("stop")) + F::done()));
    {
        HostProcess setup(
            dir.path(),
            {"--ai-provider", "Loopback", "--ai-endpoint", server.endpoint(), "--ai-model", "deepseek-chat"}, true);
        ASSERT_TRUE(setup.writeInput("  sk-test  \n"));
        setup.closeInput();
        EXPECT_EQ(setup.awaitLine("Provider:     ").value_or("").rfind("Loopback (", 0), 0u);
        EXPECT_EQ(setup.awaitLine("Endpoint:     "), server.endpoint());
        const auto place = setup.awaitLine("Key stored:   ");
        ASSERT_EQ(setup.finish(), 0) << setup.errorOutput();
        // No session bus in the test: the key goes to the user's own file, not to the settings.
        ASSERT_TRUE(place);
        EXPECT_EQ(place->rfind("no Secret Service answers, so in ", 0), 0u) << *place;
        const std::string file = place->substr(33, place->find(" (readable") - 33);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(readFile(dir / "settings.json").find("sk-test"), std::string::npos);
    const Json settings = settingsFile();
    EXPECT_EQ(settings["aiSupplyMode"], "byok");
    EXPECT_EQ(settings["aiEndpoint"], server.endpoint());
    EXPECT_EQ(settings["aiModel"], "deepseek-chat");

    auto host = chat();
    ASSERT_TRUE(host->writeInput("你好\n"));
    EXPECT_TRUE(host->awaitLine("你好，我在")) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "deepseek-chat");
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    EXPECT_EQ(host->errorOutput().find("sk-test"), std::string::npos);
}

// The local model: set up once, started by every later run, answered through its own endpoint,
// and a smoke run on it. The engine's port is this run's only: it is not saved.
TEST_F(AssistantSetupEndToEndTest, ALocalModelSetUpIsStartedAndServesTheChatAndASmokeRun) {
    const fs::path server = fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
    ASSERT_TRUE(fs::exists(server)) << server;
    testing::ScopedEnv program("QARN_LLAMA_SERVER", server.c_str());
    testing::ScopedEnv loading("QARN_FAKE_LLAMA_LOADING", "2");
    const fs::path model = dir / "q.gguf";
    std::ofstream(model, std::ios::binary) << testing::GGUFWriter().addU64("qwen3.context_length", 8192).bytes();
    {
        HostProcess setup(dir.path(), {"--ai-local-model", model.string()});
        EXPECT_EQ(setup.awaitLine("Local model:  "), model.string());
        ASSERT_EQ(setup.finish(), 0) << setup.errorOutput();
    }
    const Json stored = settingsFile();
    EXPECT_EQ(stored["aiSupplyMode"], "local");
    EXPECT_EQ(stored["localAIEngine"]["enabled"], true);
    EXPECT_EQ(stored["localAIEngine"]["modelPath"], model.string());

    auto host = chat();
    EXPECT_EQ(host->awaitLine("Local model:  starting "), model.string());
    const auto endpoint = host->awaitLine("Local model:  ready at ");
    ASSERT_TRUE(endpoint) << host->finish(SIGKILL) << host->errorOutput();
    EXPECT_EQ(endpoint->rfind("http://127.0.0.1:", 0), 0u) << *endpoint;

    ASSERT_TRUE(host->writeInput("你好\n"));
    EXPECT_TRUE(host->awaitLine("来自 ")) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();

    ASSERT_TRUE(host->writeInput("/smoke 30\n"));
    const auto result = host->awaitLine("🟢 真实模型冒烟完成：");
    ASSERT_TRUE(result) << host->finish(SIGKILL) << host->errorOutput();
    EXPECT_NE(result->find("错误=无"), std::string::npos) << *result;
    EXPECT_TRUE(result->ends_with("（工程未改动）")) << *result;
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();

    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    const Json after = settingsFile();
    EXPECT_EQ(after["aiEndpoint"], stored["aiEndpoint"]) << "the engine's port is not saved";
    EXPECT_EQ(after["aiModel"], stored["aiModel"]);
    EXPECT_EQ(after["aiSupplyMode"], "local");
}

}  // namespace assistant_setup_end_to_end_test
}  // namespace qarn
