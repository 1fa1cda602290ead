/*
 * Tests how a provider's events become the engine's chunk stream. The backend converts the
 * messages, takes a slot if a relay gate is set and starts the provider, and the consumer then
 * pulls chunks with next() until the end, an error or a cancellation. The pump tests inject
 * providers that use an in-memory Channel, while the server tests send HTTP requests to a fake
 * server, some with an engine session on top to cover tool rounds and retries. A gate slot must be
 * given back exactly once, however the stream ends.
 */
#include "ai/transport/AIEngineStreamBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/engine/AIEngineSession.h"
#include "ai/engine/QarnOfficialAIProvider.h"
#include "ai/transport/AISupplyAssembly.h"
#include "ai/transport/CacheUsageLedger.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "platform/NetworkError.h"
#include "support/FakeChatServer.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace stream_backend_test {

using namespace AIService;
using qarn::testing::FakeChatServer;
using qarn::testing::ScopedEnv;
using qarn::testing::TempDir;
using Backend = AIEngineStreamBackend;
using Gate = QarnRelayConcurrencyGate;

// Waits on the calling thread until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
    while (!condition()) {
        // Giving up after kPatience turns a condition that never comes true into a failed
        // assertion instead of a hanging test.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Holds what a stream gave before it ended. error stays null after a normal end, so a test can
// check both the chunks and the failure.
struct Drained {
    std::vector<AIEngineChunk> chunks;
    std::exception_ptr error;
};

// Pulls until next() returns no value. An exception is stored, not passed on, so the chunks
// received before it are not lost.
Drained drain(AIEngineChunkStream& stream) {
    Drained out;
    try {
        while (auto chunk = stream.next()) out.chunks.push_back(*chunk);
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

AIEngineChunk content(std::string text) {
    AIEngineChunk c;
    c.contentDelta = std::move(text);
    return c;
}
AIEngineChunk reasoning(std::string text) {
    AIEngineChunk c;
    c.reasoningDelta = std::move(text);
    return c;
}
// index is the position of the call among the calls of one answer, and it ties later fragments to
// the same call.
AIEngineChunk call(int64_t index, std::string id, std::string name, std::string arguments) {
    AIEngineChunk c;
    c.toolCallDeltas.push_back({index, std::move(id), std::move(name), std::move(arguments)});
    return c;
}
AIEngineChunk finish(std::string reason) {
    AIEngineChunk c;
    c.finishReason = std::move(reason);
    return c;
}

// A provider that replays fixed events, finishing with an optional error.
Backend::Provider scripted(std::vector<StreamChunk> events, std::exception_ptr error = nullptr) {
    // Both arguments are captured by copy, so the provider can outlive them and replay the same
    // script for each request. The channel is filled and finished before anyone reads it.
    return [events, error](const Backend::Config&, const std::vector<Message>&, const std::vector<Json>&) {
        Channel<StreamChunk> channel;
        for (const auto& e : events) channel.yield(e);
        channel.finish(error);
        return channel;
    };
}

TEST(AIEngineStreamBackendConversion, TableOfFields) {
    Message full{"assistant",
                 "text",
                 std::vector<AIToolCall>{{"c1", "addTrack", "{}"}},
                 "why",
                 "helper",
                 "t1",
                 std::vector<AIImageAttachment>{{"img", "a.png", "image/png", "QUJD"}},
                 std::vector<AIFileReference>{{"/tmp/a", "a", "text/plain", 3}}};
    // The engine message has no place for name, and files are left out, so "helper" and "/tmp/a"
    // are gone after this step while the other fields carry over.
    const AIEngineMessage engine = engineMessage(full);
    EXPECT_EQ(engine, (AIEngineMessage{
                          "assistant", "text", "t1", std::vector<AIEngineToolCall>{{"c1", "addTrack", "{}"}}, "why",
                          std::vector<AIEngineImageAttachment>{{"img", "a.png", "image/png", "QUJD"}}, std::nullopt}));
    // The way back can only restore what the engine message kept, so the expected value is the
    // original without name and files.
    Message back = full;
    back.name.reset();
    back.files.reset();
    EXPECT_EQ(serviceMessage(engine), back);

    // An empty list and an absent one are different values. Empty toolCalls and images must stay
    // present and empty in both directions, and the message without toolCalls further down must
    // not gain an empty list.
    Message empty{"user", std::nullopt, std::vector<AIToolCall>{}, {}, {}, {}, std::vector<AIImageAttachment>{}, {}};
    const AIEngineMessage emptyEngine = engineMessage(empty);
    ASSERT_TRUE(emptyEngine.toolCalls);
    EXPECT_TRUE(emptyEngine.toolCalls->empty());
    ASSERT_TRUE(emptyEngine.images);
    EXPECT_FALSE(emptyEngine.content);
    EXPECT_EQ(serviceMessage(emptyEngine), empty);
    EXPECT_FALSE(engineMessage(Message{"user", "x", {}, {}, {}, {}, {}, {}}).toolCalls);

    AIEngineMessage withFiles = AIEngineMessage::user("x");
    // Files set on the engine side are dropped as well, so they do not cross in either direction.
    withFiles.files = std::vector<AIEngineFileReference>{{"/p", "p", "text/plain", 1}};
    EXPECT_FALSE(serviceMessage(withFiles).files);
}

// Covers calls that a model writes as text instead of sending in structured form. Text from a
// marker on is held back until the finish reason is known. With tool_calls it is parsed into
// calls; with another reason, or when no call can be read from it, it is shown as ordinary
// content.
TEST(AIEngineStreamBackendPump, EventsBecomeChunks) {
    struct Case {
        std::string name;
        std::vector<StreamChunk> events;
        std::vector<AIEngineChunk> chunks;
        int64_t recovered;  // what onEmbeddedToolCallRecovered received; -1: not called
    };
    const std::string block =
        "<tool_call>\n<function=addTrack>\n<parameter=name>Bass</parameter>\n</function>\n</tool_call>";
    // In the first row "Sure.<tool_" is passed on because the marker is not complete yet, and
    // everything from "call>" on is held back and becomes textcall-1. In the fourth row the
    // structured calls take indexes 0 and 1, so the recovered one gets 2, and the text after the
    // block follows it with its leading space removed. A missing finish reason gives no finish
    // chunk.
    const std::vector<Case> cases = {
        {"greeting then a written call, finish tool_calls",
         {ReasoningChunk{"think"}, ContentChunk{"Hello! "}, ContentChunk{"Sure.<tool_"},
          ContentChunk{"call>\n<function=addTr"},
          ContentChunk{"ack>\n<parameter=name>Bass</parameter>\n</function>\n</tool_call>"}, DoneChunk{"tool_calls"}},
         {reasoning("think"), content("Hello! "), content("Sure.<tool_"),
          call(0, "textcall-1", "addTrack", R"({"name":"Bass"})"), finish("tool_calls")},
         1},
        {"the same answer finishing with stop shows the captured text",
         {ContentChunk{"Hi "}, ContentChunk{block}, DoneChunk{"stop"}},
         {content("Hi "), content(block), finish("stop")},
         -1},
        {"a marker in the middle of one piece",
         {ContentChunk{"ab<function=x>cd"}, ContentChunk{"more"}, DoneChunk{"length"}},
         {content("ab"), content("<function=x>cdmore"), finish("length")},
         -1},
        {"structured calls then a recovered one, with remaining text",
         {ToolCallChunk{{"c1", "a", "{}"}}, ToolCallChunk{{"c2", "b", "{}"}}, ContentChunk{block + " tail"},
          DoneChunk{"tool_calls"}},
         {call(0, "c1", "a", "{}"), call(1, "c2", "b", "{}"), call(2, "textcall-1", "addTrack", R"({"name":"Bass"})"),
          content("tail"), finish("tool_calls")},
         1},
        {"nothing recovered from a block without a usable name",
         {ContentChunk{"<tool_call><function= >"}, DoneChunk{"tool_calls"}},
         {content("<tool_call><function= >"), finish("tool_calls")},
         -1},
        {"done without a finish reason", {ContentChunk{"x"}, DoneChunk{std::nullopt}}, {content("x")}, -1},
        {"an end without done drops the captured text",
         {ContentChunk{"x"}, ContentChunk{"<tool_call>y"}},
         {content("x")},
         -1},
        {"events after done are not read",
         {ContentChunk{"x"}, DoneChunk{"stop"}, ContentChunk{"late"}},
         {content("x"), finish("stop")},
         -1},
    };
    for (const auto& c : cases) {
        int64_t recovered = -1;
        // The address is only a filler here, since the scripted provider ignores its config and
        // sends nothing.
        Backend::Config config("http://127.0.0.1:9/v1/chat/completions", "k", "m");
        config.onEmbeddedToolCallRecovered = [&](int64_t n) { recovered = n; };
        Backend backend(config, scripted(c.events));
        // onEmbeddedToolCallRecovered writes to a local of this loop pass, so the stream has to be
        // drained before recovered goes out of scope.
        auto stream = backend.stream({AIEngineMessage::user("hi")}, {}, CancellationToken());
        const Drained out = drain(*stream);
        EXPECT_FALSE(out.error) << c.name;
        EXPECT_EQ(out.chunks, c.chunks) << c.name;
        EXPECT_EQ(recovered, c.recovered) << c.name;
    }
}

TEST(AIEngineStreamBackendPump, FailuresAreClassifiedOnceAndPassUnchanged) {
    auto gate = Gate::create(1);
    std::vector<AIProviderFailure> failures;
    Backend::Config config("http://127.0.0.1:9/v1/chat/completions", "k", "m");
    config.relayGate = gate;
    config.onFailureClassified = [&](const AIProviderFailure& f) { failures.push_back(f); };
    Backend backend(config, scripted({ContentChunk{"<tool_call>partial"}},
                                     std::make_exception_ptr(AIHTTPStatusError(429, 3.0, "slow down"))));
    auto stream = backend.stream({}, {}, CancellationToken());
    // The slot is taken inside stream(), before the first chunk is asked for.
    EXPECT_EQ(gate->inFlight(), 1);
    const Drained out = drain(*stream);
    // "<tool_call>partial" was being held back when the error came. It is dropped, not shown, so
    // the consumer receives the error alone.
    EXPECT_TRUE(out.chunks.empty());
    ASSERT_TRUE(out.error);
    try {
        std::rethrow_exception(out.error);
    } catch (const AIHTTPStatusError& e) {
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.bodySnippet(), "slow down");
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, AIProviderFailureCode::rateLimited);
    // The slot is free as soon as the failure has been read, even though the stream object still
    // exists.
    EXPECT_EQ(gate->inFlight(), 0);
    // Destroying a stream that has already ended must not release its slot a second time.
    stream.reset();
    EXPECT_EQ(gate->inFlight(), 0);

    // A provider that cannot even start fails through the stream, and gives the slot back.
    backend.setProvider(
        [](const Backend::Config&, const std::vector<Message>&, const std::vector<Json>&) -> Channel<StreamChunk> {
            throw NetworkError(NetworkErrorCode::cannotConnectToHost);
        });
    // stream() itself returns normally here. The provider's exception is kept and comes out of
    // next(), so callers handle both kinds of failure in one place.
    auto broken = backend.stream({}, {}, CancellationToken());
    const Drained brokenOut = drain(*broken);
    ASSERT_TRUE(brokenOut.error);
    EXPECT_THROW(std::rethrow_exception(brokenOut.error), NetworkError);
    EXPECT_EQ(gate->inFlight(), 0);
    // The callbacks stay in force after setProvider, so the list grows from one entry to two, one
    // for each failed request.
    EXPECT_EQ(failures.size(), 2u);
}

TEST(AIEngineStreamBackendPump, EffortProviderAskedOncePerRequest) {
    int asked = 0;
    std::vector<std::optional<std::string>> sent;
    // Captured by reference, so the test can change the answer between requests. While it is
    // empty, the fixed "low" from the config is used; once it is "max", that value wins.
    std::optional<std::string> answer;
    Backend::Config config("http://127.0.0.1:9/v1/chat/completions", "k", "m");
    config.reasoningEffortOverride = "low";
    config.reasoningEffortOverrideProvider = [&] {
        ++asked;
        return answer;
    };
    Backend backend(
        config, [&](const Backend::Config& c, const std::vector<Message>& messages, const std::vector<Json>& tools) {
            sent.push_back(c.reasoningEffortOverride);
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_TRUE(tools.empty());
            Channel<StreamChunk> channel;
            channel.finish();
            return channel;
        });
    drain(*backend.stream({AIEngineMessage::user("a")}, {}, CancellationToken()));
    answer = "max";
    drain(*backend.stream({AIEngineMessage::user("a")}, {}, CancellationToken()));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"low", "max"}));
    // The provider's answer goes into the config of a single request. The stored config must keep
    // "low", or an answer would leak into later requests.
    EXPECT_EQ(backend.config().reasoningEffortOverride, "low");
}

