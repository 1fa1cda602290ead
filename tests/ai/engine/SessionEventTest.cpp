/*
 * Follows session events from their JSON form through the ledger that numbers them to the replay
 * that turns a log back into a conversation. Most tests build events by hand, with sequence
 * numbers and ids of their choice, so that broken logs can be fed in as well as sound ones. The
 * last test joins the parts: a scripted turn fills a ledger through a real session, and replaying
 * that ledger must give the session's own history, apart from the system prompt. Findings are
 * compared as whole texts, so a change of their wording or order shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "EngineFakes.h"
#include "SortedJsonLines.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/engine/AITurnEventLedger.h"
#include "ai/engine/SessionEvent.h"
#include "ai/engine/SessionEventReplay.h"
#include "platform/UUID.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace sessionevents;

// The kind is taken from the payload, so the two agree unless a test changes one afterwards. The
// timestamp stays unset. The tool call id comes before the message id, which is why many calls
// pass {} ahead of a message id.
SessionEvent event(int64_t seq, SessionEventPayload payload, std::optional<std::string> toolCallId = std::nullopt,
                   std::optional<std::string> messageId = std::nullopt) {
    SessionEvent e;
    e.seq = seq;
    e.traceId = "T";
    e.sessionId = "S";
    e.turnId = "turn";
    e.kind = kindOf(payload);
    e.messageId = std::move(messageId);
    e.toolCallId = std::move(toolCallId);
    e.payload = std::move(payload);
    return e;
}

// Gives "path: message" for a failed read and "read" for a good one, so one comparison covers both
// outcomes. Only JsonError is caught; another exception ends the test as a failure.
std::string readError(const std::string& text) {
    try {
        (void)sessionEventFromJson(json::parse(text));
    } catch (const JsonError& e) {
        return e.path() + ": " + e.message();
    }
    return "read";
}

TEST(SessionEventTest, KindsKeepTheirWireNamesAndOrder) {
    std::vector<std::string> names;
    for (auto kind : allSessionEventKinds) names.push_back(toString(kind));
    // Fixes spelling and order together. The names are what the JSON form carries in "kind", so a
    // renamed kind would no longer match logs that hold the old name.
    EXPECT_EQ(names, (std::vector<std::string>{"userInput", "assistantDelta", "toolCalled", "toolResult",
                                               "permissionRequested", "usageReport", "steerQueued", "compactApplied",
                                               "turnEnded", "request", "systemReminder", "steerApplied", "turnStarted",
                                               "approvalResolved"}));
    for (auto kind : allSessionEventKinds) EXPECT_EQ(sessionEventKindFromString(toString(kind)), kind);
    // Matching is by exact case, so a capital first letter gives no kind at all.
    EXPECT_FALSE(sessionEventKindFromString("UserInput"));
}

TEST(SessionEventTest, EveryCaseRoundTripsThroughItsJsonForm) {
    // Carried inside the compaction payload below, so that the round trip also covers a message
    // nested in an event, with its tool call.
    AIEngineMessage withCall = AIEngineMessage::assistant("x", std::vector<AIEngineToolCall>{{"c1", "undo", "{}"}});
    const std::vector<SessionEventPayload> payloads = {
        UserInput{"hi", std::vector<AIEventImageRef>{{"i1", "a.png", "image/png"}},
                  std::vector<AIEventFileRef>{{"/a.mid", "a.mid", "audio/midi", 42}}},
        UserInput{"no lists", std::nullopt, std::nullopt},
        UserInput{"empty lists", std::vector<AIEventImageRef>{}, std::nullopt},
        AssistantDelta{},
        AssistantDelta{"text", "why"},
        ToolCalled{"addNotes", R"({"a":1})"},
        ToolResult{std::nullopt, "ok"},
        ToolResult{"addNotes", "ok"},
        PermissionRequested{"addNotes", "writes"},
        ApprovalResolved{"addNotes", "allow"},
        UsageReport{"main_turn", 10, 20, 2},
        SteerQueued{"faster", "q1"},
        SteerApplied{"faster", std::nullopt},
        SystemReminder{"note"},
        Request{1, 2, "m", 5},
        CompactApplied{"reactive", {AIEngineMessage::system("s"), withCall}},
        TurnStarted{},
        TurnEnded{"no_tool_call", 3, 4, std::nullopt, "stop", false},
    };
    for (const auto& payload : payloads) {
        SessionEvent e = event(7, payload, "c1", "m1");
        // event() leaves the stamp unset, so it is given here to take part in the round trip.
        e.timestamp = Date(123456789.0);
        const std::string text = json::write(toJson(e));
        EXPECT_EQ(sessionEventFromJson(json::parse(text)), e) << text;
        // Absent optionals must be left out and not written as null. The search covers the whole
        // text, so no sample payload may contain that word itself.
        EXPECT_EQ(text.find("null"), std::string::npos) << text;
    }
    // Empty cases are written as empty objects; an empty list stays apart from an absent one.
    EXPECT_EQ(json::write(toJson(SessionEventPayload(TurnStarted{}))), R"({"turnStarted":{}})");
    EXPECT_EQ(json::write(toJson(SessionEventPayload(UserInput{"t", std::vector<AIEventImageRef>{}, std::nullopt}))),
              R"({"userInput":{"images":[],"text":"t"}})");
    EXPECT_NE(SessionEventPayload(UserInput{"t", std::vector<AIEventImageRef>{}, std::nullopt}),
              SessionEventPayload(UserInput{"t", std::nullopt, std::nullopt}));
}

TEST(SessionEventTest, TheSynthesizedInterruptionHasItsExactForm) {
    AITurnEventLedger ledger("T", "S");
    const SessionEvent e = ledger.appendSynthesizedInterruption("B");
    Json written = toJson(e);
    // The stamp differs from run to run, so it is only checked for presence and then removed
    // before the exact comparison. The ledger was empty, hence seq 0.
    ASSERT_TRUE(written.contains("timestamp"));
    written.erase("timestamp");
    EXPECT_EQ(json::write(written),
              R"({"kind":"turnEnded","payload":{"turnEnded":{"rounds":0,"termination":"interrupted_synthesized",)"
              R"("toolCallCount":0}},"seq":0,"sessionId":"S","traceId":"T","turnId":"B"})");
}

TEST(SessionEventTest, PayloadsNeedExactlyOneCaseMember) {
    const std::string head = R"({"seq":0,"traceId":"T","sessionId":"S","turnId":"u","kind":"userInput","payload":)";
    // Two known cases, no member at all and a single unknown member fail with the same message,
    // since only known case names are counted.
    for (const char* payload :
         {R"({"userInput":{"text":"a"},"toolCalled":{"name":"n","arguments":""}})", R"({})", R"({"somethingElse":{}})"})
        EXPECT_EQ(readError(head + payload + "}"), "payload: Invalid number of keys found, expected one.") << payload;
    // Unknown members beside one known case are passed over: "extra" and "more" do not add to the
    // count, so it stays at one.
    EXPECT_EQ(readError(head + R"({"userInput":{"text":"a"},"extra":1,"more":{}}})"), "read");
    // The case is found but is not an object, so the path goes one level deeper than for a wrong
    // number of cases.
    EXPECT_EQ(readError(head + R"({"userInput":"text"}})"), "payload.userInput: expected an object");
}

TEST(SessionEventTest, ReadingFailsOnMissingKeysWrongTypesAndUnknownKinds) {
    // Each row breaks one thing in an otherwise readable event: a missing seq, a fractional one, a
    // kind in the wrong case, a null where a string is required, a timestamp that cannot be read,
    // and a missing member deeper in the payload. The error is the path to that spot, with list
    // positions in brackets.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"traceId":"T","sessionId":"S","turnId":"u","kind":"turnStarted","payload":{"turnStarted":{}}})", "seq"},
        {R"({"seq":1.5,"traceId":"T","sessionId":"S","turnId":"u","kind":"turnStarted","payload":{"turnStarted":{}}})",
         "seq"},
        {R"({"seq":0,"traceId":"T","sessionId":"S","turnId":"u","kind":"TurnStarted","payload":{"turnStarted":{}}})",
         "kind"},
        {R"({"seq":0,"traceId":"T","sessionId":"S","turnId":null,"kind":"turnStarted","payload":{"turnStarted":{}}})",
         "turnId"},
        {R"({"seq":0,"traceId":"T","sessionId":"S","turnId":"u","kind":"turnStarted","payload":{"turnStarted":{}},"timestamp":"2026-01-01 00:00:00"})",
         "timestamp"},
        {R"({"seq":0,"traceId":"T","sessionId":"S","turnId":"u","kind":"compactApplied","payload":{"compactApplied":{"trigger":"x"}}})",
         "payload.compactApplied.messages"},
        {R"({"seq":0,"traceId":"T","sessionId":"S","turnId":"u","kind":"userInput","payload":{"userInput":{"text":"t","files":[{"path":"p","name":"n","mimeType":"m"}]}}})",
         "payload.userInput.files[0].bytes"},
    };
    for (const auto& c : cases) {
        const std::string error = readError(c.text);
        // Compares only the part before the first colon, which is the path, so the wording of the
        // message is left open.
        EXPECT_EQ(error.substr(0, error.find(':')), c.error) << error;
    }
    // Null optionals read as absent; a kind that differs from the payload is kept as it is.
    const SessionEvent e = sessionEventFromJson(json::parse(
        R"({"seq":9,"traceId":"T","sessionId":"S","turnId":"u","kind":"request","messageId":null,"payload":{"turnStarted":{}},"unknown":1})"));
    EXPECT_FALSE(e.messageId);
    EXPECT_FALSE(e.timestamp);
    EXPECT_EQ(e.kind, SessionEventKind::request);
    EXPECT_TRUE(std::holds_alternative<TurnStarted>(e.payload));
    // An id that was read as null is left out when the event is written again, so writing does not
    // give back the exact input.
    EXPECT_FALSE(toJson(e).contains("messageId"));
}

TEST(SessionEventTest, LedgerNumbersStampsAndRebuildsFromItsCount) {
    AITurnEventLedger ledger("T", "S");
    EXPECT_EQ(ledger.count(), 0u);
    EXPECT_FALSE(ledger.openTurnAtTail());
    EXPECT_TRUE(ledger.checkConservation().empty());
    for (int i = 0; i < 3; ++i)
        ledger.append(SessionEventKind::systemReminder, "u", "m", std::nullopt, SystemReminder{"r"});
    // A copy to compare with later: the ledger is rebuilt from it further down, and the events
    // must come through unchanged.
    const auto events = ledger.events();
    for (int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].seq, i);
        EXPECT_EQ(events[i].traceId, "T");
        EXPECT_EQ(events[i].sessionId, "S");
        EXPECT_TRUE(events[i].timestamp);
    }
    auto rebuilt = AITurnEventLedger::replayed(events);
    // Numbering goes on from the number of replayed events: three events hold 0 to 2, so the next
    // one gets 3.
    EXPECT_EQ(rebuilt->append(SessionEventKind::turnStarted, "v", std::nullopt, std::nullopt, TurnStarted{}).seq, 3);
    EXPECT_EQ(rebuilt->events()[1], events[1]);

    // An empty log has no event to take the ids from, so new ones are made. They must differ from
    // each other, and the trace id must read as a UUID.
    auto fresh = AITurnEventLedger::replayed({});
    EXPECT_NE(fresh->traceId(), fresh->sessionId());
    EXPECT_TRUE(UUID::fromString(fresh->traceId()));
}

TEST(SessionEventTest, AppendsFromSeveralThreadsGetDistinctConsecutiveNumbers) {
    AITurnEventLedger ledger("T", "S");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                ledger.append(SessionEventKind::turnStarted, "u", std::nullopt, std::nullopt, TurnStarted{});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ledger.count(), 400u);
    // The check compares each number with its position, so no findings over 400 events means that
    // the numbers run from 0 to 399 with no gap or repeat.
    EXPECT_TRUE(ledger.checkConservation().empty());
}

TEST(SessionEventTest, OpenTurnAtTailGoesByKindsOnly) {
    AITurnEventLedger ledger("T", "S");
    // Shortens the appends below; none of them has a message id, and only the tool call passes a
    // call id.
    auto add = [&](SessionEventKind kind, const char* turn, SessionEventPayload payload,
                   std::optional<std::string> callId = std::nullopt) {
        ledger.append(kind, turn, std::nullopt, std::move(callId), std::move(payload));
    };
    add(SessionEventKind::turnStarted, "A", TurnStarted{});
    add(SessionEventKind::toolCalled, "A", ToolCalled{"n", "{}"}, "c1");
    add(SessionEventKind::turnEnded, "A", TurnEnded{"no_tool_call", 1, 1, {}, {}, false});
    add(SessionEventKind::turnStarted, "B", TurnStarted{});
    add(SessionEventKind::userInput, "B", UserInput{"x", {}, {}});
    // Turn A has its end, while B has a start and none. The newest event is B's user input, so the
    // answer does not depend on the start being last.
    EXPECT_EQ(ledger.openTurnAtTail(), "B");
    const SessionEvent closing = ledger.appendSynthesizedInterruption("B");
    EXPECT_EQ(std::get<TurnEnded>(closing.payload).termination, "interrupted_synthesized");
    // Five events were appended before, with numbers 0 to 4. Once this end is in the ledger, no
    // turn is open any more.
    EXPECT_EQ(closing.seq, 5);
    EXPECT_FALSE(ledger.openTurnAtTail());
}

TEST(SessionEventTest, ConservationReportsBrokenNumbersIdentitiesAndAddresses) {
    // By position the numbers are 0, 1, 3, 3, 4, 5. Only position 2 holds a wrong one; the second
    // 3 sits at position 3 and fits, so the break is reported once and not for what follows.
    std::vector<SessionEvent> log = {event(0, ToolCalled{"n", "{}"}, "later-not"),
                                     event(1, TurnStarted{}),
                                     event(3, ToolResult{{}, "r"}, "c9"),
                                     event(3, ToolResult{{}, "r"}, ""),
                                     event(4, ToolResult{{}, "r"}),
                                     event(5, ToolCalled{"n", "{}"}, "c9")};
    // The other events carry T and S, so this one alone breaks the identity.
    log[1].traceId = "X";
    log[1].sessionId = "Y";
    auto ledger = AITurnEventLedger::replayed(log);
    // Identity comes first, then numbering, then addresses. The call for c9 comes after its
    // result, so it does not count as a target. An empty id is reported, while the result at seq
    // 4, with no id at all, is not, and neither is a call that never gets a result.
    EXPECT_EQ(ledger->checkConservation(),
              (std::vector<std::string>{"id 链不符：seq=1 traceId=X sessionId=Y", "seq 断链：第 2 位实得 seq=3",
                                        "toolResult(seq=3) 无法寻址到先行 toolCalled id=c9",
                                        "toolResult(seq=3) 无法寻址到先行 toolCalled id="}));
}

TEST(SessionEventTest, ReplayRebuildsTheSampleConversation) {
    const std::vector<SessionEvent> log = {
        event(0, UserInput{"make a song", {}, {}}, {}, "m0"),
        event(1, AssistantDelta{"first", "thinking"}, {}, "m1"),
        event(2, ToolCalled{"N", R"({"x":1})"}, "c1"),
        event(3, ToolResult{"N", "result"}, "c1"),
        event(4, AssistantDelta{"second", std::nullopt}, {}, "m2"),
        event(5, TurnEnded{"no_tool_call", 2, 1, {}, "stop", false}),
    };
    const auto p = SessionEventReplay::project(log);
    // Six events give four messages: the call joins the assistant message before it, its result
    // becomes a tool message, and the end of the turn adds nothing.
    ASSERT_EQ(p.messages.size(), 4u);
    EXPECT_EQ(p.messages[0], AIEngineMessage::user("make a song"));
    AIEngineMessage first = AIEngineMessage::assistant(
        "first", std::vector<AIEngineToolCall>{{"c1", "N", R"({"x":1})"}}, "thinking");
    EXPECT_EQ(p.messages[1], first);
    EXPECT_EQ(p.messages[2], AIEngineMessage::tool("c1", "result"));
    EXPECT_EQ(p.messages[3], AIEngineMessage::assistant("second", std::nullopt));
    EXPECT_EQ(p.assistantTexts, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(p.toolCalls, (std::vector<ReplayedToolCall>{{"c1", "N"}}));
    EXPECT_EQ(p.toolNames, (std::map<std::string, std::string>{{"c1", "N"}}));
    // The three checks find nothing when the live side is the projection itself, which is the
    // baseline for the tests of their findings.
    EXPECT_TRUE(SessionEventReplay::divergence(p.messages, p.messages).empty());
    EXPECT_TRUE(SessionEventReplay::undoLedgerDivergence(p.messages, p).empty());
    EXPECT_TRUE(SessionEventReplay::assistantAddressability(p.messages, log).empty());
    EXPECT_EQ(SessionEventReplay::project({}), SessionEventReplay::Projection{});
}

TEST(SessionEventTest, ReplayLeavesRetryStatusLinesOutOfTheConversation) {
    const std::vector<SessionEvent> log = {
        event(0, UserInput{"hi", {}, {}}, {}, "m0"),
        event(1, SystemReminder{"重试模型请求 1/10，2 秒后：触发限流"}),
        event(2, SystemReminder{"<system-reminder>\nslow down\n</system-reminder>"}, {}, "m1"),
        event(3, AssistantDelta{"answer", std::nullopt}, {}, "m2"),
    };
    const auto p = SessionEventReplay::project(log);
    // Of the two reminders, the one with neither a message id nor tags is dropped, and the tagged
    // one with an id becomes a message. With the input and the answer that makes three.
    ASSERT_EQ(p.messages.size(), 3u);
    EXPECT_EQ(p.messages[1].content, "<system-reminder>\nslow down\n</system-reminder>");
    for (const auto& m : p.messages) EXPECT_EQ(m.content->find("重试"), std::string::npos);
}

TEST(SessionEventTest, ReplayHandlesPendingRoundsCompactionsAndAttachments) {
    const std::vector<SessionEvent> log = {
        event(0, ToolCalled{"A", "{}"}),  // no delta, no identifier
        event(1, SystemReminder{"❌ shown only"}),
        event(2, ToolCalled{"B", "{}"}, "c2"),
        event(3, ToolResult{std::nullopt, "r"}, "c2"),
        event(4, ToolCalled{"C", "{}"}, "c3"),  // after a result: a new assistant message
        event(5, AssistantDelta{"dropped", std::nullopt}, {}, "m"),
        event(6, CompactApplied{"fold",
                                {AIEngineMessage::system("s"),
                                 AIEngineMessage::assistant(std::nullopt,
                                                            std::vector<AIEngineToolCall>{{"k", "K", "{}"}})}}),
        event(7, UserInput{"look", std::vector<AIEventImageRef>{{"i", "n", "image/png"}},
                           std::vector<AIEventFileRef>{{"/f", "f", "x", 1}}}),
        event(8, UserInput{"files", std::vector<AIEventImageRef>{},
                           std::vector<AIEventFileRef>{{"/a", "a", "x", 1}, {"/b", "b", "x", 2}}}),
        event(9, AssistantDelta{std::nullopt, std::nullopt}, {}, "m"),
    };
    const auto p = SessionEventReplay::project(log);
    // The compaction replaces what was built so far with its own two messages, and events 7, 8 and
    // 9 add one each.
    ASSERT_EQ(p.messages.size(), 5u);
    EXPECT_EQ(p.messages[0].role, "system");
    // Taken from the compaction's own messages; the earlier calls c2 and c3 are gone with the
    // messages that held them.
    EXPECT_EQ(p.toolCalls, (std::vector<ReplayedToolCall>{{"k", "K"}}));
    // With an image present, the message keeps its attachment lists and its text stays as typed.
    ASSERT_TRUE(p.messages[2].images);
    EXPECT_EQ(p.messages[2].content, "look");
    EXPECT_EQ(p.messages[2].files->size(), 1u);
    // With no images, the files are written into the text instead, one line for each path, then a
    // blank line and the typed text. The empty image list counts as none.
    EXPECT_EQ(p.messages[3].content, "[用户拖入文件：/a]\n[用户拖入文件：/b]\n\nfiles");
    EXPECT_FALSE(p.messages[3].images);
    // A delta with neither text nor reasoning still makes a message, with empty content, but adds
    // no assistant text. "dropped" is missing from the texts too, as it came before the
    // compaction.
    EXPECT_EQ(p.messages[4], AIEngineMessage::assistant("", std::nullopt));
    EXPECT_TRUE(p.assistantTexts.empty());
    EXPECT_TRUE(p.toolNames.empty());

    // Before the compaction: the first two calls shared one message, the third began another.
    const auto early = SessionEventReplay::project({log.begin(), log.begin() + 5});
    ASSERT_EQ(early.messages.size(), 3u);
    EXPECT_EQ(early.messages[0].toolCalls->size(), 2u);
    // The call without an identifier keeps its place in the message under an empty id, but the
    // list of replayed calls leaves it out.
    EXPECT_EQ((*early.messages[0].toolCalls)[0].id, "");
    EXPECT_EQ(early.toolCalls, (std::vector<ReplayedToolCall>{{"c2", "B"}, {"c3", "C"}}));
}

TEST(SessionEventTest, DivergenceFindingsNameCountsPositionsAndTexts) {
    // Longer than the 40 characters that a finding quotes, so the expected text below shows the
    // cut.
    const std::string fifty(50, 'a');
    const std::vector<AIEngineMessage> live = {AIEngineMessage::user(fifty), AIEngineMessage::user("same"),
                                               AIEngineMessage::user("x")};
    // Its content stays unset, which the finding writes as nil and not as an empty text.
    AIEngineMessage absent;
    absent.role = "assistant";
    const std::vector<AIEngineMessage> projected = {absent, AIEngineMessage::user("same")};
    // The counts are compared first, then only the positions that both sides have. Position 1 is
    // equal and the third live message has no partner, so position 0 is the only one named.
    EXPECT_EQ(SessionEventReplay::divergence(live, projected),
              (std::vector<std::string>{"消息条数不一致：live=3 projected=2",
                                        "第 0 条消息不一致：live(role=user content=" + std::string(40, 'a') +
                                            ") ≠ projected(role=assistant content=nil)"}));
    SessionEventReplay::Projection p;
    p.toolCalls = {{"c1", "say \"hi\""}};
    // The live messages hold no tool calls, so their list is empty. Names are printed in quotes,
    // with the quotes inside them escaped.
    EXPECT_EQ(SessionEventReplay::undoLedgerDivergence(live, p),
              (std::vector<std::string>{R"(undo 台账不一致：live=[] projected=["say \"hi\""])"}));
    const std::vector<AIEngineMessage> twice = {AIEngineMessage::assistant("t", std::nullopt),
                                                AIEngineMessage::assistant("t", std::nullopt)};
    // One event can account for only one message, so the second of two equal texts is reported
    // although its text does occur in the log.
    EXPECT_EQ(SessionEventReplay::assistantAddressability(twice, {event(0, AssistantDelta{"t", {}})}),
              (std::vector<std::string>{"assistant 文本无法寻址到事件：t"}));
}

// Keeps its own shared handles on what the session is given, so that a test can script the answers
// beforehand and read the ledger afterwards.
class SessionEventRecordingTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    std::shared_ptr<testing::ScriptedBackend> backend = std::make_shared<testing::ScriptedBackend>();
    std::shared_ptr<testing::FakeHostExecutor> host = std::make_shared<testing::FakeHostExecutor>();
    std::shared_ptr<AITurnEventLedger> ledger = std::make_shared<AITurnEventLedger>("T", "S");
    CancellationToken token;
};

TEST_F(SessionEventRecordingTest, ATurnRecordsItsStepsAndReplaysToItsHistory) {
    host->on("getTrackNotes", [](const Json&) { return std::string("notes"); });
    // The first answer asks for a tool, which makes the turn send a second request; the plain text
    // of the second script then ends it.
    backend->push(testing::StreamScript::calls({testing::toolCall("c1", "getTrackNotes")}, "looking"));
    backend->push(testing::StreamScript::text("done"));
    auto session = AIEngineSession::create(backend, {}, std::nullopt, std::nullopt, ledger);
    session->hostToolExecutor = host;
    // Restored messages leave no event: the first kind recorded below is the user input appended
    // after them.
    session->restoreHistory({AIEngineMessage::system("sys")});
    session->appendUserMessage("hi");
    // Must be set before the turn runs, since the model name it gives goes into the turnStarted
    // and request events.
    session->turnFactsProvider = [] { return TurnFacts{"model-x", "high"}; };
    EXPECT_EQ(session->runTurn("turn", token).termination, TurnTermination::noToolCall);

    std::vector<std::string> kinds;
    for (const auto& e : ledger->events()) kinds.push_back(toString(e.kind));
    // The user input comes before turnStarted because it was appended before the turn ran. Two
    // rounds follow, each with a request, its usage and a delta; only the first has a tool call
    // and a result.
    EXPECT_EQ(kinds, (std::vector<std::string>{"userInput", "turnStarted", "request", "usageReport", "assistantDelta",
                                               "toolCalled", "toolResult", "request", "usageReport", "assistantDelta",
                                               "turnEnded"}));
    EXPECT_TRUE(ledger->checkConservation().empty());
    const auto events = ledger->events();
    EXPECT_EQ(std::get<TurnStarted>(events[1].payload), (TurnStarted{"model-x", "high"}));
    EXPECT_EQ(std::get<Request>(events[2].payload), (Request{1, 1, "model-x", 2}));
    EXPECT_EQ(events[6].toolCallId, "c1");
    // Two requests and one tool call were made, hence 2 and 1.
    EXPECT_EQ(std::get<TurnEnded>(events.back().payload), (TurnEnded{"no_tool_call", 2, 1, {}, "stop", false}));

    // The log replays to the history minus the system prompt, which no event carries.
    auto history = session->historyMessages();
    // The system prompt was restored first, so it stands at the front of the history.
    history.erase(history.begin());
    EXPECT_EQ(SessionEventReplay::project(events).messages, history);

    const auto file = temp.path() / "events.jsonl";
    std::string lines;
    // One object to a line, each closed by a newline, as the reader below expects one event per
    // line.
    for (const auto& e : events) lines += json::write(toJson(e)) + "\n";
    testing::writeText(file, lines);
    EXPECT_TRUE(testing::pythonReadsSortedJsonLines(file, temp.path()));
    // Only the number of events is compared here; that each kind of payload survives the trip is
    // checked in the round trip test.
    EXPECT_EQ(sessionEventsFromJson(json::parse(json::write(toJson(events)))).size(), events.size());
}

}  // namespace
}  // namespace qarn
