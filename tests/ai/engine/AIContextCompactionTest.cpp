/*
 * Checks the ways a chat history is shrunk to fit the model's window, and the summarizer one of
 * them relies on. compactIfNeeded takes a token count and clears old tool results or has old
 * rounds summarised; manualCompact asks for a summary on command; reactiveCompact drops whole
 * rounds after a provider reports an overflow. A scripted summarizer or backend takes the model's
 * place. The literal indexes in the checks rest on the fixed layout of history(). A policy
 * remembers failures between calls, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "ai/engine/AIContextCompactionPolicy.h"
#include "ai/engine/AIContextSummarizer.h"

namespace qarn {
namespace {

using testing::ScriptedBackend;
using testing::StreamScript;
using testing::toolCall;
using Policy = AIContextCompactionPolicy;

const std::string sixSegments =
    "【工程快照】p\n【段落表】s\n【轨道状态】t\n【undo 台账】u\n【用户意图台账】i\n【下一步】n";

// Records each request, then returns what `answer` makes of it. A test must set `answer` before
// the policy can ask, since calling an empty std::function throws.
class ScriptedSummarizer final : public AIContextSummarizing {
public:
    struct Call {
        std::vector<AIEngineMessage> messages;
        std::vector<std::string> intents, undoTags;
        int64_t maxTokens = 0;
    };
    // Builds the answer from what was asked, so a summary can quote exactly what it must.
    std::function<AIContextSummarizerOutcome(const Call&)> answer;
    std::vector<Call> calls;

    AIContextSummarizerOutcome summarize(const std::vector<AIEngineMessage>& messages,
                                         const std::vector<std::string>& intents,
                                         const std::vector<std::string>& undoTags, int64_t maxTokens) override {
        calls.push_back({messages, intents, undoTags, maxTokens});
        return answer(calls.back());
    }
};

// A summary that carries the six segments, every intent and every undo tag asked for.
AIContextSummarizerOutcome faithful(const ScriptedSummarizer::Call& call) {
    std::string text = sixSegments;
    for (const auto& tag : call.undoTags) text += "\n" + tag;
    for (const auto& intent : call.intents) text += "\n" + intent;
    return AIContextSummarizerSuccess{text, 1, 1};
}

// The default window gives the thresholds the tests aim at: 0.72 × 10000 = 7200 for clearing tool
// results and 0.8 × 10000 = 8000 for a summary. The 5, 6 and 3 show below as five tool groups
// kept, six rounds kept and three failures before the fuse.
AICompactionConfig config(int64_t window = 10000) { return {window, 0.72, 0.8, 5, 6, 256, 600, 3}; }

AIEngineMessage assistantCalling(std::vector<AIEngineToolCall> calls, std::optional<std::string> text = std::nullopt) {
    return AIEngineMessage::assistant(std::move(text), std::move(calls));
}

// sys, the first exchange, then `rounds` rounds of: user, assistant calling `tool`, its result.
std::vector<AIEngineMessage> history(int rounds, const std::string& tool = "getTrackNotes",
                                     const std::string& result = std::string(1200, 'r')) {
    // Round i has its question at index 3 + 3i, the call at 4 + 3i and the result at 5 + 3i, so
    // the result of c3 is at 14. The default result of 1200 letters is estimated at 400 tokens,
    // three letters to a token.
    std::vector<AIEngineMessage> out = {AIEngineMessage::system("sys"), AIEngineMessage::user("first"),
                                        AIEngineMessage::assistant("hello", std::nullopt)};
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "c" + std::to_string(i);
        out.push_back(AIEngineMessage::user("ask " + std::to_string(i)));
        out.push_back(assistantCalling({toolCall(id, tool)}));
        out.push_back(AIEngineMessage::tool(id, result));
    }
    return out;
}

TEST(AIContextCompactionTest, SplitKeepsTheFirstExchangeInThePrefix) {
    // A round opens at a user message, except the first one, which belongs to the prefix together
    // with its reply. Without a second user message there are no rounds.
    auto split = Policy::splitPrefixAndRounds({AIEngineMessage::system("s"), AIEngineMessage::user("u")});
    EXPECT_EQ(split.prefix.size(), 2u);
    EXPECT_TRUE(split.rounds.empty());
    split = Policy::splitPrefixAndRounds(history(2));
    EXPECT_EQ(split.prefix.size(), 3u);
    ASSERT_EQ(split.rounds.size(), 2u);
    EXPECT_EQ(split.rounds[1].front().content, "ask 1");
    split = Policy::splitPrefixAndRounds({AIEngineMessage::system("s")});
    EXPECT_EQ(split.prefix.size(), 1u);
}

TEST(AIContextCompactionTest, ToolGroupsCloseOnAnythingButToolResults) {
    // A group is the index of a calling message with the indexes of the results right after it.
    // Results join by position, not by ID: result b at 3 joins call a at 1. The plain text at 5
    // closes the group of 4, so the results at 0 and 6 belong to none.
    const std::vector<AIEngineMessage> m = {
        AIEngineMessage::tool("x", "orphan"),   assistantCalling({toolCall("a", "n")}),
        AIEngineMessage::tool("a", "r"),        AIEngineMessage::tool("b", "r"),
        assistantCalling({toolCall("c", "n")}), AIEngineMessage::assistant("t", {}),
        AIEngineMessage::tool("z", "r")};
    EXPECT_EQ(Policy::toolGroups(m), (std::vector<Policy::ToolGroup>{{1, {2, 3}}, {4, {}}}));
}

TEST(AIContextCompactionTest, UndoTagsNumberWriteCallsAcrossMessages) {
    // Only writes are numbered, and undo counts as one. Reads take no number, so undo is 2
    // although it is the third call.
    const std::vector<AIEngineMessage> m = {
        assistantCalling({toolCall("1", "addNotes"), toolCall("2", "getTrackNotes")}),
        assistantCalling({toolCall("3", "undo"), toolCall("4", "writeCC")})};
    EXPECT_EQ(Policy::undoLedgerTags(m),
              (std::vector<std::string>{"[写台账-1] addNotes", "[写台账-2] undo", "[写台账-3] writeCC"}));
}

TEST(AIContextCompactionTest, MicroCompactionClearsOldWhitelistedResultsOnly) {
    // Ten groups less the newest five leave c0 to c4, with results at 5, 8, 11, 14 and 17. The
    // first three are altered so that each is spared for its own reason; 14 and 17 are cleared.
    auto messages = history(10);
    // Results that stay: a failure text, inline data, a tool outside the whitelist.
    messages[5].content = "错误：" + std::string(1200, 'e');
    messages[8].content = std::string(1200, 'd') + "base64,xyz";
    messages[10] = assistantCalling({toolCall("c2", "setTempo")});
    Policy policy(config(), nullptr, nullptr);
    auto out = policy.compactIfNeeded(messages, 7200);  // the micro threshold exactly
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), messages.size());
    EXPECT_EQ((*out)[5], messages[5]);
    EXPECT_EQ((*out)[8], messages[8]);
    EXPECT_EQ((*out)[11], messages[11]);
    EXPECT_EQ((*out)[14].content, "[microcompact 已清理旧工具结果：getTrackNotes，原约 400 tok]");
    EXPECT_EQ((*out)[14].toolCallID, "c3");
    EXPECT_EQ((*out)[17].content, "[microcompact 已清理旧工具结果：getTrackNotes，原约 400 tok]");
    for (size_t i = 18; i < messages.size(); ++i) EXPECT_EQ((*out)[i], messages[i]) << i;  // the newest five groups
    // One token below 7200 nothing happens: the threshold itself is included.
    EXPECT_FALSE(policy.compactIfNeeded(messages, 7199));
}

TEST(AIContextCompactionTest, MicroCompactionNeedsItsMinimumSaving) {
    // Six groups with five kept leave one result of about 400 tokens to clear, and its placeholder
    // costs part of that again. The loop then sets the minimum to the measured saving, which
    // passes, and to one token more, which does not.
    const auto messages = history(6);
    AICompactionConfig open = config();
    open.microMinSavingsTokens = 0;
    const auto out = Policy(open, nullptr, nullptr).compactIfNeeded(messages, 7500);
    ASSERT_TRUE(out);
    const int64_t saving = AIContextTokenMeter::localEstimate(messages) - AIContextTokenMeter::localEstimate(*out);
    EXPECT_GT(saving, 300);
    for (int64_t minimum : {saving, saving + 1}) {
        AICompactionConfig c = config();
        c.microMinSavingsTokens = minimum;
        EXPECT_EQ(Policy(c, nullptr, nullptr).compactIfNeeded(messages, 7500).has_value(), minimum == saving);
    }
}

TEST(AIContextCompactionTest, AnEarlierPlaceholderIsClearedAgain) {
    auto messages = history(7);
    Policy policy(config(), nullptr, nullptr);
    auto once = policy.compactIfNeeded(messages, 7500);
    ASSERT_TRUE(once);
    // Swapping a placeholder for one of nearly the same length saves next to nothing, so the
    // second pass needs a minimum of zero to return a result.
    AICompactionConfig noMinimum = config();
    noMinimum.microMinSavingsTokens = 0;
    Policy again(noMinimum, nullptr, nullptr);
    auto twice = again.compactIfNeeded(*once, 7500);
    ASSERT_TRUE(twice);
    const std::string first = *(*once)[5].content;
    EXPECT_EQ((*twice)[5].content, "[microcompact 已清理旧工具结果：getTrackNotes，原约 " +
                                       std::to_string(AITokenEstimator::estimateTokens(first)) + " tok]");
}

TEST(AIContextCompactionTest, AutoCompactionSummarisesTheOldRoundsBehindTheirHeader) {
    auto summarizer = std::make_shared<ScriptedSummarizer>();
    summarizer->answer = faithful;
    Policy policy(config(), summarizer, nullptr);
    int started = 0, failed = 0;
    policy.onAutoSummaryStarted = [&] { ++started; };
    policy.onAutoSummaryFailed = [&] { ++failed; };
    // Seven rounds with six kept leave round 0, indexes 3 to 5, to summarise. One summary message
    // takes the place of those three, so 24 messages become 22.
    const auto messages = history(7);
    const auto out = policy.compactIfNeeded(messages, 8000);
    ASSERT_TRUE(out);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(failed, 0);
    ASSERT_EQ(summarizer->calls.size(), 1u);
    EXPECT_EQ(summarizer->calls[0].messages.size(), 3u);  // exactly the oldest round
    EXPECT_EQ(summarizer->calls[0].intents, (std::vector<std::string>{"ask 0"}));
    EXPECT_EQ(out->size(), 3u + 1u + 18u);
    EXPECT_EQ((*out)[3].role, "user");
    EXPECT_EQ((*out)[3].content->rfind("[上下文摘要（auto compact 已压缩 3 条旧消息）]\n" + sixSegments, 0), 0u);
    EXPECT_EQ((*out)[4].content, "ask 1");

    // All six rounds are kept, so there is nothing to summarise, and setTempo results are not on
    // the whitelist, so there is nothing to clear.
    EXPECT_FALSE(Policy(config(), summarizer, nullptr).compactIfNeeded(history(6, "setTempo"), 8000));
    EXPECT_EQ(summarizer->calls.size(), 1u);  // not enough rounds: nothing asked
    EXPECT_EQ(failed, 0);
}

TEST(AIContextCompactionTest, AutoCompactionOverAnEarlierSummaryAndTwelveWritesCanPass) {
    // The history of a long chat: an earlier summary, twelve write calls, reminders among the
    // user messages, then the newest six rounds.
    std::vector<AIEngineMessage> messages = {AIEngineMessage::system("sys"), AIEngineMessage::user("first"),
                                             AIEngineMessage::assistant("hello", std::nullopt)};
    // The earlier summary and the reminder below have the user role, so each opens a round and is
    // folded into the new summary, yet neither may be quoted as the user's intent. The six `new`
    // rounds of two messages stay.
    messages.push_back(AIEngineMessage::user("[上下文摘要（auto compact 已压缩 40 条旧消息）]\n" + sixSegments +
                                             std::string(1500, 's')));
    for (int i = 0; i < 12; ++i) {
        messages.push_back(AIEngineMessage::user("write " + std::to_string(i)));
        messages.push_back(assistantCalling({toolCall("w" + std::to_string(i), "addNotes")}));
        messages.push_back(AIEngineMessage::tool("w" + std::to_string(i), "ok"));
    }
    messages.push_back(AIEngineMessage::user("<system-reminder>\nnote\n</system-reminder>"));
    for (int i = 0; i < 6; ++i) {
        messages.push_back(AIEngineMessage::user("new " + std::to_string(i)));
        messages.push_back(AIEngineMessage::assistant("a", std::nullopt));
    }
    auto summarizer = std::make_shared<ScriptedSummarizer>();
    summarizer->answer = faithful;
    Policy policy(config(), summarizer, nullptr);
    const auto out = policy.compactIfNeeded(messages, 9000);
    ASSERT_TRUE(out);
    ASSERT_EQ(summarizer->calls.size(), 1u);
    const auto& call = summarizer->calls[0];
    EXPECT_EQ(call.intents.size(), 12u);  // neither the earlier summary nor the reminder
    EXPECT_EQ(call.intents.front(), "write 0");
    // The list is cut to eight tags but the numbering is not restarted, so the first one left is
    // 12 - 8 + 1 = 5.
    ASSERT_EQ(call.undoTags.size(), 8u);  // the newest eight, as numbered among all twelve
    EXPECT_EQ(call.undoTags.front(), "[写台账-5] addNotes");
    EXPECT_EQ(call.undoTags.back(), "[写台账-12] addNotes");
    EXPECT_EQ(out->size(), 3u + 1u + 12u);
}

TEST(AIContextCompactionTest, ARejectedSummaryIsNotAskedForAgainInTheSameTurn) {
    auto summarizer = std::make_shared<ScriptedSummarizer>();
    // This answer arrives but breaks the rules for a summary. Unlike a failed request, that stops
    // compactIfNeeded from asking again through the same policy object.
    summarizer->answer = [](const auto&) { return AIContextSummarizerSuccess{"no segments", 1, 1}; };
    Policy policy(config(), summarizer, nullptr);
    int failed = 0;
    policy.onAutoSummaryFailed = [&] { ++failed; };
    auto messages = history(7, "setTempo");  // nothing micro compaction may clear
    EXPECT_FALSE(policy.compactIfNeeded(messages, 8000));
    EXPECT_FALSE(policy.compactIfNeeded(messages, 8000));
    EXPECT_EQ(summarizer->calls.size(), 1u);
    EXPECT_EQ(failed, 1);
    // Micro compaction still runs after the rejection.
    EXPECT_TRUE(policy.compactIfNeeded(history(7), 8000));
    EXPECT_EQ(summarizer->calls.size(), 1u);
    // The user's own command still asks.
    EXPECT_EQ(policy.manualCompact(messages),
              Policy::ManualCompactOutcome(
                  Policy::Failed{"守恒校验失败（六段标签缺失、用户意图非 verbatim——宁可不压不可丢事实）"}));
}

TEST(AIContextCompactionTest, FailedSummariesFallBackToMicroCompaction) {
    auto summarizer = std::make_shared<ScriptedSummarizer>();
    summarizer->answer = [](const auto&) {
        return AIContextSummarizerModelFailure{AIProviderFailureCode::rateLimited, "HTTP 429：无响应体"};
    };
    Policy policy(config(), summarizer, nullptr);
    int failed = 0;
    policy.onAutoSummaryFailed = [&] { ++failed; };
    // The request fails, but clearing the results of c0 and c1 shortens the history, so the
    // failure callback stays silent. It fires on the next call, where setTempo results leave
    // nothing to clear.
    EXPECT_TRUE(policy.compactIfNeeded(history(7), 8000));  // micro compaction saved enough
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(policy.compactIfNeeded(history(7, "setTempo"), 8000));
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(summarizer->calls.size(), 2u);  // a failed request may be tried again
    EXPECT_EQ(policy.manualCompact(history(7)),
              Policy::ManualCompactOutcome(Policy::Failed{"模型调用失败：HTTP 429：无响应体"}));

    Policy none(config(), nullptr, nullptr);
    EXPECT_EQ(none.manualCompact(history(7)), Policy::ManualCompactOutcome(Policy::Failed{"摘要器未装配"}));
    // One round leaves nothing old to summarise. That is Noop; had the summarizer been asked, its
    // 429 would have made it Failed.
    EXPECT_EQ(policy.manualCompact(history(1)), Policy::ManualCompactOutcome(Policy::Noop{}));
}

TEST(AIContextCompactionTest, LongSummariesAreCutToTheirCapWithAMarker) {
    EXPECT_EQ(Policy::truncateToTokenCap("short", 600), "short");
    // 2100 letters are 700 tokens, over the cap of 600. The text kept is 592 × 3 = 1776 letters.
    // With a cap of 3 no text is kept, but the marker still comes back whole.
    const std::string cut = Policy::truncateToTokenCap(std::string(2100, 'a'), 600);
    EXPECT_EQ(cut, std::string(1776, 'a') + "\n[摘要超上限已截断]");  // 592 tokens of three letters
    EXPECT_EQ(Policy::truncateToTokenCap("一二三", 3), "\n[摘要超上限已截断]");
}

TEST(AIContextCompactionTest, TokenGapsAreReadFromProviderTexts) {
    // The gap is how far the request exceeds the limit: 9000 - 8192 = 808 in the first row,
    // whatever the letter case. The second row has the numbers the other way round and still gives
    // 808. A single number, two equal ones or one too large for int64_t give no gap.
    const struct {
        const char* text;
        std::optional<int64_t> gap;
    } cases[] = {
        {"This model's Maximum Context Length is 8192 tokens. However, you Requested 9000 tokens", 808},
        {"maximum context length is 9000 tokens, requested 8192 tokens", 808},  // A falls through to C
        {"prompt is too long: 210000 tokens > 200000 maximum", 10000},
        {"you sent 5000 tokens, the limit is 4096 tokens", 904},
        {"only 5000 tokens", std::nullopt},
        {"5000 tokens and 5000 tokens", std::nullopt},
        {"no digits here", std::nullopt},
        {"99999999999999999999 tokens vs 5 tokens", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::parseTokenGap(c.text), c.gap) << c.text;
}

TEST(AIContextCompactionTest, ReactiveCompactionDropsOldRoundsAndKeepsTheNewestInput) {
    Policy policy(config(4000), nullptr, nullptr);
    const auto messages = history(6);
    auto out = policy.reactiveCompact(messages, "maximum context length is 3200 tokens, requested 3700");
    ASSERT_TRUE(out);
    // 500 tokens over: the two oldest rounds (about 400 each) go, whole.
    EXPECT_EQ(out->size(), 3u + 4u * 3u);
    EXPECT_EQ((*out)[3].content, "ask 2");
    // Attempts count successes too; the streak counts failures in a row.
    EXPECT_EQ(policy.reactiveAttempts(), 1);
    EXPECT_EQ(policy.reactiveFailureStreak(), 0);
}

TEST(AIContextCompactionTest, AGapLargerThanTheHistoryNeverDropsTheUsersNewestRound) {
    Policy policy(config(4000), nullptr, nullptr);
    auto messages = history(6);
    // The turn went on after the user's newest words: tool rounds opened by reminders.
    messages.push_back(AIEngineMessage::user("<system-reminder>\nsoft limit\n</system-reminder>"));
    messages.push_back(AIEngineMessage::assistant("ok", std::nullopt));
    // The gap of 89900 is more than the whole history holds, so every round that may go does. The
    // round of `ask 5` holds the user's newest words, so it stays, and so does the reminder round
    // after it.
    auto out = policy.reactiveCompact(messages, "maximum context length is 100 tokens, requested 90000");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u + 3u + 2u);
    EXPECT_EQ((*out)[3].content, "ask 5");

    // When even that round cannot fit, nothing is returned and the turn ends on the overflow.
    Policy tight(config(100), nullptr, nullptr);
    EXPECT_FALSE(tight.reactiveCompact(messages, "maximum context length is 100 tokens, requested 90000"));
    EXPECT_EQ(tight.reactiveFailureStreak(), 1);

    // With only reminders after the first exchange, every round may go.
    std::vector<AIEngineMessage> reminders = {AIEngineMessage::system("s"), AIEngineMessage::user("first")};
    // The prefix is two messages here, because a reminder follows the first question directly. No
    // round holds the user's own words, so none is protected.
    for (int i = 0; i < 3; ++i) {
        reminders.push_back(AIEngineMessage::user("<system-reminder>\nr\n</system-reminder>"));
        reminders.push_back(AIEngineMessage::assistant(std::string(300, 'x'), std::nullopt));
    }
    out = policy.reactiveCompact(reminders, "maximum context length is 100 tokens, requested 90000");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 2u);
}

TEST(AIContextCompactionTest, ReactiveCompactionFusesAfterThreeFailures) {
    Policy policy(config(4000), nullptr, nullptr);
    // These calls fail because the text gives no gap. After the third, even the history and error
    // text that succeed in an earlier test return nothing, and the call is not counted as an
    // attempt.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy.reactiveCompact(history(3), "no numbers"));
    EXPECT_TRUE(policy.isReactiveFused());
    EXPECT_EQ(policy.reactiveAttempts(), 3);
    EXPECT_FALSE(policy.reactiveCompact(history(6), "maximum context length is 3200 tokens, requested 3700"));
    EXPECT_EQ(policy.reactiveAttempts(), 3);

    Policy reset(config(4000), nullptr, nullptr);
    EXPECT_FALSE(reset.reactiveCompact(history(3), "no numbers"));
    // The gap of 4990 can be read, but a history without rounds has nothing to drop, which is a
    // failure too. The success that follows takes the streak from 2 back to 0 before the fuse
    // blows.
    EXPECT_FALSE(reset.reactiveCompact({AIEngineMessage::system("s")}, "5000 tokens > 10 tokens"));  // no rounds
    EXPECT_TRUE(reset.reactiveCompact(history(6), "maximum context length is 3200 tokens, requested 3700"));
    EXPECT_EQ(reset.reactiveFailureStreak(), 0);
    EXPECT_EQ(reset.reactiveAttempts(), 3);
}

TEST(AIContextSummarizerTest, PromptListsTagsBeforeIntents) {
    const std::string bare = AIContextSummarizer::promptText({}, {}, 600);
    EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 9);
    EXPECT_NE(bare.find("（总长 ≤600 token）"), std::string::npos);
    // An intent with a line break goes in unchanged, because the summary has to repeat it
    // verbatim.
    const std::string full = AIContextSummarizer::promptText({"do\nthis"}, {"[写台账-1] undo"}, 600);
    const size_t tags = full.find("undo 台账段必须逐条包含以下标记行（不得改写）：\n[写台账-1] undo\n");
    const size_t intents = full.find(
        "用户意图台账段必须逐字（verbatim）抄录以下用户消息原文，不得改写、不得摘要：\ndo\nthis\n");
    ASSERT_NE(tags, std::string::npos);
    ASSERT_NE(intents, std::string::npos);
    EXPECT_LT(tags, intents);
    EXPECT_EQ(full.substr(full.rfind('\n') + 1), "再次提醒：本请求禁止调用任何工具，只输出六段摘要本身。");
}

TEST(AIContextSummarizerTest, PayloadRendersEachRole) {
    AIEngineMessage system = AIEngineMessage::system("rules");
    // Tool calls are indented under their assistant line, a tool result is cut to its first 2000
    // characters, and the system role, which has no label of its own, appears under its plain
    // name.
    const std::string payload = AIContextSummarizer::payloadText(
        {AIEngineMessage::user("u"),
         assistantCalling({toolCall("1", "addNotes", "{\"a\":1}"), toolCall("2", "undo", "{}")}, "a"),
         AIEngineMessage::tool("1", std::string(2500, 'x')), system});
    EXPECT_EQ(payload, "用户：u\n助手：a\n  调用工具 addNotes {\"a\":1}\n  调用工具 undo {}\n工具结果：" +
                           std::string(2000, 'x') + "\nsystem：rules");
}

TEST(AIContextSummarizerTest, SummarizeRecordsUsageAndTurnsFailuresIntoValues) {
    auto backend = std::make_shared<ScriptedBackend>();
    StreamScript reply;
    AIEngineChunk a, b;
    a.contentDelta = "sum";
    a.promptTokens = 5;
    b.contentDelta = "mary";
    b.promptTokens = 7;
    reply.chunks = {a, b};
    backend->push(reply);
    auto usage = std::make_shared<AIUsageLedger>();
    AIContextSummarizer summarizer(backend, usage, "m");
    // The deltas are joined, and the later prompt count of 7 replaces the 5 instead of adding to
    // it. No chunk counts the output, so the 3 is an estimate: 7 letters at three to a token,
    // rounded up.
    EXPECT_EQ(summarizer.summarize({AIEngineMessage::user("u")}, {}, {}, 600),
              AIContextSummarizerOutcome(AIContextSummarizerSuccess{"summary", 7, 3}));
    const auto request = backend->requests()[0];
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, "system");
    EXPECT_EQ(request.messages[1].content, "用户：u");
    EXPECT_TRUE(request.tools.empty());
    ASSERT_EQ(usage->count(), 1u);
    EXPECT_EQ(usage->records()[0].querySource, AIQuerySource::compact);

    StreamScript broken;
    broken.chunks = {a};
    broken.throwAfterChunks = std::make_exception_ptr(AIHTTPStatusError(429, std::nullopt, ""));
    backend->push(broken);
    // The stream breaks after `sum`: the exception comes back as a value, the partial text is
    // dropped and no usage is recorded.
    EXPECT_EQ(summarizer.summarize({AIEngineMessage::user("u")}, {}, {}, 600),
              AIContextSummarizerOutcome(
                  AIContextSummarizerModelFailure{AIProviderFailureCode::rateLimited, "HTTP 429：无响应体"}));
    EXPECT_EQ(usage->count(), 1u);
}

TEST(AIContextSummarizerTest, ValidatorChecksEachRuleApart) {
    using V = AIContextSummaryValidation;
    EXPECT_EQ(AIContextSummaryValidator::validate(sixSegments + "\n[写台账-1] undo\nplease", {"please"},
                                                  {"[写台账-1] undo"}, 600),
              (V{true, true, true, true}));
    // The tag is missing and the intent differs only in the case of one letter, so the two middle
    // flags fall while the labels and the cap still pass.
    EXPECT_EQ(AIContextSummaryValidator::validate(sixSegments + "\nplease!", {"pleasE"}, {"[写台账-1] undo"}, 600),
              (V{true, false, false, true}));
    std::string noBlank = sixSegments;
    // One blank removed from one label fails the check, so a summary must copy the labels exactly.
    noBlank.replace(noBlank.find("undo 台账"), std::string("undo 台账").size(), "undo台账");
    EXPECT_FALSE(AIContextSummaryValidator::validate(noBlank, {}, {}, 600).sixSegmentsPresent);
    EXPECT_FALSE(AIContextSummaryValidator::validate(sixSegments, {}, {}, 5).withinTokenCap);
}

}  // namespace
}  // namespace qarn
