/*
 * Drives the local engine's life cycle with a scripted launcher and health check, so that no real
 * server is started. The manager launches a process, probes its address from worker threads and
 * publishes phases on the main loop; the cases steer exits, slow answers and time-outs between
 * those steps. Time passes for the manager while the main loop runs, hence the runUntil and runFor
 * calls. Later cases check the static helpers against a loopback server, and the splitting of
 * engine output into lines.
 */
#include "ai/transport/LocalAIEngineManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "LocalAIEngineScripted.h"
#include "ai/transport/LocalAIEngineProcessRunner.h"
#include "platform/MainLoop.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Phase = LocalAIEnginePhase;
using testing::ScriptedEngineHandle;
using testing::ScriptedEngineLauncher;

// A health check the test steers from the main thread; probes run on workers.
struct ScriptedHealth {
    // Atomic because workers count while the main thread reads and sets the limits.
    std::atomic<int> probes{0};
    std::atomic<int> readyFromProbe{-1};  // the first probe (counted from 1) that answers ready; -1: never
    // While held, a probe waits at the gate before answering.
    std::mutex mu;
    // Tied to mu, which guards held, waiting, context and contextAsked on the worker side.
    std::condition_variable cv;
    bool held = false;
    int waiting = 0;

    std::optional<int64_t> context = 8192;
    std::string contextAsked;

    // Shared with the probes, which may outlive the test's own references.
    static LocalAIEngineManager::HealthCheck check(const std::shared_ptr<ScriptedHealth>& self) {
        return [self](const std::string&) {
            // The number is taken before the gate, so a held probe keeps its place in the count.
            // With readyFromProbe at 3, probes 1 and 2 answer false and the third answers true.
            const int n = ++self->probes;
            std::unique_lock lock(self->mu);
            ++self->waiting;
            self->cv.notify_all();
            // Waiting gives up mu, so the main thread can still call someoneWaiting and release
            // while a probe is held.
            self->cv.wait(lock, [&] { return !self->held; });
            --self->waiting;
            // Read after the gate, so a test can still change the answer of a probe it is holding.
            const int ready = self->readyFromProbe;
            return ready > 0 && n >= ready;
        };
    }
    static LocalAIEngineManager::ContextReader reader(const std::shared_ptr<ScriptedHealth>& self) {
        return [self](const std::string& base) {
            std::lock_guard lock(self->mu);
            self->contextAsked = base;
            return self->context;
        };
    }
    void hold() {
        std::lock_guard lock(mu);
        held = true;
    }
    // Opens the gate for all held probes at once; it stays open until the next hold.
    void release() {
        std::lock_guard lock(mu);
        held = false;
        cv.notify_all();
    }
    // Lets a test wait until a probe is truly under way before it makes the process exit.
    bool someoneWaiting() {
        std::lock_guard lock(mu);
        return waiting > 0;
    }
};

class LocalAIEngineManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the manager is created, so that nothing queued by an earlier case reaches
        // this one.
        MainLoop::resetForTesting();
        model = dir / "q.gguf";
        // Just enough for the file to exist; the scripted launcher does not run a server that
        // would read it.
        std::ofstream(model) << "GGUF";
        launcher = std::make_shared<ScriptedEngineLauncher>();
        // The whole wait lasts 0.3 s with pauses of 0.05 s between probes. The runFor times in the
        // cases are chosen against these two values.
        manager = makeManager(0.3);
        manager->onPhaseChange = [this](const Phase& p) {
            phases.push_back(p);
            // Taken inside the callback, since reading it later could not show whether the
            // endpoint was set before or after the phase was published.
            if (p.kind == Phase::Kind::ready) endpointAtReady = manager->endpointInfo();
        };
    }
    void TearDown() override {
        // A probe still held at the gate would block its worker for good.
        health.release();
        manager.reset();
        // Probes still on workers post back into the loop; let them land before the next test.
        MainLoop::shared().runFor(0.05);
    }

    // Port, health check and context reader are all injected, so the address is predictable: port
    // 52000 in each case.
    std::shared_ptr<LocalAIEngineManager> makeManager(double timeout) {
        return LocalAIEngineManager::create(
            launcher, [] { return 52000; }, ScriptedHealth::check(healthPtr), timeout, 0.05,
            ScriptedHealth::reader(healthPtr));
    }
    LocalAIEngineManager::Config config() const { return {"/opt/llama/llama-server", model.string(), 32768, "q"}; }
    // Runs the main loop until the phase arrives. False means patience ran out, and callers assert
    // on it.
    bool runUntilPhase(Phase::Kind kind) {
        return MainLoop::shared().runUntil([&] { return manager->phase().kind == kind; }, testing::kPatience);
    }

    testing::TempDir dir;
    fs::path model;
    std::shared_ptr<ScriptedEngineLauncher> launcher;
    std::shared_ptr<ScriptedHealth> healthPtr = std::make_shared<ScriptedHealth>();
    // Bound to healthPtr, which therefore has to be declared before it.
    ScriptedHealth& health = *healthPtr;
    std::shared_ptr<LocalAIEngineManager> manager;
    std::vector<Phase> phases;
    std::optional<LocalAIEngineManager::EndpointInfo> endpointAtReady;
};

