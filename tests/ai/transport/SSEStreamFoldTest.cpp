#include "ai/transport/SSEStreamFold.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/engine/AIProviderFailure.h"
#include "ai/transport/CacheUsageLedger.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "platform/NetworkError.h"
#include "support/FileText.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace AIService;
using qarn::testing::TempDir;

// Collects what a fold emits.
struct FoldProbe {
    std::vector<StreamChunk> chunks;
    std::vector<std::pair<int64_t, int64_t>> usage, cache;
    std::vector<AIToolCall> progress;
    int doneCalls = 0;
    std::shared_ptr<CacheUsageLedger> ledger;

    SSEStreamFold make(bool dump = false, std::shared_ptr<ReplyByteTally> replyTally = nullptr) {
        SSEStreamFold::Config c;
        c.model = "m";
        c.endpoint = "https://user:secret@api.example.com/v1/chat/completions?key=k";
        c.prefixHash = "p";
        c.onUsage = [this](int64_t a, int64_t b) { usage.emplace_back(a, b); };
        c.onCacheUsage = [this](int64_t a, int64_t b) { cache.emplace_back(a, b); };
        c.onToolCallProgress = [this](const AIToolCall& call) { progress.push_back(call); };
        c.onChunk = [this](const StreamChunk& chunk) { chunks.push_back(chunk); };
        c.onDone = [this] { ++doneCalls; };
        c.dumpEnabled = dump;
        c.ledger = ledger;
        c.replyTally = std::move(replyTally);
        return SSEStreamFold(std::move(c));
    }
};

std::string foldData(const std::string& json) { return "data: " + json; }
std::string foldDelta(const std::string& deltaJson, const std::string& finish = "null") {
    return foldData(R"({"choices":[{"index":0,"delta":)" + deltaJson + R"(,"finish_reason":)" + finish + "}]}");
}
std::string foldCall(int index, const std::string& fields) {
    return foldDelta(R"({"tool_calls":[{"index":)" + std::to_string(index) + fields + "}]}");
}

class SSEStreamFoldTest : public ::testing::Test {
protected:
    SSEStreamFoldTest() : home_(true) {
        CacheUsageLedger::resetForTesting();
        probe_.ledger = CacheUsageLedger::make(home_ / "ledger.jsonl");
    }
    ~SSEStreamFoldTest() override { CacheUsageLedger::resetForTesting(); }
    TempDir home_;
    FoldProbe probe_;
};

TEST_F(SSEStreamFoldTest, InterleavedToolCallsAreEmittedInIndexOrderAtToolCallsFinish) {
    auto fold = probe_.make();
    EXPECT_FALSE(fold.ingestLine(foldDelta(R"({"reasoning_content":"思考"})")));
    EXPECT_FALSE(fold.ingestLine(foldCall(1, R"(,"id":"call_b","function":{"name":"addNote","arguments":""})")));
    EXPECT_FALSE(fold.ingestLine(foldCall(0, R"(,"id":"call_a")")));  // id only: progress, no name yet
    EXPECT_FALSE(fold.ingestLine(foldCall(0, R"(,"function":{"name":"addTrack","arguments":"{\"na"})")));
    EXPECT_FALSE(fold.ingestLine(foldCall(1, R"(,"function":{"arguments":"{}"})")));
    EXPECT_FALSE(fold.ingestLine(foldCall(0, R"(,"function":{"arguments":"me\":1}"})")));
    EXPECT_FALSE(fold.ingestLine(foldCall(2, R"(,"id":"nameless","function":{"arguments":"{}"})")));
    EXPECT_FALSE(fold.ingestLine(
        foldData(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"x"}}]}}]})")));  // no index
    EXPECT_FALSE(fold.ingestLine(foldDelta("{}", "\"tool_calls\"")));
    EXPECT_EQ(probe_.progress.size(), 6u);
    EXPECT_EQ(probe_.progress[1], (AIToolCall{"call_a", "", ""}));
    ASSERT_EQ(probe_.chunks.size(), 3u);
    EXPECT_EQ(probe_.chunks[0], StreamChunk(ReasoningChunk{"思考"}));
    EXPECT_EQ(probe_.chunks[1], StreamChunk(ToolCallChunk{{"call_a", "addTrack", "{\"name\":1}"}}));
    EXPECT_EQ(probe_.chunks[2], StreamChunk(ToolCallChunk{{"call_b", "addNote", "{}"}}));
    // A later piece with index 0 starts a new call.
    EXPECT_FALSE(fold.ingestLine(foldCall(0, R"(,"id":"call_c","function":{"name":"again"})")));
    EXPECT_TRUE(fold.ingestLine("data: [DONE]"));
    ASSERT_EQ(probe_.chunks.size(), 5u);
    EXPECT_EQ(probe_.chunks[3], StreamChunk(ToolCallChunk{{"call_c", "again", ""}}));
    EXPECT_EQ(probe_.chunks[4], StreamChunk(DoneChunk{"tool_calls"}));
    EXPECT_EQ(probe_.doneCalls, 1);
    EXPECT_TRUE(fold.ingestLine(foldDelta(R"({"content":"late"})")));
    fold.finishAll();
    EXPECT_EQ(probe_.chunks.size(), 5u);
    EXPECT_EQ(probe_.doneCalls, 1);
}

