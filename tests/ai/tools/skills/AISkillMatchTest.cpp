/*
 * Checks how a message picks at most one skill by trigger words, and how a skill is read from
 * JSON. A trigger is split into keywords, each is looked for in the message without regard to
 * case, and the longest hit, counted in visible characters, is the score. The best match is the
 * enabled skill with the highest score above zero. Hand-written cases fix the rules for ties and
 * blanks, and a second implementation in Python confirms the Unicode handling.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <nlohmann/json.hpp>

#include "ai/tools/skills/AISkill.h"
#include "platform/Json.h"
#include "support/FileText.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

AISkill skill(std::string id, std::string trigger, bool enabled = true) {
    return AISkill(std::move(id), "name", std::move(trigger), "do it", enabled);
}

// Reduces the match to its identifier, so that no match at all stays distinct from a skill with an
// empty identifier.
std::optional<std::string> chosen(std::string_view message, const std::vector<AISkill>& skills) {
    auto best = AISkillMatch::bestMatch(message, skills);
    return best ? std::optional<std::string>(best->id) : std::nullopt;
}

TEST(AISkillMatch, Keywords) {
    using List = std::vector<std::string>;
    // Splitting and trimming follow different sets. The wide space U+3000 and the no-break space
    // do not split a trigger, but they are trimmed from the ends of a keyword. Empty pieces
    // vanish, while duplicates and letter case are kept.
    const std::vector<std::pair<std::string, List>> cases = {
        {"钢琴，Piano; 弦乐", {"钢琴", "Piano", "弦乐"}},
        {"drum and bass", {"drum", "and", "bass"}},
        {"a、b；c\nd\re\tf,g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"  ,,；、 \t", {}},
        {"", {}},
        {"\u3000strings\u3000", {"strings"}},
        {"string\u3000section", {"string\u3000section"}},
        {"\u00A0pad\u00A0,Pad", {"pad", "Pad"}},
        {"dup dup", {"dup", "dup"}},
        {"x\u2028y", {"x\u2028y"}},  // a line separator is no separator and no blank
    };
    for (const auto& [trigger, keywords] : cases) EXPECT_EQ(AISkillMatch::keywords(trigger), keywords) << trigger;
}

TEST(AISkillMatch, TheLongestKeywordWinsAndTiesGoToTheEarlierSkill) {
    const AISkill piano = skill("piano", "钢琴，Piano; 弦乐");
    // "Piano" scores 5: a 4 loses to it, another 5 placed before it wins the tie.
    EXPECT_EQ(chosen("Add a PIANO intro", {skill("short", "intr"), piano}), "piano");
    // Both skills score 5 here, so only their position in the list decides; the next check swaps
    // them and gets the other one.
    EXPECT_EQ(chosen("Add a PIANO intro", {skill("tie", "intro"), piano}), "tie");
    EXPECT_EQ(chosen("Add a PIANO intro", {piano, skill("tie", "intro")}), "piano");
    EXPECT_EQ(AISkillMatch::score("Add a PIANO intro", piano.trigger), 5u);

    // A trigger of several words is not matched as a phrase. "drum and bass" gives three keywords,
    // the longest of 4 characters, so B scores no more than A and the order decides.
    const AISkill a = skill("A", "drum"), b = skill("B", "drum and bass");
    EXPECT_EQ(chosen("a drum and bass groove", {a, b}), "A");
    EXPECT_EQ(chosen("a drum and bass groove", {b, a}), "B");
    // A keyword may hit inside a longer word.
    EXPECT_EQ(chosen("bassoon solo", {skill("bass", "bass")}), "bass");
    // One long hit beats many short ones; characters, not bytes: "钢琴" is 2, "pad" 3.
    EXPECT_EQ(chosen("钢琴 pad", {skill("zh", "钢琴"), skill("en", "pad")}), "en");
    EXPECT_EQ(chosen("a b c strings", {skill("many", "a b c"), skill("one", "strings")}), "one");
}

TEST(AISkillMatch, NothingIsChosen) {
    EXPECT_EQ(chosen("piano", {}), std::nullopt);
    EXPECT_EQ(chosen("", {skill("p", "piano")}), std::nullopt);
    EXPECT_EQ(chosen("piano", {skill("p", "piano", false)}), std::nullopt);
    // Separators alone give no keywords and so a score of 0, which never wins, even when no other
    // skill competes.
    EXPECT_EQ(chosen("piano", {skill("s", " ，; ")}), std::nullopt);
    EXPECT_EQ(chosen("piano", {skill("s", "")}), std::nullopt);
    // A disabled skill is passed over for the next best enabled one.
    EXPECT_EQ(chosen("piano pad", {skill("p", "piano", false), skill("pad", "pad")}), "pad");
}

TEST(AISkillMatch, LowerCasingIgnoresTheProcessLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process, so it is saved here and put back as soon as
    // the score is taken; otherwise later tests would run under Turkish rules.
    const icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // In Turkish "I" would lower-case to a dotless "ı".
    const size_t score = AISkillMatch::score("ADD AN INTRO", "intro");
    icu::Locale::setDefault(previous, status);
    EXPECT_EQ(score, 5u);
}

// Scores of messages and triggers, checked against Python's own case mapping, NFC and grapheme
// clusters (the regex module's \X).
TEST(AISkillMatch, ScoresAgreeWithAnIndependentEngine) {
    // Some cases must score 0. "cafe" with a combining accent is composed to "café" first and no
    // longer contains "cafe"; the man inside the family emoji is only part of one visible
    // character; and "STRASSE" is lower-cased, not folded, so it does not equal "straße". The
    // Korean case in separate letters composes to whole syllables and does match.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Add a PIANO intro", "钢琴，Piano; 弦乐"},
        {"a drum and bass groove", "drum and bass"},
        {"加一段钢琴前奏", "钢琴"},
        {"cafe\u0301 au lait", "CAFÉ"},
        {"café", "cafe"},
        {"cafe\u0301", "cafe"},
        {"👍🏽 great", "👍🏽"},
        {"family 👨‍👩‍👧 time", "👨‍👩‍👧"},
        {"👨‍👩‍👧", "👨"},
        {"한국어 노래", "한국"},
        {"\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165", "한국"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},
        {"STRASSE", "straße"},
        {"İSTANBUL", "istanbul"},
        {"a\u3000b c", "a\u3000b"},
        {"e\u0301\u0301", "é"},
        {"x", ""},
        {"ǅemal", "ǆ"},
    };
    testing::TempDir dir;
    Json input = Json::array();
    for (const auto& [message, trigger] : cases) input.push_back({message, trigger});
    testing::writeText(dir / "cases.json", json::write(input));
    // The script repeats the rules with its own tools. A hit counts only if it starts and ends on
    // the border of a visible character; otherwise the search goes on one position later. The
    // first valid hit is enough, as every hit of a keyword has the same length.
    testing::writeText(dir / "score.py", R"(import json, sys, unicodedata, regex
SEPARATORS = set('\u3001\uff0c,;\uff1b\n\r\t ')
def keywords(trigger):
    pieces, piece = [], ''
    for c in trigger:
        if c in SEPARATORS:
            pieces.append(piece); piece = ''
        else:
            piece += c
    pieces.append(piece)
    blank = lambda c: c == '\t' or unicodedata.category(c) == 'Zs'
    out = []
    for p in pieces:
        while p and blank(p[0]): p = p[1:]
        while p and blank(p[-1]): p = p[:-1]
        if p: out.append(p)
    return out
def comparable(text):
    return unicodedata.normalize('NFC', text.lower())
def score(message, trigger):
    text = comparable(message)
    bounds, at = {0}, 0
    for g in regex.findall(r'\X', text):
        at += len(g); bounds.add(at)
    best = 0
    for k in keywords(trigger):
        needle = comparable(k)
        start = text.find(needle)
        while start >= 0:
            if start in bounds and start + len(needle) in bounds:
                best = max(best, len(regex.findall(r'\X', needle))); break
            start = text.find(needle, start + 1)
    return best
cases = json.load(open(sys.argv[1], encoding='utf-8'))
open(sys.argv[2], 'w').write(json.dumps([score(m, t) for m, t in cases]))
)");
    // The script must have ended well before its output is read, or the parse below would fail for
    // an unrelated reason.
    ASSERT_EQ(testing::runProgram({testing::pythonWith("regex", "python3-regex").string(), (dir / "score.py").string(),
                                   (dir / "cases.json").string(), (dir / "scores.json").string()}),
              0);
    const Json expected = json::parse(testing::readText(dir / "scores.json"));
    // The loop below indexes both lists together, so their sizes must agree first.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(AISkillMatch::score(cases[i].first, cases[i].second), expected[i].get<size_t>())
            << cases[i].first << " / " << cases[i].second;
}

TEST(AISkill, JsonForm) {
    // The flag is false here because a missing one reads as true: a flag lost on the way would
    // show as a difference.
    const AISkill full("builtin.x", "N", "t", "i", false);
    EXPECT_EQ(AISkill::fromJson(full.toJson()), full);
    EXPECT_TRUE(AISkill::fromJson(Json::parse(R"({"id":"u","name":"n","trigger":"t","instructions":"i"})")).enabled);
    EXPECT_TRUE(
        AISkill::fromJson(Json::parse(R"({"id":"u","name":"n","trigger":"t","instructions":"i","enabled":null})"))
            .enabled);
    // In turn: a missing trigger, a trigger that is a number, a flag that is 1 instead of a
    // boolean, and an array in place of an object. Only the flag may be left out or null.
    for (const char* bad :
         {R"({"id":"u","name":"n","instructions":"i"})", R"({"id":"u","name":"n","trigger":3,"instructions":"i"})",
          R"({"id":"u","name":"n","trigger":"t","instructions":"i","enabled":1})", R"([])"})
        EXPECT_THROW(AISkill::fromJson(Json::parse(bad)), JsonError) << bad;
    // The prefix counts with its dot and in lower case, so "builtin" alone is an ordinary
    // identifier.
    EXPECT_TRUE(AISkill("builtin.a", "", "", "", true).isBuiltin());
    EXPECT_FALSE(AISkill("Builtin.a", "", "", "", true).isBuiltin());
    EXPECT_FALSE(AISkill("builtin", "", "", "", true).isBuiltin());
}

}  // namespace
}  // namespace qarn
