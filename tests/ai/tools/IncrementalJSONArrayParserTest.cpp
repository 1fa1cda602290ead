#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/IncrementalJSONArrayParser.h"

namespace qarn {
namespace {

using Objects = std::vector<Json>;

// Feeds the text a byte at a time and records, for each object reported, the length of the text
// that delivered it.
std::vector<std::pair<size_t, Json>> feedByteByByte(std::string_view text) {
    IncrementalJSONArrayParser parser;
    std::vector<std::pair<size_t, Json>> reported;
    for (size_t n = 1; n <= text.size(); ++n)
        for (Json& element : parser.completedElements(text.substr(0, n))) reported.emplace_back(n, std::move(element));
    return reported;
}

TEST(IncrementalJSONArrayParser, ReportsEachObjectWhenItsClosingBraceArrives) {
    const std::string text = R"({"n":[{"a":1},{"b":"}\""},{"c":2}]})";
    auto reported = feedByteByByte(text);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[0].second, Json::parse(R"({"a":1})"));
    EXPECT_EQ(reported[1].second, Json::parse(R"({"b":"}\""})"));
    EXPECT_EQ(reported[2].second, Json::parse(R"({"c":2})"));
    EXPECT_EQ(reported[0].first, text.find("1}") + 2);
    EXPECT_EQ(reported[1].first, text.find("\"}", text.find("\\\"")) + 2);
    EXPECT_EQ(reported[2].first, text.find("2}") + 2);
}

TEST(IncrementalJSONArrayParser, ScanRules) {
    struct Case {
        const char* text;
        const char* expected;  // JSON array of the reported objects
    };
    const Case cases[] = {
        // "]" never ends the array: a later object member is reported, and the depth goes below zero.
        {R"({"x":[1],"y":{"z":1}})", R"([{"z":1}])"},
        // Members before the array, braces and quotes in them included, report nothing.
        {R"({"p":{"q":"}{"}, "r":"\"{", "n":[{"a":1}]})", R"([{"a":1}])"},
        // Nested objects belong to their element; objects in a nested array count as elements.
        {R"({"n":[{"a":{"b":{}}},[{"c":1}],2,"s",true,null]})", R"([{"a":{"b":{}}},{"c":1}])"},
        // An element that is not valid JSON is dropped; the next one is still reported.
        {R"({"n":[{"a":1,},{"b":2}]})", R"([{"b":2}])"},
        // Escapes inside strings, a backslash before a closing quote among them.
        {R"({"n":[{"a":"\\"},{"b":"x\\\"}"}]})", R"([{"a":"\\"},{"b":"x\\\"}"}])"},
        // Multi-byte text inside elements, a quote followed by a combining mark still a quote.
        {"{\"n\":[\"x\"\xCC\x81, {\"k\":1}]}", "[{\"k\":1}]"},
        {"{\"n\":[{\"a\":\"\xE4\xBD\xA0\xCC\x81\"}]}", "[{\"a\":\"\xE4\xBD\xA0\xCC\x81\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IncrementalJSONArrayParser whole;
        EXPECT_EQ(Json(whole.completedElements(c.text)), Json::parse(c.expected));
        Objects pieces;
        for (auto& [length, element] : feedByteByByte(c.text)) pieces.push_back(element);
        EXPECT_EQ(Json(pieces), Json::parse(c.expected));
    }
}

TEST(IncrementalJSONArrayParser, SameOrShorterTextGivesNothingNew) {
    IncrementalJSONArrayParser parser;
    const std::string text = R"({"n":[{"a":1},{"b":2})";
    EXPECT_EQ(parser.completedElements(text).size(), 2u);
    EXPECT_EQ(parser.consumed(), text.size());
    EXPECT_TRUE(parser.completedElements(text).empty());
    EXPECT_TRUE(parser.completedElements(text.substr(0, 5)).empty());
    EXPECT_EQ(parser.consumed(), text.size());
    EXPECT_EQ(Json(parser.completedElements(text + R"(,{"c":3}]})")), Json::parse(R"([{"c":3}])"));
    // The closing brace of the arguments took the depth below zero: from then on only objects one
    // level deeper count.
    EXPECT_EQ(Json(parser.completedElements(text + R"(,{"c":3}]}{"d":4}{"e":{"f":5}})")), Json::parse(R"([{"f":5}])"));
}

TEST(IncrementalJSONArrayParser, AStringBeforeTheArrayMayStartItEarly) {
    // Quotes are not tracked before the array, so a "[" inside a text value starts it.
    IncrementalJSONArrayParser parser;
    auto reported = parser.completedElements(R"({"t":"[\"", "o":{"k":1}, "n":[{"a":1}]})");
    EXPECT_EQ(Json(reported), Json::parse(R"([{"k":1}, {"a":1}])"));
}

}  // namespace
}  // namespace qarn