TEST_F(SSEStreamFoldTest, LinesThatAreNotEventsAreIgnored) {
    auto fold = probe_.make(true);
    for (const char* line : {": keep-alive", "event: message", "", "data:[DONE]", "id: 7", "retry: 10"})
        EXPECT_FALSE(fold.ingestLine(line)) << line;
    EXPECT_FALSE(fold.ingestLine(foldDelta(R"({"content":"a"})", "\"length\"")));
    EXPECT_EQ(fold.sseLines().size(), 7u);
    fold.finishAll();
    EXPECT_EQ(probe_.chunks.back(), StreamChunk(DoneChunk{"length"}));
}

TEST_F(SSEStreamFoldTest, AnEventSplitOverTwoDataLinesIsReadOnce) {
    auto fold = probe_.make();
    EXPECT_FALSE(fold.ingestLine(R"(data: {"choices":[{"delta":{"content":)"));
    EXPECT_TRUE(probe_.chunks.empty());
    EXPECT_FALSE(fold.ingestLine(R"(data: "joined"}}]})"));
    ASSERT_EQ(probe_.chunks.size(), 1u);
    EXPECT_EQ(probe_.chunks[0], StreamChunk(ContentChunk{"joined"}));
}

TEST_F(SSEStreamFoldTest, ABadPayloadIsDroppedAtTheEndOfItsEvent) {
    // Kept, it would swallow every later event and the answer would end empty but "done".
    auto fold = probe_.make();
    for (const std::string& line : {foldDelta(R"({"content":"one "})"), std::string(""), std::string("data: {not json"),
                                    std::string(""), foldDelta(R"({"content":"two"})"), std::string(""),
                                    std::string("data: [1,2]"), std::string(""), foldDelta(R"({"content":"!"})")})
        EXPECT_FALSE(fold.ingestLine(line));
    EXPECT_TRUE(fold.ingestLine("data: [DONE]"));
    EXPECT_EQ(probe_.chunks, (std::vector<StreamChunk>{ContentChunk{"one "}, ContentChunk{"two"}, ContentChunk{"!"},
                                                       DoneChunk{std::nullopt}}));
}

TEST_F(SSEStreamFoldTest, AnEventPastTheBufferLimitFailsTheStream) {
    auto fold = probe_.make();
    const std::string half(sseBufferLimit / 2 + 1, 'x');
    EXPECT_FALSE(fold.ingestLine("data: {\"a\":\"" + half));
    try {
        fold.ingestLine("data: " + half);
        FAIL() << "no error";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.code(), NetworkErrorCode::badServerResponse);
    }
    EXPECT_EQ(fold.bufferedBytes(), 0u);
}

