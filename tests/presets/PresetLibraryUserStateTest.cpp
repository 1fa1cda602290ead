/*
 * Exercises the recent list and the score map of PresetLibraryUserState on a temporary defaults
 * directory. The object under test works through the fixture's shared defaults, while stored()
 * reads back through a separate instance, so what was persisted is checked apart from what is held
 * in memory.
 */
#include "presets/PresetLibraryUserState.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

class PresetLibraryUserStateTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir.path());

    // The stored value as a fresh reader of the file sees it.
    std::optional<Json> stored(const char* key) const { return UserDefaults(dir.path()).get(key); }
};

TEST_F(PresetLibraryUserStateTest, RecordsRecentPresetsMostRecentFirst) {
    PresetLibraryUserState state(defaults);
    int changes = 0;
    auto subscription = state.recent.subscribe([&](const auto&) { ++changes; });
    // The list goes from a to b, a and then to a, b: an identifier recorded again moves to the
    // front instead of appearing twice.
    state.recordRecent("a");
    state.recordRecent("b");
    state.recordRecent("a");
    EXPECT_EQ(state.recent.get(), (std::vector<std::string>{"a", "b"}));
    state.recordRecent("a");
    state.recordRecent("");
    EXPECT_EQ(changes, 3) << "the identifier already first, and an empty one, change nothing";
    EXPECT_EQ(stored(PresetLibraryUserState::recentKey), Json({"a", "b"}));

    // Twenty new identifiers fill the list to its limit, so a and b drop out and p0 is last.
    for (int i = 0; i < 20; ++i) state.recordRecent("p" + std::to_string(i));
    const auto recent = state.recent.get();
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front(), "p19");
    EXPECT_EQ(recent.back(), "p0") << "the oldest ones were pushed out";
}

TEST_F(PresetLibraryUserStateTest, ClampsAndRemovesScores) {
    PresetLibraryUserState state(defaults);
    state.setScore(15, "x");
    EXPECT_EQ(state.score("x"), 10);
    // Removing the key behind the object's back makes a write detectable: 12 clamps to the 10
    // still held in memory, so the key must stay absent.
    defaults->remove(PresetLibraryUserState::scoresKey);
    state.setScore(12, "x");
    EXPECT_FALSE(defaults->get(PresetLibraryUserState::scoresKey)) << "the clamped value is already stored: no write";
    state.setScore(0, "never");
    EXPECT_FALSE(defaults->get(PresetLibraryUserState::scoresKey));
    state.setScore(3, "y");
    // -3 clamps to 0, and a zero removes the entry instead of being stored.
    state.setScore(-3, "x");
    EXPECT_EQ(state.score("x"), 0);
    EXPECT_EQ(stored(PresetLibraryUserState::scoresKey), Json({{"y", 3}}));
    state.setScore(5, "");
    EXPECT_EQ(state.scores.get().size(), 1u);
}

TEST_F(PresetLibraryUserStateTest, RepairsStoredValuesOnLoad) {
    Json recent = Json::array();
    for (int i = 0; i < 25; ++i) recent.push_back("r" + std::to_string(i));
    defaults->set(PresetLibraryUserState::recentKey, recent);
    // Expected repairs: 12 clamps to 10, zero and negative scores are dropped, the string is
    // dropped, and 4.0 is read as the integer 4.
    defaults->set(PresetLibraryUserState::scoresKey, Json({{"a", 12}, {"b", 0}, {"c", -2}, {"d", "9"}, {"e", 4.0}}));
    const PresetLibraryUserState state(defaults);
    EXPECT_EQ(state.recent.get().size(), 20u);
    EXPECT_EQ(state.recent.get().back(), "r19");
    EXPECT_EQ(state.scores.get(), (std::map<std::string, int64_t>{{"a", 10}, {"e", 4}}));
    EXPECT_EQ(stored(PresetLibraryUserState::recentKey)->size(), 25u) << "nothing is written back";

    // A single element of the wrong type empties the whole list, whereas bad scores are dropped
    // one by one.
    defaults->set(PresetLibraryUserState::recentKey, Json({"a", 1}));
    EXPECT_TRUE(PresetLibraryUserState(defaults).recent.get().empty());
}

}  // namespace
}  // namespace qarn
