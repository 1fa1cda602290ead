/*
 * Checks how a clarification question is read from tool arguments and how the small enumerations
 * of these tools map to text. fromParams gives no request when there is no usable question or when
 * a choice has no usable options, and otherwise falls back to defaults. The enumerations are
 * strict instead: only the exact raw value is read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/AIClarificationRequest.h"
#include "ai/tools/AIPresetSetScope.h"
#include "ai/tools/AITrackPresetTarget.h"

namespace qarn {
namespace {

using Kind = AIClarificationRequest::Kind;

TEST(AIClarificationRequest, ReadsToolArgumentsLeniently) {
    struct Case {
        const char* params;
        std::optional<AIClarificationRequest> expected;
    };
    const std::vector<std::string> none;
    // A question of spaces is kept, as only an empty one is refused. An unknown type such as
    // "Single" becomes text and keeps its options. One option that is no string spoils the whole
    // list, so a single choice with "a" and 1 gives nothing. An allowCustom that is no boolean
    // reads as true.
    const Case cases[] = {
        {R"({"question": "Q"})", AIClarificationRequest{"Q", Kind::text, none, true}},
        {R"({"question": "  "})", AIClarificationRequest{"  ", Kind::text, none, true}},
        {R"({"question": ""})", std::nullopt},
        {R"({"question": 5})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"question": "Q", "type": "single"})", std::nullopt},
        {R"({"question": "Q", "type": "multi", "options": []})", std::nullopt},
        {R"({"question": "Q", "type": "text", "options": ["a", "b"]})",
         AIClarificationRequest{"Q", Kind::text, {"a", "b"}, true}},
        {R"({"question": "Q", "type": "Single", "options": ["a"]})",
         AIClarificationRequest{"Q", Kind::text, {"a"}, true}},
        {R"({"question": "Q", "type": "single", "options": ["a", 1]})", std::nullopt},
        {R"({"question": "Q", "type": "single", "options": ["b", "a", "b"], "allowCustom": false})",
         AIClarificationRequest{"Q", Kind::single, {"b", "a", "b"}, false}},
        {R"({"question": "Q", "allowCustom": "no"})", AIClarificationRequest{"Q", Kind::text, none, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(AIClarificationRequest::fromParams(Json::parse(c.params)), c.expected);
    }
    // The reader sets no upper limit and keeps all twenty; the limit of eight belongs to
    // AICommandValidator.
    Json twenty = Json::array();
    for (int i = 0; i < 20; ++i) twenty.push_back(std::to_string(i));
    auto multi = AIClarificationRequest::fromParams(Json{{"question", "Q"}, {"type", "multi"}, {"options", twenty}});
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->kind, Kind::multi);
    EXPECT_EQ(multi->options.size(), 20u);
    EXPECT_EQ(multi->options.back(), "19");
}

TEST(AIClarificationRequest, EnumerationsReadTheirRawValuesExactly) {
    EXPECT_EQ(fromString<Kind>("multi"), Kind::multi);
    EXPECT_EQ(fromString<Kind>("MULTI"), std::nullopt);
    EXPECT_EQ(fromString<Kind>(""), std::nullopt);
    EXPECT_EQ(toString(Kind::single), "single");

    EXPECT_EQ(toString(AITrackPresetTarget::newAggregate), "new_aggregate");
    EXPECT_EQ(fromString<AITrackPresetTarget>("selected"), AITrackPresetTarget::selected);
    // The raw value is new_aggregate; the C++ spelling of the enumerator is not accepted in its
    // place.
    EXPECT_EQ(fromString<AITrackPresetTarget>("newAggregate"), std::nullopt);
    EXPECT_EQ(toString(AIPresetSetScope::all), "all");
    EXPECT_EQ(fromString<AIPresetSetScope>("selected"), AIPresetSetScope::selected);
    EXPECT_EQ(fromString<AIPresetSetScope>("All"), std::nullopt);
}

}  // namespace
}  // namespace qarn
