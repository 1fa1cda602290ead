/*
 * Pins the table that maps model names to capabilities, the lookup over it and the overrides that
 * come before it. A lookup ignores case, asks the overrides first, then takes the first rule in
 * table order whose pattern occurs in the name, and ends at a default. The position of a rule is
 * therefore part of its meaning, and the tests check order as well as content. Overrides are held
 * by the class and not by an object, so they outlive a single test unless they are reset.
 */
#include "ai/engine/AIEngineModelCapability.h"

#include <gtest/gtest.h>

#include <thread>

namespace qarn {
namespace {

using Param = AIEngineModelCapability::ReasoningParam;

class AIEngineModelCapabilityTest : public ::testing::Test {
protected:
    // gtest destroys the fixture after each test, even one that left early at a failed ASSERT, so
    // the class-level state is reset on that path too. An override left behind could change the
    // lookups of a later test in the same process.
    ~AIEngineModelCapabilityTest() override { AIEngineModelCapability::resetForTesting(); }
    // Takes a row number that starts at 1, so row(4) reads index 3. A number past the table makes
    // at() throw, and so does 0, because 0 - 1 wraps to the largest size_t. The result is a
    // reference, so rules() must hand out a table that outlives the call.
    static const AIEngineModelCapability& row(std::size_t number) {
        return AIEngineModelCapability::rules().at(number - 1).capability;
    }
};

TEST_F(AIEngineModelCapabilityTest, TableHasTwentyFourRulesInOrder) {
    const auto& rules = AIEngineModelCapability::rules();
    // A different size has to stop the test here: the loops run to rules.size() and would read
    // past the 24 patterns if the table had grown.
    ASSERT_EQ(rules.size(), 24u);
    // Several patterns contain a later one, so narrow ones must come first: glm-5.3-flash before
    // glm-5.3, and both before glm. A broad pattern moved up would catch the names meant for the
    // rows below it.
    const std::vector<std::string> patterns = {"deepseek-reasoner",
                                               "deepseek-v4-flash",
                                               "deepseek-v4-pro",
                                               "deepseek",
                                               "o1",
                                               "o3",
                                               "o4",
                                               "gpt-5",
                                               "glm-5.3-flash",
                                               "glm-5.3",
                                               "glm-5-turbo",
                                               "glm-4.5v",
                                               "glm-4v",
                                               "glm",
                                               "mimo",
                                               "qwen-vl",
                                               "qvq",
                                               "gemini",
                                               "claude",
                                               "kimi",
                                               "qwen2.5-coder",
                                               "qwen3",
                                               "gpt-oss",
                                               "gemma"};
    for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].namePattern, patterns[i]) << i;
    // Row 1 is the only one without tools; 1, 5, 6 and 7 take no temperature.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].capability.supportsTools, i != 0) << i;
        // The index starts at 0 and the row numbers at 1, so i of 0, 4, 5 and 6 stands for rows 1,
        // 5, 6 and 7.
        EXPECT_EQ(rules[i].capability.allowTemperature, i != 0 && i != 4 && i != 5 && i != 6) << i;
        EXPECT_TRUE(rules[i].capability.displayNote.has_value()) << i;
    }
    EXPECT_EQ(row(3).reasoningEffortOptions,
              (std::vector<AIEngineReasoningEffort>{AIEngineReasoningEffort::high, AIEngineReasoningEffort::max}));
    EXPECT_EQ(row(2).reasoningEffort, "high");
    EXPECT_TRUE(row(2).temperatureIgnoredWhenThinking && row(2).dropReasoningWhenNoTools);
    // Rows 9 and 10 agree on thinking but differ in vision, so swapping them would give a
    // glm-5.3-flash model the entry without vision.
    EXPECT_TRUE(row(9).thinkingCannotBeDisabled && row(9).supportsVision);
    EXPECT_TRUE(row(10).thinkingCannotBeDisabled && !row(10).supportsVision);
    EXPECT_TRUE(row(11).automaticReasoning);
    EXPECT_TRUE(row(15).temperatureIgnoredWhenThinking && row(15).supportsVision);
    EXPECT_EQ(row(6).displayNote, row(5).displayNote);
}