TEST_F(LocalAIEngineManagerTest, BecomesReadyWithTheEndpoint) {
    // Two refusals come first, so the engine has to pass through loading and keep asking.
    health.readyFromProbe = 3;
    testing::LogCapture log;
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    // A start begins by stopping whatever was there, so "stopped" is published first even on a
    // fresh manager.
    EXPECT_EQ(phases,
              (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::loading(), Phase::ready(52000)}));
    ASSERT_EQ(launcher->launches.size(), 1u);
    EXPECT_EQ(launcher->launches[0].executable, fs::path("/opt/llama/llama-server"));
    EXPECT_EQ(launcher->launches[0].arguments,
              (std::vector<std::string>{"--model", model.string(), "--host", "127.0.0.1", "--port", "52000",
                                        "--ctx-size", "32768", "--alias", "q"}));
    const LocalAIEngineManager::EndpointInfo expected{"http://127.0.0.1:52000/v1/chat/completions",
                                                      "http://127.0.0.1:52000/v1/models", "q", 8192};
    EXPECT_EQ(endpointAtReady, expected) << "the endpoint is set before ready is published";
    EXPECT_EQ(manager->endpointInfo(), expected);
    // Probing ends with the first ready answer.
    EXPECT_EQ(health.probes, 3);
    // The context reader gets the base address ending in /v1, not the chat or models address.
    EXPECT_EQ(health.contextAsked, "http://127.0.0.1:52000/v1");
    EXPECT_TRUE(log.contains("[LocalAI] llama server starting"));
}

TEST_F(LocalAIEngineManagerTest, ReadyWithoutContextWhenItCannotBeRead) {
    health.readyFromProbe = 1;
    // An unreadable context size does not hold the engine back; it is simply unknown in the
    // endpoint.
    health.context = std::nullopt;
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    ASSERT_TRUE(manager->endpointInfo());
    EXPECT_EQ(manager->endpointInfo()->allocatedContextSize, std::nullopt);
}

TEST_F(LocalAIEngineManagerTest, StartFailures) {
    // The model file is looked for before the launcher is called, so "launching" is published but
    // no launch is recorded. The loop is not run here: both failures are reported within start
    // itself.
    manager->start({"/x", "/m/q.gguf", 32768, "q"});
    EXPECT_EQ(phases,
              (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::failed("模型文件不存在：/m/q.gguf")}));
    EXPECT_TRUE(launcher->launches.empty());

    phases.clear();
    // The model exists this time and the launcher refuses; its message is carried into the failure
    // text.
    launcher->failWith = "/x: No such file or directory";
    manager->start(config());
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::stopped(), Phase::launching(),
                                          Phase::failed("引擎启动失败：/x: No such file or directory")}));
    EXPECT_EQ(manager->endpointInfo(), std::nullopt);
}

TEST_F(LocalAIEngineManagerTest, TimesOutAndTerminates) {
    // readyFromProbe is still -1, so no probe will succeed and the time-out has to end the wait.
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(phases.back(), Phase::failed(LocalAIEngineManager::timeoutMessage));
    EXPECT_EQ(launcher->handles[0]->terminateCalls, 1);
    // Pauses of at least 0.05 s within 0.3 s: the first probe and at most six more.
    EXPECT_GE(health.probes, 2);
    EXPECT_LE(health.probes, 7);
    const int probes = health.probes;
    // Four more pauses' worth of time; a wait that had gone on would show up in the count.
    MainLoop::shared().runFor(0.2);
    EXPECT_EQ(health.probes, probes);
}

