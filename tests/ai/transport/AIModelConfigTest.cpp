/*
 * Pins the model settings derived from names and capabilities: context window by model name,
 * answer length by window size, and which reasoning modes and efforts are offered and take effect.
 * The reasoning tests build capabilities field by field and pass the mode as its stored string,
 * which differs from the enumerator's name.
 */
#include "ai/transport/AIModelConfig.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using Param = AIEngineModelCapability::ReasoningParam;

TEST(AIModelConfigTest, ContextLimitsByName) {
    // Letter case is ignored, and a more specific name beats its family: "Qwen3-32K" gives 32768
    // where "qwen3-8b" gives 262144. A name that matches nothing gets 16384.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"Qwen3-32K", 32768},       {"qwen3-8b", 262144}, {"qwen-max", 131072},    {"qwen2.5-coder-7b", 32768},
        {"glm-5.3", 1048576},       {"GLM-4.6", 200000},  {"glm-5-turbo", 204800}, {"gpt-4o", 128000},
        {"deepseek-chat", 1000000}, {"mimo-v2", 1000000}, {"unknown", 16384},      {"model-16k", 16384},
        {"claude-x", 128000},       {"gemma-3", 131072},  {"gpt-oss-20b", 131072}, {"gemini-pro", 128000},
    };
    for (const auto& [name, limit] : cases) EXPECT_EQ(AIModelConfig::contextLimit(name), limit) << name;
    // Adding or removing a table entry means changing this count too.
    EXPECT_EQ(AIModelConfig::limits().size(), 15u);
}

TEST(AIModelConfigTest, AnswerLengthThresholds) {
    // The lower bounds are inclusive: 128000 gives 16384, one token less gives 8192. Zero and
    // negative windows fall into the smallest step.
    const std::vector<std::pair<int64_t, int64_t>> cases = {{128000, 16384}, {127999, 8192}, {65536, 8192},
                                                            {65535, 4096},   {32768, 4096},  {32767, 2048},
                                                            {0, 2048},       {-5, 2048}};
    for (const auto& [window, answer] : cases) EXPECT_EQ(AIModelConfig::maxResponseTokens(window), answer) << window;
}

TEST(AIModelConfigTest, ReasoningModes) {
    // The stored word "disabled" means standard, not off, and "enabled" means deep.
    EXPECT_EQ(reasoningModeFromString("disabled"), AIReasoningMode::standard);
    EXPECT_EQ(reasoningModeFromString("enabled"), AIReasoningMode::deep);
    EXPECT_EQ(reasoningModeFromString("standard"), std::nullopt);
    EXPECT_STREQ(displayName(AIReasoningMode::deep), "Deep");

    AIEngineModelCapability thinking, effort, automatic, always;
    thinking.reasoningParam = Param::thinking;
    effort.reasoningParam = Param::reasoningEffort;
    automatic.automaticReasoning = true;
    always.thinkingCannotBeDisabled = true;
    using M = AIReasoningMode;
    // A thinking switch offers no middle step, while an effort parameter does. Models that reason
    // by themselves or cannot stop get an empty list.
    EXPECT_EQ(AIReasoningLinkage::reasoningModeChoices(thinking), (std::vector<M>{M::off, M::deep}));
    EXPECT_EQ(AIReasoningLinkage::reasoningModeChoices(AIEngineModelCapability{}), (std::vector<M>{M::off, M::deep}));
    EXPECT_EQ(AIReasoningLinkage::reasoningModeChoices(effort), (std::vector<M>{M::off, M::standard, M::deep}));
    EXPECT_TRUE(AIReasoningLinkage::reasoningModeChoices(automatic).empty());
    EXPECT_TRUE(AIReasoningLinkage::reasoningModeChoices(always).empty());

    // With an effort parameter the standard mode still uses the effort and "off" ends it; with a
    // thinking switch "disabled" ends it as well.
    EXPECT_TRUE(AIReasoningLinkage::effortEffective(effort, "disabled"));
    EXPECT_FALSE(AIReasoningLinkage::effortEffective(effort, "off"));
    EXPECT_FALSE(AIReasoningLinkage::effortEffective(thinking, "disabled"));
    EXPECT_TRUE(AIReasoningLinkage::effortEffective(thinking, "enabled"));
    EXPECT_FALSE(AIReasoningLinkage::effortEffective(AIEngineModelCapability{}, "enabled"));

    // The picker: hidden without options even when thinking is always on; shown for always-on with options.
    EXPECT_FALSE(AIReasoningLinkage::effortChoicesShown(always, "enabled"));
    always.reasoningEffortOptions = {AIEngineReasoningEffort::low};
    EXPECT_TRUE(AIReasoningLinkage::effortChoicesShown(always, "off"));
    thinking.reasoningEffortOptions = {AIEngineReasoningEffort::low};
    EXPECT_FALSE(AIReasoningLinkage::effortChoicesShown(thinking, "off"));
    EXPECT_TRUE(AIReasoningLinkage::effortChoicesShown(thinking, "enabled"));

    AIEngineModelCapability lowHigh;
    lowHigh.reasoningEffortOptions = {AIEngineReasoningEffort::low, AIEngineReasoningEffort::high};
    lowHigh.reasoningEffort = "high";
    // "max" is not among the options, so the model's own "high" is used; "low" is listed and
    // stays.
    EXPECT_EQ(AIReasoningLinkage::effectiveEffort(lowHigh, "max"), "high");
    EXPECT_EQ(AIReasoningLinkage::effectiveEffort(lowHigh, "low"), "low");
    EXPECT_EQ(AIReasoningLinkage::effectiveEffort(AIEngineModelCapability{}, "max"), "high");
    // Once "max" is listed, the same request passes unchanged.
    lowHigh.reasoningEffortOptions.push_back(AIEngineReasoningEffort::max);
    EXPECT_EQ(AIReasoningLinkage::effectiveEffort(lowHigh, "max"), "max");
}

}  // namespace
}  // namespace qarn