TEST_F(SSEStreamFoldTest, AReplyPastItsByteLimitFailsWhateverCarriesIt) {
    // Text, reasoning and tool arguments count together; one MiB per event stays under the
    // per-event limit, so only the whole reply's limit can end it.
    const std::string piece(1u << 20, 'x');
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> carriers = {
        {"content", [](const std::string& text) { return foldDelta(R"({"content":")" + text + "\"}"); }},
        {"reasoning", [](const std::string& text) { return foldDelta(R"({"reasoning_content":")" + text + "\"}"); }},
        {"tool arguments",
         [](const std::string& text) { return foldCall(0, R"(,"function":{"arguments":")" + text + "\"}"); }},
        {"all three", [](const std::string& text) {
             return foldDelta(
                 R"({"content":"a","reasoning_content":"b","tool_calls":[{"index":0,"function":{"arguments":")" +
                 text.substr(2) + R"("}}]})");
         }}};
    for (const auto& [name, event] : carriers) {
        SCOPED_TRACE(name);
        auto fold = probe_.make();
        for (size_t i = 0; i < replyByteLimit / piece.size(); ++i) EXPECT_FALSE(fold.ingestLine(event(piece)));
        try {
            fold.ingestLine(event("yy"));
            FAIL() << "no error";
        } catch (const AIReplyTooLargeError& error) {
            EXPECT_EQ(std::string(error.what()), L10n::shared().t("error.replyTooLarge", {{"limit", "4 MiB"}}));
            EXPECT_FALSE(AIProviderFailureClassifier::classify(error).retryable);
        }
    }
}

TEST_F(SSEStreamFoldTest, TheRequestsOfOneReplyShareItsByteLimit) {
    // The rounds of a reply count together: what a finished request carried is counted by the
    // next; a request that broke off, and is sent again, is not.
    const std::string piece(1u << 20, 'x');
    const std::string event = foldDelta(R"({"content":")" + piece + "\"}");
    auto tally = std::make_shared<ReplyByteTally>();
    {
        auto first = probe_.make(false, tally);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(first.ingestLine(event));
        EXPECT_TRUE(first.ingestLine("data: [DONE]"));
    }
    EXPECT_EQ(tally->kept(), 3 * piece.size());
    {
        auto broken = probe_.make(false, tally);
        EXPECT_FALSE(broken.ingestLine(event));
    }
    EXPECT_EQ(tally->kept(), 3 * piece.size());
    auto second = probe_.make(false, tally);
    EXPECT_FALSE(second.ingestLine(event)) << "at the limit, not past it";
    EXPECT_THROW(second.ingestLine(foldDelta(R"({"content":"y"})")), AIReplyTooLargeError);
    auto alone = probe_.make();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(alone.ingestLine(event)) << "a request of its own starts from nothing";
}

TEST_F(SSEStreamFoldTest, ErrorObjectsEndTheFold) {
    struct Case {
        std::string payload;
        std::optional<std::string> code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"error":{"code":"overloaded_error","message":"busy"}})", "overloaded_error", "busy"},
        {R"({"error":{"type":"rate_limit","message":"slow"}})", "rate_limit", "slow"},
        {R"({"error":"plain text"})", std::nullopt, "plain text"},
        {R"({"error":{"code":42}})", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        FoldProbe probe;
        probe.ledger = probe_.ledger;
        auto fold = probe.make();
        try {
            fold.ingestLine("data: " + c.payload);
            FAIL() << c.payload;
        } catch (const AIStreamInlineError& error) {
            EXPECT_EQ(error.code(), c.code) << c.payload;
            EXPECT_EQ(error.message(), c.message) << c.payload;
        }
        EXPECT_TRUE(fold.ingestLine("data: [DONE]"));
        fold.finishAll();
        EXPECT_TRUE(probe.chunks.empty());
        EXPECT_EQ(probe.doneCalls, 0);
    }
    FoldProbe probe;
    auto fold = probe.make();
    const std::string longMessage(600, 'e');
    try {
        fold.ingestLine(R"(data: {"error":{"message":")" + longMessage + "\"}}");
        FAIL();
    } catch (const AIStreamInlineError& error) {
        EXPECT_EQ(error.payloadSnippet().size(), 500u);
    }
}

TEST_F(SSEStreamFoldTest, UsageReachesCallbacksAndTheLedger) {
    auto fold = probe_.make();
    fold.ingestLine(foldData(
        R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":5,"total_tokens":1005,"prompt_cache_hit_tokens":800}})"));
    EXPECT_EQ(probe_.usage, (std::vector<std::pair<int64_t, int64_t>>{{1000, 5}}));
    EXPECT_EQ(probe_.cache, (std::vector<std::pair<int64_t, int64_t>>{{800, 0}}));
    fold.ingestLine(foldData(R"({"usage":{"prompt_tokens":7}})"));
    EXPECT_EQ(probe_.cache.size(), 1u);  // no cache counts: no cache report
    CacheUsageLedger::drainForTesting();
    const std::string text = testing::readText(home_ / "ledger.jsonl");
    const auto first = CacheUsageLedger::decode(text.substr(0, text.find('\n')));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hit, 800);
    EXPECT_EQ(first->miss, 200);
    EXPECT_EQ(first->prompt, 1000);
    EXPECT_EQ(first->prefixHash, "p");
    EXPECT_EQ(first->endpoint, "https://api.example.com/v1/chat/completions");
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(probe_.ledger->summary().requests, 2);
}

