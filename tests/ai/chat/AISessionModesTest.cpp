/*
 * Runs AISession against scripted model answers and checks what its pauses, plans, goals and mix
 * measurements leave behind. A test queues its answers in the shared script, starts a turn or a
 * goal, pumps the main loop until the session pauses or ends, and then reads the cards, the
 * requests the model received, the event ledger and the arranger's undo stack. The answers must be
 * queued before the turn starts, and the wait must succeed before state is read, because the work
 * goes on while the loop runs. Some tests skip the model and set the session's state by hand.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "ScriptedSession.h"
#include "ScriptedTurns.h"
#include "ai/chat/AIPlanDraftBuilder.h"
#include "ai/engine/AIProviderFailure.h"
#include "analysis/MixAnalysisFormatter.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace ai_session_modes_test {

using Message = AIService::Message;
using testing::kPatience;
using testing::Script;
constexpr auto text = Script::text;
constexpr auto toolCall = Script::toolCall;

// Keeps the last analysis like the real tool, so a self-assessment has a baseline.
class KeepingMixTool : public AIMixAnalysisTool {
public:
    std::shared_ptr<const MixAnalysisReport> lastMixAnalysis() const override { return last; }
    void recordAnalysis(std::shared_ptr<const MixAnalysisReport> report) override { last = std::move(report); }
    std::shared_ptr<const MixAnalysisReport> last;
};

// Fixture that joins GoogleTest to the scripted session and wraps the script's provider, so a test
// can also play back partial tool-call arguments. Its wait helpers differ in what they take as
// settled, so use the one that fits how the turn is expected to stop.
class AISessionModesTest : public ::testing::Test, public testing::ScriptedSession {
protected:
    AISessionModesTest() {
        // The lambda below keeps its own copy of the provider, since this local is gone once the
        // constructor returns, while the session calls the lambda for each later request.
        auto inner = script.provider();
        // Streams the plan call's growing arguments before the request's answer, as a provider does.
        session->engineStreamProvider = [this, inner](const AIEngineStreamBackend::Config& config,
                                                      const std::vector<Message>& messages,
                                                      const std::vector<Json>& tools) {
            // The count is read before the inner provider takes the current request, so it equals
            // that request's zero-based index: with planStreamRequest at 1, the prefixes play
            // during the second request.
            if (script.requestCount() == planStreamRequest && config.onToolCallProgress)
                for (const std::string& prefix : planPrefixes) config.onToolCallProgress({"p1", "submitPlan", prefix});
            return inner(config, messages, tools);
        };
    }
    ~AISessionModesTest() override {
        // Both resets act on static state that outlives the fixture, so without them what one test
        // set up would reach the next one in the same process.
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Pumps the shared main loop until the predicate holds, with kPatience as the limit. The
    // result says whether the condition was met, so wrap it in ASSERT_TRUE or the checks after it
    // may read a half-finished turn.
    bool runUntil(const std::function<bool()>& done) { return MainLoop::shared().runUntil(done, kPatience); }
    // A turn can run as streamTask or, after a pause is resolved, as detachedTurnTask, so both are
    // checked together with the thinking flag. A detached task that was never started counts as
    // finished.
    bool runTurnToEnd() {
        return runUntil([&] {
            return !session->streamTask && !session->isThinking.get() &&
                   (!session->detachedTurnTask || session->detachedTurnTask->isDone());
        });
    }
    // Waits for the stream task to clear as well as for the question, so that an answer or a
    // dismissal acts on a settled pause and not on a task that is still unwinding.
    bool pausedForQuestion() {
        return runUntil([&] { return session->clarification.get().has_value() && !session->streamTask; });
    }
    // The goal is read again on each poll because its value is replaced as rounds go by.
    // finishedAt covers completion, stopping and failure alike, so callers must check the status
    // themselves.
    bool goalEnded() {
        return runUntil([&] {
            const auto& goal = session->goal.get();
            return goal && goal->finishedAt && !session->isThinking.get() &&
                   (!session->detachedTurnTask || session->detachedTurnTask->isDone());
        });
    }
    std::vector<Message> request(size_t index) {
        // The script's mutex guards the recorded requests, so the list is copied out under the
        // lock. An index past the end gives an empty list: check the size or the request count
        // before calling back() on the result.
        std::lock_guard lock(script.mutex);
        return index < script.requests.size() ? script.requests[index] : std::vector<Message>{};
    }
    // Returns the reminder texts in ledger order and skips events with other payloads, so tests
    // can compare sequences or look at the newest one.
    std::vector<std::string> ledgerReminders() const {
        std::vector<std::string> texts;
        for (const SessionEvent& event : session->eventLedger->events())
            if (const auto* reminder = std::get_if<sessionevents::SystemReminder>(&event.payload))
                texts.push_back(reminder->text);
        return texts;
    }
    // Needs at least one card, since back() on an empty list is undefined. The card is returned by
    // value, so it stays as it was when later steps add more.
    AISession::Card lastCard() const { return session->messages.get().back(); }
    size_t endCards() const {
        size_t count = 0;
        // rfind with position 0 is a starts-with test. The prefix is shared by the completed and
        // the stopped card, so a goal closed twice would count as 2.
        for (const AISession::Card& card : session->messages.get()) count += card.text.rfind("目标已", 0) == 0 ? 1 : 0;
        return count;
    }

    // Zero-based index of the request that plays planPrefixes. The default is an index no test
    // reaches, so nothing is streamed unless a test asks for it.
    size_t planStreamRequest = SIZE_MAX;
    // Each entry is the whole argument text so far, not just the piece added since the last one.
    std::vector<std::string> planPrefixes;
};

// --- Clarification and high-risk pauses ------------------------------------------------------------------

TEST_F(AISessionModesTest, AnAnsweredQuestionResumesTheTurnAsOneUndoStep) {
    const double before = arranger.arrangement().tempo();
    const size_t depth = arranger.undoStack().depth();
    // Requests 0 and 1 run before the pause, so request 2 is the first one that carries the user's
    // answer. The tempo goes to 97 before the question and to 91 after it.
    script.answers = {
        toolCall("c1", "setTempo", R"({"tempo":97})"),
        toolCall("c2", "askClarification", R"({"question":"哪一段？","type":"single","options":["A","B"]})"),
        toolCall("c3", "setTempo", R"({"tempo":91})"), text("改好了")};
    session->send("改速度");
    ASSERT_TRUE(pausedForQuestion());
    EXPECT_EQ(lastCard().text, "哪一段？");
    EXPECT_EQ(lastCard().msgID, session->clarification.get()->msgID);
    EXPECT_FALSE(lastCard().msgID.empty());
    EXPECT_FALSE(session->isThinking.get());
    EXPECT_EQ(arranger.aiTurnDepth(), 1) << "the unit stays open for the answer";

    session->submitClarification(" \n ");
    EXPECT_TRUE(session->clarification.get()) << "a blank answer changes nothing";
    // While a question waits, send() acts as the answer and does not start a new turn. The text is
    // trimmed, so the card and the history hold only the two characters inside the spaces and the
    // newline.
    session->send("  A段\n");
    EXPECT_FALSE(session->clarification.get());
    const AISession::Card answerCard = session->messages.get().back();
    EXPECT_TRUE(answerCard.isUser);
    EXPECT_EQ(answerCard.text, "A段");
    EXPECT_TRUE(answerCard.msgID.empty());
    ASSERT_TRUE(runTurnToEnd());

    EXPECT_EQ(arranger.arrangement().tempo(), 91);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1) << "edits before and after the pause are one step";
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    // The resumed request's history ends with the answer and its two hidden notes, in that order,
    // before the session memory.
    const std::vector<Message> resumed = request(2);
    // Guards the size() - 4 index below: on a shorter list the unsigned subtraction would wrap
    // round and read out of bounds.
    ASSERT_GE(resumed.size(), 4u);
    EXPECT_EQ(resumed[resumed.size() - 4].content, "A段");
    EXPECT_EQ(resumed[resumed.size() - 3].content, "（上一条用户消息是对澄清问题的回答）");
    EXPECT_EQ(resumed[resumed.size() - 2].content, "（用户已作答：请据此在本回合内直接执行编辑，禁止只查询后停轮。）");
    ASSERT_TRUE(resumed.back().content);
    EXPECT_NE(resumed.back().content->find("用户回答澄清：A段"), std::string::npos);
    bool remembered = false;
    for (const Message& anchor : session->memoryAnchors) remembered |= anchor.content == "用户回答澄清：A段";
    EXPECT_TRUE(remembered);
    EXPECT_FALSE(session->pendingSameTurnExecution) << "taken by the resumed turn";

    // The undo goes straight from 91 to the starting tempo. Stopping at 97 would mean the pause
    // had split the turn into two steps.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), before) << "one undo takes back both edits";
}

TEST_F(AISessionModesTest, ADismissedQuestionClosesItsTurnSoTheUsersEditStaysItsOwnStep) {
    const double before = arranger.arrangement().tempo();
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"),
                      toolCall("c2", "askClarification", R"({"question":"哪一段？"})")};
    session->send("改速度");
    ASSERT_TRUE(pausedForQuestion());
    // Dismissing has to close the undo unit that the pause left open. Were it still open, the
    // user's next edit would be folded into the AI's step.
    session->dismissClarification();
    EXPECT_FALSE(session->clarification.get());
    EXPECT_FALSE(session->clarificationResume);
    EXPECT_EQ(lastCard().text, "已忽略澄清请求");
    EXPECT_EQ(session->chatHistory.back().content,
              "（用户忽略了澄清请求，未作答。不要重复提问；按最合理默认继续或结束本轮。）");
    EXPECT_EQ(arranger.aiTurnDepth(), 0);

    // Two separate steps now exist: the AI's change to 97 and the user's change to 120. The first
    // undo returns to 97 and the second to the starting tempo.
    ASSERT_TRUE(arranger.setTempo(120));
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), 97) << "the user's edit is undone alone";
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), before);
}

TEST_F(AISessionModesTest, DismissingWhileAGoalRunsStopsTheGoal) {
    AISession::GoalState goal;
    goal.text = "写歌";
    // The goal, the question and its resume context are set by hand, so the dismissal is checked
    // without any model request. The dismissal must end the goal as well as the question, or the
    // goal would go on without its answer.
    session->goal.set(goal);
    session->clarification.set(AISession::Clarification{});
    session->clarificationResume = AISession::ClarificationResumeContext{};
    session->dismissClarification();
    ASSERT_TRUE(session->goal.get());
    EXPECT_EQ(session->goal.get()->status, AISession::GoalState::Status::stopped);
    EXPECT_EQ(session->goal.get()->summaries, std::vector<std::string>{"已由用户忽略澄清停止"});
    EXPECT_EQ(lastCard().text, "目标已停止");
    EXPECT_EQ(ledgerReminders().back(), "[[marker]] goalVerify notSatisfied");
}

TEST_F(AISessionModesTest, HighRiskSummaries) {
    struct Case {
        std::string action;
        Json args;
        std::string summary;
    };
    // The track may come as a number or as a string and is shown as given, with a question mark
    // when it is absent. An action without wording of its own falls back to its name.
    const std::vector<Case> cases{
        {"removeTrack", {{"track", 3}}, "删除轨道（第 3 轨）"},
        {"removeTrack", {{"track", "Bass"}}, "删除轨道（第 Bass 轨）"},
        {"removeTrack", Json::object(), "删除轨道（第 ? 轨）"},
        {"reset", Json::object(), "清空整个工程（所有 MIDI/音频/总线轨、段落、和弦、效果器——含主链，都会被删除）"},
        {"addNotes", Json::object(), "addNotes"},
    };
    for (const Case& c : cases) EXPECT_EQ(AISession::highRiskSummary(c.action, c.args), c.summary) << c.action;
}

TEST_F(AISessionModesTest, AnAllowedHeldCallRunsAndTheTurnResumes) {
    script.answers = {text("继续完成")};
    // The paused turn's history: the request and the held call, whose answer comes with the decision.
    Message user;
    user.role = "user";
    user.content = "改速度";
    Message heldCall;
    heldCall.role = "assistant";
    heldCall.toolCalls = std::vector<AIService::AIToolCall>{{"h1", "setTempo", R"({"tempo":88})"}};
    // The history ends with a tool call that has no result yet. The decision must add a tool
    // message with the same id, h1, so that the resumed request pairs the call with its answer.
    session->chatHistory = {user, heldCall};
    AISession::ClarificationResumeContext resume;
    resume.message = "改速度";
    resume.msgID = "m-1";
    // The pause is started directly on the main loop and not reached through a model turn. This is
    // why the resumed request is number 0 here, and why the handle must be done before the
    // decision is given.
    const TaskHandle pause = spawnOnMain(
        session->pauseForHighRisk({"h1", AICommand("setTempo", {{"tempo", 88}})}, resume, "m-1"), CancellationToken());
    ASSERT_TRUE(runUntil([&] { return pause.isDone(); }));
    ASSERT_TRUE(session->highRiskConfirmation.get());
    EXPECT_EQ(lastCard().text, "AI 请求：setTempo");
    session->respondToHighRisk(true);
    EXPECT_FALSE(session->highRiskConfirmation.get());
    EXPECT_FALSE(session->pendingHighRiskCall);
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(arranger.arrangement().tempo(), 88);
    const std::vector<Message> resumed = request(0);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.back().role, "tool");
    EXPECT_EQ(resumed.back().content, "已执行（用户允许）");
    EXPECT_EQ(resumed.back().toolCallID, "h1");
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
}

TEST_F(AISessionModesTest, ADenialWithoutAHeldCallStillResumes) {
    script.answers = {text("换个办法")};
    // Only the confirmation and the resume context are set, with no pending call. There is then no
    // call id to answer, so the refusal reaches the model as a note that names the action.
    session->highRiskConfirmation.set(AISession::HighRiskConfirmation{UUID::random(), "reset", "清空", "m-2"});
    session->highRiskResume = AISession::ClarificationResumeContext{};
    session->respondToHighRisk(false);
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(script.requestCount(), 1u);
    EXPECT_EQ(request(0).back().content, "（用户拒绝了操作：reset）");
}

// Fixture for a turn that stops in front of a tool call until the user allows or denies it. It
// keeps the state from before the turn, so tests can tell the edit made ahead of the pause from
// the held one.
class AISessionHeldCallTest : public AISessionModesTest {
protected:
    // A turn that changes the tempo, then asks to remove the first of two tracks, a call held for
    // the user's decision: no catalogue tool asks for confirmation, so the test makes track
    // removal one that does.
    void holdRemoval() {
        Arrangement song = arranger.arrangement();
        song.tracks = {Track("piano"), Track("bass")};
        // The two tracks go in before the baselines are read, so the starting tempo and undo depth
        // already include this setup and later differences come from the turn alone.
        arranger.setArrangement(song);
        tempoBefore = arranger.arrangement().tempo();
        depthBefore = arranger.undoStack().depth();
        // The hook is asked about calls that are not held too, and logs each one, so the log shows
        // the order in which the session consulted it.
        session->holdsForConfirmation = [&](const AICommand& call) {
            asked.push_back(call.action());
            return call.action() == "removeTrack";
        };
        // The first answer is a plain edit that runs at once, the second is held, and the third is
        // used only after the decision. Request 2 is therefore the first one to carry the held
        // call's result.
        script.answers = {toolCall("a1", "setTempo", R"({"tempo":97})"),
                          toolCall("h1", "removeTrack", R"({"track":"1"})"), text("好了")};
        session->send("删掉第一轨");
        ASSERT_TRUE(runUntil([&] { return session->highRiskConfirmation.get().has_value() && !session->streamTask; }));
    }
    // The answers the resumed request pairs with the held call.
    std::vector<std::string> heldCallAnswers() {
        std::vector<std::string> answers;
        // Collects each matching answer instead of stopping at the first, so a second result for
        // the same call would make the comparison fail.
        for (const Message& message : request(2))
            if (message.role == "tool" && message.toolCallID == "h1") answers.push_back(message.content.value_or(""));
        return answers;
    }

    double tempoBefore = 0;
    size_t depthBefore = 0;
    std::vector<std::string> asked;
};

TEST_F(AISessionHeldCallTest, AHeldCallPausesTheTurnAndRunsInItsUndoStepOnceAllowed) {
    holdRemoval();
    EXPECT_EQ(asked, (std::vector<std::string>{"setTempo", "removeTrack"}));
    EXPECT_EQ(arranger.arrangement().tracks.size(), 2u) << "the held call has not run";
    EXPECT_EQ(arranger.arrangement().tempo(), 97);
    EXPECT_EQ(lastCard().text, "AI 请求：删除轨道（第 1 轨）");
    EXPECT_EQ(session->highRiskConfirmation.get()->action, "removeTrack");
    ASSERT_TRUE(session->pendingHighRiskCall);
    EXPECT_EQ(session->pendingHighRiskCall->id, "h1");
    EXPECT_EQ(arranger.aiTurnDepth(), 1) << "the unit stays open for the decision";
    EXPECT_EQ(script.requestCount(), 2u);

    // Allowing runs the stored call itself. The script holds only a closing text after it, so the
    // removal cannot come from a repeated request by the model.
    session->respondToHighRisk(true);
    ASSERT_TRUE(runTurnToEnd());
    ASSERT_EQ(arranger.arrangement().tracks.size(), 1u);
    // The call named track "1", which counts from one, so the piano goes and the bass moves to
    // index 0.
    EXPECT_EQ(arranger.arrangement().tracks[0].soundID, "bass");
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore + 1) << "edits before and after the pause are one step";
    EXPECT_EQ(heldCallAnswers(), std::vector<std::string>{"已执行（用户允许）"}) << "one answer: the decision's";

    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), tempoBefore);
    EXPECT_EQ(arranger.arrangement().tracks.size(), 2u) << "one undo takes back both edits";
}

TEST_F(AISessionHeldCallTest, ADeniedHeldCallNeverRunsAndTheTurnGoesOn) {
    holdRemoval();
    session->respondToHighRisk(false);
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(arranger.arrangement().tracks.size(), 2u);
    EXPECT_EQ(arranger.arrangement().tempo(), 97);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_EQ(heldCallAnswers(), std::vector<std::string>{"用户拒绝了该操作，请改用其他方案或询问用户"});
    // Nothing was removed, so the turn's undo step holds just the change to 97, and one undo
    // brings back the starting tempo.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), tempoBefore) << "the edit before the pause is its own step";
}

// --- Plan mode -----------------------------------------------------------------------------------------

const char* planArguments =
    R"({"title":"编曲计划","summary":"先鼓后贝斯","steps":[{"title":"加鼓","detail":"四拍","scope":"鼓轨"},{"title":"加贝斯"}]})";

// Fixture for turns that wait on the user's approval of a plan. It also records the drafts
// published while the plan's arguments are still arriving.
class AISessionPlanTest : public AISessionModesTest {
protected:
    // A turn that enters plan mode and submits the plan, its arguments streamed in growing pieces.
    void submitPlan(std::vector<Script::Answer> afterPause) {
        const std::string args = planArguments;
        // Request 0 enters plan mode and request 1 submits the plan, so the growing arguments
        // belong to index 1.
        planStreamRequest = 1;
        // The cuts end after the title, after the first step's closing brace, and at the full
        // text, so the prefixes hold 0, 1 and 2 complete steps.
        for (size_t cut : {args.find("\"summary\""), args.find("},{") + 1, args.size()})
            planPrefixes.push_back(args.substr(0, cut));
        script.answers = {toolCall("e1", "enterPlanMode", "{}"), toolCall("p1", "submitPlan", args)};
        for (auto& answer : afterPause) script.answers.push_back(std::move(answer));
        subscription = session->streamingPlanDraft.subscribe([this](const std::optional<AISession::PlanDraft>& draft) {
            // An empty value means the draft was cleared, which is not a draft to keep. Tests
            // check the cleared state on the session itself.
            if (draft) drafts.push_back(*draft);
        });
        session->send("帮我规划");
        ASSERT_TRUE(runUntil([&] { return session->planApproval.get().has_value() && !session->streamTask; }));
    }
    std::vector<AISession::PlanDraft> drafts;
    // Held in a member so that it lasts beyond submitPlan. It is declared after drafts and so
    // destroyed first, before the vector its callback writes to.
    Subscription subscription;
};

TEST_F(AISessionPlanTest, ASubmittedPlanIsDraftedWhileStreamingThenApprovedAndExecuted) {
    const double before = arranger.arrangement().tempo();
    const size_t depth = arranger.undoStack().depth();
    submitPlan({toolCall("t1", "setTempo", R"({"tempo":95})"), text("按计划完成")});
    // The draft grew as the arguments arrived, and the pause cleared it. Reports that arrive
    // while the main loop is busy fold into the newest, so how many drafts show depends on timing.
    ASSERT_FALSE(drafts.empty());
    EXPECT_EQ(drafts[0].title, "编曲计划");
    // Compares neighbours instead of expecting exact counts, since reports may be folded together.
    // A draft may gain steps or keep its number, but not lose any.
    for (size_t i = 1; i < drafts.size(); ++i) EXPECT_GE(drafts[i].steps.size(), drafts[i - 1].steps.size());
    EXPECT_EQ(drafts.back().steps.size(), 2u);
    EXPECT_EQ(drafts.back().summary, "先鼓后贝斯");
    EXPECT_FALSE(session->streamingPlanDraft.get());
    EXPECT_FALSE(session->planModeActive.get());
    EXPECT_FALSE(session->modeSystemRules);
    // A step's detail follows in round brackets and its scope in square ones. Both are left out
    // when absent, as the second step shows.
    EXPECT_EQ(lastCard().text, "📋 计划：编曲计划\n先鼓后贝斯\n1. 加鼓（四拍） [鼓轨]\n2. 加贝斯");
    // The request after enterPlanMode read the tool's text, not a filtered tool list.
    EXPECT_EQ(request(1).back().role, "tool");

    session->approvePlan();
    EXPECT_FALSE(session->planApproval.get());
    EXPECT_TRUE(lastCard().isPlanApproved);
    EXPECT_EQ(lastCard().text, "计划已批准：编曲计划，按计划继续执行");
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(arranger.arrangement().tempo(), 95);
    ASSERT_TRUE(session->planDocument.get());
    EXPECT_EQ(session->planDocument.get()->title, "编曲计划");
    // Two requests led to the plan, so index 2 is the first one after approval. It must tell the
    // model to edit in this same turn.
    const std::vector<Message> approved = request(2);
    ASSERT_GE(approved.size(), 2u);
    EXPECT_EQ(approved[approved.size() - 2].content,
              "用户已批准计划：编曲计划。计划摘要：先鼓后贝斯。请在本回合内直接执行编辑，禁止只查询后停轮。");
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), before);
}

TEST_F(AISessionPlanTest, ARejectionWithFeedbackStartsANewPlanningTurn) {
    submitPlan({text("我再想想")});
    // While a plan waits for approval, sent text counts as a rejection with feedback. It is
    // trimmed, the plan is dropped, and plan mode is switched on again for the new attempt.
    session->send("  多点鼓 ");
    EXPECT_FALSE(session->planApproval.get());
    EXPECT_FALSE(session->planDocument.get());
    EXPECT_TRUE(session->planModeActive.get());
    EXPECT_EQ(lastCard().text, "修改意见：多点鼓");
    ASSERT_TRUE(runTurnToEnd());
    const std::vector<Message> resumed = request(2);
    ASSERT_GE(resumed.size(), 2u);
    EXPECT_EQ(resumed[resumed.size() - 2].content, "用户拒绝了计划，修改意见：多点鼓");
    ASSERT_TRUE(resumed.front().content);
    EXPECT_NE(resumed.front().content->find(AISession::planModeRules()), std::string::npos)
        << "the rules go into the rebuilt system text";
}

TEST_F(AISessionPlanTest, StoppingAWaitingPlanClosesItsTurn) {
    const double before = arranger.arrangement().tempo();
    // Here the plan is submitted without entering plan mode, after an edit to 99, so the waiting
    // turn already holds an undo step when it is stopped.
    script.answers = {toolCall("t0", "setTempo", R"({"tempo":99})"), toolCall("p1", "submitPlan", planArguments)};
    session->send("规划");
    ASSERT_TRUE(runUntil([&] { return session->planApproval.get().has_value() && !session->streamTask; }));
    EXPECT_EQ(arranger.aiTurnDepth(), 1);
    // Stopping must close the open undo unit while keeping the edit already made, so that the
    // single undo below can take back the 99.
    session->cancel();
    EXPECT_EQ(lastCard().text, "计划已停止");
    EXPECT_FALSE(session->planDocument.get());
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), before);
}

TEST_F(AISessionPlanTest, AStopDuringTheApprovedTurnStopsItsEdits) {
    // The hanging answer keeps the approved turn's first request open, so the stop lands in the
    // middle of the turn. The tempo change queued behind it must not be reached.
    submitPlan({Script::hang(), toolCall("t1", "setTempo", R"({"tempo":60})"), text("不该到这里")});
    const double tempo = arranger.arrangement().tempo();
    session->approvePlan();
    // Two requests belong to planning and the third is the hanging one, so a count of 3 shows that
    // the approved turn is now waiting on the model.
    ASSERT_TRUE(runUntil([&] { return script.requestCount() == 3; }));
    ASSERT_TRUE(session->detachedTurnTask);
    // Copied before the stop, so the wait below does not depend on what the session keeps in
    // detachedTurnTask afterwards.
    const TaskHandle handle = *session->detachedTurnTask;
    session->cancel();
    ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(script.requestCount(), 3u);
    EXPECT_EQ(arranger.arrangement().tempo(), tempo);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_FALSE(session->isThinking.get());
}

TEST(AISessionPlanRecords, ParseAndDisplay) {
    // The second step has a detail but no title, so it is dropped and one step is left. A missing
    // summary becomes empty text and does not make the parse fail.
    auto doc = AISession::PlanDocument::parse(
        {{"title", "T"}, {"steps", Json::array({Json{{"title", "一"}}, Json{{"detail", "无题"}}})}});
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->steps.size(), 1u);
    EXPECT_EQ(doc->summary, "");
    EXPECT_EQ(doc->displayText(), "📋 计划：T\n1. 一");
    AISession::PlanDocument scoped = *doc;
    scoped.steps[0].scope = "全曲";
    EXPECT_EQ(scoped.displayText(), "📋 计划：T\n1. 一 [全曲]");
    // An empty title counts like a missing one. With its only step dropped, the plan has nothing
    // to carry out and does not parse.
    EXPECT_FALSE(AISession::PlanDocument::parse({{"title", "T"}, {"steps", Json::array({Json{{"title", ""}}})}}));
    const auto tasks = AISession::goalTasks(scoped.steps);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].title, "一");
    EXPECT_EQ(tasks[0].status, AISession::GoalTask::Status::pending);
}

TEST(AISessionPlanDraft, GrowsWithTheStreamedArguments) {
    AISession::PlanDraft draft;
    // One parser goes with one draft and is given longer versions of the same text, so the steps
    // already found are kept between updates.
    IncrementalJSONArrayParser parser;
    PlanDraftBuilder::update(draft, R"({"ti)", parser);
    EXPECT_TRUE(draft.isEmpty());
    // Both inner quotes are escaped, so the title's closing quote has not arrived yet and the
    // value is still open.
    PlanDraftBuilder::update(draft, R"({"title":"说\"好\"\n)", parser);
    EXPECT_TRUE(draft.title.empty()) << "an unfinished value is not shown";
    // The title is now closed and the first step is complete, while the second breaks off inside a
    // key. One step is shown, and the newline escape stays as two characters.
    PlanDraftBuilder::update(draft, R"({"title":"说\"好\"\n", "steps":[{"title":"一","scope":"鼓"},{"ti)", parser);
    EXPECT_EQ(draft.title, "说\"好\"\\n") << "only quotes and backslashes are unescaped before the full parse";
    ASSERT_EQ(draft.steps.size(), 1u);
    EXPECT_EQ(draft.steps[0].scope, "鼓");
    const std::string whole = R"({"title":"说\"好\"\n", "steps":[{"title":"一","scope":"鼓"},{"title":"二"}]})";
    PlanDraftBuilder::update(draft, whole, parser);
    EXPECT_EQ(draft.title, "说\"好\"\n");
    ASSERT_EQ(draft.steps.size(), 2u);
    // Step ids hold only until the next full parse, even when the text is unchanged, so they
    // cannot be used to recognise a step across updates.
    const UUID first = draft.steps[0].id;
    PlanDraftBuilder::update(draft, whole, parser);
    EXPECT_NE(draft.steps[0].id, first) << "a full parse makes new steps";

    // Steps first: the first step's title stands in for the plan's until the full parse.
    AISession::PlanDraft early;
    IncrementalJSONArrayParser fresh;
    PlanDraftBuilder::update(early, R"({"steps":[{"title":"一"},)", fresh);
    EXPECT_EQ(early.title, "一");
    // The key is found behind 100,000 other characters and with spaces around its colon. The next
    // check shows that a value without a closing quote gives nothing, however long it is.
    EXPECT_EQ(PlanDraftBuilder::extractString("title", std::string(100000, 'x') + R"("title" : "t")"), "t");
    EXPECT_FALSE(PlanDraftBuilder::extractString("title", "\"title\":\"" + std::string(100000, 'y')));
}

TEST_F(AISessionModesTest, ASecondPlanCallStartsAFreshDraft) {
    session->handleStreamingToolCall({"a", "submitPlan", R"({"title":"甲","steps":[{"title":"一"},)"});
    ASSERT_TRUE(session->streamingPlanDraft.get());
    EXPECT_EQ(session->streamingPlanDraft.get()->steps.size(), 1u);
    // The new call id must discard the first call's draft and parser state. Since no title has
    // arrived for the second call, its first step's title is shown and not the old plan's.
    session->handleStreamingToolCall({"b", "submitPlan", R"({"steps":[{"title":"二"},)"});
    ASSERT_TRUE(session->streamingPlanDraft.get());
    EXPECT_EQ(session->streamingPlanDraft.get()->title, "二");
    ASSERT_EQ(session->streamingPlanDraft.get()->steps.size(), 1u);
    EXPECT_EQ(session->streamingPlanDraft.get()->steps[0].title, "二");
    session->cancel();
    EXPECT_FALSE(session->streamingPlanDraft.get());
}

TEST_F(AISessionModesTest, PlanModeSetsAndClearsItsRulesOnce) {
    session->enterPlanMode();
    ASSERT_EQ(session->modeSystemRules, AISession::planModeRules());
    // A marker value replaces the rules, so a second entry that set them again would be noticed.
    // Leaving plan mode clears whatever is there.
    session->modeSystemRules = "kept";
    session->enterPlanMode();
    EXPECT_EQ(session->modeSystemRules, "kept") << "a second entry changes nothing";
    session->exitPlanMode();
    EXPECT_FALSE(session->modeSystemRules);
    EXPECT_FALSE(session->planModeActive.get());
}

// --- Goals ---------------------------------------------------------------------------------------------

TEST_F(AISessionModesTest, AGoalRunsRoundsUntilTheModelDeclaresItComplete) {
    // A plain text answer ends a round. Round 1 uses requests 0 and 1, round 2 uses 2 and 3, and
    // round 3 uses only 4, because declaring the goal complete ends it without a further request.
    script.answers = {toolCall("g1", "updateGoalTasks", R"({"tasks":[{"title":"鼓","status":"inProgress"}]})"),
                      text("第一轮完成"), toolCall("g2", "setTempo", R"({"tempo":100})"), text("第二轮完成"),
                      toolCall("g3", "goalComplete", "{}")};
    EXPECT_FALSE(session->startGoal(" \n "));
    ASSERT_TRUE(session->startGoal("  写一段鼓\n"));
    EXPECT_FALSE(session->startGoal("另一个")) << "one goal at a time";
    const AISession::Card goalCard = session->messages.get().back();
    EXPECT_TRUE(goalCard.isGoalSet);
    EXPECT_TRUE(goalCard.isUser);
    EXPECT_EQ(goalCard.text, "写一段鼓");
    EXPECT_EQ(session->chatHistory.front().content, "目标：写一段鼓");
    const size_t cards = session->messages.get().size();
    // Unlike a waiting question, a running goal does not take a sent message as input. It sets an
    // error and adds no card.
    session->send("插一句");
    EXPECT_EQ(session->messages.get().size(), cards) << "messages are refused while the goal runs";
    EXPECT_TRUE(session->errorMessage.get());

    ASSERT_TRUE(goalEnded());
    const AISession::GoalState goal = *session->goal.get();
    EXPECT_EQ(goal.status, AISession::GoalState::Status::complete);
    EXPECT_EQ(goal.turn, 3);
    EXPECT_EQ(goal.summaries, (std::vector<std::string>{"模型声明目标完成", "目标已完成：写一段鼓"}));
    ASSERT_EQ(goal.tasks.size(), 1u);
    EXPECT_EQ(goal.tasks[0].status, AISession::GoalTask::Status::inProgress);
    EXPECT_EQ(script.requestCount(), 5u);
    EXPECT_EQ(lastCard().text, "目标已完成");
    EXPECT_TRUE(lastCard().isGoalComplete);
    EXPECT_EQ(endCards(), 1u);
    EXPECT_FALSE(session->modeSystemRules);
    EXPECT_EQ(arranger.arrangement().tempo(), 100);
    // A round that leaves the goal running heads its card's change summary with its label; the
    // round that completes the goal is no longer one of a running goal.
    std::vector<std::string> labels;
    for (const AISession::Card& card : session->messages.get())
        if (!card.isUser && card.changeSummary && card.changeSummary->rfind("目标第", 0) == 0)
            labels.push_back(*card.changeSummary);
    ASSERT_EQ(labels.size(), 2u);
    // Both labelled rounds made two requests, a tool call and then a text, hence step 2 in each
    // label.
    EXPECT_EQ(labels[0], "目标第 1 轮 · 请求第 2 步");
    EXPECT_EQ(labels[1].rfind("目标第 2 轮 · 请求第 2 步\n", 0), 0u) << labels[1];
    EXPECT_GT(labels[1].size(), std::string("目标第 2 轮 · 请求第 2 步\n").size()) << "the round's own summary follows";

    const std::vector<Message> first = request(0);
    ASSERT_TRUE(first.back().content);
    EXPECT_EQ(first.back().content->rfind("编曲状态:\n", 0), 0u);
    EXPECT_TRUE(first.back().content->ends_with("\n\n目标: 写一段鼓"));
    // Request 2 opens round 2. From then on the prompt starts with a continuation line that names
    // the round, and the system text carries the current round and the limit.
    const std::vector<Message> second = request(2);
    EXPECT_EQ(second.back().content->rfind("（目标执行第 2 轮）目标：写一段鼓。", 0), 0u);
    EXPECT_NE(second.front().content->find("5. 当前第 2 轮，总上限 30 轮。\n"), std::string::npos);

    const std::vector<std::string> reminders = ledgerReminders();
    const std::vector<std::string> expected{"[[marker]] goalVerify running 1", "[[marker]] goalVerify notSatisfied",
                                            "[[marker]] goalVerify running 2", "[[marker]] goalVerify notSatisfied",
                                            "[[marker]] goalVerify running 3", "[[marker]] goalVerify pass"};
    // The ledger also holds reminders of other kinds, so only the goal markers are kept. Each
    // round writes a running marker and then a verdict, and the verdict is a pass only in the last
    // round.
    std::vector<std::string> markers;
    for (const std::string& reminder : reminders)
        if (reminder.rfind("[[marker]]", 0) == 0) markers.push_back(reminder);
    EXPECT_EQ(markers, expected);
}

TEST_F(AISessionModesTest, AGoalStopsAtTheRoundLimit) {
    // With a limit of 2, the third answer stays unused: the request count of 2 shows that the goal
    // stopped before it asked again.
    session->goalRoundLimit = 2;
    script.answers = {text("一"), text("二"), text("三")};
    ASSERT_TRUE(session->startGoal("写歌"));
    ASSERT_TRUE(goalEnded());
    const AISession::GoalState goal = *session->goal.get();
    EXPECT_EQ(goal.status, AISession::GoalState::Status::stopped);
    EXPECT_EQ(goal.turn, 2);
    EXPECT_EQ(goal.summaries.back(), "已达到最大执行轮次（2），目标未完成");
    EXPECT_EQ(script.requestCount(), 2u);
    EXPECT_EQ(lastCard().text, "目标已停止");
    EXPECT_FALSE(lastCard().isGoalComplete);
}

TEST_F(AISessionModesTest, TheTextMarkerCompletesTheGoal) {
    // The marker inside an ordinary text answer ends the goal just as the goalComplete tool does,
    // though the summary records which way it was declared.
    script.answers = {text("完成了 <!--GOAL-DONE-->")};
    ASSERT_TRUE(session->startGoal("写歌"));
    ASSERT_TRUE(goalEnded());
    EXPECT_EQ(session->goal.get()->status, AISession::GoalState::Status::complete);
    EXPECT_EQ(session->goal.get()->summaries.front(), "模型声明目标完成（文本标记）");
    EXPECT_EQ(script.requestCount(), 1u);
}

TEST_F(AISessionModesTest, AFailedRoundFailsTheGoalWithoutAnotherRound) {
    // The first round takes this answer four times, once for the first attempt and three times for
    // retries. The text queued behind them would be used only if a second round began.
    const Script::Answer down{
        {}, std::make_exception_ptr(AIHTTPStatusError(503, std::nullopt, "upstream down")), false};
    script.answers = {down, down, down, down, text("不该到这里")};
    ASSERT_TRUE(session->startGoal("写歌"));
    ASSERT_TRUE(goalEnded());
    const AISession::GoalState goal = *session->goal.get();
    EXPECT_EQ(goal.status, AISession::GoalState::Status::failed);
    EXPECT_EQ(goal.turn, 1);
    EXPECT_EQ(script.requestCount(), 4u) << "the failed round's attempts only";
    ASSERT_EQ(goal.summaries.size(), 1u);
    EXPECT_EQ(goal.summaries[0].rfind("第 1 轮失败：❌ ", 0), 0u) << goal.summaries[0];
    EXPECT_EQ(lastCard().text, "目标已停止：" + goal.summaries[0]);
    EXPECT_EQ(endCards(), 1u);
}

TEST_F(AISessionModesTest, AStopDuringARoundEndsItsEditsAndTheGoal) {
    for (const bool viaGoal : {false, true}) {
        SCOPED_TRACE(viaGoal ? "cancelGoal" : "cancel");
        // Clears what the first pass left, so the second can start a new goal and again expect
        // exactly one end card.
        session->resetConversation();
        {
            // The inner block releases the mutex before the goal starts, since the requests that
            // follow use the same script. Clearing the records makes the count start at 0 again.
            std::lock_guard lock(script.mutex);
            script.requests.clear();
            script.answers = {Script::hang(), toolCall("t1", "setTempo", R"({"tempo":61})"), text("不该到这里")};
        }
        const double tempo = arranger.arrangement().tempo();
        ASSERT_TRUE(session->startGoal("写歌"));
        ASSERT_TRUE(runUntil([&] { return script.requestCount() == 1; }));
        ASSERT_TRUE(session->detachedTurnTask);
        const TaskHandle handle = *session->detachedTurnTask;
        if (viaGoal) session->cancelGoal();
        else session->cancel();
        ASSERT_TRUE(runUntil([&] { return handle.isDone(); }));
        EXPECT_EQ(script.requestCount(), 1u);
        EXPECT_EQ(arranger.arrangement().tempo(), tempo);
        EXPECT_EQ(session->goal.get()->status, AISession::GoalState::Status::stopped);
        EXPECT_EQ(session->goal.get()->summaries, std::vector<std::string>{"已由用户停止"});
        EXPECT_EQ(endCards(), 1u);
    }
}

TEST_F(AISessionModesTest, CancellingAnEndedGoalStopsItWithOneMoreEndCard) {
    // Cancelling is not ignored once a goal has ended: even a completed one becomes stopped, keeps
    // its earlier summary and gains another after it.
    for (const auto status : {AISession::GoalState::Status::complete, AISession::GoalState::Status::stopped}) {
        SCOPED_TRACE(static_cast<int>(status));
        AISession::GoalState goal;
        goal.text = "写歌";
        goal.status = status;
        goal.summaries = {"目标已完成：写歌"};
        session->goal.set(goal);
        // Cards from the first pass remain in the second, so the check compares with the count
        // before the cancel: 0 grows to 1, then 1 to 2.
        const size_t cards = endCards();
        session->cancelGoal();
        const AISession::GoalState after = *session->goal.get();
        EXPECT_EQ(after.status, AISession::GoalState::Status::stopped);
        EXPECT_EQ(after.summaries, (std::vector<std::string>{"目标已完成：写歌", "已由用户停止"}));
        EXPECT_TRUE(after.finishedAt);
        EXPECT_EQ(endCards(), cards + 1);
        EXPECT_EQ(lastCard().text, "目标已停止");
        EXPECT_FALSE(lastCard().isGoalComplete);
    }
}

TEST_F(AISessionModesTest, GoalTasksAndSnapshot) {
    // Without a goal the snapshot still reports an active target with the default limit of 30. Its
    // id is new on each read, so it cannot serve to match two snapshots.
    const auto a = session->engineTargetSnapshot();
    EXPECT_EQ(a.status, AIEngineTargetState::Status::active);
    EXPECT_EQ(a.maxTurns, 30);
    EXPECT_NE(a.id, session->engineTargetSnapshot().id) << "a new id on every read";
    AISession::GoalState goal;
    goal.text = "写歌";
    goal.turn = 4;
    goal.status = AISession::GoalState::Status::stopped;
    // Five blank tasks give the list a size that the replacement of two must change.
    goal.tasks = std::vector<AISession::GoalTask>(5);
    session->goal.set(goal);
    const auto b = session->engineTargetSnapshot();
    EXPECT_EQ(b.status, AIEngineTargetState::Status::stopped);
    EXPECT_EQ(b.turnCount, 4);
    EXPECT_EQ(b.text, "写歌");
    session->setGoalTasks({{UUID::random(), "一", AISession::GoalTask::Status::done}, {UUID::random(), "二"}});
    EXPECT_EQ(session->goal.get()->tasks.size(), 2u);
    // An empty list leaves the two tasks in place, so it cannot be used to clear them.
    session->setGoalTasks({});
    EXPECT_EQ(session->goal.get()->tasks.size(), 2u);
    EXPECT_NE(AISession::goalRulesText("写歌", 7, 30).find("5. 当前第 7 轮，总上限 30 轮。\n"), std::string::npos);
}

// --- Mix self-assessment ---------------------------------------------------------------------------------

TEST_F(AISessionModesTest, AudioEditsBringAtMostThreeMeasurementsIntoTheNextPrompts) {
    const std::string piano = arranger.addTrackWithSound("gm-0", "Piano").id.string();
    auto tool = std::make_shared<KeepingMixTool>();
    session->mixAnalysisTool = tool;
    session->goalRoundLimit = 5;
    MixAnalysisReport report;
    report.sampleRate = 48000;
    report.durationSec = 10;
    int renders = 0;
    // Stands in for the audio render and reports back at once through the callback. A null report
    // means that the render failed.
    session->goalSelfAssessRenderer = [&](std::function<void(std::shared_ptr<const MixAnalysisReport>)> done) {
        ++renders;
        // The second render fails; it still counts toward the cap.
        done(renders == 2 ? nullptr : std::make_shared<MixAnalysisReport>(report));
    };
    // Each round changes the volume, which raises the pending audio edit, and then ends with a
    // text. Five rounds make ten requests, two for each.
    for (int round = 0; round < 5; ++round) {
        script.answers.push_back(toolCall("v" + std::to_string(round), "setVolume",
                                          R"({"track":"Piano","volume":)" + std::to_string(round) + "}"));
        script.answers.push_back(text("第 " + std::to_string(round + 1) + " 轮"));
    }
    ASSERT_TRUE(session->startGoal("调混音"));
    ASSERT_TRUE(goalEnded());
    EXPECT_EQ(session->goal.get()->status, AISession::GoalState::Status::stopped);
    EXPECT_EQ(renders, 3) << "before rounds 2, 3 and 4; the cap skips round 5";
    EXPECT_EQ(session->goalSelfAssess.autoInjectionCount, 3);
    // Rounds count from 1 and use two requests each, so round 2 opens with request 2 and round 4
    // with request 6.
    auto promptOfRound = [&](size_t round) { return request((round - 1) * 2).back().content.value_or(""); };
    const std::string tag = "\n【混音自评】";
    // The first measurement has nothing earlier to compare with, so the line describes the
    // report's own deviations.
    EXPECT_TRUE(promptOfRound(2).ends_with(tag + "上轮后：" + MixAnalysisFormatter::deviationSummary(report, "通用")));
    EXPECT_EQ(promptOfRound(3).find(tag), std::string::npos) << "a failed render gives no line";
    // The third render returns the same figures as the first. The failed one in between left that
    // baseline in place, so the line reports no change and the no-change count becomes 1.
    EXPECT_TRUE(promptOfRound(4).ends_with(tag + "上轮后：与上轮相比音质指标无显著变化"));
    EXPECT_EQ(promptOfRound(5).find(tag), std::string::npos);
    EXPECT_EQ(session->goalSelfAssess.consecutiveNoChange, 1);
    EXPECT_EQ(promptOfRound(1).find(tag), std::string::npos);
    (void)piano;
}

TEST_F(AISessionModesTest, OnlyAudioSurfaceActionsRaiseThePendingEdit) {
    session->noteAppliedAction("addNotes");
    EXPECT_FALSE(session->goalSelfAssess.audioEditPending);
    for (const char* action : {"setVolume", "setPan", "muteTrack", "soloTrack", "addEffect", "clearEffects",
                               "setEffectParam", "setEffectBypass", "setEffectMix", "setInstrument"}) {
        // Lowered before each action, or the flag raised by the first one would make the later
        // checks pass whatever their actions did.
        session->goalSelfAssess.audioEditPending = false;
        session->noteAppliedAction(action);
        EXPECT_TRUE(session->goalSelfAssess.audioEditPending) << action;
    }
}

}  // namespace ai_session_modes_test
}  // namespace qarn
