/*
 * Pins down the record that maps key codes to note offsets, velocity levels and control keys, and
 * the fixed tables behind its defaults. The tests cover the default values, the trip to JSON and
 * back, the reading of odd input and the key sets derived from a record. Reading has three
 * outcomes that must stay distinct: absent or null members take the default, map entries out of
 * range are dropped, and malformed members throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/settings/MusicalTypingMapSettings.h"

namespace qarn {
namespace {

TEST(MusicalTypingMapSettings, DefaultsHoldTheFixedLayout) {
    const auto& d = MusicalTypingMapSettings::defaults();
    EXPECT_EQ(d.noteOffsets.size(), 24u);
    EXPECT_EQ(d.noteOffsets.at(0), 0);    // A
    EXPECT_EQ(d.noteOffsets.at(8), -5);   // C
    EXPECT_EQ(d.noteOffsets.at(42), 23);  // backslash
    EXPECT_EQ(d.velocityLevels.size(), 9u);
    EXPECT_EQ(d.velocityLevels.at(25), 9);
    EXPECT_EQ(d.velocityLevels.at(23), 5);
    EXPECT_EQ(d.octaveDownKey, 6);
    EXPECT_EQ(d.octaveUpKey, 7);
    EXPECT_EQ(d.velocityDownKey, 27);
    EXPECT_EQ(d.velocityUpKey, 24);
    EXPECT_EQ(MusicalTypingMapSettings{}.octaveUpKey, 7);
}

TEST(MusicalTypingMapSettings, JsonRoundTripWritesDecimalKeyCodes) {
    const Json json = MusicalTypingMapSettings::defaults().toJson();
    EXPECT_EQ(json["noteOffsets"]["8"], -5);
    EXPECT_EQ(json["velocityLevels"]["25"], 9);
    // Two maps and four single keys make the six members.
    EXPECT_EQ(json.size(), 6u);
    EXPECT_EQ(MusicalTypingMapSettings::fromJson(json), MusicalTypingMapSettings::defaults());
    EXPECT_EQ(MusicalTypingMapSettings::fromJson(Json::object()), MusicalTypingMapSettings::defaults());
}

TEST(MusicalTypingMapSettings, ReadingNormalisesAndKeepsPresentMembersWhole) {
    // Offsets outside -5 to 23 and levels outside 1 to 9 are dropped, so -6, 24, 0 and 10 go. What
    // remains is not filled up from the defaults. The single key 99 is kept as given.
    auto read = MusicalTypingMapSettings::fromJson(Json::parse(R"({
        "noteOffsets": {"1": -6, "2": -5, "3": 23, "4": 24},
        "velocityLevels": {"10": 0, "11": 1, "12": 9, "13": 10},
        "octaveUpKey": 99, "velocityDownKey": null})"));
    EXPECT_EQ(read.noteOffsets, (std::map<int64_t, int64_t>{{2, -5}, {3, 23}}));
    EXPECT_EQ(read.velocityLevels, (std::map<int64_t, int64_t>{{11, 1}, {12, 9}}));
    EXPECT_EQ(read.octaveUpKey, 99);
    EXPECT_EQ(read.velocityDownKey, 27);
    EXPECT_EQ(read.octaveDownKey, 6);

    auto empty = MusicalTypingMapSettings::fromJson(Json::parse(R"({"noteOffsets": {}})"));
    EXPECT_TRUE(empty.noteOffsets.empty()) << "an empty map is not replaced by the defaults";
    EXPECT_EQ(empty.velocityLevels, MusicalTypingMap::velocityLevels());

    auto signedKeys = MusicalTypingMapSettings::fromJson(Json::parse(R"({"noteOffsets": {"-3": 1, "+4": 2}})"));
    EXPECT_EQ(signedKeys.noteOffsets, (std::map<int64_t, int64_t>{{-3, 1}, {4, 2}}));
}

TEST(MusicalTypingMapSettings, BadMembersFail) {
    // Map keys must be whole decimal integers that fit int64_t, which 99999999999999999999 does
    // not. Values are not converted, so "2", 2.5 and true fail instead of becoming numbers.
    const char* bad[] = {
        R"({"noteOffsets": []})",
        R"({"noteOffsets": {"a": 1}})",
        R"({"noteOffsets": {"1.5": 1}})",
        R"({"noteOffsets": {"": 1}})",
        R"({"noteOffsets": {"99999999999999999999": 1}})",
        R"({"noteOffsets": {"1": "2"}})",
        R"({"velocityLevels": {"1": 2.5}})",
        R"({"octaveDownKey": "6"})",
        R"({"velocityUpKey": true})",
        "[]",
    };
    for (const char* text : bad) EXPECT_THROW(MusicalTypingMapSettings::fromJson(Json::parse(text)), JsonError) << text;
}

TEST(MusicalTypingMap, VelocityOfALevel) {
    // The values fit 16 + 15 * (level - 1): level 2 gives 31 and level 8 gives 121. Level 9 would
    // give 136 and is capped at 127. For the INT64 limits the level has to be bounded before such
    // arithmetic, which would overflow otherwise.
    const std::pair<int64_t, int> cases[] = {
        {-3, 16}, {0, 16},  {1, 16},   {2, 31},         {4, 61},          {5, 76},
        {8, 121}, {9, 127}, {12, 127}, {INT64_MIN, 16}, {INT64_MAX, 127},
    };
    for (const auto& [level, velocity] : cases) EXPECT_EQ(MusicalTypingMap::velocity(level), velocity) << level;
}

TEST(MusicalTypingMap, TakeoverAndReservedKeysAreDisjoint) {
    const auto& takeover = MusicalTypingMap::takeoverKeyCodes();
    const auto& reserved = MusicalTypingMap::reservedPassthroughKeyCodes();
    EXPECT_EQ(takeover, (std::set<int64_t>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 13, 14, 16, 17, 18, 19, 20, 21,
                                           22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 35, 37, 38, 39, 40, 41, 42}));
    // 24 note keys, 9 level keys and 4 control keys add up to 37, so no default key has two roles.
    EXPECT_EQ(takeover.size(), 37u);
    EXPECT_EQ(reserved.size(), 34u);
    for (int64_t key : {53, 48, 36, 49, 51, 117, 123, 124, 125, 126, 122, 111, 64, 79, 80})
        EXPECT_TRUE(reserved.count(key)) << key;
    for (int64_t key : reserved) EXPECT_FALSE(takeover.count(key)) << key;
    EXPECT_EQ(MusicalTypingMapSettings::defaults().takeoverKeyCodes(), takeover);
}

TEST(MusicalTypingMapSettings, TakeoverKeysFollowTheRecord) {
    // Key 6 serves both octave roles and appears once. 53 is also a reserved key, yet it stays:
    // the derived set is not filtered against the reserved ones.
    const MusicalTypingMapSettings map{{{100, 0}, {101, 0}}, 6, 6, 53, 24, {{102, 3}}};
    EXPECT_EQ(map.takeoverKeyCodes(), (std::set<int64_t>{6, 24, 53, 100, 101, 102}));
}

}  // namespace
}  // namespace qarn
