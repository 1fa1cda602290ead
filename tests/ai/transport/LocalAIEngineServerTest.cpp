// The local engine against a program: the fake llama-server the tests build (beside this test
// program), or, when the person running the tests asks for it, a real one.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/transport/AIChatTransport.h"
#include "ai/transport/LocalAIEngineManager.h"
#include "ai/transport/LocalAIEngineProcessRunner.h"
#include "ai/transport/LocalAIEngineViewModel.h"
#include "platform/MainLoop.h"
#include "support/GGUFWriter.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Phase = LocalAIEnginePhase;
using testing::ScopedEnv;

// The text of a one-message chat through the engine's endpoint, with the capability installed for
// its model.
std::string serverTestChat(const LocalAIEngineManager::EndpointInfo& endpoint, std::string text, int64_t maxTokens) {
    AIService::ChatRequest request;
    request.endpoint = endpoint.chatEndpoint;
    request.model = endpoint.modelID;
    // The lookup goes by model id at the moment of the call, so the request follows whatever
    // override is installed for that id just then. A chat sent after the engine has stopped would
    // no longer see it.
    request.capability = AIEngineModelCapability::forModel(endpoint.modelID);
    AIService::Message message;
    message.role = "user";
    message.content = std::move(text);
    request.messages = {message};
    request.maxTokens = maxTokens;
    request.timeout = 2 * testing::kPatience;
    std::string answer;
    // The callback writes to a local by reference and the result is returned straight after, so
    // this helper relies on the whole stream being delivered before streamRequest returns.
    AIService::streamRequest(
        request,
        [&](const AIService::StreamChunk& chunk) {
            // Text is appended chunk by chunk, and chunks of another kind are ignored, so an
            // answer with no content chunk comes back as an empty string.
            if (const auto* content = std::get_if<AIService::ContentChunk>(&chunk)) answer += content->text;
        },
        [] {}, CancellationToken());
    return answer;
}

