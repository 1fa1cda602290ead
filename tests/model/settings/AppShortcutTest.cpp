/*
 * Checks how a shortcut's key text is brought to one form and how that form feeds display,
 * matching and storage. Different spellings of a key, such as full-width signs, keypad signs or
 * arrow codes, are folded together before keys are shown or matched. Equality and JSON, by
 * contrast, keep the key and the modifier bits exactly as given, so two shortcuts can match the
 * same key press and still be unequal.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/AppShortcut.h"

namespace qarn {
namespace {

using M = AppShortcut::Modifiers;

TEST(AppShortcut, NormalizedKey) {
    struct Case {
        const char* key;
        bool numpad;
        const char* expected;
    };
    // Plus and equals fold into "=" on the main keyboard and into "kp+" on the keypad, so the
    // numpad flag matters for them but not for return or the arrows. "++" stays as it is because
    // it is not a single plus sign, and "Ä" shows that lowercasing reaches beyond ASCII.
    const Case cases[] = {
        {"\uFF0B", false, "="},  {"+", true, "kp+"},      {"=", true, "kp+"},     {"=", false, "="},
        {"\uFF1D", true, "kp+"}, {"\uFF1D", false, "="},  {"_", false, "-"},      {"_", true, "kp-"},
        {"\u2212", false, "-"},  {"\uFE63", true, "kp-"}, {"K", false, "k"},      {"\r", true, "⏎"},
        {"\n", false, "⏎"},      {"\u23CE", false, "⏎"},  {"\uF700", false, "↑"}, {"\uF701", true, "↓"},
        {"\uF702", false, "←"},  {"\uF703", false, "→"},  {"++", false, "++"},    {"KP+", false, "kp+"},
        {"", false, ""},         {"Ä", false, "ä"},
    };
    for (const Case& c : cases) EXPECT_EQ(AppShortcut::normalizedKey(c.key, c.numpad), c.expected) << c.key;
}

TEST(AppShortcut, DisplayKeyAndDescription) {
    EXPECT_EQ(AppShortcut::displayKey("KP-"), "Num-");
    EXPECT_EQ(AppShortcut::displayKey("kp+"), "Num+");
    EXPECT_EQ(AppShortcut::displayKey("+"), "=");
    EXPECT_EQ(AppShortcut::displayKey("s"), "S");
    EXPECT_EQ(AppShortcut::displayKey("\uF700"), "↑");

    EXPECT_EQ((AppShortcut{"s", M::command | M::shift, "x"}).description(), "⌘⇧S");
    // The symbols come in a fixed order, whatever order the bits were combined in.
    EXPECT_EQ((AppShortcut{"a", M::significant, "x"}).description(), "⌘⌥⇧⌃A");
    EXPECT_EQ((AppShortcut{"kp-", 0, "x"}).description(), "Num-");
    EXPECT_EQ((AppShortcut{"", 0, "x"}).description(), "");
    // The extra bit lies outside the significant modifiers and adds no symbol.
    EXPECT_EQ((AppShortcut{"z", M::control | 0x10000, "x"}).description(), "⌃Z");
}

TEST(AppShortcut, MatchingIgnoresCaseAndInsignificantBits) {
    const AppShortcut save{"S", M::command, "file.save"};
    EXPECT_TRUE(save.matches("s", M::command | 0x10000));  // caps lock
    EXPECT_FALSE(save.matches("s", M::command | M::shift));
    EXPECT_FALSE(save.matches("d", M::command));
    // Matching would treat these as the same, but equality compares the stored fields without
    // normalizing.
    EXPECT_NE(save, (AppShortcut{"s", M::command, "file.save"}));
    EXPECT_NE(save, (AppShortcut{"S", M::command | 0x10000, "file.save"}));

    EXPECT_TRUE((AppShortcut{"=", M::command, "z"}).matches("+", M::command));
    // Without the numpad flag a plus normalizes to "=", so it cannot trigger a keypad binding; the
    // "KP+" spelling below can.
    EXPECT_FALSE((AppShortcut{"kp+", 0, "z"}).matches("+", 0));
    EXPECT_TRUE((AppShortcut{"kp+", 0, "z"}).matches("KP+", 0));
}

TEST(AppShortcut, Json) {
    const AppShortcut binding{"z", M::command | 0x10000, "edit.undo"};
    // 1114112 is 1048576 for command plus 65536 for the extra bit, which is stored rather than
    // masked off.
    EXPECT_EQ(binding.toJson(), Json::parse(R"({"key": "z", "modifiers": 1114112, "actionID": "edit.undo"})"));
    EXPECT_EQ(AppShortcut::fromJson(binding.toJson()), binding);
    EXPECT_EQ(AppShortcut::fromJson(Json::parse(R"({"key": "z", "modifiers": 1048576, "actionID": "a", "x": []})")),
              (AppShortcut{"z", M::command, "a"}));
    // Missing modifiers or actionID fail here instead of taking a default, and modifiers must be a
    // non-negative integer.
    const char* bad[] = {
        R"({"key": "a", "actionID": "edit.undo"})",
        R"({"key": "a", "modifiers": -1, "actionID": "edit.undo"})",
        R"({"key": "a", "modifiers": 1.5, "actionID": "edit.undo"})",
        R"({"key": "a", "modifiers": "1", "actionID": "edit.undo"})",
        R"({"key": 1, "modifiers": 0, "actionID": "edit.undo"})",
        R"({"key": "a", "modifiers": 0})",
    };
    for (const char* text : bad) EXPECT_THROW(AppShortcut::fromJson(Json::parse(text)), JsonError) << text;
}

}  // namespace
}  // namespace qarn