TEST_F(LocalAIEngineManagerTest, ExitWhileLoadingEndsTheWait) {
    manager->start(config());
    // The second probe shows that the repeated wait is running when the process exits.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return health.probes >= 2; }, testing::kPatience));
    launcher->handles[0]->exit();
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(phases.back(), Phase::failed("引擎进程意外退出"));
    const int probes = health.probes;
    // Past the time-out: neither more probes nor a second (time-out) failure.
    MainLoop::shared().runFor(0.45);
    // One probe may already have been on its way to a worker when the exit came.
    EXPECT_LE(health.probes, probes + 1);
    EXPECT_EQ(phases.back(), Phase::failed("引擎进程意外退出"));
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::failed(LocalAIEngineManager::timeoutMessage)), 0);
}

// A server that died because another program held its port: that program's answer must not make
// the dead engine ready.
TEST_F(LocalAIEngineManagerTest, AnAnswerAfterTheExitNeverMakesItReady) {
    health.readyFromProbe = 1;
    health.hold();
    manager->start(config());
    // The probe has to be at the gate before the exit, or there would be no late answer to ignore.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return health.someoneWaiting(); }, testing::kPatience));
    launcher->handles[0]->exit();
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    // The held probe now answers ready, after the failure has been published. The full list of
    // phases below shows that it changed nothing.
    health.release();
    MainLoop::shared().runFor(0.2);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::loading(),
                                          Phase::failed("引擎进程意外退出")}));
    EXPECT_EQ(manager->endpointInfo(), std::nullopt);
}

TEST_F(LocalAIEngineManagerTest, AnAnswerWhileTheExitIsUnderWayIsIgnored) {
    health.readyFromProbe = 1;
    health.hold();
    manager->start(config());
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return health.someoneWaiting(); }, testing::kPatience));
    // The process has ended, but the news has not reached the main thread yet.
    launcher->handles[0]->running = false;
    health.release();
    MainLoop::shared().runFor(0.2);
    // The answer was ready, but the manager also looks at whether the process still runs. It drops
    // the answer and stays in loading until the exit itself is reported.
    EXPECT_EQ(manager->phase(), Phase::loading());
    // Delivers the news that was held back; that, not the probe, moves the phase to failed.
    launcher->handles[0]->exit();
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(std::count_if(phases.begin(), phases.end(), [](const Phase& p) { return p.kind == Phase::Kind::ready; }),
              0);
}

TEST_F(LocalAIEngineManagerTest, ExitWhileReady) {
    health.readyFromProbe = 1;
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    launcher->handles[0]->exit();
    ASSERT_TRUE(runUntilPhase(Phase::Kind::failed));
    EXPECT_EQ(phases.back(), Phase::failed("引擎进程意外退出"));
    // The endpoint is withdrawn with the failure, so callers are not sent to a server that is
    // gone.
    EXPECT_EQ(manager->endpointInfo(), std::nullopt);
}

TEST_F(LocalAIEngineManagerTest, StopEndsTheWaitForGood) {
    manager->start(config());
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return health.probes >= 1; }, testing::kPatience));
    manager->stop();
    // Published within stop itself, without running the loop.
    EXPECT_EQ(phases.back(), Phase::stopped());
    EXPECT_EQ(launcher->handles[0]->terminateCalls, 1);
    const int probes = health.probes;
    // Longer than the 0.3 s time-out, so a time-out that outlived the stop would show as a
    // failure.
    MainLoop::shared().runFor(0.45);
    EXPECT_LE(health.probes, probes + 1) << "a cancelled wait does not go on probing";
    // The stopped process's exit changes nothing.
    launcher->handles[0]->exit();
    MainLoop::shared().runFor(0.05);
    EXPECT_EQ(phases.back(), Phase::stopped());
}

