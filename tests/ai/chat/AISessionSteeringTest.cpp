/*
 * Drives one chat session with scripted model answers and checks what its steering queue, chat
 * history, event ledger and cards hold afterwards. A test fills script.answers, sends or queues
 * text, then pumps the main loop until the session is idle or a request count is reached, and
 * reads the session's state directly. The answers have to be in place before the turn that uses
 * them, and the loop has to run before a turn's result can be read. The compaction tests add a
 * summariser that can be held or made to fail, and the smoke tests compare the arranger's project
 * before and after a run.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "ScriptedSession.h"
#include "ScriptedTurns.h"
#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AISessionSmokeRunner.h"
#include "ai/chat/AISessionStore.h"
#include "ai/engine/AIContextCompactionPolicy.h"
#include "ai/engine/AIContextSummarizer.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace ai_session_steering_test {

using Message = AIService::Message;
using testing::kPatience;

using testing::Script;
constexpr auto text = Script::text;
constexpr auto toolCall = Script::toolCall;
constexpr auto hang = Script::hang;

class SteeringTest : public ::testing::Test, public testing::ScriptedSession {
public:
    SteeringTest() {}
    // These resets act on static state that outlives the fixture, so a path or debug setting made
    // in one test does not carry over into the next.
    ~SteeringTest() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // All three have to be clear: a session that has stopped thinking but still holds its stream
    // task or running turn has not ended its turn.
    bool idle() { return !session->streamTask && !session->isThinking.get() && !session->runningTurn; }
    // Returns false when kPatience runs out, so callers assert on it. Call it after send(),
    // because a session that has not started a turn counts as idle too.
    bool runTurnToEnd() {
        return MainLoop::shared().runUntil([&] { return idle(); }, kPatience);
    }
    std::vector<std::string> queueTexts() const {
        std::vector<std::string> texts;
        for (const auto& item : session->steerQueue.get()) texts.push_back(item.text);
        return texts;
    }
    size_t eventCount(SessionEventKind kind) const {
        size_t count = 0;
        for (const SessionEvent& event : session->eventLedger->events())
            if (event.kind == kind) ++count;
        return count;
    }
    // Gives one "role:content" string per message, such as "user:a"; a message without content
    // ends at the colon. Comparing these lists shows a changed history even when its length is the
    // same.
    std::vector<std::string> historyTexts() const {
        std::vector<std::string> texts;
        for (const Message& message : session->chatHistory)
            texts.push_back(message.role + ":" + message.content.value_or(""));
        return texts;
    }
    // Finds the first item with this text. A text that is not queued gives a random id, which the
    // queue operations then treat as an unknown item.
    UUID idOf(const std::string& text) const {
        for (const auto& item : session->steerQueue.get())
            if (item.text == text) return item.id;
        return UUID::random();
    }
    // Returns the first match, so a test needs distinct card texts. ADD_FAILURE does not stop the
    // test: the caller goes on with an empty card, and the failure is still reported.
    AISession::Card cardWithText(const std::string& text) const {
        for (const AISession::Card& card : session->messages.get())
            if (card.text == text) return card;
        ADD_FAILURE() << "no card " << text;
        return {};
    }
};

// --- Steering queue -----------------------------------------------------------------------------------

TEST_F(SteeringTest, QueueOperationsKeepOrderAndIgnoreUnknownItems) {
    session->enqueueSteer("", "typed");
    EXPECT_TRUE(session->steerQueue.get().empty());
    EXPECT_EQ(eventCount(SessionEventKind::steerQueued), 0U) << "an empty text records nothing";

    struct Case {
        const char* name;
        std::function<void(SteeringTest&)> act;
        std::vector<std::string> expected;
    };
    // Each case starts from A, B, C. The ids are looked up inside the lambdas because the items
    // are queued afresh for every case. Moving to -1 or to 3 leaves the order alone instead of
    // clamping to an end, and editing removes the item while handing its text back.
    const std::vector<Case> cases = {
        {"reorder B, A",
         [](SteeringTest& t) {
             t.session->reorderSteer({t.idOf("B").string(), t.idOf("A").string()});
         },
         {"B", "A", "C"}},
        {"unparsable id takes no index",
         [](SteeringTest& t) {
             // The bad string is dropped before positions are given out, so C gets index 0 and the
             // rest follow in their old order: C, A, B.
             t.session->reorderSteer({"not-an-id", t.idOf("C").string()});
         },
         {"C", "A", "B"}},
        {"unknown id takes its index",
         [](SteeringTest& t) {
             // This id parses, so it uses up index 0 although no item has it. C gets index 1 and A
             // stays ahead of it: A, C, B.
             t.session->reorderSteer({UUID::random().string(), t.idOf("C").string()});
         },
         {"A", "C", "B"}},
        {"move to the head", [](SteeringTest& t) { t.session->moveSteer(t.idOf("C"), 0); }, {"C", "A", "B"}},
        {"move to own place", [](SteeringTest& t) { t.session->moveSteer(t.idOf("B"), 1); }, {"A", "B", "C"}},
        {"move negative", [](SteeringTest& t) { t.session->moveSteer(t.idOf("B"), -1); }, {"A", "B", "C"}},
        {"move past the end", [](SteeringTest& t) { t.session->moveSteer(t.idOf("A"), 3); }, {"A", "B", "C"}},
        {"remove", [](SteeringTest& t) { t.session->removeSteer(t.idOf("B")); }, {"A", "C"}},
        {"remove unknown", [](SteeringTest& t) { t.session->removeSteer(UUID::random()); }, {"A", "B", "C"}},
        {"edit unknown", [](SteeringTest& t) { EXPECT_FALSE(t.session->editSteer(UUID::random())); }, {"A", "B", "C"}},
        {"edit", [](SteeringTest& t) { EXPECT_EQ(t.session->editSteer(t.idOf("A")), "A"); }, {"B", "C"}},
    };
    for (const Case& c : cases) {
        // Setting the queue directly clears what the last case left without recording any event,
        // which keeps the event totals below exact.
        session->steerQueue.set({});
        for (const char* text : {"A", "B", "C"}) session->enqueueSteer(text, "typed");
        c.act(*this);
        EXPECT_EQ(queueTexts(), c.expected) << c.name;
    }
    // Eleven cases with three texts each make 33 events. The empty text at the start added none.
    EXPECT_EQ(eventCount(SessionEventKind::steerQueued), 3 * cases.size());
    EXPECT_EQ(eventCount(SessionEventKind::steerApplied), 0U) << "taking back or deleting records no application";
    session->steerQueue.set({});
    session->enqueueSteer(" ", "typed");
    EXPECT_EQ(queueTexts(), std::vector<std::string>{" "}) << "a blank text is a message";
    EXPECT_EQ(session->steerQueue.get().front().kind, "typed");
}

TEST_F(SteeringTest, PromotingDropsTheQueueStopsTheTurnAndSendsTheItem) {
    // The first answer hangs to keep the first turn open while texts are queued; the second is for
    // the promoted item.
    script.answers = {hang(), text("好")};
    session->send("first");
    // The hanging answer must be taken by the first turn before anything is promoted, or the
    // promoted text could receive it.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return script.requestCount() == 1; }, kPatience));
    for (const char* text : {"A", "B", "C"}) session->enqueueSteer(text, "typed");

    session->promoteSteer(UUID::random());
    EXPECT_EQ(queueTexts().size(), 3U) << "an unknown item cancels nothing";
    EXPECT_TRUE(session->isThinking.get());

    // Promoting B discards A and C along with it, stops the hanging turn and sends B as the second
    // request. Only B counts as applied.
    session->promoteSteer(idOf("B"));
    EXPECT_TRUE(session->steerQueue.get().empty());
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(script.requestCount(), 2U);
    EXPECT_EQ(session->messages.get().back().text, "好");
    EXPECT_EQ(cardWithText("B").isUser, true);
    EXPECT_EQ(eventCount(SessionEventKind::steerApplied), 1U);
}

TEST_F(SteeringTest, TheQueueDrainsOneMessageAfterEachTurn) {
    script.answers = {text("one"), text("two"), text("three")};
    session->send("first");
    session->enqueueSteer("second", "typed");
    session->enqueueSteer("third", "typed");
    // Idle alone is not enough, since the session could be seen idle between two queued messages;
    // the third request must have gone out as well.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return script.requestCount() == 3 && idle(); }, kPatience));
    EXPECT_TRUE(session->steerQueue.get().empty());
    std::vector<std::string> users;
    for (const AISession::Card& card : session->messages.get())
        if (card.isUser) users.push_back(card.text);
    EXPECT_EQ(users, (std::vector<std::string>{"first", "second", "third"}));
    // "first" was sent directly, so only the two queued texts count as applied.
    EXPECT_EQ(eventCount(SessionEventKind::steerApplied), 2U);
}

TEST_F(SteeringTest, ARefusedDrainPutsTheHeadBackAndKeepsItsEvent) {
    session->enqueueSteer("A", "typed");
    session->enqueueSteer("B", "typed");
    // With no key and an endpoint that is not local, the send is refused, which is the case the
    // drain has to undo.
    store->update([](AppSettings& settings) {
        settings.aiApiKey.clear();
        settings.aiEndpoint = "https://api.example.invalid/v1/chat/completions";
    });
    session->autoDrainSteerQueue();
    // A returns to the head, not the tail, and B is not tried in its place. The applied event
    // recorded for A stays in the ledger although A is queued again.
    EXPECT_EQ(queueTexts(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(eventCount(SessionEventKind::steerApplied), 1U);
    EXPECT_EQ(script.requestCount(), 0U);
}

TEST_F(SteeringTest, AnInterceptorConsumesCommandsUntilOneStartsACompaction) {
    std::vector<std::string> handled;
    // Returning true tells the drain that the text was dealt with, so it moves on to the next item
    // without sending anything. One drain call therefore empties the queue.
    session->steerDrainInterceptor = [&](const std::string& text) {
        handled.push_back(text);
        return true;
    };
    for (const char* text : {"/a", "/b", "/c"}) session->enqueueSteer(text, "command");
    session->autoDrainSteerQueue();
    EXPECT_EQ(handled, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_TRUE(session->steerQueue.get().empty());
    EXPECT_EQ(eventCount(SessionEventKind::steerApplied), 3U);

    handled.clear();
    session->steerDrainInterceptor = [&](const std::string& text) {
        handled.push_back(text);
        // Setting the flag here plays the part of a command that starts a compaction. The drain
        // has to look at it after each command: /x is consumed and /y stays queued.
        session->compactSummaryInFlight = true;
        return true;
    };
    for (const char* text : {"/x", "/y"}) session->enqueueSteer(text, "command");
    session->autoDrainSteerQueue();
    EXPECT_EQ(handled, std::vector<std::string>{"/x"});
    EXPECT_EQ(queueTexts(), std::vector<std::string>{"/y"});
}

// --- Manual compaction ----------------------------------------------------------------------------------

// A summariser whose summary passes the checks; it can hold its answer until released.
class FakeSummarizer final : public AIContextSummarizing {
public:
    bool fail = false;
    // Set this before the compaction starts. A waiting call is woken by release(), not by a change
    // to this flag.
    bool holdUntilReleased = false;

    // Blocks the calling thread while held, so the session must call it away from the main loop;
    // the tests keep pumping that loop and call release() from there.
    AIContextSummarizerOutcome summarize(const std::vector<AIEngineMessage>&, const std::vector<std::string>& intents,
                                         const std::vector<std::string>& undoTags, int64_t) override {
        {
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            // released_ stays true once set, so a release() that comes before this call is not
            // lost, and later calls do not block.
            changed_.wait(lock, [&] { return !holdUntilReleased || released_; });
        }
        // Checked after the wait, so a failing summary can be held back too.
        if (fail) return AIContextSummarizerModelFailure{AIProviderFailureCode::transport, "boom"};
        std::string summary;
        // Echoes what it was given, one entry per line: every segment tag followed by " x", then
        // the intents, then the undo tags. With the single intent "request 0" and no undo tags,
        // the last line is "request 0".
        for (const char* tag : AIContextSummarizer::segmentTags) summary += std::string(tag) + " x\n";
        for (const std::string& intent : intents) summary += intent + "\n";
        for (const std::string& tag : undoTags) summary += tag + "\n";
        return AIContextSummarizerSuccess{summary, 0, 0};
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};

class CompactionTest : public SteeringTest {
protected:
    CompactionTest() {
        // The factory hands out the fixture's own instance, so flags that a test sets on
        // summarizer also apply to the compaction it starts later.
        session->compactionSummarizerFactory = [this] { return summarizer; };
    }
    // Rounds of the user's text and the model's answer.
    void talk(int rounds) {
        // Each plain round adds two messages to the history, so talk(8) leaves 16. A failed
        // assertion in here ends talk() but not the calling test.
        for (int i = 0; i < rounds; ++i) {
            script.answers.push_back(text("answer " + std::to_string(i)));
            session->send("request " + std::to_string(i));
            ASSERT_TRUE(runTurnToEnd());
        }
    }
    // Keeps ledger order, so back() is the newest reminder and the one before it is the marker
    // written just ahead of it.
    std::vector<std::string> reminders() const {
        std::vector<std::string> texts;
        for (const SessionEvent& event : session->eventLedger->events())
            if (const auto* reminder = std::get_if<sessionevents::SystemReminder>(&event.payload))
                texts.push_back(reminder->text);
        return texts;
    }
    // Returns true at once when no compaction is running, so call it after
    // compactContextWithSummary() has returned true.
    bool compactionDone() {
        return MainLoop::shared().runUntil([&] { return !session->compactSummaryInFlight; }, kPatience);
    }

    std::shared_ptr<FakeSummarizer> summarizer = std::make_shared<FakeSummarizer>();
};

TEST_F(CompactionTest, ASummaryReplacesTheOldRoundsAndLeavesACheckpoint) {
    talk(8);
    const size_t before = session->chatHistory.size();
    // True means started, not finished: the summary is applied later while the loop runs. That is
    // why the second call, made before any pumping, finds the first still in flight.
    ASSERT_TRUE(session->compactContextWithSummary());
    EXPECT_FALSE(session->compactContextWithSummary()) << "a second compaction while one runs is refused";
    ASSERT_TRUE(compactionDone());
    EXPECT_LT(session->chatHistory.size(), before);
    const auto texts = reminders();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[[marker]] compact running"), texts.end());
    bool checkpoint = false;
    // The reminder text alone does not prove that the summary was applied; the CompactApplied
    // event does, and its trigger must name the manual path.
    for (const SessionEvent& event : session->eventLedger->events())
        if (const auto* applied = std::get_if<sessionevents::CompactApplied>(&event.payload))
            checkpoint = checkpoint || applied->trigger == "manual";
    EXPECT_TRUE(checkpoint);
}

TEST_F(CompactionTest, WritesDuringTheCompactionKeepTheHistoryEvenAtTheSameLength) {
    talk(8);
    summarizer->holdUntilReleased = true;
    ASSERT_TRUE(session->compactContextWithSummary());
    // Wait until the summariser has been entered, so that the rewind and the new turn happen while
    // it works on the older history.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return summarizer->started(); }, kPatience));
    // The last round rewound and a new one in its place: as many messages as at the start.
    const size_t count = session->chatHistory.size();
    // Rewinding the last round takes the history from 16 messages to 14, and the fresh round
    // brings it back to 16. A check on the length alone would miss the change.
    const auto plan = session->rewindPlan(cardWithText("request 7").id);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(session->confirmRewind(*plan));
    script.answers.push_back(text("fresh answer"));
    session->send("fresh request");
    ASSERT_TRUE(runTurnToEnd());
    ASSERT_EQ(session->chatHistory.size(), count);
    // Taken before the release, so it records the history that the late summary has to leave
    // untouched.
    const std::vector<std::string> expected = historyTexts();

    summarizer->release();
    ASSERT_TRUE(compactionDone());
    EXPECT_EQ(historyTexts(), expected) << "a summary of the older history must not replace the new turn";
    const auto texts = reminders();
    ASSERT_GE(texts.size(), 2U);
    EXPECT_EQ(texts[texts.size() - 2], "[[marker]] compact failed");
    EXPECT_EQ(texts.back(), "❌ /compact 未应用：压缩期间有新消息进入（历史已变化），请重试");
}

TEST_F(CompactionTest, AFailedSummaryThatFoldingCannotHelpWritesTheFailure) {
    talk(8);
    summarizer->fail = true;
    const auto before = historyTexts();
    ASSERT_TRUE(session->compactContextWithSummary());
    ASSERT_TRUE(compactionDone());
    const auto texts = reminders();
    ASSERT_GE(texts.size(), 2U);
    EXPECT_EQ(texts[texts.size() - 2], "[[marker]] compact failed");
    // rfind with position 0 can match only at the start, so this is a prefix test; the failure
    // detail after it is left open.
    EXPECT_EQ(texts.back().rfind("❌ /compact 压缩失败：", 0), 0U) << texts.back();
    EXPECT_EQ(historyTexts(), before) << "the text-only rounds leave the fold nothing to fold";
}

TEST_F(CompactionTest, NothingToCompactWritesTheNoopMarker) {
    talk(1);
    // A single round still starts a compaction and returns true. That there was nothing to do
    // shows in the marker and in the unchanged two messages.
    ASSERT_TRUE(session->compactContextWithSummary());
    ASSERT_TRUE(compactionDone());
    EXPECT_EQ(reminders().back(), "[[marker]] compact noop");
    EXPECT_EQ(session->chatHistory.size(), 2U);
}

TEST_F(CompactionTest, RefusedDuringATurn) {
    script.answers = {hang()};
    session->send("x");
    // Counted after the send, so the events of the turn itself stay out of the comparison; a
    // refusal must add none.
    const size_t events = session->eventLedger->events().size();
    EXPECT_FALSE(session->compactContextWithSummary());
    EXPECT_EQ(session->eventLedger->events().size(), events);
    // Ends the hanging turn before the fixture is torn down.
    session->cancel();
}

// --- Rewind -------------------------------------------------------------------------------------------------

TEST_F(SteeringTest, RewindCutsAtTheUserInputPastHiddenReminders) {
    script.answers = {text("A1"), text("B1")};
    session->send("a");
    ASSERT_TRUE(runTurnToEnd());
    session->send("b");
    ASSERT_TRUE(runTurnToEnd());
    // A reminder the driver hid in the history after the user's input.
    Message reminder;
    reminder.role = "user";
    reminder.content = "（提醒）";
    // The reminder has the user role as well, so a rewind that looked for the last user message in
    // the history would cut here and leave "b" and its answer behind.
    session->appendHistory(reminder, std::nullopt, true);

    const UUID target = cardWithText("b").id;
    const std::vector<std::string> anchors = cardWithText("b").turnAnchors;
    // A set, because an anchor that both cards carry must count once in the size check below.
    std::set<std::string> cut(anchors.begin(), anchors.end());
    for (const std::string& anchor : cardWithText("B1").turnAnchors) cut.insert(anchor);
    const auto plan = session->rewindPlan(target);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->totalRounds, 1);
    EXPECT_EQ(plan->removedCardTexts, (std::vector<std::string>{"✕ 你：b", "✕ AI·B1"}));
    // The history goes from a, A1, b, B1, reminder to a, A1: everything from the chosen input
    // onward goes, the hidden reminder included.
    ASSERT_TRUE(session->confirmRewind(*plan));
    EXPECT_EQ(historyTexts(), (std::vector<std::string>{"user:a", "assistant:A1"}));
    ASSERT_FALSE(anchors.empty());
    EXPECT_TRUE(session->prunedTurnIds.count(anchors.front()));
    EXPECT_EQ(session->prunedTurnIds.size(), cut.size() + 1) << "the cut anchors and the checkpoint";
    EXPECT_EQ(session->messages.get().back().text, "A1");
}

TEST_F(SteeringTest, RewindIsRefusedWhileATurnRuns) {
    script.answers = {text("A1"), hang()};
    session->send("a");
    ASSERT_TRUE(runTurnToEnd());
    session->send("b");
    // Planning is allowed during a turn because it changes nothing. The refusal comes at
    // confirmation, which must leave both the cards and the pruned ids as they were.
    const auto plan = session->rewindPlan(cardWithText("a").id);
    ASSERT_TRUE(plan);
    const auto cards = session->messages.get().size();
    EXPECT_FALSE(session->confirmRewind(*plan));
    EXPECT_EQ(session->messages.get().size(), cards);
    EXPECT_TRUE(session->prunedTurnIds.empty());
    session->cancel();
}

TEST_F(SteeringTest, RewindPlanPreviewsAndCountsRounds) {
    std::vector<AISession::Card> cards;
    AISession::Card welcome;
    welcome.text = "welcome";
    welcome.isSystemNotice = true;
    cards.push_back(welcome);
    for (int i = 0; i < 7; ++i) {
        AISession::Card user;
        user.isUser = true;
        // Each round repeats its own letter 100 times, from a to g, which tells the rounds apart
        // and makes the text long enough for the preview to be cut.
        user.text = std::string(100, static_cast<char>('a' + i));
        cards.push_back(user);
        AISession::Card answer;
        answer.text = "answer";
        cards.push_back(answer);
    }
    session->messages.set(cards);
    EXPECT_FALSE(session->rewindPlan(welcome.id)) << "a notice is no target";
    EXPECT_FALSE(session->rewindPlan(UUID::random()));

    // Choosing an answer selects its whole round, so the plan starts at the user card before it
    // and covers all seven rounds.
    const auto all = session->rewindPlan(cards[2].id);  // the first round's answer
    ASSERT_TRUE(all);
    EXPECT_EQ(all->totalRounds, 7);
    // Of seven rounds two are folded, which leaves five to show; the single round further down
    // folds none.
    EXPECT_EQ(all->foldedRoundCount(), 2);
    EXPECT_FALSE(all->affectsProject());
    // The preview keeps 40 of the 100 letters.
    EXPECT_EQ(all->removedCardTexts.front(), "✕ 你：" + std::string(40, 'a'));

    const auto last = session->rewindPlan(cards.back().id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->totalRounds, 1);
    EXPECT_EQ(last->foldedRoundCount(), 0);
    ASSERT_TRUE(session->confirmRewind(*last));
    // The answer was the target, but its user card goes with it: 15 cards become 13.
    EXPECT_EQ(session->messages.get().size(), cards.size() - 2);
    EXPECT_EQ(session->messages.get().front().text, "welcome");
}

TEST_F(SteeringTest, CardOfATurnAnchor) {
    script.answers = {text("A1")};
    session->send("a");
    ASSERT_TRUE(runTurnToEnd());
    const AISession::Card user = cardWithText("a");
    ASSERT_FALSE(user.turnAnchors.empty());
    const auto found = session->card(user.turnAnchors.front());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, user.id);
    EXPECT_FALSE(session->card("no-such-turn"));
}

// --- Session store --------------------------------------------------------------------------------------

TEST_F(SteeringTest, TheStoreHoldsOneSessionAndStopsThePrevious) {
    auto sessions = AISessionStore::make();
    EXPECT_FALSE(sessions->activeSession());
    // Set before newSession(), as the new session is expected to hand out this root through its
    // own provider.
    sessions->newSessionProjectRootProvider = [] { return std::optional<std::filesystem::path>("/tmp/p"); };
    auto first = sessions->newSession(arranger, player, *store, std::string("main"), true);
    EXPECT_EQ(sessions->activeSession(), first);
    EXPECT_EQ(first->threadID, "main");
    ASSERT_TRUE(first->sessionState);
    EXPECT_EQ(first->liveProjectRootProvider(), std::filesystem::path("/tmp/p"));
    // The pointer is kept because an export gives the session a new state object. Comparing
    // pointers therefore shows whether an export took place.
    const auto firstState = first->sessionState;

    first->engineStreamProvider = script.provider();
    script.answers = {hang()};
    first->send("x");
    ASSERT_TRUE(first->isThinking.get());
    // Changed after the first session was made, so 133 can reach that session's state only through
    // the export done when the next session replaces it.
    ASSERT_TRUE(arranger.setTempo(133));
    auto second = sessions->newSession(arranger, player, *store, std::nullopt, true);
    EXPECT_FALSE(first->isThinking.get()) << "the previous session's turn is stopped";
    ASSERT_NE(first->sessionState, firstState);
    EXPECT_EQ(first->sessionState->state.arrangement.tempo(), 133) << "the outgoing session got the project";
    EXPECT_EQ(sessions->sessions.get(), std::vector<std::shared_ptr<AISession>>{second});
    EXPECT_EQ(second->sessionState->state.arrangement.tempo(), 133);

    const auto secondState = second->sessionState;
    // With false as the last argument the outgoing session keeps the very same state object.
    auto third = sessions->newSession(arranger, player, *store, std::nullopt, false);
    EXPECT_EQ(second->sessionState, secondState) << "nothing exported without exportOutgoing";

    int notifications = 0;
    Subscription watch = sessions->willChange.subscribe([&] { ++notifications; });
    // A change inside the session has to reach observers of the store, and exactly once.
    third->onSync();
    EXPECT_EQ(notifications, 1);

    // An active id that matches no held session gives no active session, rather than falling back
    // to the one still in the list.
    sessions->activeSessionID.set(UUID::random());
    EXPECT_FALSE(sessions->activeSession());
    sessions->removeAll();
    EXPECT_TRUE(sessions->sessions.get().empty());
    EXPECT_FALSE(sessions->activeSessionID.get());
}

// --- Smoke runner -------------------------------------------------------------------------------------------

class SmokeTest : public SteeringTest {
protected:
    // Returns whether the completion callback came in time. It waits three times the usual
    // patience, since a run goes through several tool answers and then the rollback.
    bool runSmoke(double timeout) {
        bool finished = false;
        AISessionSmokeRunner::run(session, timeout, [&] { finished = true; });
        return MainLoop::shared().runUntil([&] { return finished; }, kPatience * 3);
    }
    std::string lastCardText() const { return session->messages.get().back().text; }
    static Script::Answer addTrack(const std::string& id) {
        return toolCall(id, "addCustomTrack", R"({"name":"Lead","program":80})");
    }
    // Names the track "Lead" that addTrack() creates, so it has to come after that answer in the
    // script.
    static Script::Answer writeNotes(const std::string& id) {
        return toolCall(id, "writeNotes", R"({"track":"Lead","notes":[{"note":60,"tick":0,"dur":240}]})");
    }
};

TEST_F(SmokeTest, TalliesTheTurnsToolsAndRollsTheProjectBack) {
    // Three of the four answers call a tool, and the report gives 3 rounds; the closing text adds
    // none. The three edits form one undo unit, so the rollback is reported as 1.
    script.answers = {addTrack("c1"), writeNotes("c2"), writeNotes("c3"), text("完成")};
    const Arrangement before = arranger.arrangement();
    const size_t depth = arranger.undoStack().depth();
    ASSERT_TRUE(runSmoke(30));
    const std::string result = lastCardText();
    // The elapsed time differs from run to run, so the report is checked in two pieces around it.
    EXPECT_NE(result.find("🟢 真实模型冒烟完成：轮数=3 工具=[addCustomTrack×1, writeNotes×2] 耗时="),
              std::string::npos)
        << result;
    EXPECT_NE(result.find("s 错误=无 已回滚=1 个 undo 单元（工程未改动）"), std::string::npos) << result;
    EXPECT_EQ(session->messages.get().at(1).text,
              "🟡 真实模型冒烟开始（模型=m-1，完成后自动撤销工程改动）");
    EXPECT_TRUE(arranger.arrangement() == before);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

TEST_F(SmokeTest, ATurnStillRunningAtTheDeadlineIsStoppedBeforeTheRollback) {
    // The track is added first and the next request hangs, so the 0.6 deadline falls while an edit
    // is already in the project.
    script.answers = {addTrack("c1"), hang()};
    const Arrangement before = arranger.arrangement();
    ASSERT_TRUE(runSmoke(0.6));
    EXPECT_TRUE(idle()) << "the turn was stopped";
    EXPECT_TRUE(arranger.arrangement() == before);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_NE(lastCardText().find("（工程未改动）"), std::string::npos) << lastCardText();
    // Whatever the stopped turn still had in flight does not land after the rollback.
    MainLoop::shared().drain();
    EXPECT_TRUE(arranger.arrangement() == before);
}

TEST_F(SmokeTest, AtTheUndoCapTheRollbackStillRestoresTheProject) {
    // Goes five steps past the cap. The tempo runs from 60 to 159 and starts again at 60, so
    // neighbouring steps differ and each one is a real change.
    for (size_t i = 0; i < UndoStack::maxSteps + 5; ++i)
        ASSERT_TRUE(arranger.setTempo(60 + static_cast<double>(i % 100)));
    // At the cap another unit cannot raise the depth, so comparing depths before and after would
    // not show that there is something to undo.
    ASSERT_EQ(arranger.undoStack().depth(), UndoStack::maxSteps);
    script.answers = {addTrack("c1"), text("完成")};
    const Arrangement before = arranger.arrangement();
    ASSERT_TRUE(runSmoke(30));
    EXPECT_TRUE(arranger.arrangement() == before);
    EXPECT_NE(lastCardText().find("已回滚=1 个 undo 单元（工程未改动）"), std::string::npos) << lastCardText();
}

// Under local supply there is no key to check: a ready engine (a local endpoint) runs the smoke
// turn; one still loading is reported as a failure with the send path's own text, nothing sent.
TEST_F(SmokeTest, UnderLocalSupplyTheSmokeRunsWithoutAKey) {
    struct Case {
        const char* endpoint;
        bool ready;
    };
    // Both cases use local supply mode with no key. The loopback endpoint counts as a ready
    // engine, the other as one that is still loading.
    for (const Case c : {Case{"http://127.0.0.1:18080/v1/chat/completions", true},
                         Case{"https://api.example.invalid/v1/chat/completions", false}}) {
        SCOPED_TRACE(c.endpoint);
        store->update([&](AppSettings& settings) {
            settings.aiSupplyMode = AISupplyMode::local;
            settings.aiApiKey.clear();
            settings.aiEndpoint = c.endpoint;
            settings.aiModel = "q";
            settings.localAIEngine.enabled = true;
            settings.localAIEngine.modelPath = "/models/q.gguf";
        });
        // Clears the error of an earlier case, so that it cannot turn up in this one's report.
        session->errorMessage.set(std::nullopt);
        const size_t requests = script.requestCount();
        {
            std::lock_guard lock(script.mutex);
            // Keeps as many entries as requests already made, so the answers added next line up
            // with the coming requests. After a case that used four, the new ones start at index
            // 4.
            script.answers.resize(requests);
            script.answers.insert(script.answers.end(),
                                  {addTrack("l1"), writeNotes("l2"), writeNotes("l3"), text("完成")});
        }
        const Arrangement before = arranger.arrangement();
        ASSERT_TRUE(runSmoke(30));
        const std::string result = lastCardText();
        EXPECT_TRUE(arranger.arrangement() == before);
        EXPECT_EQ(arranger.aiTurnDepth(), 0);
        if (c.ready) {
            EXPECT_EQ(
                result.rfind(
                    "🟢 真实模型冒烟完成：轮数=3 工具=[addCustomTrack×1, writeNotes×2] 耗时=", 0),
                0u)
                << result;
            EXPECT_TRUE(result.ends_with("错误=无 已回滚=1 个 undo 单元（工程未改动）")) << result;
        } else {
            EXPECT_EQ(script.requestCount(), requests) << "a loading engine gets no request";
            // Nothing was sent, so the report has 0 rounds, no tools and 0 units rolled back, with
            // the loading message as its error.
            EXPECT_EQ(result.rfind("🔴 真实模型冒烟完成：轮数=0 工具=[无] 耗时=", 0), 0u) << result;
            EXPECT_NE(result.find("错误=本地模型加载中"), std::string::npos) << result;
            EXPECT_TRUE(result.ends_with("已回滚=0 个 undo 单元（工程未改动）")) << result;
        }
    }
}

TEST_F(SmokeTest, RefusesABusySessionAndMissingCredentials) {
    script.answers = {hang()};
    session->send("x");
    const size_t requests = script.requestCount();
    AISessionSmokeRunner::run(session, 1);
    // Read without pumping the loop: a refusal writes its card before run() returns.
    EXPECT_EQ(lastCardText(), "🔴 真实模型冒烟：会话正在执行中，请先停止");
    session->cancel();
    // The session must be idle first, or the next run would be refused as busy and the credentials
    // check would not be reached.
    ASSERT_TRUE(runTurnToEnd());

    store->update([](AppSettings& settings) {
        settings.aiApiKey.clear();
        settings.aiEndpoint = "https://api.example.invalid/v1/chat/completions";
    });
    AISessionSmokeRunner::run(session, 1);
    EXPECT_EQ(lastCardText(),
              "🔴 真实模型冒烟：未配置 AI 密钥/端点（用 qarn-host --ai-provider 配置，或用 qarn-host --chat "
              "--ai-key-file FILE 给出密钥）");

    // The count was taken after the hanging send, so this covers both refusals.
    EXPECT_EQ(script.requestCount(), requests) << "a refused run sends nothing";
}

}  // namespace ai_session_steering_test
}  // namespace qarn
