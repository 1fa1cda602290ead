/*
 * Fixes how a text given in Chinese and English is parsed, written, compared and resolved to the
 * string shown for a language code, using small tables and a few direct comparisons.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/catalogue/InlineLocalizedText.h"
#include "platform/Json.h"

namespace qarn {
namespace {

TEST(InlineLocalizedText, EachLanguageIsReadAndWrittenOnlyWhenPresent) {
    struct Case {
        const char* text;
        InlineLocalizedText value;
        const char* written;
    };
    // A null counts as absent, but an empty string is kept and written back as such. Unknown keys
    // are dropped, and the output has "en" before "zh".
    const Case cases[] = {
        {R"({})", {}, R"({})"},
        {R"({"zh": "钢琴"})", {"钢琴", std::nullopt}, R"({"zh":"钢琴"})"},
        {R"({"en": "Piano", "zh": null})", {std::nullopt, "Piano"}, R"({"en":"Piano"})"},
        {R"({"zh": "", "en": " x ", "other": 1})", {"", " x "}, R"({"en":" x ","zh":""})"},
    };
    for (const Case& c : cases) {
        InlineLocalizedText read = InlineLocalizedText::fromJson(json::parse(c.text));
        EXPECT_EQ(read, c.value) << c.text;
        EXPECT_EQ(json::write(read.toJson()), c.written) << c.text;
    }
    for (const char* bad : {R"({"zh": 1})", R"({"en": ["a"]})", R"("text")", R"([])"})
        EXPECT_THROW(InlineLocalizedText::fromJson(json::parse(bad)), JsonError) << bad;
}

TEST(InlineLocalizedText, EqualityComparesBothLanguagesByCanonicalEquivalence) {
    // One side has é as a single code point, the other as e plus a combining accent.
    EXPECT_EQ((InlineLocalizedText{"Caf\xC3\xA9", std::nullopt}), (InlineLocalizedText{"Cafe\xCC\x81", std::nullopt}));
    EXPECT_NE((InlineLocalizedText{"a", std::nullopt}), (InlineLocalizedText{"a", ""}));
    EXPECT_NE((InlineLocalizedText{"a", "b"}), (InlineLocalizedText{"a", "c"}));
}

TEST(InlineLocalizedText, ResolvePrefersEnglishOnlyForCodesBeginningWithEn) {
    struct Case {
        InlineLocalizedText text;
        const char* code;
        std::optional<std::string> shown;
    };
    // Values are trimmed before use, and a blank one yields to the other language. With both blank
    // or missing the result is nullopt, not an empty string.
    const InlineLocalizedText both{" 钢琴 ", "Piano\n"};
    const Case cases[] = {
        {both, "EN-us", "Piano"},
        {both, "english", "Piano"},
        {both, "zh-Hant", "钢琴"},
        {both, "fr", "钢琴"},
        {both, "", "钢琴"},
        {{"  ", "Piano"}, "zh", "Piano"},
        {{"钢琴", " \t"}, "en", "钢琴"},
        {{" ", std::nullopt}, "en", std::nullopt},
        {{}, "zh", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text.resolve(c.code), c.shown) << c.code;
}

}  // namespace
}  // namespace qarn
