/*
 * Pins down the small AI settings types: the supply mode and approval policy with their stored
 * texts, the per-model override with its optional fields, and the numeric guardrail limits.
 * Unknown enum texts come back as nullopt, while malformed override JSON throws, so callers have
 * two kinds of failure to handle.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/AIApprovalPolicy.h"
#include "model/settings/AIGuardrailDefaults.h"
#include "model/settings/AIModelOverride.h"
#include "model/settings/AISupplyMode.h"

namespace qarn {
namespace {

TEST(AISupplyMode, RawValuesRoundTripAndUnknownTextsAreRefused) {
    std::vector<std::string> names;
    for (AISupplyMode mode : allAISupplyModes) {
        names.emplace_back(toString(mode));
        EXPECT_EQ(aiSupplyModeFromString(toString(mode)), mode);
    }
    // Compares the whole list, so the order of allAISupplyModes is fixed along with the texts.
    EXPECT_EQ(names, (std::vector<std::string>{"qarn", "byok", "local"}));
    for (const char* text : {"Qarn", "BYOK", "", "local "})
        EXPECT_EQ(aiSupplyModeFromString(text), std::nullopt) << text;
}

TEST(AIApprovalPolicy, HasOneCaseThatAllowsAutoApply) {
    // A second policy would fail here first, a reminder that the checks below cover just this one.
    ASSERT_EQ(allAIApprovalPolicies.size(), 1u);
    EXPECT_EQ(toString(AIApprovalPolicy::fullAutonomy), "fullAutonomy");
    EXPECT_EQ(aiApprovalPolicyFromString("fullAutonomy"), AIApprovalPolicy::fullAutonomy);
    EXPECT_EQ(aiApprovalPolicyFromString("askFirst"), std::nullopt);
    EXPECT_EQ(displayName(AIApprovalPolicy::fullAutonomy), "完全访问");
    EXPECT_TRUE(allowsAutoApply(AIApprovalPolicy::fullAutonomy));
}

TEST(AIModelOverride, WritesOnlyTheFieldsThatHoldAValue) {
    EXPECT_EQ(AIModelOverride{}.toJson(), Json::object());
    // False is a value, not an absence: it has to be written and read back, or an explicit "no
    // image support" would be lost.
    const AIModelOverride imageOnly{std::nullopt, std::nullopt, false};
    EXPECT_EQ(imageOnly.toJson(), Json::parse(R"({"supportsImage": false})"));
    EXPECT_EQ(AIModelOverride::fromJson(imageOnly.toJson()), imageOnly);

    const AIModelOverride full{128000, 8192, true};
    EXPECT_EQ(AIModelOverride::fromJson(full.toJson()), full);
    // Null counts as unset and unknown keys are ignored, so this equals an empty override.
    EXPECT_EQ(AIModelOverride::fromJson(Json::parse(R"({"contextWindow": null, "other": 1})")), AIModelOverride{});
    EXPECT_NE(full, (AIModelOverride{128000, 8192, std::nullopt}));
}

TEST(AIModelOverride, WrongTypesFail) {
    // Numbers do not pass as booleans, fractions are not rounded, and the top level must be an
    // object.
    for (const char* text :
         {R"({"contextWindow": "big"})", R"({"maxOutputTokens": 1.5})", R"({"supportsImage": 1})", "[]"})
        EXPECT_THROW(AIModelOverride::fromJson(Json::parse(text)), JsonError) << text;
}

TEST(AIGuardrailDefaults, Values) {
    // These limits are repeated as literals, so changing a default has to be done in both places.
    EXPECT_EQ(AIGuardrailDefaults::maxEmptyRetries, 3);
    EXPECT_EQ(AIGuardrailDefaults::maxGoalTurns, 30);
    EXPECT_EQ(AIGuardrailDefaults::maxLengthEmptyRetries, 2);
    EXPECT_EQ(AIGuardrailDefaults::maxLongTaskContinuations, 2);
}

}  // namespace
}  // namespace qarn
