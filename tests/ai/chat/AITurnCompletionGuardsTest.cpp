/*
 * Drives the guards that decide, when a model round ends without tool calls, whether the turn
 * completes or is retried with a reminder. The fixture sets up one engine turn on a real session
 * and arranger, and each evaluation plays the ending of one round. Retry counters, applied
 * commands and message history carry over from one evaluation to the next, so the order of calls
 * inside a test is part of what it checks. Results show in the verdict, the last history message,
 * the session's error and goal, and the arranger's tempo.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EndOfSession.h"
#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AITurnCompletionGuards.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"

// Messages are built with designated initialisers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_turn_guards_test {

using Message = AIService::Message;

class AITurnGuards : public ::testing::Test {
protected:
    // The turn is set up last because it takes the session, which in turn takes the arranger and
    // the store. The request's two messages are the baseline for history checks: a size of 2 later
    // means no reminder was added.
    AITurnGuards() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        AppSettings settings;
        settings.aiSupplyMode = AISupplyMode::byok;
        store = std::make_unique<SettingsStore>(settings);
        session = AISession::make(arranger, player, *store);
        EngineTurnRequest request;
        request.msgs = {Message{.role = "system", .content = "sys"}, Message{.role = "user", .content = "hi"}};
        turn = AIEngineTurn::setUp(*session, request);
    }
    ~AITurnGuards() override {
        testing::endSession(session);
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Evaluates one round against the shared guards and context, by default an autonomous one with
    // no output cap and no downgrade callback. The fixed text "shown" is what the verdict returns
    // when the guards give up on an empty reply.
    TurnGuardVerdict evaluate(std::string content, std::optional<std::string> reason, bool isAuto = true,
                              std::optional<int64_t> cap = std::nullopt,
                              std::function<std::optional<std::string>()> downgrade = nullptr) {
        TurnGuardInputs inputs{std::move(content), std::move(reason), "shown", isAuto, cap, std::move(downgrade)};
        return evaluateTurnCompletionGuards(*session, *turn.engine, turn.guards, ctx, inputs);
    }
    std::string lastReminder() const {
        const auto history = turn.engine->historyMessages();
        return history.back().content.value_or("");
    }
    size_t historySize() const { return turn.engine->historyMessages().size(); }

    // Members are destroyed in reverse order, so the arranger and store, declared before the
    // session built on them, outlive the fixture's own pointer to it.
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<AISession> session;
    EngineTurnSetup turn;
    TurnToolHandlerContext ctx;
};

TEST_F(AITurnGuards, TextWithAFinishReasonCompletes) {
    EXPECT_EQ(evaluate("好的", "stop"), (TurnGuardVerdict{RoundDirective::complete, "好的"}));
    EXPECT_EQ(historySize(), 2u);
}

// Empty rounds one and two each get a reminder and a retry; the third completes the turn and sets
// the error.
TEST_F(AITurnGuards, ThreeEmptyStopEndings) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(evaluate("", "stop").directive, RoundDirective::retry);
        EXPECT_EQ(lastReminder(), AITurnCompletionGuards::emptyReminder);
    }
    EXPECT_EQ(evaluate("", "stop"), (TurnGuardVerdict{RoundDirective::complete, "shown"}));
    EXPECT_EQ(turn.guards.emptyCount, 3);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.consecutiveEmptyStop", {{"reason", "stop"}}));
}

TEST_F(AITurnGuards, ServiceUnavailableEndsAtOnceAndLengthWithoutCapOnTheSecond) {
    EXPECT_EQ(evaluate("", "insufficient_system_resource").directive, RoundDirective::complete);
    EXPECT_EQ(historySize(), 2u) << "no reminder";
    // Back to zero, so the ending above cannot count toward the two that follow.
    turn.guards.emptyCount = 0;
    EXPECT_EQ(evaluate("", "length").directive, RoundDirective::retry);
    EXPECT_EQ(evaluate("", "length").directive, RoundDirective::complete);
}

TEST_F(AITurnGuards, LengthWithACapDowngradesTwiceThenStops) {
    // Each call takes the next effort off the front, so the first reminder names "high". The list
    // must not run out, because front() on an empty vector is undefined.
    std::vector<std::string> efforts{"high", "medium", "low"};
    auto downgrade = [&]() -> std::optional<std::string> {
        std::string next = efforts.front();
        efforts.erase(efforts.begin());
        return next;
    };
    EXPECT_EQ(evaluate("", "length", true, 8192, downgrade).directive, RoundDirective::retry);
    EXPECT_EQ(lastReminder(),
              "（上一轮思考占满了本次输出上限（8192 tokens），已自动降低思考档到 high "
              "重试一次。请直接继续任务，不要重复已完成的操作。）");
    EXPECT_EQ(evaluate("", "length", true, 8192, downgrade).directive, RoundDirective::retry);
    EXPECT_EQ(evaluate("", "length", true, 8192, downgrade).directive, RoundDirective::complete);
    EXPECT_EQ(turn.guards.lengthEmptyRetries, 2);
    // Length endings also raise the shared empty counter: two retries plus the final stop make 3.
    EXPECT_EQ(turn.guards.emptyCount, 3);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.lengthEmptyStop", {{"cap", "8192"}}));
}

TEST_F(AITurnGuards, LengthWithACapAndNoDowngradeStopsAtOnce) {
    EXPECT_EQ(evaluate("", "length", true, 8192, [] { return std::optional<std::string>(); }).directive,
              RoundDirective::complete);
    EXPECT_EQ(evaluate("", "length", true, 8192).directive, RoundDirective::complete);
}

// The mix proves that the counter is shared. The last round is only the second announced-tools
// ending, yet it completes because the empty stop before it already counted as one. The error text
// follows the kind of the last ending.
TEST_F(AITurnGuards, AnnouncedToolsWithoutCallsShareTheEmptyCounter) {
    EXPECT_EQ(evaluate("", "stop").directive, RoundDirective::retry);
    EXPECT_EQ(evaluate("我来调用工具", "tool_calls").directive, RoundDirective::retry);
    EXPECT_EQ(lastReminder(), AITurnCompletionGuards::announcedToolsReminder);
    EXPECT_EQ(evaluate("", "tool_calls").directive, RoundDirective::complete);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.consecutiveEmptyTool"));
}

TEST_F(AITurnGuards, CutOffStreamRetriesOncePerTurn) {
    EXPECT_EQ(evaluate("半句", std::nullopt).directive, RoundDirective::retry);
    EXPECT_EQ(lastReminder(), AITurnCompletionGuards::cutOffReminder);
    EXPECT_EQ(evaluate("又半句", std::nullopt).directive, RoundDirective::complete);
    EXPECT_TRUE(turn.guards.truncatedRetried);
    EXPECT_EQ(evaluate("", std::nullopt).directive, RoundDirective::retry) << "counts toward the empty limit";
    // A count of 1 shows that the two cut-off rounds with text left the empty counter alone; only
    // the blank one raised it.
    EXPECT_EQ(turn.guards.emptyCount, 1);
}

// Holds one query and one edit in the same block, so a single reply shows how the guards treat
// each.
const char* textProtocolReply =
    R"(好的<!--EDIT-->[{"action":"getInfo","info":"tempo"},{"action":"setTempo","tempo":88}]<!--ENDEDIT-->)";

// The round is retried so the model can read the query's answer, which arrives as the last history
// message. Only the edit is recorded as applied, with the action key taken out of its parameters.
TEST_F(AITurnGuards, TextProtocolReplyAnswersGetInfoAndAppliesTheEdit) {
    const TurnGuardVerdict verdict = evaluate(textProtocolReply, "stop");
    EXPECT_EQ(verdict.directive, RoundDirective::retry);
    EXPECT_EQ(arranger.arrangement().tempo(), 88);
    ASSERT_EQ(ctx.appliedCommands.size(), 1u);
    EXPECT_EQ(ctx.appliedCommands[0].action(), "setTempo");
    EXPECT_EQ(ctx.appliedCommands[0].params(), (Json{{"tempo", 88}}));
    EXPECT_EQ(lastReminder().rfind("getInfo 查询结果:\n", 0), 0u);
}

// With autonomy off the tempo stays as it was and nothing is recorded, but the query alone still
// earns a retry.
TEST_F(AITurnGuards, TextEditsOutsideAutonomyAreRefusedButGetInfoRuns) {
    const double tempo = arranger.arrangement().tempo();
    EXPECT_EQ(evaluate(textProtocolReply, "stop", false).directive, RoundDirective::retry);
    EXPECT_EQ(arranger.arrangement().tempo(), tempo);
    EXPECT_TRUE(ctx.appliedCommands.empty());
    EXPECT_EQ(lastReminder().rfind("getInfo 查询结果:\n", 0), 0u);
}

TEST_F(AITurnGuards, TextEditRetriesAreBounded) {
    for (int i = 0; i < AITurnCompletionGuards::maxTextEditRetries; ++i)
        EXPECT_EQ(evaluate(textProtocolReply, "stop").directive, RoundDirective::retry) << i;
    // Past the limit the same reply completes the turn, and the edit block is cut from the text it
    // returns.
    EXPECT_EQ(evaluate(textProtocolReply, "stop"), (TurnGuardVerdict{RoundDirective::complete, "好的"}));
}

// A running goal completes on the marker, which is cut from the returned text while the edit block
// stays in it, unapplied. With no goal, or a stopped one, the reply is handled as an ordinary text
// edit: tempo 88, a retry, and the goal left as it was.
TEST_F(AITurnGuards, TheGoalMarkerEndsOnlyARunningGoalAndItsTextEditsWait) {
    using Status = AISession::GoalState::Status;
    const std::string reply = std::string(textProtocolReply) + "完成<!--GOAL-DONE-->";
    struct Case {
        const char* name;
        std::optional<Status> goal;
        bool ends;
    };
    for (const Case& c : {Case{"running goal", Status::running, true}, Case{"no goal", std::nullopt, false},
                          Case{"goal already stopped", Status::stopped, false}}) {
        SCOPED_TRACE(c.name);
        // Starting from 120 makes an applied edit visible as 88. Commands and guards are cleared
        // too, so retries from one case do not use up the limit of the next.
        arranger.setTempo(120);
        ctx.appliedCommands.clear();
        turn.guards = {};
        std::optional<AISession::GoalState> goal;
        if (c.goal) {
            goal.emplace();
            goal->status = *c.goal;
        }
        session->goal.set(goal);
        const TurnGuardVerdict verdict = evaluate(reply, "stop");
        if (c.ends) {
            EXPECT_EQ(verdict, (TurnGuardVerdict{RoundDirective::complete,
                                                 R"(好的<!--EDIT-->[{"action":"getInfo","info":"tempo"},)"
                                                 R"({"action":"setTempo","tempo":88}]<!--ENDEDIT-->完成)"}));
            EXPECT_EQ(session->goal.get()->status, Status::complete);
            EXPECT_EQ(session->goal.get()->summaries, std::vector<std::string>{"模型声明目标完成（文本标记）"});
            EXPECT_EQ(arranger.arrangement().tempo(), 120) << "edits beside the marker are not applied";
        } else {
            EXPECT_EQ(verdict.directive, RoundDirective::retry);
            EXPECT_EQ(arranger.arrangement().tempo(), 88);
            EXPECT_EQ(session->goal.get(), goal);
        }
    }
}

}  // namespace ai_turn_guards_test
}  // namespace qarn