TEST(AIEngineStreamBackendPump, TheGateHoldsAThirdRequestAndDroppingAStreamCancelsIt) {
    auto gate = Gate::create(2);
    std::vector<Channel<StreamChunk>> upstreams;
    std::mutex upstreamMutex;
    Backend::Config config("http://127.0.0.1:9/v1/chat/completions", "k", "m");
    config.relayGate = gate;
    Backend backend(config, [&](const Backend::Config&, const std::vector<Message>&, const std::vector<Json>&) {
        Channel<StreamChunk> channel;
        // The third call of this provider comes from the waiter thread, so the vector needs a
        // lock.
        std::lock_guard lock(upstreamMutex);
        // Copies of a Channel share one state. Through the copy kept here the test can feed a
        // running request and see whether it was cancelled.
        upstreams.push_back(channel);
        return channel;
    });
    auto first = backend.stream({}, {}, CancellationToken());
    auto second = backend.stream({}, {}, CancellationToken());
    std::unique_ptr<AIEngineChunkStream> third;
    // stream() blocks while both slots are taken, so the third request needs its own thread.
    std::thread waiter([&] { third = backend.stream({}, {}, CancellationToken()); });
    // Only when the third request is known to be waiting does the count of two upstreams show that
    // the gate held it back.
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    {
        std::lock_guard lock(upstreamMutex);
        EXPECT_EQ(upstreams.size(), 2u);
    }
    first.reset();  // the consumer leaves: the request is cancelled and its slot passes on
    waiter.join();
    {
        std::lock_guard lock(upstreamMutex);
        ASSERT_EQ(upstreams.size(), 3u);
        EXPECT_TRUE(upstreams[0].isCancelled());
        EXPECT_FALSE(upstreams[1].isCancelled());
        upstreams[1].yield(ContentChunk{"x"});
        upstreams[1].yield(DoneChunk{"stop"});
    }
    EXPECT_EQ(drain(*second).chunks, (std::vector<AIEngineChunk>{content("x"), finish("stop")}));
    // The second stream gave its slot back when it finished, so the one still counted belongs to
    // the third.
    EXPECT_EQ(gate->inFlight(), 1);
    // The third upstream never finished. Dropping its stream has to free the slot all the same.
    third.reset();
    EXPECT_EQ(gate->inFlight(), 0);

    // A request waiting at the gate is stopped by its token and never starts.
    auto a = gate->acquire();
    auto b = gate->acquire();
    CancellationToken stop;
    std::exception_ptr stopped;
    std::thread blocked([&] {
        try {
            (void)backend.stream({}, {}, stop);
        } catch (...) {
            stopped = std::current_exception();
        }
    });
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    stop.cancel();
    blocked.join();
    ASSERT_TRUE(stopped);
    EXPECT_THROW(std::rethrow_exception(stopped), CancelledError);
    EXPECT_EQ(upstreams.size(), 3u);
    EXPECT_EQ(gate->inFlight(), 2);
}

