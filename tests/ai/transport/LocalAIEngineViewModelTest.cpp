/*
 * Drives the engine panel's view model with a launcher that starts no process, so a test decides
 * when the engine is ready and when it exits. A start goes from the stored settings, through the
 * model file's header and the search for a server program, to the recorded launch, and the tests
 * compare its arguments, the published phases and the callbacks. The capability override installed
 * for the model's alias is state shared by the whole program, so the fixture resets it before and
 * after each test. Phases up to loading arrive within start; ready and failed need the main loop
 * to run.
 */
#include "ai/transport/LocalAIEngineViewModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "LocalAIEngineScripted.h"
#include "foundation/KitResources.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/GGUFWriter.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Phase = LocalAIEnginePhase;
using Param = AIEngineModelCapability::ReasoningParam;
using testing::GGUFWriter;
using testing::ScriptedEngineLauncher;

class LocalAIEngineViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        AIEngineModelCapability::resetForTesting();
        launcher = std::make_shared<ScriptedEngineLauncher>();
        // The flag is shared and atomic because the health check keeps its own copy of the
        // pointer: a probe still under way when the fixture goes can read it, from another thread
        // too.
        ready = std::make_shared<std::atomic<bool>>(false);
        // The port is fixed at 52000 so addresses can be written out in the tests. The context
        // read-out answers 16384, unlike any size the tests ask for, so a ready endpoint that
        // carries it must have taken it from the read-out and not from the settings.
        auto manager = LocalAIEngineManager::create(
            launcher, [] { return 52000; }, [ready = ready](const std::string&) { return ready->load(); }, 5, 0.05,
            [](const std::string&) { return std::optional<int64_t>(16384); });
        // With the program given here no search takes place. The path need not exist, as the
        // scripted launcher only records it.
        model = LocalAIEngineViewModel::create(manager, fs::path("/opt/llama/llama-server"));
        subscription = model->phase.subscribe([this](const Phase& p) { phases.push_back(p); });
        model->onStopped = [this] { ++stoppedCalls; };
        model->onReady = [this](const LocalAIEngineManager::EndpointInfo& info) { readyInfo = info; };
    }
    void TearDown() override {
        // The callbacks point into this fixture, so the model is dropped and the loop run once
        // more while the members they use are still alive.
        model.reset();
        MainLoop::shared().runFor(0.1);
        AIEngineModelCapability::resetForTesting();
    }

    std::string writeModel(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        // The name may include a subdirectory, but that directory must exist already, since
        // opening the stream does not create it. The stream closes on return, so the file is
        // complete before a test starts the engine.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    LocalAIEngineSettings settingsFor(const std::string& path, int64_t size = 32768, bool autoSize = true) const {
        // The leading true is the enabled flag; the tests of a refused start write their settings
        // out by hand.
        return {true, path, size, autoSize};
    }
    // Index 7 follows from the order --model, path, --host, address, --port, port, --ctx-size,
    // size. Adding an argument ahead of the size moves it and this helper must follow.
    std::string lastContextArgument() const { return launcher->launches.back().arguments.at(7); }

    testing::TempDir dir;
    std::shared_ptr<ScriptedEngineLauncher> launcher;
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<LocalAIEngineViewModel> model;
    Subscription subscription;
    std::vector<Phase> phases;
    int stoppedCalls = 0;
    std::optional<LocalAIEngineManager::EndpointInfo> readyInfo;
};

TEST_F(LocalAIEngineViewModelTest, MissingSettingsOnlySetTheErrorText) {
    // Two ways to be refused: the engine switched off with a path stored, then switched on with an
    // empty path. Neither leaves the idle phase or reaches the launcher.
    model->start({false, "/m/q.gguf", 32768, true});
    EXPECT_EQ(model->errorMessage.get(), L10n::shared().t("error.localEngineMissing"));
    EXPECT_NE(model->errorMessage.get(), "error.localEngineMissing") << "the language packs carry the text";
    model->start({true, "", 32768, true});
    EXPECT_EQ(model->phase.get(), Phase::idle());
    EXPECT_TRUE(launcher->launches.empty());

    // A file that is no valid model still launches, because an unreadable header only means that
    // less is known about it. The successful start also clears the earlier error text.
    model->start(settingsFor(writeModel("q.gguf", "junk")));
    EXPECT_EQ(model->errorMessage.get(), std::nullopt);
    EXPECT_EQ(launcher->launches.size(), 1u);
}

