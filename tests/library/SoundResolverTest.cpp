/*
 * Pins how a typed query finds sounds: Chinese words are translated through the alias table, the
 * query is split into terms, a sound is scored against them, and resolve() ranks the library by
 * score. The tests follow these steps in order, so the first failure is the one to look at.
 */
#include "library/SoundResolver.h"

#include <gtest/gtest.h>

#include <set>

namespace qarn {
namespace {

Sound resolverSound(std::string id, std::string name, std::vector<std::string> tags = {}, std::string summary = {},
                    SoundOrigin origin = SoundOrigin::builtin) {
    Sound s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.tags = std::move(tags);
    s.summary = std::move(summary);
    s.origin = origin;
    return s;
}

std::vector<std::string> idsOf(const std::vector<Sound>& sounds) {
    std::vector<std::string> ids;
    for (const Sound& s : sounds) ids.push_back(s.id);
    return ids;
}

TEST(SoundResolverTest, AliasTableHasEveryEntryOnce) {
    const auto& table = SoundResolver::aliases();
    EXPECT_EQ(table.size(), 67u);
    EXPECT_EQ(table.at("电钢琴"), "electric piano");
    EXPECT_EQ(table.at("尼龙弦吉他"), "nylon guitar");
    EXPECT_EQ(table.at("圆号"), "french horn");
}

TEST(SoundResolverTest, QueryTermsTranslateLongestKeysFirstAndSplit) {
    struct Case {
        const char* query;
        std::vector<std::string> terms;
    };
    // "电钢琴" contains "钢琴", so trying the shorter key first would give "piano" and leave "电"
    // behind. Characters without an alias stay as a term of their own, and a query made up of
    // separators comes back unchanged instead of giving no terms.
    const Case cases[] = {
        {"钢琴", {"piano"}},
        {"电钢琴", {"electric", "piano"}},
        {"失真吉他", {"distortion", "guitar"}},
        {"尼龙弦吉他", {"nylon", "guitar"}},
        {"Warm, PAD、lead", {"warm", "pad", "lead"}},
        {"弦乐合奏", {"string", "ensemble"}},
        {",,,", {",,,"}},
        {"   ", {"   "}},
        {"温暖的钢琴", {"warm", "的", "piano"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SoundResolver::queryTerms(c.query), c.terms) << c.query;
}

TEST(SoundResolverTest, RatingsFollowTheFirstRuleThatApplies) {
    struct Case {
        const char* query;
        Sound sound;
        int64_t score;
    };
    // Scores add up over the terms: "piano strings" earns 100 for the name and 40 for the tag,
    // together 140, and "失真吉他" becomes two terms at 60 each. A term that matches nothing brings
    // the total to 0, as when the strings tag is absent.
    const Case cases[] = {
        {"Piano", resolverSound("a", "Piano"), 100},
        {"Piano", resolverSound("a", "Acoustic Grand Piano"), 60},
        {"Piano", resolverSound("a", "钢琴"), 100},
        {"钢琴", resolverSound("a", "Piano"), 100},
        {"钢琴", resolverSound("a", "Acoustic Grand Piano"), 60},
        {"electric piano", resolverSound("a", "电钢琴"), 200},
        {"pianoforte", resolverSound("a", "Piano"), 50},
        {"piano", resolverSound("a", "a", {"piano"}), 40},
        {"piano", resolverSound("a", "a", {"grand piano"}), 20},
        {"piano", resolverSound("a", "a", {}, "A bright PIANO"), 10},
        {"piano", resolverSound("a", "a"), 0},
        {"piano strings", resolverSound("a", "Piano"), 0},
        {"piano strings", resolverSound("a", "Piano", {"strings"}), 140},
        {"失真吉他", resolverSound("a", "Distortion Guitar"), 120},
        {"失真吉他", resolverSound("a", "Overdriven Guitar"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SoundResolver::matchScore(c.query, c.sound), c.score) << c.query << " / " << c.sound.name;
}

TEST(SoundResolverTest, ResolveRanksUserSoundsFirstOnTiesAndHonoursTheLimit) {
    const std::vector<Sound> library = {
        resolverSound("b1", "Bright Piano"),
        resolverSound("b2", "Grand Piano"),
        resolverSound("u1", "My Piano", {}, {}, SoundOrigin::user),
        resolverSound("exact", "Piano"),
        resolverSound("none", "Violin"),
    };
    // "Piano" scores 100 and the other three pianos 60 each, where the user's sound goes first.
    // Violin scores 0 and is left out.
    EXPECT_EQ(idsOf(SoundResolver::resolve("  piano\n", library, 10)),
              (std::vector<std::string>{"exact", "u1", "b1", "b2"}));
    // The limit applies after ranking: the best match stands fourth in the library.
    EXPECT_EQ(idsOf(SoundResolver::resolve("钢琴", library, 1)), (std::vector<std::string>{"exact"}));
    EXPECT_TRUE(SoundResolver::resolve("piano", library, 0).empty());
    EXPECT_TRUE(SoundResolver::resolve(" \n\t ", library, 10).empty());
    EXPECT_TRUE(SoundResolver::resolve("cello", library, 10).empty());
}

}  // namespace
}  // namespace qarn