TEST_F(LocalAIEngineManagerTest, StopWhenIdlePublishesStopped) {
    // Stopping is announced even when there was nothing to stop.
    manager->stop();
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::stopped()}));
    EXPECT_EQ(manager->phase(), Phase::stopped());
}

TEST_F(LocalAIEngineManagerTest, RestartReplacesTheProcess) {
    health.readyFromProbe = 1;
    manager->start(config());
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    // Leaves just the phases of the second start for the comparison at the end.
    phases.clear();
    manager->start(config());
    // Checked right after start returns: the old process is told to end before any new probing has
    // run.
    EXPECT_EQ(launcher->handles[0]->terminateCalls, 1);
    // The first process's exit after the restart is not the engine's failure.
    launcher->handles[0]->exit();
    ASSERT_TRUE(runUntilPhase(Phase::Kind::ready));
    EXPECT_EQ(phases,
              (std::vector<Phase>{Phase::stopped(), Phase::launching(), Phase::loading(), Phase::ready(52000)}));
}

TEST_F(LocalAIEngineManagerTest, DestroyingTheManagerTerminatesTheProcess) {
    manager->start(config());
    // Keeps the handle at hand so that it can be questioned once the manager is gone.
    const auto handle = launcher->handles[0];
    manager.reset();
    EXPECT_EQ(handle->terminateCalls, 1);
    // The exit arrives when no manager is left, so the exit handler must not rely on one being
    // alive.
    handle->exit();
    MainLoop::shared().runFor(0.05);
}

TEST(LocalAIEngineManagerStaticTest, Alias) {
    // Outer white space goes first, then the folders, then one extension: model.Q8_0.gguf keeps
    // model.Q8_0. A trailing slash is ignored, so /models/ gives "models", and a blank path gives
    // the fixed name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  /models/Qwen3-8B-Q4_K_M.gguf\n", "Qwen3-8B-Q4_K_M"},
        {"/m/q.gguf", "q"},
        {"/m/model.Q8_0.gguf", "model.Q8_0"},
        {"/m/noext", "noext"},
        {"", "local-model"},
        {" \n\t", "local-model"},
        {"/models/", "models"},
    };
    for (const auto& [path, alias] : cases) EXPECT_EQ(LocalAIEngineManager::alias(path), alias) << path;
}

TEST(LocalAIEngineManagerStaticTest, Phases) {
    EXPECT_EQ(Phase::ready(52000).describe(), "ready(52000)");
    EXPECT_EQ(Phase::failed("x").describe(), "failed(\"x\")");
    // The port is part of a phase's identity, so a change of port counts as a new phase.
    EXPECT_NE(Phase::ready(1), Phase::ready(2));
    EXPECT_EQ(Phase(), Phase::idle());
}

TEST(LocalAIEngineManagerStaticTest, WaitUntilReady) {
    MainLoop::resetForTesting();
    std::atomic<int> probes{0};
    std::optional<bool> outcome;
    // A limit of 5 s and no pause: the third probe succeeds and the outcome is reported through
    // the loop.
    const auto wait = LocalAIEngineManager::waitUntilReady([&](const std::string&) { return ++probes >= 3; },
                                                           "http://127.0.0.1:1/v1", 5, 0, [&](bool r) { outcome = r; });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
    EXPECT_EQ(outcome, true);
    EXPECT_EQ(probes, 3);

    outcome.reset();
    probes = 0;
    const auto cancelled = LocalAIEngineManager::waitUntilReady([&](const std::string&) { return ++probes >= 3; },
                                                                "http://127.0.0.1:1/v1", 5, 0.05,
                                                                [&](bool r) { outcome = r; });
    // Cancelled before the loop has run. The callback is not called at all, not even with false,
    // and at most the probe already handed to a worker is counted.
    cancelled->cancel();
    MainLoop::shared().runFor(0.3);
    EXPECT_EQ(outcome, std::nullopt);
    EXPECT_LE(probes, 1);
}

TEST(LocalAIEngineManagerStaticTest, FreePort) {
    const int port = LocalAIEngineManager::findAvailablePort();
    ASSERT_NE(port, 1234);
    // Listening on the port just found shows that it is free and has been let go by the search.
    testing::LoopbackHTTPServer server(port);
    EXPECT_EQ(server.port(), port);
}

