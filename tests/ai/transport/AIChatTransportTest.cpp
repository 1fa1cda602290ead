/*
 * Exchanges HTTP with a FakeChatServer and checks what the chat transport makes of the answers:
 * chunks, callbacks, typed errors, ledger entries and dump files. A test takes a ChatRequest from
 * request(), queues responses and gathers the result in an Outcome, either through the callback
 * form (runDirect) or the pulled stream (runStream). Responses are used in the order they were
 * queued, so one must be waiting for each request that reaches the server. Paths, ledger and dump
 * state are shared by the process; the fixture resets them around a test and keeps the files in a
 * temporary directory.
 */
#include "ai/transport/AIChatTransport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ai/engine/AIProviderFailure.h"
#include "ai/transport/AIRequestDump.h"
#include "ai/transport/CacheUsageLedger.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/AppVersion.h"
#include "platform/HTTPClient.h"
#include "platform/NetworkError.h"
#include "support/FakeChatServer.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace AIService;
using qarn::testing::FakeChatServer;
using qarn::testing::ScopedEnv;
using qarn::testing::TempDir;
using Response = FakeChatServer::Response;

// Keeps the chunks received before a failure next to the failure itself, so a test can check both
// what arrived and how the stream ended.
struct Outcome {
    std::vector<StreamChunk> chunks;
    std::exception_ptr error;
    std::string content() const {
        std::string text;
        for (const auto& c : chunks) {
            // Reasoning, tool call and done chunks are skipped, so the result is the visible
            // answer only.
            if (const auto* content = std::get_if<ContentChunk>(&c)) text += content->text;
        }
        return text;
    }
    // Gives null both when there was no error and when the error is of another type, so a test has
    // to check the pointer before using it.
    template <class E> const E* errorAs() const {
        if (!error) return nullptr;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            // The copy lets the pointer outlive a temporary Outcome, as in
            // runDirect(r).errorAs<AIError>(). There is one slot per error type and thread, so the
            // next match of the same type replaces what an earlier pointer refers to.
            static thread_local std::optional<E> kept;
            kept.emplace(e);
            return &*kept;
        } catch (...) {}
        return nullptr;
    }
};