TEST_F(LocalAIEngineViewModelTest, NoServerProgram) {
    // Replacing PATH does not hide a program in these system directories from a search that looks
    // there directly, so the test cannot show the missing case on such a machine.
    if (fs::exists("/usr/bin/llama-server") || fs::exists("/usr/local/bin/llama-server"))
        GTEST_SKIP() << "a llama-server is installed on this machine";
    testing::ScopedEnv unset("QARN_LLAMA_SERVER", nullptr);
    testing::ScopedEnv path("PATH", (dir / "empty").c_str());
    // The language packs load from the real bundle before the search is pointed at an empty one.
    const std::string text = L10n::shared().t("error.localEngineServerMissing");
    KitResources::setBundleForTesting(dir.path());
    // This second view model shares the manager but is given no program path, so its start has to
    // search. The environment variable, PATH and the bundle have all been made to lead nowhere.
    auto searching = LocalAIEngineViewModel::create(model->manager());
    searching->start(settingsFor(writeModel("q.gguf", "junk")));
    KitResources::setBundleForTesting(std::nullopt);
    EXPECT_NE(text, "error.localEngineServerMissing") << "the language packs carry the text";
    EXPECT_EQ(text.find("brew"), std::string::npos) << text;
    EXPECT_NE(text.find("PATH"), std::string::npos) << text;
    EXPECT_EQ(searching->errorMessage.get(), text);
    // A missing program shows up both as the error text and as a failed phase, unlike missing
    // settings, which leave the phase alone.
    EXPECT_EQ(searching->phase.get(), Phase::failed(text));
    EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(LocalAIEngineViewModelTest, ServerProgramOnThePath) {
    testing::ScopedEnv unset("QARN_LLAMA_SERVER", nullptr);
    const fs::path without = dir / "without", with = dir / "with";
    fs::create_directories(without);
    fs::create_directories(with);
    writeModel("with/llama-server", "#!/bin/sh\n");
    // A newly written file has no execute permission, so it is added to make this a program that
    // can be run.
    fs::permissions(with / "llama-server", fs::perms::owner_all);
    // The search has to get past a relative entry, a directory without the program and an empty
    // entry between two colons before it reaches the last directory, which holds it.
    const std::string path = "relative:" + without.string() + "::" + with.string();
    testing::ScopedEnv pathVariable("PATH", path.c_str());
    KitResources::setBundleForTesting(dir / "no-bundle");
    auto searching = LocalAIEngineViewModel::create(model->manager());
    searching->start(settingsFor(writeModel("q.gguf", "junk")));
    KitResources::setBundleForTesting(std::nullopt);
    EXPECT_EQ(searching->errorMessage.get(), std::nullopt);
    ASSERT_EQ(launcher->launches.size(), 1u);
    EXPECT_EQ(launcher->launches.back().executable, with / "llama-server");
}

TEST_F(LocalAIEngineViewModelTest, CapabilityOverrideFromTheModelFile) {
    struct Case {
        const char* name;
        std::string bytes;
        bool tools;
        Param param;
        bool automatic;
        const char* note;
    };
    // The template's words decide the result: reasoning_effort selects that parameter, and
    // <thinking> marks reasoning as automatic. Without a template, or with an unreadable file,
    // tools stay on, while a template that never mentions them turns them off.
    const std::vector<Case> cases = {
        {"effort", GGUFWriter().addString("tokenizer.chat_template", "tools reasoning_effort").bytes(), true,
         Param::reasoningEffort, false, "本地模型：支持工具调用与 reasoning_effort（可调强度 low/medium/high）"},
        {"thinking", GGUFWriter().addString("tokenizer.chat_template", "tools <thinking>").bytes(), true, Param::none,
         true, "本地模型：支持工具调用与自动思考（引擎控制）"},
        {"plain", GGUFWriter().addString("tokenizer.chat_template", "no calls").bytes(), false, Param::none, false,
         "本地模型：支持工具调用；无思考模式"},
        {"no template", GGUFWriter().addU32("llama.context_length", 4096).bytes(), true, Param::none, false,
         "本地模型：支持工具调用；无思考模式"},
        {"unreadable", "junk", true, Param::none, false, "本地模型：支持工具调用；无思考模式"},
    };
    for (const auto& c : cases) {
        model->start(settingsFor(writeModel(std::string(c.name) + ".gguf", c.bytes)));
        EXPECT_EQ(model->activeAlias(), c.name);
        // The override is in place as soon as start returns, before the engine is ready, and is
        // stored under the file name without its extension.
        const auto installed = AIEngineModelCapability::runtimeOverride(c.name);
        ASSERT_TRUE(installed.has_value()) << c.name;
        EXPECT_EQ(installed->supportsTools, c.tools) << c.name;
        EXPECT_EQ(installed->reasoningParam, c.param) << c.name;
        EXPECT_EQ(installed->automaticReasoning, c.automatic) << c.name;
        EXPECT_EQ(installed->displayNote, c.note) << c.name;
        EXPECT_FALSE(installed->supportsVision);
        EXPECT_TRUE(installed->allowTemperature);
        EXPECT_TRUE(installed->reasoningEffortOptions.empty());
        EXPECT_EQ(installed->reasoningEffort, std::nullopt);
    }
    // Each restart with another file removed the override of the one before.
    for (const char* earlier : {"effort", "thinking", "plain", "no template"})
        EXPECT_EQ(AIEngineModelCapability::runtimeOverride(earlier), std::nullopt) << earlier;
}

TEST_F(LocalAIEngineViewModelTest, ContextSizeForTheStart) {
    const auto large = writeModel("large.gguf", GGUFWriter().addU64("qwen3.context_length", 131072).bytes());
    const auto small = writeModel("small.gguf", GGUFWriter().addU32("llama.context_length", 4096).bytes());
    const auto unknown = writeModel("unknown.gguf", "junk");
    struct Case {
        std::string path;
        int64_t stored;
        bool autoSize;
        const char* expected;
    };
    // For the large model automatic sizing picks 65536, above the stored 32768 and below the
    // file's 131072. The small model's limit of 4096 caps both modes. When the file tells no
    // limit, the stored 24576 is used either way.
    const std::vector<Case> cases = {
        {large, 32768, true, "65536"}, {large, 32768, false, "32768"},  {small, 32768, true, "4096"},
        {small, 32768, false, "4096"}, {unknown, 24576, true, "24576"}, {unknown, 24576, false, "24576"},
    };
    for (const auto& c : cases) {
        model->start(settingsFor(c.path, c.stored, c.autoSize));
        EXPECT_EQ(lastContextArgument(), c.expected) << c.path << " " << c.autoSize;
    }
}

TEST_F(LocalAIEngineViewModelTest, RestartDoesNotReportAStop) {
    const auto path = writeModel("q.gguf", "junk");
    model->start(settingsFor(path));
    // The scripted terminate only counts calls and the first handle never exits, so reaching
    // loading again shows that a restart does not wait for the old process to end.
    model->start(settingsFor(path));
    EXPECT_EQ(stoppedCalls, 0);
    // Each start publishes stopped first, even the very first one, so that phase is no sign that
    // the user stopped the engine. Only onStopped tells that, and it stays silent on a restart.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::loading(), Phase::stopped(),
                                          Phase::launching(), Phase::loading()}));
    // Both starts use the same alias, so clearing up after the first run must not remove the
    // override the second one installs.
    EXPECT_TRUE(AIEngineModelCapability::runtimeOverride("q").has_value());
    EXPECT_EQ(launcher->handles[0]->terminateCalls, 1);

    model->stop();
    EXPECT_EQ(stoppedCalls, 1);
    EXPECT_EQ(model->activeAlias(), std::nullopt);
    EXPECT_EQ(AIEngineModelCapability::runtimeOverride("q"), std::nullopt);
}