TEST_F(AIEngineModelCapabilityTest, LookUpByName) {
    struct Case {
        const char* model;
        std::optional<std::size_t> row;  // none: the default
    };
    // Patterns match anywhere in the name: my-proto1 ends in o1 and lands on row 5.
    // glm-4.1v-thinking-flash contains neither glm-4.5v nor glm-4v and falls through to plain glm,
    // row 14. qwen3-vl-plus does not contain qwen-vl, so it reaches qwen3, row 22. gpt-4o has 4o
    // but not o4 and gets the default, as does the empty name.
    const std::vector<Case> cases = {
        {"DeepSeek-Reasoner", 1},
        {"deepseek-chat", 4},
        {"deepseek-v4-pro-latest", 3},
        {"deepseek-v4-flash", 2},
        {"o3-mini", 6},
        {"o4-mini", 7},
        {"my-proto1", 5},
        {"gpt-4o", std::nullopt},
        {"gpt-5-mini", 8},
        {"glm-4.1v-thinking-flash", 14},
        {"qwen3-vl-plus", 22},
        {"qwen-vl-max", 16},
        {"", std::nullopt},
        {"GLM-5.3-Flash", 9},
        {"glm-5.3", 10},
    };
    for (const Case& c : cases) {
        const auto found = AIEngineModelCapability::forModel(c.model);
        const auto& expected = c.row ? row(*c.row) : AIEngineModelCapability::defaultCapability();
        EXPECT_EQ(found, expected) << c.model;
    }
    const auto& fallback = AIEngineModelCapability::defaultCapability();
    EXPECT_TRUE(fallback.supportsTools && fallback.allowTemperature);
    EXPECT_FALSE(fallback.supportsVision || fallback.automaticReasoning || fallback.reasoningEffort);
    EXPECT_EQ(fallback.reasoningParam, Param::none);
    EXPECT_FALSE(AIEngineModelCapability::forModel("DEEPSEEK-REASONER").allowTemperature);
}

TEST_F(AIEngineModelCapabilityTest, RuntimeOverridesIgnoreCaseAndWinOverRules) {
    // auto makes a copy, so changing custom leaves the default untouched; the comparison after the
    // override is cleared relies on that.
    auto custom = AIEngineModelCapability::defaultCapability();
    custom.displayNote = "probed";
    custom.reasoningParam = Param::reasoningEffort;
    AIEngineModelCapability::setRuntimeOverride("My-Model", custom);
    EXPECT_EQ(AIEngineModelCapability::forModel("my-model"), custom);
    EXPECT_EQ(AIEngineModelCapability::runtimeOverride("MY-model"), custom);
    // This name also matches row 4, so the next lookup shows that an override beats a rule. Once
    // it is cleared, the same name is back at row 4.
    AIEngineModelCapability::setRuntimeOverride("deepseek-chat", custom);
    EXPECT_EQ(AIEngineModelCapability::forModel("DeepSeek-Chat"), custom);
    AIEngineModelCapability::clearRuntimeOverride("MY-MODEL");
    EXPECT_FALSE(AIEngineModelCapability::runtimeOverride("my-model"));
    EXPECT_EQ(AIEngineModelCapability::forModel("my-model"), AIEngineModelCapability::defaultCapability());
    AIEngineModelCapability::clearRuntimeOverride("deepseek-chat");
    EXPECT_EQ(AIEngineModelCapability::forModel("deepseek-chat"), row(4));
    AIEngineModelCapability::clearRuntimeOverride("never-set");  // nothing happens
}

TEST_F(AIEngineModelCapabilityTest, OverridesFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, because the loop goes on changing it while the threads run. Each
        // thread uses its own name, m0 to m3, so no other thread can disturb the note it expects;
        // what they share is the override store, which must bear concurrent reads and writes.
        threads.emplace_back([t] {
            auto cap = AIEngineModelCapability::defaultCapability();
            cap.displayNote = std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                AIEngineModelCapability::setRuntimeOverride("m" + std::to_string(t), cap);
                EXPECT_EQ(AIEngineModelCapability::forModel("M" + std::to_string(t)).displayNote, std::to_string(t));
                AIEngineModelCapability::clearRuntimeOverride("m" + std::to_string(t));
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the program. The joins also make sure
    // that no thread is writing overrides when the fixture resets them.
    for (auto& th : threads) th.join();
}

TEST_F(AIEngineModelCapabilityTest, WithSupportsVisionChangesOnlyThatField) {
    const auto changed = row(4).withSupportsVision(true);
    EXPECT_NE(changed, row(4));
    EXPECT_TRUE(changed.supportsVision);
    // Writes out the values of row 4 with vision turned on, so a field that withSupportsVision
    // dropped or altered would make the comparison fail.
    const auto rebuilt = AIEngineModelCapability::make(
        true, Param::thinking, false, true, "DeepSeek：thinking 开关 + 强度 low/high/max + 工具调用", "high",
        {AIEngineReasoningEffort::low, AIEngineReasoningEffort::high, AIEngineReasoningEffort::max}, true, true, false,
        true);
    EXPECT_EQ(changed, rebuilt);
}

TEST_F(AIEngineModelCapabilityTest, ReasoningParamTexts) {
    for (Param p : {Param::none, Param::thinking, Param::reasoningEffort})
        EXPECT_EQ(reasoningParamFromString(toString(p)), p);
    EXPECT_EQ(reasoningParamFromString("Thinking"), std::nullopt);
    EXPECT_STREQ(toString(Param::reasoningEffort), "reasoningEffort");
}

}  // namespace
}  // namespace qarn
