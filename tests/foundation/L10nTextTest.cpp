/*
 * Checks how L10n fills placeholders in text, lists their names, picks plural forms and groups
 * digits. interpolate and placeholderNames share the brace syntax, yet they part ways after a
 * brace with no valid name: the first goes on to a later placeholder, the second does not re-read
 * the text. The calls take all their input as arguments, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "foundation/L10n.h"

namespace qarn {
namespace {

TEST(L10nInterpolate, BracesPlaceholdersAndEscapes) {
    const L10n::Values values{{"name", "Ann"}, {"b", "X"}, {"n", "{n}"}};
    struct Case {
        const char* templateText;
        const char* expected;
    };
    // Doubled braces collapse to one, and a brace that forms no placeholder stays as it is. In
    // "{{{name}" the first two braces give "{" and the third opens the placeholder, so the result
    // is "{Ann"; in "{a {b}" the first brace stays text and {b} still becomes X.
    const std::vector<Case> cases = {
        {"Hi {name}!", "Hi Ann!"},
        {"{{name}}", "{name}"},
        {"{missing}", "{missing}"},
        {"{}", "{}"},
        {"{a b}", "{a b}"},
        {"{a {b}", "{a X"},
        {"{name}}", "Ann}"},
        {"{{{name}", "{Ann"},
        {"{n}", "{n}"},
        {"ends with {", "ends with {"},
        {"}", "}"},
        {"}}}", "}}"},
        {"{", "{"},
        {"", ""},
        {"{name", "{name"},
        {"{3d} {_x} {a1}", "{3d} {_x} {a1}"},
        {"{é} {name}", "{é} Ann"},
        {"{name}{name}", "AnnAnn"},
        {"{ name }", "{ name }"},
        {"{{", "{"},
        {"{{{", "{{"},
        {"中文{name}。", "中文Ann。"},
        {"{b}{b}}}", "XX}"},
        {"{a{b}}", "{aX}"},
    };
    for (const auto& c : cases) EXPECT_EQ(L10n::interpolate(c.templateText, values), c.expected) << c.templateText;
}

TEST(L10nInterpolate, UserPerceivedCharacters) {
    const L10n::Values values{{"name", "Ann"}};
    // A combining mark joins the brace into another character: no placeholder there.
    EXPECT_EQ(L10n::interpolate("{\u0301name}", values), "{\u0301name}");
    EXPECT_EQ(L10n::interpolate("{name}\u0301", values), "{name}\u0301");
    // A letter with a combining mark is no identifier character.
    EXPECT_EQ(L10n::interpolate("{na\u0301me}", values), "{na\u0301me}");
    EXPECT_EQ(L10n::interpolate("👩‍👩‍👧{name}", values), "👩‍👩‍👧Ann");
}

TEST(L10nInterpolate, ValuesAreInsertedVerbatim) {
    // A second pass over the inserted value would turn {{b}} into {b} or even "no".
    EXPECT_EQ(L10n::interpolate("{a}", {{"a", "{{b}}"}, {"b", "no"}}), "{{b}}");
    EXPECT_EQ(L10n::interpolate("{a}", {{"a", ""}}), "");
}

TEST(L10nInterpolate, LongUnbalancedTextIsFast) {
    std::string text;
    // None of the 20000 braces is closed, so searching to the end of the text from each would take
    // about 600 million steps for 60000 characters.
    for (int i = 0; i < 20000; ++i) text += "{a ";
    EXPECT_EQ(L10n::interpolate(text, {}), text);
    EXPECT_TRUE(L10n::placeholderNames(text).empty());
}

TEST(L10nPlaceholderNames, Scan) {
    EXPECT_EQ(L10n::placeholderNames("{a} and {b_2} but not {{c}}, {3d} or {é}"), (std::set<std::string>{"a", "b_2"}));
    // No re-reading after a brace whose name is not an identifier.
    EXPECT_EQ(L10n::placeholderNames("{a {b}"), std::set<std::string>{});
    EXPECT_EQ(L10n::placeholderNames("{x}}{y}"), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(L10n::placeholderNames("{"), std::set<std::string>{});
    EXPECT_EQ(L10n::placeholderNames("{count} {count}"), std::set<std::string>{"count"});
}

TEST(L10nPluralForm, FallsBackToOther) {
    EXPECT_EQ(L10n::pluralForm("en", 5, {{"other", "many"}}), "many");
    // English puts 1 in the category "one", which is absent here, so "other" answers.
    EXPECT_EQ(L10n::pluralForm("en", 1, {{"other", "many"}}), "many");
    EXPECT_EQ(L10n::pluralForm("en", 1, {{"one", "one"}, {"other", "many"}}), "one");
    EXPECT_EQ(L10n::pluralForm("ru", 3, {{"few", "few"}, {"other", "o"}}), "few");
    // With neither the matching form nor "other" there is nothing to fall back to.
    EXPECT_EQ(L10n::pluralForm("en", 5, {{"one", "one"}}), std::nullopt);
    EXPECT_EQ(L10n::pluralForm("en", 5, {}), std::nullopt);
}

TEST(L10nFormatCount, LocaleGrouping) {
    EXPECT_EQ(L10n::formatCount(1234, "en"), "1,234");
    EXPECT_EQ(L10n::formatCount(1234567, "de"), "1.234.567");
    EXPECT_EQ(L10n::formatCount(1234, "zh"), "1,234");
    EXPECT_EQ(L10n::formatCount(-5, "en"), "-5");
    EXPECT_EQ(L10n::formatCount(7, "??"), "7");
}

}  // namespace
}  // namespace qarn