TEST_F(SSEStreamFoldTest, CacheUsageForms) {
    const auto read = [](const char* text) { return parseCacheUsage(Json::parse(text)); };
    using P = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
    EXPECT_EQ(read(R"({"prompt_cache_hit_tokens":100,"prompt_tokens_details":{"cached_tokens":5}})"),
              (P{100, std::nullopt}));
    EXPECT_EQ(read(R"({"prompt_tokens_details":{"cached_tokens":5,"uncached_tokens":6}})"), (P{5, 6}));
    EXPECT_EQ(read(R"({"prompt_tokens":5})"), (P{std::nullopt, std::nullopt}));
    EXPECT_EQ(read(R"({"prompt_cache_hit_tokens":"100","prompt_cache_miss_tokens":3})"), (P{std::nullopt, 3}));
}

TEST_F(SSEStreamFoldTest, ShapesOfTheWrongTypeAreIgnored) {
    auto fold = probe_.make();
    for (const char* payload :
         {R"({"choices":{"delta":{"content":"x"}}})", R"({"choices":[{"delta":"x"}]})",
          R"({"choices":[{"delta":{"content":5,"tool_calls":{"index":0}}}]})", R"({"usage":"lots"})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})", R"({"type":"message_start"})"})
        EXPECT_FALSE(fold.ingestLine(std::string("data: ") + payload)) << payload;
    fold.finishAll();
    EXPECT_EQ(probe_.chunks, (std::vector<StreamChunk>{DoneChunk{std::nullopt}}));
    EXPECT_TRUE(probe_.progress.empty());
}

TEST_F(SSEStreamFoldTest, AnAnthropicStyleStreamFoldsToABareDone) {
    auto fold = probe_.make();
    for (const char* line : {"event: message_start", "data:{\"type\":\"message_start\"}", "",
                             "event: content_block_delta", "", "event: message_stop"})
        EXPECT_FALSE(fold.ingestLine(line));
    fold.finishAll();
    EXPECT_EQ(probe_.chunks, (std::vector<StreamChunk>{DoneChunk{std::nullopt}}));
}

TEST_F(SSEStreamFoldTest, CharactersAreGraphemeClustersInTheSummaries) {
    auto fold = probe_.make();
    fold.ingestLine(foldDelta(R"({"content":"e\u0301👍🏽ab"})"));
    fold.ingestLine(foldCall(0, R"(,"function":{"name":"n"})"));
    EXPECT_NE(fold.interruptionSummary().find("已收推理=0字 内容=4字 工具=1 finish_reason=nil"), std::string::npos)
        << fold.interruptionSummary();
}

TEST(SSELineSplitterTest, SplitsOnLineFeedsAcrossAnyChunking) {
    const std::string body = "data: 一\r\n\r\ndata: two\nlast";
    for (std::size_t size = 1; size <= body.size(); ++size) {
        SSELineSplitter splitter;
        std::vector<std::string> lines;
        const auto take = [&](std::string_view line) {
            lines.emplace_back(line);
            return false;
        };
        for (std::size_t at = 0; at < body.size(); at += size)
            splitter.append(std::string_view(body).substr(at, size), take);
        splitter.finish(take);
        EXPECT_EQ(lines, (std::vector<std::string>{"data: 一", "", "data: two", "last"})) << size;
    }
    SSELineSplitter small(8);
    const auto ignore = [](std::string_view) { return false; };
    EXPECT_THROW(small.append("123456789", ignore), NetworkError);
    SSELineSplitter stops;
    int seen = 0;
    EXPECT_TRUE(stops.append("a\nb\nc\n", [&](std::string_view) { return ++seen == 2; }));
    EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace qarn