TEST(AIEngineStreamBackendPump, CancellingTheTokenEndsTheStream) {
    Channel<StreamChunk> upstream;
    Backend backend(
        Backend::Config("http://127.0.0.1:9/v1/chat/completions", "k", "m"),
        [&](const Backend::Config&, const std::vector<Message>&, const std::vector<Json>&) { return upstream; });
    CancellationToken token;
    auto stream = backend.stream({}, {}, token);
    upstream.yield(ContentChunk{"a"});
    // Reading one chunk first proves that the stream was working before the cancellation.
    EXPECT_EQ(stream->next(), content("a"));
    std::thread stopper([&] { token.cancel(); });
    // The cancellation may arrive before next() starts to wait or while it is waiting, and it must
    // throw in both cases.
    EXPECT_THROW((void)stream->next(), CancelledError);
    stopper.join();
    // The cancellation has to reach the provider's channel too, or the request behind it would go
    // on running.
    EXPECT_TRUE(upstream.isCancelled());
}

// --- Over HTTP, against the fake chat-completion server ---------------------------------------

class AIEngineStreamBackendServerTest : public ::testing::Test {
protected:
    // The order of the members matters: state_ takes its path from home_, so home_ must come
    // first. The resets run in the body, once both environment variables are set.
    AIEngineStreamBackendServerTest()
        : home_(true), state_("XDG_STATE_HOME", home_.path().c_str()), ledgerOff_("QARN_CACHE_LEDGER", "0") {
        AppPaths::resetForTesting();
        CacheUsageLedger::resetForTesting();
    }
    // Runs before the members are destroyed, so the global state is reset while the temporary
    // folder and the variables are still in place.
    ~AIEngineStreamBackendServerTest() override {
        CacheUsageLedger::resetForTesting();
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    Backend::Config config() const { return Backend::Config(fake_.endpoint(), "sk-test", "deepseek-chat"); }

    // Joins the events into one response body and adds the closing done message. A test that needs
    // a broken answer has to build its body without this helper.
    static std::string sse(const std::vector<Json>& events) {
        std::string body;
        for (const auto& e : events) body += FakeChatServer::data(e);
        return body + FakeChatServer::done();
    }

    TempDir home_;
    ScopedEnv state_;
    ScopedEnv ledgerOff_;
    // Declared last and therefore destroyed first, while the folder and the environment still
    // exist.
    FakeChatServer fake_;
};

// Plays the application side: it records each call that reaches it and reports success. A call
// refused by the engine leaves no entry, so recorded() shows what was really carried out. The
// mutex lets both methods be used from different threads.
class RecordingHost final : public AIHostToolExecuting {
public:
    std::string performTool(const std::string& name, const Json& arguments,
                            const std::optional<std::string>& callID) override {
        std::lock_guard lock(mutex_);
        calls.push_back({callID.value_or(""), name, arguments.dump()});
        return "已完成：" + name;
    }
    std::vector<AIEngineToolCall> recorded() {
        // The list is copied under the lock, so the caller can read the result without holding it.
        std::lock_guard lock(mutex_);
        return calls;
    }

private:
    std::mutex mutex_;
    std::vector<AIEngineToolCall> calls;
};

Json tool(const std::string& name) {
    return Json{
        {"type", "function"},
        {"function", Json{{"name", name}, {"parameters", Json{{"type", "object"}, {"properties", Json::object()}}}}}};
}

// Both tools are put in hostTools whatever the whitelist says, so a test can allow fewer tools
// than the host has.
AIEngineSessionConfig sessionConfig(std::set<std::string> whitelist) {
    AIEngineSessionConfig config;
    config.profile = AIEngineProfile{"arranger", "编曲", std::move(whitelist), "sys"};
    config.hostTools = std::vector<Json>{tool("addTrack"), tool("deleteTrack")};
    return config;
}

TEST_F(AIEngineStreamBackendServerTest, AWholeTurnWithAFragmentedToolCall) {
    using F = FakeChatServer;
    // Only the first fragment has the id and the name. The later ones are matched by index 0, and
    // their pieces {"na and me":"Bass"} join into {"name":"Bass"}.
    fake_.enqueue(F::stream(sse({F::opening(), F::contentDelta("好的。"), F::toolCallDelta(0, "call_1", "addTrack", ""),
                                 F::toolCallDelta(0, std::nullopt, std::nullopt, "{\"na"),
                                 F::toolCallDelta(0, std::nullopt, std::nullopt, "me\":\"Bass\"}"),
                                 F::finish("tool_calls"), F::usage(120, 30)})));
    fake_.enqueue(F::stream(sse({F::opening(), F::contentDelta("已添加贝斯轨。"), F::finish("stop")})));

    std::vector<std::pair<int64_t, int64_t>> usage;
    auto backendConfig = config();
    backendConfig.onUsage = [&](int64_t prompt, int64_t completion) { usage.emplace_back(prompt, completion); };
    auto backend = std::make_shared<Backend>(backendConfig);
    auto host = std::make_shared<RecordingHost>();
    auto session = AIEngineSession::create(backend, sessionConfig({"addTrack", "deleteTrack"}));
    session->hostToolExecutor = host;
    session->restoreHistory({AIEngineMessage::system("sys"), AIEngineMessage::user("加一条贝斯")});
    const TurnResult result = session->runTurn("turn-1", CancellationToken());

    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    // The first answer asks for a tool and the second does not, which ends the turn after two
    // rounds.
    EXPECT_EQ(result.rounds, 2);
    EXPECT_EQ(result.toolCallCount, 1);
    EXPECT_EQ(result.finalContent, "已添加贝斯轨。");
    EXPECT_EQ(host->recorded(), (std::vector<AIEngineToolCall>{{"call_1", "addTrack", R"({"name":"Bass"})"}}));
    // Two requests were made, but only the first answer carries usage numbers, so there is one
    // report.
    EXPECT_EQ(usage, (std::vector<std::pair<int64_t, int64_t>>{{120, 30}}));

    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json second = json::parse(requests[1].body);
    EXPECT_EQ(second["model"], "deepseek-chat");
    EXPECT_EQ(second["tools"].size(), 2u);
    const Json& messages = second["messages"];
    // The two restored messages are followed by the assistant message with the call and by the
    // tool result, which refers to the same id.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
    EXPECT_EQ(messages[3]["content"], "已完成：addTrack");
}

TEST_F(AIEngineStreamBackendServerTest, WrittenToolCallsAreRecoveredAndStillPassTheWhitelist) {
    using F = FakeChatServer;
    // Two written calls in one answer. The marker of the first is split over two pieces, and the
    // second has no closing function tag but is still read.
    const std::vector<Json> written = {
        F::opening(),
        F::contentDelta("我来处理。"),
        F::contentDelta("<tool_"),
        F::contentDelta("call>\n<function=addTrack>\n<parameter=name>Lead</parameter>\n</function>\n</tool_call>"),
        F::contentDelta("<tool_call><function=deleteTrack><parameter=id>7</parameter></tool_call>"),
        F::finish("tool_calls")};
    fake_.enqueue(F::stream(sse(written)));
    fake_.enqueue(F::stream(sse({F::contentDelta("完成"), F::finish("stop")})));

    std::vector<int64_t> recovered;
    auto backendConfig = config();
    backendConfig.onEmbeddedToolCallRecovered = [&](int64_t n) { recovered.push_back(n); };
    auto backend = std::make_shared<Backend>(backendConfig);
    auto host = std::make_shared<RecordingHost>();
    auto session = AIEngineSession::create(backend, sessionConfig({"addTrack"}));  // deleteTrack is not offered
    session->hostToolExecutor = host;
    std::vector<std::string> rejected;
    session->roundPolicy.onToolRejected = [&](const std::string& name, const std::string&) {
        rejected.push_back(name);
    };
    session->restoreHistory({AIEngineMessage::system("sys"), AIEngineMessage::user("加一条旋律")});
    const TurnResult result = session->runTurn("turn-2", CancellationToken());

    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    // Recovery does not look at the whitelist: both calls are counted in a single report of 2, and
    // deleteTrack is refused later, when the session is about to run it.
    EXPECT_EQ(recovered, (std::vector<int64_t>{2}));
    EXPECT_EQ(host->recorded(), (std::vector<AIEngineToolCall>{{"textcall-1", "addTrack", R"({"name":"Lead"})"}}));
    EXPECT_EQ(rejected, (std::vector<std::string>{"deleteTrack"}));
    const auto history = session->historyMessages();
    // Indexes 0 and 1 are the restored messages, 2 is the assistant message with both calls, and 3
    // and 4 are their results in the same order.
    ASSERT_GE(history.size(), 5u);
    EXPECT_EQ(history[2].content, "我来处理。<tool_");  // a marker split across pieces was shown in part
    ASSERT_TRUE(history[2].toolCalls);
    EXPECT_EQ(history[2].toolCalls->at(1).id, "textcall-2");
    EXPECT_EQ(history[4].toolCallID, "textcall-2");
    // rfind with position 0 is a prefix test. A refused call still gets a result message, so every
    // call id in the history has its answer.
    EXPECT_EQ(history[4].content.value_or("").rfind("工具不存在：deleteTrack", 0), 0u);
}

// Three relay requests at once: while two hang at the server, the third has not reached it; a
// stop pressed on a hanging one passes its slot on.
TEST_F(AIEngineStreamBackendServerTest, ThreeRelayStreamsAtOnceUseTwoConnections) {
    using F = FakeChatServer;
    F::Response hang;
    hang.neverAnswer = true;
    // Answers are handed out in the order they were queued, so the first two requests hang and the
    // third gets the text.
    fake_.enqueue(hang);
    fake_.enqueue(hang);
    fake_.enqueue(F::stream(sse({F::contentDelta("第三段"), F::finish("stop")})));
    auto backendConfig = config();
    backendConfig.officialRelay = true;
    backendConfig.extraHeaders = QarnOfficialAIProvider("TASK-9").extraHeaders();
    // The shared gate, not one made for the test, is what limits the streams here. The test relies
    // on its two slots being free at the start and leaves them free at the end.
    backendConfig.relayGate = Gate::shared();
    auto backend = std::make_shared<Backend>(backendConfig);
    std::vector<CancellationToken> stops(3);
    // Each thread writes only its own element and the vector is not resized, so no lock is needed.
    // The elements are read after the threads have been joined.
    std::vector<Drained> outs(3);
    std::vector<std::thread> turns;
    for (size_t i = 0; i < 3; ++i) {
        // i is captured by copy because the loop changes it while the thread is running.
        turns.emplace_back([&, i] {
            try {
                outs[i] = drain(*backend->stream({AIEngineMessage::user("hi")}, {}, stops[i]));
            } catch (...) {
                outs[i].error = std::current_exception();
            }
        });
        // One at a time, so that the first two are the ones at the server.
        if (i < 2) {
            ASSERT_TRUE(fake_.server().waitFor([&] { return fake_.requests().size() == i + 1; }, testing::kPatience));
        }
    }
    ASSERT_TRUE(eventually([&] { return Gate::shared()->waiting() == 1; }));
    EXPECT_EQ(fake_.requests().size(), 2u);
    EXPECT_EQ(fake_.server().connectionsAccepted(), 2);

    // Frees one slot while the second request still hangs. The third must finish on that slot
    // alone, which is why its thread is joined before the second stop.
    stops[0].cancel();
    turns[2].join();
    EXPECT_FALSE(outs[2].error);
    EXPECT_EQ(outs[2].chunks, (std::vector<AIEngineChunk>{content("第三段"), finish("stop")}));
    stops[1].cancel();
    turns[0].join();
    turns[1].join();
    EXPECT_EQ(Gate::shared()->inFlight(), 0);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.header("X-Qarn-Task-Id"), "TASK-9");
}