// The link /proc/self/exe leads to the running test binary, so the fake is found beside it
// whatever the working directory is. This works on Linux only.
fs::path fakeLlamaServer() { return fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server"; }

// Keeps every handle the runner gives out, so the test can watch the process end.
class RecordingEngineRunner : public LocalAIEngineProcessLaunching {
public:
    explicit RecordingEngineRunner(double grace = LocalAIEngineProcessRunner::defaultTerminationGrace)
        : runner(grace) {}
    std::shared_ptr<LocalAIEngineProcessHandle> launch(const fs::path& executable,
                                                       const std::vector<std::string>& arguments,
                                                       std::function<void(const std::string&)> output) override {
        auto handle = runner.launch(executable, arguments, std::move(output));
        // The cast gives access to result(), which the tests read for the exit code or signal. The
        // shared pointer kept here also lets a test watch a process after its manager has let go
        // of it. A launch that throws records nothing.
        handles.push_back(std::dynamic_pointer_cast<LocalAIEngineProcessRunner::Handle>(handle));
        return handle;
    }
    LocalAIEngineProcessRunner runner;
    std::vector<std::shared_ptr<LocalAIEngineProcessRunner::Handle>> handles;
};

class LocalAIEngineServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The main loop and the capability overrides are shared by the whole program, so each test
        // starts by clearing what an earlier one may have left.
        MainLoop::resetForTesting();
        AIEngineModelCapability::resetForTesting();
        ASSERT_TRUE(fs::exists(fakeLlamaServer())) << fakeLlamaServer();
        modelPath = (dir / "q.gguf").string();
        // The header gives the engine something to read: a context limit of 131072 and a template
        // that mentions tools and reasoning_content. The capability note expected by the panel
        // test comes from that template.
        const std::string header = testing::GGUFWriter()
                                       .addU64("qwen3.context_length", 131072)
                                       .addString("tokenizer.chat_template", "{{ tools }} {{ reasoning_content }}")
                                       .bytes();
        std::ofstream(modelPath, std::ios::binary) << header;
        // Only a path so far. The file appears when a test passes it in QARN_FAKE_LLAMA_RECORD and
        // the fake really runs, so its absence can show that nothing was launched.
        record = (dir / "record.json").string();
    }
    void TearDown() override {
        // The manager goes first, then stopAll ends any process still alive, and the short loop
        // run lets work already queued finish while the fixture still exists. The live count
        // covers the whole program, so a process left here would upset the counts of a later test.
        manager.reset();
        LocalAIEngineProcessRunner::stopAll();
        MainLoop::shared().runFor(0.05);
        AIEngineModelCapability::resetForTesting();
    }

    void makeManager(LocalAIEngineManager::PortProvider ports = &LocalAIEngineManager::findAvailablePort,
                     double grace = LocalAIEngineProcessRunner::defaultTerminationGrace) {
        runner = std::make_shared<RecordingEngineRunner>(grace);
        // The startup limit is twice the usual patience. A test that needs another limit has to
        // create its manager itself, and then phases stays empty, because the recording callback
        // is set only here.
        manager = LocalAIEngineManager::create(runner, std::move(ports), &LocalAIEngineManager::defaultHealthCheck,
                                               2 * testing::kPatience, 0.05);
        manager->onPhaseChange = [this](const Phase& p) { phases.push_back(p); };
    }
    LocalAIEngineManager::Config config(int64_t context = 32768) const {
        // The fields are program, model file, context size and alias. The alias matches the stem
        // of q.gguf, the same one the panel derives from the file name.
        return {fakeLlamaServer(), modelPath, context, "q"};
    }
    bool runUntilPhase(Phase::Kind kind) {
        // Asks the manager for its current phase instead of searching the recorded list, so a
        // phase that comes and goes between two checks of the condition can be missed. Returns
        // false when the time runs out.
        return MainLoop::shared().runUntil([&] { return manager->phase().kind == kind; }, 2 * testing::kPatience);
    }
    bool runUntilEnded(const std::shared_ptr<LocalAIEngineProcessRunner::Handle>& handle) {
        // The ending is recorded just after the process is reaped.
        return MainLoop::shared().runUntil([&] { return handle->result().has_value(); }, 2 * testing::kPatience);
    }
    std::vector<std::string> recordedArguments() const {
        // Reads what the fake wrote about its own command line, without the program name. Parsing
        // throws if the file is missing, so call this only after the server is known to have
        // started.
        std::ifstream in(record);
        const auto json = nlohmann::json::parse(in);
        return json["arguments"].get<std::vector<std::string>>();
    }
    std::vector<Phase> phasesAfterFirstFailure() const {
        // The failure itself is included: stopped, launching, loading, failed gives a list holding
        // just failed. Anything after it would be a phase published once the engine was already
        // dead. With no failure the list is empty.
        const auto failed = std::find_if(phases.begin(), phases.end(),
                                         [](const Phase& p) { return p.kind == Phase::Kind::failed; });
        return failed == phases.end() ? std::vector<Phase>{} : std::vector<Phase>(failed, phases.end());
    }

    testing::TempDir dir;
    std::string modelPath;
    std::string record;
    std::shared_ptr<RecordingEngineRunner> runner;
    std::shared_ptr<LocalAIEngineManager> manager;
    std::vector<Phase> phases;
};