TEST_F(LocalAIEngineViewModelTest, ReadyHandsTheEndpointToTheShell) {
    ready->store(true);
    model->start(settingsFor(writeModel("q.gguf", "junk")));
    // Even with the health check answering yes from the beginning, ready is not reported inside
    // start; the loop has to run first.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return readyInfo.has_value(); }, testing::kPatience));
    EXPECT_EQ(readyInfo, (LocalAIEngineManager::EndpointInfo{"http://127.0.0.1:52000/v1/chat/completions",
                                                             "http://127.0.0.1:52000/v1/models", "q", 16384}));
    EXPECT_EQ(model->phase.get(), Phase::ready(52000));

    // The handle stops running and calls its termination handler on this thread, yet the failure
    // reaches the panel through the loop, hence the wait.
    launcher->handles[0]->exit();
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return model->phase.get().kind == Phase::Kind::failed; },
                                            testing::kPatience));
    EXPECT_EQ(model->errorMessage.get(), "引擎进程意外退出");
    // A later ready does not clear the text; only a start that found the program does.
    EXPECT_EQ(stoppedCalls, 0);
}

// A local file named like a cloud model overrides that model's capability while the engine runs.
TEST_F(LocalAIEngineViewModelTest, OverrideIsKeyedByTheAlias) {
    const auto before = AIEngineModelCapability::forModel("deepseek-chat");
    model->start(settingsFor(writeModel("DeepSeek-Chat.gguf", "junk")));
    // The file name and the id looked up differ in upper and lower case, so this also shows that
    // the match ignores case. After stop the earlier capability has to come back whole.
    EXPECT_EQ(AIEngineModelCapability::forModel("deepseek-chat").displayNote, "本地模型：支持工具调用；无思考模式");
    model->stop();
    EXPECT_EQ(AIEngineModelCapability::forModel("deepseek-chat"), before);
}