TEST_F(AIEngineStreamBackendServerTest, TheRelayAddressOfThisBuildFailsBeforeSending) {
    // The supply mode decides the destination here. The fake server's address is passed in as
    // well, so a request sent there by mistake would show up in its list.
    const auto destination = AISupplyAssembly::resolve(AISupplyMode::qarn, "TASK-1", fake_.endpoint(), "sk", "token");
    Backend::Config relay(destination.endpoint, destination.apiKey, "deepseek-chat");
    relay.officialRelay = destination.isOfficialRelay;
    relay.extraHeaders = destination.extraHeaders;
    relay.relayGate = Gate::create(2);
    std::optional<AIProviderFailure> failure;
    relay.onFailureClassified = [&](const AIProviderFailure& f) { failure = f; };
    Backend backend(relay);
    const Drained out = drain(*backend.stream({AIEngineMessage::user("hi")}, {}, CancellationToken()));
    ASSERT_TRUE(out.error);
    EXPECT_THROW(std::rethrow_exception(out.error), AIError);
    // A request that fails before anything is sent is still classified, just like a failure
    // reported by a server.
    EXPECT_TRUE(failure);
    EXPECT_TRUE(fake_.requests().empty());
    // relay still refers to the gate that the backend used, so this shows that the early failure
    // gave its slot back.
    EXPECT_EQ(relay.relayGate->inFlight(), 0);
}