TEST(LocalAIEngineManagerStaticTest, HealthProbeAndContextReadOut) {
    using Response = testing::LoopbackHTTPServer::Response;
    testing::LoopbackHTTPServer server;
    const std::string base = server.url("/v1");
    // An answer alone is not enough: a server that is still loading replies with 503 and counts as
    // not ready.
    server.route("/v1/models", Response::text(503, "loading"));
    EXPECT_FALSE(LocalAIEngineManager::defaultHealthCheck(base));
    server.route("/v1/models", Response::text(200, R"({"data":[]})"));
    EXPECT_TRUE(LocalAIEngineManager::defaultHealthCheck(base));
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().path, "/v1/models");
    const int closedPort = LocalAIEngineManager::findAvailablePort();
    // With nothing listening on the port the check returns false, just as for a bad status.
    EXPECT_FALSE(LocalAIEngineManager::defaultHealthCheck("http://127.0.0.1:" + std::to_string(closedPort) + "/v1"));

    struct Case {
        int status;
        const char* body;
        std::optional<int64_t> expected;
    };
    // The size is taken from a 200 answer whose n_ctx is a whole number, and 4096.0 counts as one.
    // A number in quotes, a fraction, a missing or mistyped parent and a body that is not an
    // object all give no value.
    const std::vector<Case> cases = {
        {200, R"({"default_generation_settings":{"n_ctx":32768},"total_slots":1})", 32768},
        {200, R"({"default_generation_settings":{"n_ctx":4096.0}})", 4096},
        {500, R"({"default_generation_settings":{"n_ctx":32768}})", std::nullopt},
        {200, R"({"total_slots":1})", std::nullopt},
        {200, R"({"default_generation_settings":{"n_ctx":"32768"}})", std::nullopt},
        {200, R"({"default_generation_settings":{"n_ctx":1.5}})", std::nullopt},
        {200, R"({"default_generation_settings":[]})", std::nullopt},
        {200, "not json", std::nullopt},
        {200, "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        server.route("/props", Response::text(c.status, c.body, "application/json"));
        // The settings sit at the server's root, so /v1 and the query have to be removed from the
        // base address first.
        EXPECT_EQ(LocalAIEngineManager::readAllocatedContext(base + "?q=1"), c.expected) << c.body;
    }
    EXPECT_EQ(server.requests().back().target, "/props");
}

}  // namespace
}  // namespace qarn

namespace qarn {
namespace {

TEST(LocalAIEngineOutputLinesTest, JoinsChunksIntoLines) {
    std::vector<std::string> lines;
    LocalAIEngineOutputLines output([&](const std::string& line) { lines.push_back(line); });
    // Chunks may end anywhere, even inside a character: \xe6\xa8 and \xa1 together make one. The
    // \r before a newline is dropped, and the line with an invalid byte and the empty ones are not
    // passed on.
    for (const char* chunk : {"ab", "c\nd", "\xe6\xa8", "\xa1\r\n", "bad \xff line\n", "\n\r\n", "tail"})
        output.feed(chunk);
    // "tail" has no newline yet, so it is held back until finish.
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d模"}));
    output.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d模", "tail"}));
}

TEST(LocalAIEngineOutputLinesTest, EndlessLineGoesOutInWholeCharacters) {
    std::vector<std::string> pieces;
    LocalAIEngineOutputLines output([&](const std::string& piece) { pieces.push_back(piece); });
    std::string text;
    // Three bytes per character make 60000 bytes without a newline. Cut into chunks of 1000, which
    // is not a multiple of 3, most chunks end inside a character.
    for (int i = 0; i < 20000; ++i) text += "模";
    for (std::size_t at = 0; at < text.size(); at += 1000) output.feed(std::string_view(text).substr(at, 1000));
    output.finish();
    // More than one piece means that the limit, not finish, sent the text out.
    ASSERT_GE(pieces.size(), 2u);
    std::string joined;
    for (const auto& piece : pieces) {
        // The size is bounded by the limit plus one chunk, because a whole chunk may be added
        // before the limit takes effect.
        EXPECT_LE(piece.size(), LocalAIEngineOutputLines::maxLineBytes + 1000);
        joined += piece;
    }
    // Nothing is lost, repeated or replaced where the pieces meet.
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace qarn