TEST_F(LocalAIEngineServerTest, PanelStartsTheServerFoundThroughTheEnvironment) {
    // The panel is created without a program path, so this variable is what leads it to the fake.
    // It must be set before the panel starts.
    ScopedEnv program("QARN_LLAMA_SERVER", fakeLlamaServer().c_str());
    ScopedEnv loading("QARN_FAKE_LLAMA_LOADING", "3");
    ScopedEnv recordTo("QARN_FAKE_LLAMA_RECORD", record.c_str());
    testing::LogCapture log;
    makeManager();
    auto panel = LocalAIEngineViewModel::create(manager);
    std::vector<Phase> seen;
    Subscription subscription = panel->phase.subscribe([&](const Phase& p) { seen.push_back(p); });
    std::optional<LocalAIEngineManager::EndpointInfo> endpoint;
    int stops = 0;
    panel->onReady = [&](const LocalAIEngineManager::EndpointInfo& info) { endpoint = info; };
    panel->onStopped = [&] { ++stops; };

    // The last field turns automatic sizing off, so the stored 32768 has to reach the command line
    // unchanged although the model would allow 131072.
    panel->start({true, modelPath, 32768, false});
    // start publishes its first phases before it returns, so seen is not empty when back() is
    // called here. Failure also ends the wait, which makes a broken start report its message
    // instead of timing out.
    ASSERT_TRUE(MainLoop::shared().runUntil(
        [&] { return endpoint.has_value() || seen.back().kind == Phase::Kind::failed; }, 2 * testing::kPatience));
    ASSERT_TRUE(endpoint.has_value()) << seen.back().describe();
    // The port is picked at run time, so the expected arguments and addresses are built from the
    // one the ready phase carries.
    const int port = seen.back().port;
    EXPECT_EQ(seen, (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::loading(), Phase::ready(port)}));
    EXPECT_EQ(recordedArguments(),
              (std::vector<std::string>{"--model", modelPath, "--host", "127.0.0.1", "--port", std::to_string(port),
                                        "--ctx-size", "32768", "--alias", "q"}));
    EXPECT_EQ(*endpoint, (LocalAIEngineManager::EndpointInfo{
                             "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                             "http://127.0.0.1:" + std::to_string(port) + "/v1/models", "q", 32768}));
    EXPECT_EQ(AIEngineModelCapability::forModel("q").displayNote, "本地模型：支持工具调用与自动思考（引擎控制）");

    // A chat completion through the ready endpoint, with the capability the panel installed.
    EXPECT_EQ(serverTestChat(*endpoint, "你好", 4096), "来自 q 的回答");

    // The server's output reaches the log line by line, a character split between writes joined,
    // a line that is not UTF-8 dropped.
    const std::string listening = "[LocalAI] main: server is listening on http://127.0.0.1:" + std::to_string(port);
    // Output arrives separately from the phases, so the listening line is waited for. The check
    // after it does not wait, and so relies on the n_ctx line having been logged earlier.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return log.contains(listening); }, testing::kPatience));
    EXPECT_TRUE(log.contains("[LocalAI] llama_context: 加载模型完成 n_ctx = 32768"));
    EXPECT_FALSE(log.contains("bad bytes"));

    ASSERT_EQ(runner->handles.size(), 1u);
    const auto handle = runner->handles[0];
    // The phase becomes stopped and onStopped runs within this call, while the process may still
    // be ending. That is why its result and the live count are each waited for below.
    panel->stop();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(panel->phase.get(), Phase::stopped());
    ASSERT_TRUE(runUntilEnded(handle));
    ASSERT_TRUE(handle->result().has_value());
    EXPECT_EQ(handle->result()->signal, SIGTERM);
    EXPECT_TRUE(
        MainLoop::shared().runUntil([] { return LocalAIEngineProcessRunner::liveCount() == 0; }, testing::kPatience));
}

TEST_F(LocalAIEngineServerTest, ContextReadOutMayFail) {
    // Failing to learn the real context size must not keep the engine from becoming ready; the
    // size is just left empty. Each pass replaces the runner and the manager, so nothing carries
    // over from the mode before.
    for (const char* mode : {"error", "missing"}) {
        ScopedEnv props("QARN_FAKE_LLAMA_PROPS", mode);
        makeManager();
        manager->start(config());
        ASSERT_TRUE(runUntilPhase(Phase::Kind::ready)) << mode << " " << manager->phase().describe();
        ASSERT_TRUE(manager->endpointInfo().has_value());
        EXPECT_EQ(manager->endpointInfo()->allocatedContextSize, std::nullopt) << mode;
        manager->stop();
    }
}

TEST_F(LocalAIEngineServerTest, ExitWhileReadyFails) {
    ScopedEnv exitAfter("QARN_FAKE_LLAMA_EXIT_AFTER", "2");
    makeManager();
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(manager->phase(), Phase::failed("引擎进程意外退出"));
    EXPECT_EQ(manager->endpointInfo(), std::nullopt);
    // The ending must already be recorded when the failure shows, so there is no wait here. Exit
    // code 3 tells the fake's own exit from the code 1 it gives when it cannot bind.
    ASSERT_TRUE(runner->handles[0]->result().has_value());
    EXPECT_EQ(runner->handles[0]->result()->exitCode, 3);
}

// Another program holds the port and answers the probe (late); the server cannot bind and exits.
TEST_F(LocalAIEngineServerTest, ForeignServerOnThePortNeverMakesItReady) {
    using Response = testing::LoopbackHTTPServer::Response;
    testing::LoopbackHTTPServer holder;
    Response late = Response::text(200, R"({"data":[]})", "application/json");
    // One second gives the launched server time to fail on the occupied port before the foreign
    // answer comes back. An immediate answer could arrive while the process was still alive.
    late.delayBeforeHead = 1.0;
    holder.route("/v1/models", late);
    makeManager([&holder] { return holder.port(); });
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(manager->phase(), Phase::failed("引擎进程意外退出"));
    ASSERT_TRUE(runner->handles[0]->result().has_value());
    EXPECT_EQ(runner->handles[0]->result()->exitCode, 1);
    // Let the holder's answer arrive: it changes nothing.
    holder.waitFor([&holder] { return !holder.requests().empty(); }, 2 * testing::kPatience);
    // Once the probe has reached the holder, its answer is due within 1.0 second, so 1.5 seconds
    // of loop time covers it. A success that arrives after the process has died must not turn
    // failed into ready.
    MainLoop::shared().runFor(1.5);
    EXPECT_EQ(phasesAfterFirstFailure(), (std::vector<Phase>{Phase::failed("引擎进程意外退出")}));
    EXPECT_EQ(manager->endpointInfo(), std::nullopt);
}

TEST_F(LocalAIEngineServerTest, ServerThatNeverAnswersTimesOut) {
    ScopedEnv never("QARN_FAKE_LLAMA_NEVER_READY", "1");
    runner = std::make_shared<RecordingEngineRunner>();
    // Created directly to get a startup limit of 0.5 seconds. Running out of time must also end
    // the process, which the SIGTERM result below confirms.
    manager = LocalAIEngineManager::create(runner, &LocalAIEngineManager::findAvailablePort,
                                           &LocalAIEngineManager::defaultHealthCheck, 0.5, 0.05);
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(manager->phase(), Phase::failed(LocalAIEngineManager::timeoutMessage));
    ASSERT_TRUE(runUntilEnded(runner->handles[0]));
    EXPECT_EQ(runner->handles[0]->result()->signal, SIGTERM);
}

TEST_F(LocalAIEngineServerTest, MissingModelLaunchesNothing) {
    ScopedEnv recordTo("QARN_FAKE_LLAMA_RECORD", record.c_str());
    makeManager();
    // The whole outcome is settled inside start, with no loop run. Launching is published before
    // the file check, so that phase alone does not mean a process exists; the empty handle list
    // and the absent record show that none was started.
    manager->start({fakeLlamaServer(), "/m/q.gguf", 32768, "q"});
    EXPECT_EQ(phases,
              (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::failed("模型文件不存在：/m/q.gguf")}));
    EXPECT_TRUE(runner->handles.empty());
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(LocalAIEngineServerTest, ProgramThatCannotStart) {
    makeManager();
    manager->start({dir / "no-such-server", modelPath, 32768, "q"});
    ASSERT_EQ(manager->phase().kind, Phase::Kind::failed);
    // Only the prefix is compared, because the rest carries the reason for the failure, which is
    // not fixed text.
    EXPECT_TRUE(manager->phase().message.starts_with("引擎启动失败：")) << manager->phase().message;
}

TEST_F(LocalAIEngineServerTest, ServerIgnoringSigtermIsKilled) {
    ScopedEnv ignore("QARN_FAKE_LLAMA_IGNORE_SIGTERM", "1");
    makeManager(&LocalAIEngineManager::findAvailablePort, 0.5);
    manager->start(config());
    // Ready is awaited so that the fake has had time to set itself up. A SIGTERM that came before
    // it ignores the signal would end it and the test would see the wrong signal.
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    const auto handle = runner->handles[0];
    manager->stop();
    // stop does not wait for the process: with a grace of 0.5 seconds the server is still alive
    // here, and SIGKILL follows only when the grace has run out.
    EXPECT_TRUE(handle->isRunning()) << "SIGTERM alone does not end it";
    ASSERT_TRUE(runUntilEnded(handle));
    EXPECT_EQ(handle->result()->signal, SIGKILL);
}

TEST_F(LocalAIEngineServerTest, ServerStopsWithItsManager) {
    makeManager();
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    const auto handle = runner->handles[0];
    // The fixture gives up its manager without calling stop, so ending the server is left to the
    // manager's destruction. The handle copied above keeps the result readable afterwards.
    manager.reset();
    ASSERT_TRUE(runUntilEnded(handle));
    EXPECT_EQ(handle->result()->signal, SIGTERM);
}

TEST_F(LocalAIEngineServerTest, StopAllAtShutdownReapsEveryServer) {
    ScopedEnv ignore("QARN_FAKE_LLAMA_IGNORE_SIGTERM", "1");
    ScopedEnv never("QARN_FAKE_LLAMA_NEVER_READY", "1");
    ScopedEnv recordTo("QARN_FAKE_LLAMA_RECORD", record.c_str());
    makeManager(&LocalAIEngineManager::findAvailablePort, 0.5);
    manager->start(config());
    // The record is written once SIGTERM is ignored.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(record); }, testing::kPatience));
    EXPECT_EQ(LocalAIEngineProcessRunner::liveCount(), 1u);
    // The program quits without stopping the engine first.
    LocalAIEngineProcessRunner::stopAll();
    EXPECT_EQ(LocalAIEngineProcessRunner::liveCount(), 0u);
    EXPECT_FALSE(runner->handles[0]->isRunning());
    ASSERT_TRUE(runUntilEnded(runner->handles[0]));
    EXPECT_EQ(runner->handles[0]->result()->signal, SIGKILL);
}

TEST_F(LocalAIEngineServerTest, FakeRefusesAnyOtherCommandLine) {
    // The first list names its type because the element type is deduced from it; the bare braces
    // after it could not supply one. The rows are a missing option, a host other than loopback,
    // and one option too many. Since the fake refuses each with code 2, a test that reaches ready
    // also shows that the manager's command line has the right form.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--model", modelPath},
          {"--model", modelPath, "--host", "0.0.0.0", "--port", "1", "--ctx-size", "1", "--alias", "q"},
          {"--model", modelPath, "--host", "127.0.0.1", "--port", "1", "--ctx-size", "1", "--alias", "q", "--jinja"}}) {
        std::vector<std::string> command{fakeLlamaServer().string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.arguments = command;
        EXPECT_EQ(runProcess(options).exitCode, 2);
    }
}

// Only for the person running the tests: QARN_LLAMA_SERVER names a real llama-server and
// QARN_TEST_LLAMA_MODEL a GGUF model file.
TEST_F(LocalAIEngineServerTest, RealServerWhenAskedFor) {
    const char* program = std::getenv("QARN_LLAMA_SERVER");
    const char* model = std::getenv("QARN_TEST_LLAMA_MODEL");
    // A variable that is set but empty counts as not set. The program variable is only checked
    // here; the panel reads it again by itself when it looks for the server.
    if (!program || !model || !*program || !*model) GTEST_SKIP() << "set QARN_LLAMA_SERVER and QARN_TEST_LLAMA_MODEL";
    runner = std::make_shared<RecordingEngineRunner>();
    // Loading a real model can take minutes, hence a limit of 600 seconds both here and in the
    // wait below.
    manager = LocalAIEngineManager::create(runner, &LocalAIEngineManager::findAvailablePort,
                                           &LocalAIEngineManager::defaultHealthCheck, 600, 1);
    auto panel = LocalAIEngineViewModel::create(manager);
    std::optional<LocalAIEngineManager::EndpointInfo> endpoint;
    panel->onReady = [&](const LocalAIEngineManager::EndpointInfo& info) { endpoint = info; };
    panel->start({true, model, 4096, false});
    ASSERT_TRUE(MainLoop::shared().runUntil(
        [&] { return endpoint.has_value() || panel->phase.get().kind == Phase::Kind::failed; }, 600));
    ASSERT_TRUE(endpoint.has_value()) << panel->phase.get().describe();
    // A real model's wording cannot be predicted, so any text at all passes.
    EXPECT_FALSE(serverTestChat(*endpoint, "Say hello in one word.", 32).empty());
    panel->stop();
}

}  // namespace
}  // namespace qarn