TEST_F(LocalAIEngineViewModelTest, SwitchToCloud) {
    AppSettings initial;
    // The stored settings say the engine is off while the panel is running one. switchToCloud goes
    // by the stored flag, so the first call leaves the engine, its alias and the settings file
    // untouched.
    initial.localAIEngine = {false, "/m/q.gguf", 32768, true};
    SettingsStore store(initial);
    model->start(settingsFor(writeModel("q.gguf", "junk")));
    const auto phasesBefore = phases.size();
    model->switchToCloud(store);
    EXPECT_EQ(phases.size(), phasesBefore) << "nothing stops while the stored engine is off";
    EXPECT_FALSE(fs::exists(store.fileURL())) << "nothing is saved";
    EXPECT_TRUE(model->activeAlias().has_value());

    store.update([](AppSettings& s) { s.localAIEngine.enabled = true; });
    // With the flag on, the same call stops the engine, reports the stop once, switches the stored
    // flag off and saves.
    model->switchToCloud(store);
    EXPECT_EQ(model->phase.get(), Phase::stopped());
    EXPECT_EQ(stoppedCalls, 1);
    EXPECT_EQ(model->activeAlias(), std::nullopt);
    EXPECT_EQ(AIEngineModelCapability::runtimeOverride("q"), std::nullopt);
    EXPECT_FALSE(store.settings().localAIEngine.enabled);
    // Only the enabled flag changes. The model path is kept, so the local engine can be switched
    // on again without choosing the file anew.
    EXPECT_EQ(store.settings().localAIEngine.modelPath, "/m/q.gguf");
    EXPECT_EQ(store.settings().aiSupplyMode, initial.aiSupplyMode);
    ASSERT_TRUE(fs::exists(store.fileURL()));
    // The file is read back because the settings in memory could be right without ever having been
    // written.
    std::ifstream saved(store.fileURL());
    const auto written = nlohmann::json::parse(saved);
    EXPECT_EQ(written["localAIEngine"]["enabled"], false);
    EXPECT_EQ(written["localAIEngine"]["modelPath"], "/m/q.gguf");
    // A settings file left behind could make the check that nothing is saved fail in a later run
    // that uses the same path.
    fs::remove(store.fileURL());
}

}  // namespace
}  // namespace qarn
