/*
 * Pins down how a recent list takes in an entry and how version data is read from JSON and put
 * into text. The list tests build numbered entries, pass them through upsert and compare whole
 * results, so order, content and length are all checked. The version tests feed small JSON objects
 * to the readers, where unusable input must give "0.0.0" or 0 and not an error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/AppVersion.h"
#include "model/settings/RecentList.h"

namespace qarn {
namespace {

struct Item {
    std::string id;
    int tag = 0;
    bool operator==(const Item&) const = default;
};

// Keys and tags both follow the index, k0 with tag 0 onwards, so a moved, replaced or dropped
// entry shows up in a comparison.
std::vector<Item> items(int count) {
    std::vector<Item> list;
    for (int i = 0; i < count; ++i) list.push_back({"k" + std::to_string(i), i});
    return list;
}

const auto keyOf = [](const Item& item) { return item.id; };

TEST(RecentList, NewKeysGoFirstAndTheListIsCut) {
    auto full = items(50);
    auto result = RecentList::upsert(Item{"new", 99}, full, RecentList::defaultLimit, keyOf);
    ASSERT_EQ(result.size(), 50u);
    EXPECT_EQ(result.front(), (Item{"new", 99}));
    // The new entry makes 51, so the cut to 50 drops k49 and k48 ends the list.
    EXPECT_EQ(result.back().id, "k48");
}

TEST(RecentList, AKnownKeyLeavesTheListAsItIs) {
    auto list = items(5);
    EXPECT_EQ(RecentList::upsert(Item{"k3", 42}, list, 50, keyOf), list) << "neither moved nor replaced";

    auto thirty = items(30);
    // k25 lies beyond the cut at 20 but still counts as known: the lookup covers the full list, so
    // k25 isn't put in front.
    auto cut = RecentList::upsert(Item{"k25", 1}, thirty, RecentList::menuLimit, keyOf);
    EXPECT_EQ(cut, std::vector<Item>(thirty.begin(), thirty.begin() + 20));
    EXPECT_TRUE(RecentList::upsert(Item{"x"}, items(3), 0, keyOf).empty());
}

Json info(Json shortVersion, Json build) {
    Json json = Json::object();
    // A null argument leaves the key out, so it stands for a missing key, not a null value.
    if (!shortVersion.is_null()) json[AppVersion::shortVersionKey] = shortVersion;
    if (!build.is_null()) json[AppVersion::buildKey] = build;
    return json;
}

TEST(AppVersion, ShortVersion) {
    EXPECT_EQ(AppVersion::shortVersion(info(" 2.1.0\n", nullptr)), "2.1.0");
    EXPECT_EQ(AppVersion::shortVersion(info("   ", nullptr)), "0.0.0");
    EXPECT_EQ(AppVersion::shortVersion(info(2.1, nullptr)), "0.0.0");
    EXPECT_EQ(AppVersion::shortVersion(Json::object()), "0.0.0");
    EXPECT_EQ(AppVersion::shortVersion(Json()), "0.0.0");
}

TEST(AppVersion, BuildNumber) {
    // Surrounding whitespace is allowed, but the rest must be one whole signed decimal that fits
    // int64_t; one past INT64_MAX gives 0, not a clamped value.
    const std::pair<Json, int64_t> cases[] = {
        {" 42\n", 42},
        {"1.2", 0},
        {"-3", -3},
        {"+7", 7},
        {"", 0},
        {"+", 0},
        {"--3", 0},
        {"12a", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {42, 0},
        {"\xD9\xA3", 0},  // an Arabic-Indic digit is not a decimal digit here
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(AppVersion::buildNumber(info(nullptr, value)), expected) << value;
    EXPECT_EQ(AppVersion::buildNumber(Json::object()), 0);
}

TEST(AppVersion, VersionStringAndComparison) {
    EXPECT_EQ(AppVersion::versionString("2.1.0", 57), "2.1.0 (57)");
    EXPECT_EQ(AppVersion::versionString("2.1.0", 0), "2.1.0");
    EXPECT_EQ(AppVersion::versionString("2.1.0", -3), "2.1.0");
    EXPECT_FALSE(AppVersion::isNewer(5, 5));
    EXPECT_TRUE(AppVersion::isNewer(6, 5));
    // The running program's values are those compiled in.
    EXPECT_EQ(AppVersion::shortVersion(), QARN_VERSION);
    EXPECT_EQ(AppVersion::versionString(), AppVersion::versionString(QARN_VERSION, AppVersion::buildNumber()));
}

}  // namespace
}  // namespace qarn
