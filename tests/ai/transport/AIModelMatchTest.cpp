/*
 * Tests how a typed model name is resolved against a vendor catalog in three grades: exact, then
 * fuzzy by subsequence, then corrected by the longest shared prefix. One fixed catalog feeds a
 * table of typed names, and a second, two-vendor catalog checks ties. The character helpers behind
 * the fuzzy and corrected grades are tested by themselves at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/transport/AIVendorCatalog.h"

namespace qarn {
namespace model_match_test {

using Quality = AIModelMatch::Quality;

// Goes through JSON text so that the normal decoder builds the catalog. The order of models
// matters: a corrected match returns the vendor's first one, such as deepseek-chat.
AIVendorCatalog matchCatalog() {
    return AIVendorCatalog::decode(Json{
        {"vendors",
         {Json{{"id", "deepseek"},
               {"name", "深度求索"},
               {"models", {Json{{"id", "deepseek-chat"}}, Json{{"id", "deepseek-reasoner"}}}}},
          Json{{"id", "zhipu"}, {"name", "Zhipu"}, {"models", {Json{{"id", "glm-4.6"}}, Json{{"id", "glm-4.6-airx"}}}}},
          Json{{"id", "mine"}, {"name", "Minerva"}, {"custom", true}, {"models", {Json{{"id", "Private-Model"}}}}},
          Json{{"id", "qwenlab"}, {"name", "qwenlab"}, {"models", {Json{{"id", "qwen-plus"}}, Json{{"id", "abc"}}}}},
          Json{{"id", "empty-vendor-with-a-long-name"}, {"models", Json::array()}}}}}
                                       .dump());
}

TEST(AIModelMatch, Passes) {
    const AIVendorCatalog catalog = matchCatalog();
    struct Case {
        std::string typed;
        // nullopt expects no match; the quality in that row is then not checked.
        std::optional<std::string> model;
        Quality quality;
    };
    // "g46" fits both glm-4.6 and glm-4.6-airx, and the shorter id wins. "dsr" passes over
    // deepseek-chat, which has no r. "zhipuz-9" shares five characters with the vendor id zhipu.
    const std::vector<Case> cases = {
        {"", std::nullopt, Quality::exact},
        {" \n\t", std::nullopt, Quality::exact},
        {"  DeepSeek-Chat \n", "deepseek-chat", Quality::exact},
        {"private-model", "Private-Model", Quality::exact},  // custom vendors match exactly
        {"g", std::nullopt, Quality::exact},                 // one character: nothing
        {"g46", "glm-4.6", Quality::fuzzy},                  // shortest id containing the subsequence
        {"dsr", "deepseek-reasoner", Quality::fuzzy},
        {"ab", "abc", Quality::fuzzy},
        {"pm", "Private-Model", Quality::fuzzy},  // fuzzy takes custom vendors too
        {"xyz", std::nullopt, Quality::exact},    // 2 or 3 characters never correct
        {"deepseek-v9", "deepseek-chat", Quality::corrected},
        {"zhipuz-9", "glm-4.6", Quality::corrected},              // the vendor id
        {"glm-9z", "glm-4.6", Quality::corrected},                // "glm-" of a model id
        {"深度求索新模型", "deepseek-chat", Quality::corrected},  // the vendor name
        {"minerva-x1", std::nullopt, Quality::exact},             // a custom vendor never wins a correction
        {"empty-vendor-x", std::nullopt, Quality::exact},         // nor a vendor without models
    };
    for (const auto& c : cases) {
        const auto match = catalog.matchModel(c.typed);
        EXPECT_EQ(match ? std::optional<std::string>(match->model.id) : std::nullopt, c.model) << c.typed;
        // There is nothing to dereference when no match was found.
        if (!match) continue;
        EXPECT_EQ(match->quality, c.quality) << c.typed;
        EXPECT_EQ(match->isVendorDefaultFallback, c.quality == Quality::corrected) << c.typed;
    }
    EXPECT_FALSE(AIVendorCatalog::empty().matchModel("deepseek-chat"));
}

TEST(AIModelMatch, EqualCorrectionsGoToTheEarlierVendor) {
    const auto catalog = AIVendorCatalog::decode(Json{{"vendors",
                                                       {Json{{"id", "alphaone"}, {"models", {Json{{"id", "m1"}}}}},
                                                        Json{{"id", "alphatwo"}, {"models", {Json{{"id", "m2"}}}}}}}}
                                                     .dump());
    // "alphazz" shares the five characters of "alpha" with both vendor ids, so catalog order
    // decides.
    const auto match = catalog.matchModel("alphazz");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->vendor.id, "alphaone");
    EXPECT_EQ(toString(match->quality), std::string("corrected"));
}

TEST(AIModelMatch, CharacterHelpers) {
    // The score is the length of the searched text, so lower is better. An empty pattern fits
    // anything, and the pattern's characters must occur in order.
    EXPECT_EQ(AIVendorCatalog::subsequenceScore("glm-4.6", "g46"), 7);
    EXPECT_EQ(AIVendorCatalog::subsequenceScore("abc", ""), 3);
    EXPECT_FALSE(AIVendorCatalog::subsequenceScore("abc", "ca"));
    // Lengths count characters, not UTF-8 bytes: 4 here, where the bytes would be 12.
    EXPECT_EQ(AIVendorCatalog::subsequenceScore("深度求索", "求索"), 4);
    EXPECT_EQ(AIVendorCatalog::commonPrefixLength("deepseek", "deepmind"), 4);
    EXPECT_EQ(AIVendorCatalog::commonPrefixLength("深度求索", "深度"), 2);
    EXPECT_EQ(AIVendorCatalog::commonPrefixLength("", "x"), 0);
}

}  // namespace model_match_test
}  // namespace qarn
