/*
 * Pins the model metadata table and what is derived from it: context windows, output limits,
 * reasoning values, map sources and JSON payloads. A name is resolved by the first rule that fits,
 * then by a window marker in the name such as 200k, then by defaults. Reasoning tiers come from a
 * second table, AIEngineModelCapability, whose runtime overrides are shared by the whole process,
 * and the payloads join both.
 */
#include "ai/engine/AIModelMetadataTable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn {
namespace metadata_table_test {

using namespace AIModelMetadataTable;

class AIModelMetadataTableTest : public ::testing::Test {
protected:
    // Runs after every test, including one cut short by a failed ASSERT, so the override set in
    // Payloads can't leak into other tests.
    ~AIModelMetadataTableTest() override { AIEngineModelCapability::resetForTesting(); }
};

TEST_F(AIModelMetadataTableTest, FiftyEightRulesLongerNamesFirst) {
    const auto& rules = knownRules();
    // Must be ASSERT, since the fixed indexes below would read out of range on a shorter table.
    // Adding a rule means updating this count and any index it shifts.
    ASSERT_EQ(rules.size(), 58u);
    EXPECT_EQ(rules.front().pattern, "glm-5.3");
    EXPECT_EQ(rules[32].pattern, "kimi-k3");
    EXPECT_EQ(rules[42].pattern, "deepseek");
    EXPECT_EQ(rules.back().pattern, "gpt-oss");
    // A later pattern that contains an earlier one would never be reached.
    for (size_t i = 0; i < rules.size(); ++i)
        for (size_t j = i + 1; j < rules.size(); ++j)
            EXPECT_EQ(rules[j].pattern.find(rules[i].pattern), std::string::npos)
                << rules[j].pattern << " is hidden by " << rules[i].pattern;
}

TEST_F(AIModelMetadataTableTest, Lookups) {
    struct Case {
        std::string model;
        int64_t window;
        int64_t maxOutput;
        // Empty when no rule matches, even if a marker in the name supplied the window.
        std::optional<std::string> family;
        std::vector<std::string> values;
        ReasoningMapKind map;
    };
    // Also what names without a rule receive.
    const std::vector<std::string> toggle = {"disabled", "enabled"};
    // Order matters for pairs such as GLM-4.6V (131072) and glm-4.6 (204800), where the shorter
    // name is part of the longer. A rule beats a marker: kimi-k3-256k keeps 1048576 rather than
    // 256 * 1024. Without a rule the marker is multiplied out, so 200k gives 200 * 1024 = 204800,
    // while the 128k buried in abc128kx is ignored and the default 32768 applies.
    const std::vector<Case> cases = {
        {"GLM-4.6V", 131072, 8192, "GLM-4.6V", toggle, ReasoningMapKind::adaptiveDefault},
        {"glm-4.6", 204800, 8192, "GLM-4.6", toggle, ReasoningMapKind::adaptiveDefault},
        {"gpt-5.4-pro-2026", 1050000, 8192, "GPT-5.4-Pro", {"medium", "high", "xhigh"}, ReasoningMapKind::effortDirect},
        {"gpt-5.4",
         1050000,
         8192,
         "GPT-5.4",
         {"none", "low", "medium", "high", "xhigh"},
         ReasoningMapKind::effortDirect},
        {"deepseek-chat",
         1048576,
         393216,
         "DeepSeek",
         {"disabled", "low", "high", "max"},
         ReasoningMapKind::thinkingEffort},
        {"glm-5.3", 1048576, 131072, "GLM-5.3", {"low", "high", "max"}, ReasoningMapKind::adaptiveDefault},
        {"kimi-k3-256k", 1048576, 8192, "Kimi K3", {"low", "high", "max"}, ReasoningMapKind::effortDirect},
        {"k3-256k", 262144, 8192, "K3-256K", {"low", "high", "max"}, ReasoningMapKind::effortDirect},
        {"kimi-k2.7-code", 262144, 8192, "Kimi K2.7-Code", {"enabled"}, ReasoningMapKind::thinkingOnly},
        {"my-model-200k", 204800, 8192, std::nullopt, toggle, ReasoningMapKind::adaptiveDefault},
        {"1m-context", 1048576, 8192, std::nullopt, toggle, ReasoningMapKind::adaptiveDefault},
        {"Foo-128K", 131072, 8192, std::nullopt, toggle, ReasoningMapKind::adaptiveDefault},
        {"abc128kx", 32768, 8192, std::nullopt, toggle, ReasoningMapKind::adaptiveDefault},
        {"unknown", 32768, 8192, std::nullopt, toggle, ReasoningMapKind::adaptiveDefault},
    };
    for (const auto& c : cases) {
        // The expected map goes through mapSource too, so this checks which kind was chosen; the
        // map text itself is pinned in MapSourcesAndKinds.
        EXPECT_EQ(metadata(c.model), (AIModelMetadata{c.window, c.maxOutput, c.family, c.values, mapSource(c.map)}))
            << c.model;
    }
    // A window marker is enough here, although the recognized field of lookupPayload is false for
    // such a name.
    EXPECT_TRUE(isRecognizedModel("my-model-200k"));
    EXPECT_TRUE(isRecognizedModel("GLM-4.6V"));
    EXPECT_FALSE(isRecognizedModel("abc128kx"));
    EXPECT_FALSE(isRecognizedModel("unknown"));
    // The product is 10484711424, beyond 32 bits, hence the int64_t operand. Four digits are
    // accepted and five are not.
    EXPECT_EQ(windowMarkedTokens("9999m"), int64_t{9999} * 1048576);
    EXPECT_FALSE(windowMarkedTokens("12345k"));
}

TEST_F(AIModelMetadataTableTest, MapSourcesAndKinds) {
    // Byte lengths in the order of allReasoningMapKinds, so an edit to a map source shows up here.
    // A new kind needs a new entry, or the index runs past the end.
    const std::vector<size_t> lengths = {443, 36, 88, 203, 48, 89};
    size_t i = 0;
    for (ReasoningMapKind kind : allReasoningMapKinds) {
        EXPECT_EQ(mapSource(kind).size(), lengths[i++]) << toString(kind);
        EXPECT_EQ(reasoningMapKindFromString(toString(kind)), kind);
        EXPECT_NE(mapSource(kind).back(), '\n');
    }
    EXPECT_FALSE(reasoningMapKindFromString("EffortDirect"));
    // This is the 36-byte entry; reasoningLevel is unquoted, so the source is not plain JSON.
    EXPECT_EQ(mapSource(ReasoningMapKind::effortDirect), "{\"reasoning_effort\": reasoningLevel}");
}

TEST_F(AIModelMetadataTableTest, ReasoningTiersOfCapabilities) {
    // Compares the pattern exactly instead of matching a model name. A missing rule throws and
    // fails the test, so a default capability can't slip in unnoticed.
    auto rule = [](const std::string& pattern) {
        for (const auto& r : AIEngineModelCapability::rules())
            if (r.namePattern == pattern) return r.capability;
        throw std::runtime_error("no rule " + pattern);
    };
    EXPECT_EQ(reasoningTier(rule("glm-5.3")), "始终思考 · low/high/max");
    EXPECT_EQ(reasoningTier(rule("deepseek-reasoner")), "自动思考");
    EXPECT_EQ(reasoningTier(rule("glm")), "思考开关");
    EXPECT_EQ(reasoningTier(AIEngineModelCapability::defaultCapability()), "不支持");
    EXPECT_EQ(reasoningTier(rule("o1")), "low/medium/high");
    // With no effort levels to list, the tier is the bare label without the separator seen for
    // glm-5.3.
    AIEngineModelCapability always = AIEngineModelCapability::defaultCapability();
    always.thinkingCannotBeDisabled = true;
    EXPECT_EQ(reasoningTier(always), "始终思考");
    // Having a thinking switch in its tier doesn't make glm count as supported, whereas automatic
    // thinking does for deepseek-reasoner.
    EXPECT_FALSE(thinkingSupported(rule("glm")));
    EXPECT_TRUE(thinkingSupported(rule("deepseek-reasoner")));
}

TEST_F(AIModelMetadataTableTest, Payloads) {
    const Json glm = lookupPayload("GLM-4.7-Air");
    EXPECT_EQ(glm["type"], "settingsResult");
    EXPECT_EQ(glm["kind"], "modelLookup");
    EXPECT_EQ(glm["name"], "GLM-4.7-Air");
    EXPECT_EQ(glm["recognized"], true);
    EXPECT_EQ(glm["family"], "GLM-4.7");
    EXPECT_EQ(glm["contextWindow"], 204800);
    EXPECT_EQ(glm["thinkingSupported"], false);
    EXPECT_EQ(glm["reasoningTier"], "思考开关");
    // The total catches stray keys. Without a matching rule family is left out rather than set to
    // null, which gives 10.
    EXPECT_EQ(glm.size(), 11u);

    const Json marked = lookupPayload("x-200k");
    EXPECT_EQ(marked["recognized"], false);
    EXPECT_FALSE(marked.contains("family"));
    EXPECT_EQ(marked.size(), 10u);

    const Json entry = settingsModelEntry("deepseek-chat");
    // nlohmann builds an object from the outer list because each element is a pair that starts
    // with a string; the four reasoning values stay an array.
    EXPECT_EQ(entry, (Json{{"contextWindow", 1048576},
                           {"maxOutputTokens", 393216},
                           {"thinkingSupported", true},
                           {"reasoningValues", {"disabled", "low", "high", "max"}},
                           {"reasoningMap", mapSource(ReasoningMapKind::thinkingEffort)}}));

    AIEngineModelCapability learned = AIEngineModelCapability::defaultCapability();
    learned.automaticReasoning = true;
    AIEngineModelCapability::setRuntimeOverride("x-200k", learned);
    // The override was stored in lower case and is found in upper case, so letter case doesn't
    // matter, and it replaces the default tier.
    EXPECT_EQ(lookupPayload("X-200K")["reasoningTier"], "自动思考");
}

}  // namespace metadata_table_test
}  // namespace qarn