class AIChatTransportTest : public ::testing::Test {
protected:
    AIChatTransportTest()
        : home_(true), state_("XDG_STATE_HOME", home_.path().c_str()), dumps_("QARN_DEBUG_AI_DUMP", nullptr) {
        // The resets run in the body, after state_ has pointed XDG_STATE_HOME at the temporary
        // directory, so paths looked up from here on lie inside it.
        AppPaths::resetForTesting();
        CacheUsageLedger::resetForTesting();
        AIRequestDump::resetForTesting();
        ledger_ = CacheUsageLedger::make(home_ / "ledger.jsonl");
    }
    // The body runs before the members are destroyed, so the resets happen while the directory and
    // the changed environment still exist.
    ~AIChatTransportTest() override {
        CacheUsageLedger::resetForTesting();
        AIRequestDump::resetForTesting();
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    ChatRequest request(const std::string& endpoint) {
        ChatRequest r;
        r.endpoint = endpoint;
        r.apiKey = "sk-test-key";
        r.model = "deepseek-chat";
        // The system text and the tool below also feed the ledger's hashes, which the first test
        // recomputes from the same values.
        r.messages = {Message{"system", "你是助手", {}, {}, {}, {}, {}, {}},
                      Message{"user", "hi", {}, {}, {}, {}, {}, {}}};
        r.capability = AIEngineModelCapability::forModel(r.model);
        r.tools = std::vector<Json>{Json{{"type", "function"}, {"function", Json{{"name", "addTrack"}}}}};
        r.ledger = ledger_;
        // Long enough not to matter in tests that expect an answer; the idle test sets its own
        // shorter values.
        r.timeout = 10;
        return r;
    }

    static Outcome runDirect(const ChatRequest& r, const CancellationToken& token = {}) {
        Outcome out;
        try {
            streamRequest(
                r, [&](const StreamChunk& c) { out.chunks.push_back(c); }, nullptr, token);
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    }

    // Takes the request by value because chatStream consumes it; the caller's copy, including its
    // tools, stays usable afterwards.
    static Outcome runStream(ChatRequest r) {
        Outcome out;
        auto stream = chatStream(std::move(r));
        // An empty value ends the stream normally and an exception ends it with an error; chunks
        // pulled before either one stay in the Outcome.
        try {
            while (auto chunk = stream->next()) out.chunks.push_back(*chunk);
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    }

    // Declaration order counts: state_ is built from the path of home_, so home_ must come first.
    // Destruction runs in reverse, so the server goes first and the directory last.
    TempDir home_;
    ScopedEnv state_;
    ScopedEnv dumps_;
    std::shared_ptr<CacheUsageLedger> ledger_;
    FakeChatServer fake_;
};

TEST_F(AIChatTransportTest, StreamsToolCallsUsageAndDone) {
    // Fragments of two tool calls arrive interleaved, index 1 first. Later fragments carry neither
    // id nor name, so the index alone ties them to their call. The event behind the done marker
    // must leave no trace.
    std::string body = FakeChatServer::data(FakeChatServer::reasoningDelta("想")) +
                       FakeChatServer::data(FakeChatServer::toolCallDelta(1, "call_b", "addNote", "")) +
                       FakeChatServer::data(FakeChatServer::toolCallDelta(0, "call_a", "addTrack", "{\"name\":")) +
                       FakeChatServer::data(FakeChatServer::toolCallDelta(1, std::nullopt, std::nullopt, "{}")) +
                       FakeChatServer::data(FakeChatServer::toolCallDelta(0, std::nullopt, std::nullopt, "\"钢琴\"}")) +
                       FakeChatServer::data(FakeChatServer::finish("tool_calls")) +
                       FakeChatServer::data(FakeChatServer::usage(1000, 5, 800)) + FakeChatServer::done() +
                       FakeChatServer::data(FakeChatServer::contentDelta("after done"));
    FakeChatServer::StreamOptions options;
    options.writeBytes = 7;  // splits UTF-8 sequences across writes
    options.headers = {{"X-Qarn-Model", "deepseek-v4"}};
    fake_.enqueue(FakeChatServer::stream(body, options));
    ChatRequest r = request(fake_.endpoint());
    // The lower-case spellings check that a caller can add headers but cannot replace the
    // transport's own key or content type under another letter case.
    r.extraHeaders = {{"X-Qarn-Task-Id", "task-1"}, {"authorization", "Bearer stolen"}, {"content-type", "text/plain"}};
    std::vector<std::pair<int64_t, int64_t>> usage, cache;
    std::vector<std::string> actual;
    int progress = 0;
    r.onUsage = [&](int64_t p, int64_t c) { usage.emplace_back(p, c); };
    r.onCacheUsage = [&](int64_t h, int64_t m) { cache.emplace_back(h, m); };
    r.onActualModel = [&](const std::string& m) { actual.push_back(m); };
    r.onToolCallProgress = [&](const AIToolCall&) { ++progress; };
    const Outcome out = runStream(r);
    ASSERT_FALSE(out.error);
    // Calls come out whole and in index order, call_a before call_b, although call_b started
    // first.
    EXPECT_EQ(out.chunks, (std::vector<StreamChunk>{
                              ReasoningChunk{"想"}, ToolCallChunk{{"call_a", "addTrack", "{\"name\":\"钢琴\"}"}},
                              ToolCallChunk{{"call_b", "addNote", "{}"}}, DoneChunk{"tool_calls"}}));
    EXPECT_EQ(usage, (std::vector<std::pair<int64_t, int64_t>>{{1000, 5}}));
    // The callback gets 800 hits and a miss of 0, while the ledger entry below holds a miss of
    // 200, which is 1000 - 800.
    EXPECT_EQ(cache, (std::vector<std::pair<int64_t, int64_t>>{{800, 0}}));
    EXPECT_EQ(actual, std::vector<std::string>{"deepseek-v4"});
    // One report for each of the four tool call fragments, not one per finished call.
    EXPECT_EQ(progress, 4);

    const auto recorded = fake_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& sent = recorded[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-Qarn-Client-Version"), AppVersion::versionString());
    EXPECT_EQ(sent.header("X-Qarn-Task-Id"), "task-1");
    int authorizations = 0;
    // Counts the raw header lines, since a lookup by name could hide a second Authorization line.
    for (const auto& line : sent.headerLines)
        authorizations += line.rfind("Authorization:", 0) == 0 || line.rfind("authorization:", 0) == 0;
    EXPECT_EQ(authorizations, 1);
    const Json sentBody = Json::parse(sent.body);
    EXPECT_EQ(sentBody["model"], "deepseek-chat");
    EXPECT_EQ(sentBody["stream"], true);
    // An rfind limited to position 0 is a prefix test. "max_tokens" sorts before "messages",
    // "model" and "stream", so it has to open the body.
    EXPECT_EQ(sent.body.rfind("{\"max_tokens\":", 0), 0u);  // keys sorted

    // Waits for pending ledger writes; without it the file might not hold the entry yet.
    CacheUsageLedger::drainForTesting();
    const std::string ledgerText = testing::readText(home_ / "ledger.jsonl");
    const auto entry = CacheUsageLedger::decode(ledgerText.substr(0, ledgerText.find('\n')));
    ASSERT_TRUE(entry) << ledgerText;
    EXPECT_EQ(entry->miss, 200);
    EXPECT_EQ(entry->hit, 800);
    EXPECT_EQ(entry->sysHash, cacheHeadHash("你是助手"));
    EXPECT_EQ(entry->prefixHash, cachePrefixHash("你是助手", r.tools));
}

TEST_F(AIChatTransportTest, LineEndingsFramingAndAStreamWithoutDone) {
    // The stream opens with a comment line and an event field, neither of which may produce a
    // chunk.
    const std::string body = ": comment\nevent: message\n" +
                             FakeChatServer::data(FakeChatServer::contentDelta("你好，")) +
                             FakeChatServer::data(FakeChatServer::contentDelta("世界")) +
                             FakeChatServer::data(FakeChatServer::finish("stop"));
    for (bool crlf : {false, true}) {
        for (auto framing : {Response::Framing::chunked, Response::Framing::close, Response::Framing::contentLength}) {
            FakeChatServer::StreamOptions options;
            options.crlf = crlf;
            options.framing = framing;
            // Five bytes per write cuts through the three-byte Chinese characters and through
            // field names, so lines must be put together from pieces.
            options.writeBytes = 5;
            fake_.enqueue(
                FakeChatServer::stream(body + "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}", options));
            const Outcome out = runDirect(request(fake_.endpoint()));
            ASSERT_FALSE(out.error);
            EXPECT_EQ(out.content(), "你好，世界!");  // the last line arrives without a line feed
            // The finish reason arrived before the "!" yet DoneChunk comes last: it is held back
            // until the stream ends, even when no done marker is sent.
            EXPECT_EQ(out.chunks.back(), StreamChunk(DoneChunk{"stop"}));
        }
    }
}

TEST_F(AIChatTransportTest, BadDataBetweenGoodEventsIsDropped) {
    // The broken line costs only its own event; it neither ends the stream nor raises an error.
    fake_.enqueue(FakeChatServer::stream(FakeChatServer::data(FakeChatServer::contentDelta("a")) + "data: {broken\n\n" +
                                         FakeChatServer::data(FakeChatServer::contentDelta("b")) +
                                         FakeChatServer::done()));
    const Outcome out = runDirect(request(fake_.endpoint()));
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.content(), "ab");
}

TEST_F(AIChatTransportTest, InStreamErrorsKeepTheEventsBeforeThem) {
    // The error comes as a data event in a running stream, not as an HTTP status. It ends the
    // stream, so the text queued behind it is not delivered.
    fake_.enqueue(FakeChatServer::stream(
        FakeChatServer::data(FakeChatServer::contentDelta("part")) +
        FakeChatServer::data(Json{{"error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}}) +
        FakeChatServer::data(FakeChatServer::contentDelta("never"))));
    const Outcome out = runStream(request(fake_.endpoint()));
    EXPECT_EQ(out.content(), "part");
    const auto* error = out.errorAs<AIStreamInlineError>();
    ASSERT_TRUE(error);
    // The error object's type becomes the code.
    EXPECT_EQ(error->code(), "overloaded_error");
    EXPECT_EQ(error->message(), "Overloaded");
}

TEST_F(AIChatTransportTest, ErrorStatusesCarryStatusRetryAfterAndSnippet) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> retryAfter;
        std::optional<double> seconds;
        std::string snippet;
    };
    // Makes 20 lines of 99 letters and a line feed, 2000 bytes in total. The expected snippet of
    // 300 bytes is therefore exactly the lines of a, b and c.
    const std::string longBody = [] {
        std::string text;
        for (int i = 0; i < 20; ++i) {
            text.append(99, static_cast<char>('a' + i));
            text += '\n';
        }
        return text;
    }();
    // Only a finite, non-negative number of seconds is passed on: "7" and "2.5" are, while a date,
    // "-3", "nan", "inf" and "1e400", which is too large for a double, leave the value empty. The
    // status error is raised either way. An empty body gets a fixed text, and a short one comes
    // back with a line feed added.
    const std::vector<Case> cases = {
        {429, "slow down", "7", 7.0, "slow down\n"},
        {429, "slow down", "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt, "slow down\n"},
        {429, "slow down", std::nullopt, std::nullopt, "slow down\n"},
        {429, "", "-3", std::nullopt, "无响应体"},
        {429, "", "nan", std::nullopt, "无响应体"},
        {429, "", "inf", std::nullopt, "无响应体"},
        {429, "", "1e400", std::nullopt, "无响应体"},
        {429, "", "2.5", 2.5, "无响应体"},
        {500, "", std::nullopt, std::nullopt, "无响应体"},
        {503, longBody, std::nullopt, std::nullopt, longBody.substr(0, 300)},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.retryAfter) headers.push_back({"Retry-After", *c.retryAfter});
        fake_.enqueue(FakeChatServer::status(c.status, c.body, headers));
        const Outcome out = runStream(request(fake_.endpoint()));
        const auto* error = out.errorAs<AIHTTPStatusError>();
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(error->status(), c.status);
        EXPECT_EQ(error->retryAfterSeconds(), c.seconds) << c.retryAfter.value_or("none");
        EXPECT_EQ(error->bodySnippet(), c.snippet);
        // An error body is reported through the exception alone and never turned into chunks.
        EXPECT_TRUE(out.chunks.empty());
    }
    // An empty optional compares unequal to 7.0, so this also fails if the classifier loses the
    // delay.
    EXPECT_TRUE(AIProviderFailureClassifier::classify(std::make_exception_ptr(AIHTTPStatusError(429, 7.0, "x")))
                    .retryAfterSeconds == 7.0);
}

TEST_F(AIChatTransportTest, ActualModelHeaderAndShortErrorBodies) {
    auto withModel = FakeChatServer::status(500, "oops", {{"X-Qarn-Model", "real-model"}});
    fake_.enqueue(withModel);
    auto emptyModel = FakeChatServer::stream(FakeChatServer::done(), {});
    emptyModel.headers.push_back({"X-Qarn-Model", ""});
    fake_.enqueue(emptyModel);
    auto truncated = FakeChatServer::status(500, "short");
    // Promises 400 bytes but delivers five, so reading the error body fails part of the way
    // through.
    truncated.declaredLength = 400;
    fake_.enqueue(truncated);
    std::vector<std::string> seen;
    ChatRequest r = request(fake_.endpoint());
    r.onActualModel = [&](const std::string& m) { seen.push_back(m); };
    EXPECT_TRUE(runDirect(r).errorAs<AIHTTPStatusError>());
    EXPECT_FALSE(runDirect(r).error);
    // The model name is reported even for a 500, while an empty header value is ignored.
    EXPECT_EQ(seen, std::vector<std::string>{"real-model"});
    const Outcome cut = runDirect(r);
    const auto* error = cut.errorAs<AIHTTPStatusError>();
    ASSERT_TRUE(error);
    // The failed read does not hide the status: the error is still an AIHTTPStatusError, with a
    // fixed text in place of the snippet.
    EXPECT_EQ(error->bodySnippet(), "（读取错误体失败）");
}

TEST_F(AIChatTransportTest, KeysAndEndpoints) {
    // An empty key is refused for a public host, but the same empty key is accepted for the fake
    // server on the local machine.
    ChatRequest publicEmpty = request("https://api.example.com/v1/chat/completions");
    publicEmpty.apiKey = "";
    const auto* noKey = runDirect(publicEmpty).errorAs<AIError>();
    ASSERT_TRUE(noKey);
    EXPECT_EQ(noKey->kind(), AIError::Kind::noAPIKey);

    fake_.enqueue(FakeChatServer::stream(FakeChatServer::done()));
    ChatRequest localEmpty = request(fake_.endpoint());
    localEmpty.apiKey = "";
    EXPECT_FALSE(runDirect(localEmpty).error);
    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer");  // "Bearer " with nothing behind it

    // Text that is no URL and schemes other than HTTP are refused with the same error kind.
    for (const char* bad : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        const auto* invalid = runDirect(request(bad)).errorAs<AIError>();
        ASSERT_TRUE(invalid) << bad;
        EXPECT_EQ(invalid->kind(), AIError::Kind::invalidURL);
    }
    // A line break in the key would otherwise end the header and start another one. A single
    // trailing line feed is refused as well.
    for (const std::string& key : {std::string("sk\r\nX-Evil: 1"), std::string("sk\n")}) {
        ChatRequest injected = request(fake_.endpoint());
        injected.apiKey = key;
        const auto* refused = runDirect(injected).errorAs<HTTPRequestError>();
        ASSERT_TRUE(refused);
        // The message must not repeat the key, since error texts may end up in logs or on screen.
        EXPECT_EQ(std::string(refused->what()).find("sk"), std::string::npos);
    }
    ChatRequest badExtra = request(fake_.endpoint());
    badExtra.extraHeaders = {{"X-Qarn-Task-Id", "t\r\nInjected: yes"}};
    EXPECT_TRUE(runDirect(badExtra).errorAs<HTTPRequestError>());
    // Still only the request with the empty local key: the refused ones failed before anything was
    // sent.
    EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(AIChatTransportTest, IdleTimeOutAfterOneEventAndSlowButSteadyStreams) {
    FakeChatServer::StreamOptions hold;
    // The server sends one event and then stays silent with the connection open, so only the
    // client's timeout can end the request.
    hold.ending = Response::Ending::holdOpen;
    fake_.enqueue(FakeChatServer::stream(FakeChatServer::data(FakeChatServer::contentDelta("one")), hold));
    ChatRequest r = request(fake_.endpoint());
    r.timeout = 0.5;
    const Outcome idle = runStream(r);
    EXPECT_EQ(idle.content(), "one");
    const auto* timedOut = idle.errorAs<NetworkError>();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->code(), NetworkErrorCode::timedOut);
    EXPECT_EQ(AIProviderFailureClassifier::classify(idle.error).code, AIProviderFailureCode::transport);

    std::string body;
    for (int i = 0; i < 10; ++i) body += FakeChatServer::data(FakeChatServer::contentDelta(std::to_string(i)));
    body += FakeChatServer::done();
    FakeChatServer::StreamOptions steady;
    // Rounding up splits the body into ten writes. Nine pauses of 0.3 s take about 2.7 s, well
    // over the timeout of 1.0, while no single gap reaches it. The stream succeeds because the
    // timeout measures silence, not total time.
    steady.writeBytes = body.size() / 10 + 1;
    steady.delayBetweenWrites = 0.3;
    fake_.enqueue(FakeChatServer::stream(body, steady));
    r.timeout = 1.0;
    const Outcome slow = runStream(r);
    ASSERT_FALSE(slow.error);
    EXPECT_EQ(slow.content(), "0123456789");
}

TEST_F(AIChatTransportTest, DroppingTheStreamCancelsTheRequest) {
    FakeChatServer::StreamOptions hold;
    hold.ending = Response::Ending::holdOpen;
    fake_.enqueue(FakeChatServer::stream(FakeChatServer::data(FakeChatServer::contentDelta("first")), hold));
    {
        // The inner block destroys the stream while the server still holds the connection open;
        // the disconnect counted below can only come from that.
        auto stream = chatStream(request(fake_.endpoint()));
        const auto first = stream->next();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, StreamChunk(ContentChunk{"first"}));
    }
    EXPECT_TRUE(fake_.server().waitFor([&] { return fake_.server().clientDisconnects() == 1; }, testing::kPatience));

    Response never;
    // The server accepts the request but sends nothing back, so the cancellation has to interrupt
    // a wait for the first byte.
    never.neverAnswer = true;
    fake_.enqueue(never);
    CancellationToken token;
    std::thread canceller([&] {
        // The held stream was request one, so a count of two means that this request has arrived;
        // the cancel then hits a running request rather than one not yet sent. If the wait runs
        // out, the cancel still follows and the join below can finish.
        fake_.server().waitFor([&] { return fake_.requests().size() == 2; }, testing::kPatience);
        token.cancel();
    });
    const Outcome cancelled = runDirect(request(fake_.endpoint()), token);
    // Joined before the assertions, because a fatal one returns at once and destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    ASSERT_TRUE(cancelled.error);
    EXPECT_TRUE(cancelled.errorAs<CancelledError>());
}

TEST_F(AIChatTransportTest, AResetMidStreamFailsAfterTheEventsBeforeIt) {
    FakeChatServer::StreamOptions reset;
    // The connection is reset after the first event. That event must still be delivered, with the
    // error following it.
    reset.ending = Response::Ending::reset;
    fake_.enqueue(FakeChatServer::stream(FakeChatServer::data(FakeChatServer::contentDelta("half")), reset));
    const Outcome out = runStream(request(fake_.endpoint()));
    EXPECT_EQ(out.content(), "half");
    const auto* error = out.errorAs<NetworkError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), NetworkErrorCode::networkConnectionLost);
}

TEST_F(AIChatTransportTest, DigestTestVectors) {
    // Fixed digests catch a change in what is hashed or how, which a comparison of two computed
    // values would miss.
    EXPECT_EQ(cacheHeadHash(""), "8dbb6a8ca03493f532bcc22dc22a3937574c80383d299fc1e879ddaf0f3e89e3");
    EXPECT_EQ(cacheToolsHash(std::nullopt), "e986601cf158b2c4e89f179518b2ae1446fd6434b966f82ab7aa7328eb69a997");
    EXPECT_EQ(cachePrefixHash("", std::nullopt), "3893f4a98905940543720dfbca48fca68d04fb82bc6d523ff4d657720967603f");
    // An empty tool list hashes differently from no tool list at all.
    EXPECT_EQ(cacheToolsHash(std::vector<Json>{}), "6578bf6a975d2cf4fc9f114fe4fcf55230421f0dcee4d3e3da2b18ec21f8180b");
    const std::string shared(4096, 'x');
    // The two texts differ only after byte 4096 and hash alike. In the next check the differing
    // letter is byte 4096 itself, behind 4095 equal ones, and still counts. Together they fix the
    // limit exactly.
    EXPECT_EQ(cacheHeadHash(shared + "tail one"), cacheHeadHash(shared + "tail two"));
    EXPECT_NE(cacheHeadHash(shared.substr(1) + "a"), cacheHeadHash(shared.substr(1) + "b"));
    // A system message without content is passed over in favour of the next one that has some.
    EXPECT_EQ(systemContent({Message{"system", std::nullopt, {}, {}, {}, {}, {}, {}},
                             Message{"system", "s2", {}, {}, {}, {}, {}, {}}}),
              "s2");
    EXPECT_EQ(systemContent({}), "");
}

TEST_F(AIChatTransportTest, DumpsAreOwnerOnlyAndHoldNoKey) {
    // Even the value "0" turns dumps on here. This variable shadows the fixture's setting until
    // the test ends, and the reset after it makes the dump code start afresh.
    ScopedEnv dumps("QARN_DEBUG_AI_DUMP", "0");
    AIRequestDump::resetForTesting();
    fake_.enqueue(
        FakeChatServer::stream(FakeChatServer::data(FakeChatServer::contentDelta("x")) + FakeChatServer::done()));
    fake_.enqueue(FakeChatServer::status(500, "fail"));
    EXPECT_FALSE(runDirect(request(fake_.endpoint())).error);
    EXPECT_TRUE(runDirect(request(fake_.endpoint())).errorAs<AIHTTPStatusError>());
    const auto logs = AppPaths::logsRoot();
    std::vector<std::filesystem::path> requests, responses;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ai-req-", 0) == 0) requests.push_back(entry.path());
        if (name.rfind("ai-resp-", 0) == 0) responses.push_back(entry.path());
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        // The mask keeps the permission bits and drops the file type. 0600 lets only the owner
        // read and write, and the folder's 0700 shuts out other users as well.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(testing::readText(entry.path()).find("sk-test-key"), std::string::npos);
    }
    struct stat folder {};
    ASSERT_EQ(::stat(logs.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_EQ(requests.size() + responses.size(), 4u);  // two stamps apart unless within one millisecond
    std::sort(responses.begin(), responses.end());
    std::vector<std::string> texts;
    for (const auto& r : responses) texts.push_back(testing::readText(r));
    // The request that failed with 500 leaves an empty response dump; its error body is not
    // written there.
    EXPECT_NE(std::find(texts.begin(), texts.end(), ""), texts.end());
    // The answered request keeps its lines as received, done marker included, but without the line
    // feeds after it.
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "data: " + FakeChatServer::contentDelta("x").dump() + "\n\ndata: [DONE]"),
        texts.end());
    // Directory order is not defined, but both requests name the same model, so either file will
    // do.
    const Json dumped = Json::parse(testing::readText(requests.front()));
    EXPECT_EQ(dumped["model"], "deepseek-chat");
}

}  // namespace
}  // namespace qarn
