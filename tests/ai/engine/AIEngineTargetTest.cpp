/*
 * Pins the rules that decide whether a target gets another turn, finishes, stops or is left alone.
 * Expected values are whole prompts and whole variant values, so a changed character in the
 * wording fails just as a changed decision does. The tests climb from the prompt text, through the
 * decision after an ordinary turn and the decision after a verdict, to a completion claim, where a
 * verifier may be called to supply that verdict.
 */
#include <gtest/gtest.h>

#include "ai/engine/AIEngineTarget.h"

namespace qarn {
namespace {

using namespace targetcontinuation;
namespace Driver = AIEngineTargetDriver;
using Status = AIEngineTargetState::Status;

// The objective text is repeated inside base, so change both together. The turn argument counts
// turns already used: goal(1, 30) is continued with the prompt for turn 2.
AIEngineTargetState goal(int64_t turns, int64_t maxTurns, Status status = Status::active) {
    return {"G", "写一首歌", status, turns, maxTurns};
}

// Has no trailing newline, because each optional section appended in the expectations brings its
// own leading one.
const std::string base =
    "（目标执行第 2 轮）目标：写一首歌。请先审查上一轮结果，再执行下一步；目标真正完成后调用 "
    "goalComplete（文本协议模式输出 <!--GOAL-DONE-->）。";

// Returns a preset verdict whatever it is given, and counts calls so a test can prove that
// verification was skipped.
class CountingVerifier final : public AIEngineTargetVerifier {
public:
    AIEngineTargetVerification verdict;
    int calls = 0;
    AIEngineTargetVerification verify(const AIEngineTargetState&, const std::vector<AIEngineMessage>&) override {
        ++calls;
        return verdict;
    }
};

TEST(AIEngineTargetTest, ContinuationPromptIsExact) {
    EXPECT_EQ(Driver::continuationPrompt(goal(1, 30), 2, std::nullopt), base);
    // The next step keeps its surrounding spaces in the prompt.
    EXPECT_EQ(Driver::continuationPrompt(goal(1, 30), 2, AIEngineTargetVerification{false, " 补鼓 ", "缺鼓"}),
              base + "\n【完成核验】上一轮完成声明未通过：缺鼓。\n【下一步】 补鼓 ");
    // A passing verdict drops the reason but still prints the next step.
    EXPECT_EQ(Driver::continuationPrompt(goal(1, 30), 2, AIEngineTargetVerification{true, "补鼓", "缺鼓"}),
              base + "\n【下一步】补鼓");
    // A blank next step removes its section, while a blank reason is printed as it stands.
    EXPECT_EQ(Driver::continuationPrompt(goal(1, 30), 2, AIEngineTargetVerification{false, " \n", "  "}),
              base + "\n【完成核验】上一轮完成声明未通过：  。");
}

TEST(AIEngineTargetTest, DecisionsFollowStatusAndTurnLimit) {
    EXPECT_EQ(Driver::continuationDecision(goal(1, 30)), AIEngineTargetContinuation(ContinueTurn{base}));
    EXPECT_EQ(Driver::continuationDecision(goal(30, 30)),
              AIEngineTargetContinuation(StopTarget{"已达到最大执行轮次（30），目标未完成"}));
    // The limit is compared with turns already used, so 29 of 30 still allows turn 30 and 30 of 30
    // stops.
    const auto turn30 = Driver::continuationDecision(goal(29, 30));
    ASSERT_TRUE(std::holds_alternative<ContinueTurn>(turn30));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(std::get<ContinueTurn>(turn30).prompt.rfind("（目标执行第 30 轮）", 0), 0u);
    // A limit of zero or below means no limit.
    for (int64_t unlimited : {0, -1})
        EXPECT_TRUE(std::holds_alternative<ContinueTurn>(Driver::continuationDecision(goal(500, unlimited))));
    for (Status status : {Status::complete, Status::stopped, Status::failed}) {
        EXPECT_EQ(Driver::continuationDecision(goal(1, 30, status)), AIEngineTargetContinuation(NoContinuation{}));
        // A status other than active outranks even a passing verdict, so a stopped target isn't
        // turned into a completed one.
        EXPECT_EQ(Driver::applyVerification({true, {}, {}}, goal(1, 30, status)),
                  AIEngineTargetContinuation(NoContinuation{}));
    }
}

TEST(AIEngineTargetTest, VerdictsCompleteContinueOrStop) {
    EXPECT_EQ(Driver::applyVerification({true, "more", {}}, goal(1, 30)), AIEngineTargetContinuation(CompleteTarget{}));
    // The turn limit isn't applied after a failed verdict that has a next step: 30 of 30 goes on
    // to turn 31.
    EXPECT_EQ(Driver::applyVerification({false, "补鼓", "缺鼓"}, goal(30, 30)),
              AIEngineTargetContinuation(ContinueTurn{
                  Driver::continuationPrompt(goal(30, 30), 31, AIEngineTargetVerification{false, "补鼓", "缺鼓"})}));
    EXPECT_EQ(Driver::applyVerification({false, " \n ", "缺鼓"}, goal(1, 30)),
              AIEngineTargetContinuation(StopTarget{"缺鼓"}));
    EXPECT_EQ(Driver::applyVerification({false, {}, {}}, goal(1, 30)),
              AIEngineTargetContinuation(StopTarget{"目标完成核验未通过且无下一步行动"}));
    // An absent reason gets the fallback text above, but a present empty string is kept.
    EXPECT_EQ(Driver::applyVerification({false, {}, ""}, goal(1, 30)), AIEngineTargetContinuation(StopTarget{""}));
}

TEST(AIEngineTargetTest, CompletionClaimsAreVerifiedWhenAVerifierIsGiven) {
    CountingVerifier verifier;
    verifier.verdict = {false, {}, "缺鼓"};
    EXPECT_EQ(Driver::resolveCompletion(false, &verifier, goal(1, 30), {}),
              AIEngineTargetContinuation(NoContinuation{}));
    EXPECT_EQ(verifier.calls, 0);
    // Without a verifier the claim is accepted at once, and the failed status isn't consulted.
    EXPECT_EQ(Driver::resolveCompletion(true, nullptr, goal(1, 30, Status::failed), {}),
              AIEngineTargetContinuation(CompleteTarget{}));
    EXPECT_EQ(Driver::resolveCompletion(true, &verifier, goal(1, 30), {}),
              AIEngineTargetContinuation(StopTarget{"缺鼓"}));
    EXPECT_EQ(verifier.calls, 1);
}

TEST(AIEngineTargetTest, StatusesReadOnlyTheirExactNames) {
    for (Status status : {Status::active, Status::complete, Status::stopped, Status::failed})
        EXPECT_EQ(targetStatusFromString(toString(status)), status);
    EXPECT_FALSE(targetStatusFromString("Active"));
}

}  // namespace
}  // namespace qarn
