/*
 * Checks how a pad configuration is read from JSON, written back, and searched for controllers
 * that several sources share. Each axis function is an object whose one known key names the case,
 * with a controller's number under "_0"; bad shapes and ranges raise JsonError. ccConflicts lists
 * the shared numbers and resolvingCCConflicts returns a configuration in which later claimants
 * have moved to free ones. Numbers from 128 to 255 are accepted and survive both a round trip and
 * a repair, so reading does not alter what was stored.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/TrackpadPadConfig.h"

namespace qarn {
namespace {

using F = TrackpadPadAxisFunction;

TEST(TrackpadPadConfig, DefaultIsWrittenInTheTaggedForm) {
    const TrackpadPadConfig config;
    // Both sides go through the same writer, so the spacing of the literal does not matter.
    EXPECT_EQ(json::write(config.toJson()),
              json::write(Json::parse(R"({"leftStrip":{"pitchBend":{}},"rightStrip":{"cc":{"_0":71}},)"
                                      R"("topBand":{"off":{}},"bottomBand":{"off":{}},"centerX":{"cc":{"_0":74}},)"
                                      R"("centerY":{"cc":{"_0":1}},"pressureEnabled":true,"pressureCC":11})")));
    EXPECT_EQ(TrackpadPadConfig::fromJson(config.toJson()), config);
}

TEST(TrackpadPadConfig, MissingMembersTakeDefaultsButAMissingRightStripIsOff) {
    const TrackpadPadConfig empty = TrackpadPadConfig::fromJson(Json::object());
    TrackpadPadConfig expected;
    // An absent right strip must not fall back to controller 71, the value of a
    // default-constructed configuration; a null one reads as off too.
    expected.rightStrip = F::off();
    EXPECT_EQ(empty, expected);
    EXPECT_EQ(TrackpadPadConfig{}.rightStrip, F::cc(71));

    const auto read = TrackpadPadConfig::fromJson(Json::parse(
        R"({"rightStrip": null, "topBand": {"sustain": {}}, "pressureEnabled": false, "pressureCC": 255})"));
    EXPECT_EQ(read.rightStrip, F::off());
    EXPECT_EQ(read.topBand, F::sustain());
    EXPECT_FALSE(read.pressureEnabled);
    // The read allows the full range 0 to 255, not just the 0 to 127 that the pad sends.
    EXPECT_EQ(read.pressureCC, 255);
}

TEST(TrackpadPadAxisFunction, ReadingCountsOnlyKnownCases) {
    // The unknown key "note" is not counted, so exactly one known case is left. The contents of a
    // pitchBend object are not looked at either.
    EXPECT_EQ(F::fromJson(Json::parse(R"({"cc": {"_0": 7}, "note": 1})")), F::cc(7));
    EXPECT_EQ(F::fromJson(Json::parse(R"({"pitchBend": {"anything": [1]}})")), F::pitchBend());
    // Controller 0 is a real number and must stay distinct from the empty result of a function
    // without one, so callers have to test for presence, not for zero.
    EXPECT_EQ(F::fromJson(Json::parse(R"({"cc": {"_0": 0}})")).controller(), 0);
    EXPECT_EQ(F::pitchBend().controller(), std::nullopt);
    EXPECT_NE(F::cc(1), F::cc(2));
    EXPECT_NE(F::off(), F::sustain());

    // Two known keys, none at all and only an unknown one all fail with the same message.
    for (const char* text : {R"({"cc": {"_0": 1}, "sustain": {}})", R"({})", R"({"other": {}})"}) {
        try {
            // The second argument comes back as the error's path, which tells the reader of a
            // message which member was wrong.
            F::fromJson(Json::parse(text), "centerX");
            ADD_FAILURE() << text;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.message(), "Invalid number of keys found, expected one.") << text;
            EXPECT_EQ(e.path(), "centerX");
        }
    }
}

TEST(TrackpadPadConfig, BadValuesFailTheRead) {
    // The payload of a case must be an object, even for pitchBend, which ignores its contents.
    // Numbers must be whole and within 0 to 255, and neither a numeric string nor 1 in place of
    // true is converted.
    const char* bad[] = {
        R"({"leftStrip": "pitchBend"})",
        R"({"leftStrip": {"pitchBend": true}})",
        R"({"centerX": {"cc": {}}})",
        R"({"centerX": {"cc": {"_0": 256}}})",
        R"({"centerX": {"cc": {"_0": -1}}})",
        R"({"centerX": {"cc": {"_0": "1"}}})",
        R"({"pressureCC": 300})",
        R"({"pressureCC": 1.5})",
        R"({"pressureEnabled": 1})",
    };
    for (const char* text : bad) EXPECT_THROW(TrackpadPadConfig::fromJson(Json::parse(text)), JsonError) << text;
}

TEST(TrackpadPadZone, StringValues) {
    std::vector<std::string> names;
    for (TrackpadPadZone zone : allTrackpadPadZones) {
        names.emplace_back(toString(zone));
        EXPECT_EQ(trackpadPadZoneFromString(toString(zone)), zone);
    }
    // The order matters as well as the spelling: the zones inside a conflict are listed in this
    // same order.
    EXPECT_EQ(names, (std::vector<std::string>{"leftStrip", "rightStrip", "topBand", "bottomBand", "center"}));
    EXPECT_EQ(trackpadPadZoneFromString("centre"), std::nullopt);
}

using Z = TrackpadPadZone;
using Conflict = TrackpadPadCCConflict;

// A configuration from the defaults and a change of some of its fields.
template <class Change> TrackpadPadConfig configWith(Change change) {
    TrackpadPadConfig config;
    change(config);
    return config;
}

// Claims are taken in the order left strip, right strip, top band, bottom band, centre x, centre
// y, pressure. The first claimant keeps its number; a later one moves to the nearest number not
// yet taken, trying below before above at each distance. Sustain claims 64 and does not move.
TEST(TrackpadPadConfig, ConflictsAndTheirRepair) {
    struct Case {
        const char* name;
        TrackpadPadConfig config;
        // Each entry is the controller, the zones that use it, and whether pressure uses it too.
        // The centre appears twice when both of its axes share the number.
        std::vector<Conflict> conflicts;
        TrackpadPadConfig repaired;
    };
    const Case cases[] = {
        {"defaults", TrackpadPadConfig{}, {}, TrackpadPadConfig{}},
        {"both centre axes",
         configWith([](auto& c) { c.centerX = c.centerY = F::cc(20); }),
         {{20, {Z::center, Z::center}, false}},
         configWith([](auto& c) {
             c.centerX = F::cc(20);
             // 19 is one below 20 and free, so it is taken before 21 is tried.
             c.centerY = F::cc(19);
         })},
        {"an axis and pressure",
         configWith([](auto& c) { c.rightStrip = F::cc(11); }),
         {{11, {Z::rightStrip}, true}},
         configWith([](auto& c) {
             c.rightStrip = F::cc(11);
             c.pressureCC = 10;
         })},
        {"disabled pressure never counts",
         configWith([](auto& c) {
             c.rightStrip = F::cc(11);
             // With pressure off, its number 11 is no claim, so the right strip may use 11 and the
             // repair changes nothing.
             c.pressureEnabled = false;
         }),
         {},
         configWith([](auto& c) {
             c.rightStrip = F::cc(11);
             c.pressureEnabled = false;
         })},
        {"sustain and an axis on 64",
         configWith([](auto& c) {
             c.leftStrip = F::sustain();
             c.rightStrip = F::cc(64);
         }),
         {{64, {Z::leftStrip, Z::rightStrip}, false}},
         configWith([](auto& c) {
             c.leftStrip = F::sustain();
             // The pedal keeps 64, so the ordinary controller is the one that moves. Zones that
             // all act as the pedal share 64 without a conflict.
             c.rightStrip = F::cc(63);
         })},
        {"sustain zones alone",
         configWith([](auto& c) { c.leftStrip = c.rightStrip = F::sustain(); }),
         {},
         configWith([](auto& c) { c.leftStrip = c.rightStrip = F::sustain(); })},
        {"64 reported twice",
         configWith([](auto& c) {
             c.leftStrip = F::sustain();
             // Two bands on 64 clash with each other and again with the pedal, which gives two
             // entries for one controller: first the bands alone, then the bands with the sustain
             // zone.
             c.topBand = c.bottomBand = F::cc(64);
         }),
         {{64, {Z::topBand, Z::bottomBand}, false}, {64, {Z::leftStrip, Z::topBand, Z::bottomBand}, false}},
         configWith([](auto& c) {
             c.leftStrip = F::sustain();
             c.topBand = F::cc(63);
             // 63 already went to the top band, so the search goes on to the other side of 64.
             c.bottomBand = F::cc(65);
         })},
        {"sustain and pressure on 64",
         configWith([](auto& c) {
             c.leftStrip = F::sustain();
             c.pressureCC = 64;
         }),
         {{64, {Z::leftStrip}, true}},
         configWith([](auto& c) {
             c.leftStrip = F::sustain();
             c.pressureCC = 63;
         })},
        {"0 is never chosen",
         configWith([](auto& c) { c.topBand = F::cc(1); }),
         {{1, {Z::topBand, Z::center}, false}},
         configWith([](auto& c) {
             c.topBand = F::cc(1);
             // One below 1 would be 0, which is skipped, so the search lands on 2.
             c.centerY = F::cc(2);
         })},
        {"the first claimant of 0 keeps it",
         configWith([](auto& c) { c.topBand = c.bottomBand = F::cc(0); }),
         {{0, {Z::topBand, Z::bottomBand}, false}},
         configWith([](auto& c) {
             c.topBand = F::cc(0);
             c.bottomBand = F::cc(1);
             // A repair can push a claimant that had no conflict before: the bottom band moves
             // from 0 to 1, which the centre's vertical axis held by default, so that axis moves
             // on to 2.
             c.centerY = F::cc(2);
         })},
        {"127 twice",
         configWith([](auto& c) { c.topBand = c.bottomBand = F::cc(127); }),
         {{127, {Z::topBand, Z::bottomBand}, false}},
         configWith([](auto& c) {
             c.topBand = F::cc(127);
             // The search passes over 126 down to 120; 119 is the highest number it picks.
             c.bottomBand = F::cc(119);
         })},
        {"sorted by controller",
         configWith([](auto& c) {
             c.leftStrip = c.rightStrip = F::cc(90);
             c.topBand = F::cc(74);
             // Pressure shares 1 with the centre's vertical axis and, coming last, is the one that
             // moves, to 2. The conflicts are listed as 1, 74, 90 although the zones on 90 come
             // first.
             c.pressureCC = 1;
         }),
         {{1, {Z::center}, true}, {74, {Z::topBand, Z::center}, false}, {90, {Z::leftStrip, Z::rightStrip}, false}},
         configWith([](auto& c) {
             c.leftStrip = F::cc(90);
             c.rightStrip = F::cc(89);
             c.topBand = F::cc(74);
             c.centerX = F::cc(73);
             c.pressureCC = 2;
         })},
        // Read from a file, a number above 127 keeps its first claimant; the pad never sends it.
        {"200 twice",
         configWith([](auto& c) { c.topBand = c.bottomBand = F::cc(200); }),
         {{200, {Z::topBand, Z::bottomBand}, false}},
         configWith([](auto& c) {
             c.topBand = F::cc(200);
             c.bottomBand = F::cc(119);
         })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.config.ccConflicts(), c.conflicts) << c.name;
        EXPECT_EQ(c.config.hasCCConflict(), !c.conflicts.empty()) << c.name;
        EXPECT_EQ(c.config.resolvingCCConflicts(), c.repaired) << c.name;
        // A repaired configuration must have no conflict left, including any that the moves
        // themselves could have caused.
        EXPECT_FALSE(c.repaired.hasCCConflict()) << c.name;
    }
}

TEST(TrackpadPadConfig, SourceCountOfAConflict) {
    // The count is the number of listed zones plus one for pressure: the centre listed twice makes
    // 2, and three zones with pressure make 4.
    EXPECT_EQ((Conflict{20, {Z::center, Z::center}, false}).sourceCount(), 2u);
    EXPECT_EQ((Conflict{11, {Z::rightStrip}, true}).sourceCount(), 2u);
    EXPECT_EQ((Conflict{64, {Z::leftStrip, Z::topBand, Z::bottomBand}, true}).sourceCount(), 4u);
}

TEST(TrackpadPadConfig, AControllerAbove127StaysAsStored) {
    const Json stored = Json::parse(R"({"topBand": {"cc": {"_0": 200}}, "pressureCC": 255})");
    const TrackpadPadConfig config = TrackpadPadConfig::fromJson(stored);
    EXPECT_EQ(config.topBand, F::cc(200));
    // Nothing is shared here, so the repair must hand back an equal configuration and not pull 200
    // or 255 into range.
    EXPECT_EQ(config.resolvingCCConflicts(), config);
    const Json written = config.toJson();
    EXPECT_EQ(written["topBand"]["cc"]["_0"], 200);
    EXPECT_EQ(written["pressureCC"], 255);
    EXPECT_EQ(TrackpadPadConfig::fromJson(written), config);
}

}  // namespace
}  // namespace qarn