TEST_F(AIEngineStreamBackendServerTest, ARateLimitThenSuccessThroughTheEngineRetry) {
    using F = FakeChatServer;
    // The Retry-After value of 1 should come out as a wait of 1.0 seconds, which is what the
    // sleeper below records.
    fake_.enqueue(F::status(429, R"({"error":{"message":"rate limited"}})", {{"Retry-After", "1"}}));
    fake_.enqueue(F::stream(sse({F::contentDelta("你好"), F::finish("stop")})));
    std::vector<AIProviderFailure> failures;
    auto backendConfig = config();
    backendConfig.onFailureClassified = [&](const AIProviderFailure& f) { failures.push_back(f); };
    auto session = AIEngineSession::create(std::make_shared<Backend>(backendConfig), {});
    std::vector<double> waits;
    // Replaces the real wait, so the test can check the delay without spending it.
    session->retrySleeper = [&](double seconds) { waits.push_back(seconds); };
    session->restoreHistory({AIEngineMessage::system("sys"), AIEngineMessage::user("hi")});
    const TurnResult result = session->runTurn(std::nullopt, CancellationToken());
    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    EXPECT_EQ(result.finalContent, "你好");
    // Only the refused request is reported; the successful second one adds nothing.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, AIProviderFailureCode::rateLimited);
    EXPECT_EQ(waits, (std::vector<double>{1.0}));
    EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(AIEngineStreamBackendServerTest, ADroppedConnectionIsTransportAndResentFromTheAnchor) {
    using F = FakeChatServer;
    // The body has one event and no done message, and the connection is then reset, so the client
    // has half an answer when the stream breaks.
    F::StreamOptions reset;
    reset.ending = F::Response::Ending::reset;
    fake_.enqueue(F::stream(F::data(F::contentDelta("一半")), reset));
    fake_.enqueue(F::stream(sse({F::contentDelta("完整回答"), F::finish("stop")})));
    std::vector<AIProviderFailure> failures;
    auto backendConfig = config();
    backendConfig.onFailureClassified = [&](const AIProviderFailure& f) { failures.push_back(f); };
    auto session = AIEngineSession::create(std::make_shared<Backend>(backendConfig), {});
    session->retrySleeper = [](double) {};
    std::string shown;
    session->onChunk = [&](const std::string& text) { shown += text; };
    session->restoreHistory({AIEngineMessage::system("sys"), AIEngineMessage::user("hi")});
    const TurnResult result = session->runTurn(std::nullopt, CancellationToken());
    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    EXPECT_EQ(result.finalContent, "完整回答");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, AIProviderFailureCode::transport);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The resent request has the same messages as the first. The half answer must not enter the
    // history, or the model would be asked to go on from it.
    EXPECT_EQ(json::parse(requests[1].body)["messages"], json::parse(requests[0].body)["messages"]);
    // Text already passed to onChunk is not taken back. The display therefore has both parts,
    // while finalContent holds only the complete answer.
    EXPECT_EQ(shown, "一半完整回答");
}

}  // namespace stream_backend_test
}  // namespace qarn
