#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "midi/TrackpadPadConfig.h"

namespace qarn {
namespace {

using F = TrackpadPadAxisFunction;

TEST(TrackpadPadConfig, DefaultIsWrittenInTheTaggedForm) {
    const TrackpadPadConfig config;
    EXPECT_EQ(json::write(config.toJson()),
              json::write(Json::parse(R"({"leftStrip":{"pitchBend":{}},"rightStrip":{"cc":{"_0":71}},)"
                                      R"("topBand":{"off":{}},"bottomBand":{"off":{}},"centerX":{"cc":{"_0":74}},)"
                                      R"("centerY":{"cc":{"_0":1}},"pressureEnabled":true,"pressureCC":11})")));
    EXPECT_EQ(TrackpadPadConfig::fromJson(config.toJson()), config);
}

TEST(TrackpadPadConfig, MissingMembersTakeDefaultsButAMissingRightStripIsOff) {
    const TrackpadPadConfig empty = TrackpadPadConfig::fromJson(Json::object());
    TrackpadPadConfig expected;
    expected.rightStrip = F::off();
    EXPECT_EQ(empty, expected);
    EXPECT_EQ(TrackpadPadConfig{}.rightStrip, F::cc(71));

    const auto read = TrackpadPadConfig::fromJson(Json::parse(
        R"({"rightStrip": null, "topBand": {"sustain": {}}, "pressureEnabled": false, "pressureCC": 255})"));
    EXPECT_EQ(read.rightStrip, F::off());
    EXPECT_EQ(read.topBand, F::sustain());
    EXPECT_FALSE(read.pressureEnabled);
    EXPECT_EQ(read.pressureCC, 255);
}

TEST(TrackpadPadAxisFunction, ReadingCountsOnlyKnownCases) {
    EXPECT_EQ(F::fromJson(Json::parse(R"({"cc": {"_0": 7}, "note": 1})")), F::cc(7));
    EXPECT_EQ(F::fromJson(Json::parse(R"({"pitchBend": {"anything": [1]}})")), F::pitchBend());
    EXPECT_EQ(F::fromJson(Json::parse(R"({"cc": {"_0": 0}})")).controller(), 0);
    EXPECT_EQ(F::pitchBend().controller(), std::nullopt);
    EXPECT_NE(F::cc(1), F::cc(2));
    EXPECT_NE(F::off(), F::sustain());

    for (const char* text : {R"({"cc": {"_0": 1}, "sustain": {}})", R"({})", R"({"other": {}})"}) {
        try {
            F::fromJson(Json::parse(text), "centerX");
            ADD_FAILURE() << text;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.message(), "Invalid number of keys found, expected one.") << text;
            EXPECT_EQ(e.path(), "centerX");
        }
    }
}

TEST(TrackpadPadConfig, BadValuesFailTheRead) {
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
    EXPECT_EQ(names, (std::vector<std::string>{"leftStrip", "rightStrip", "topBand", "bottomBand", "center"}));
    EXPECT_EQ(trackpadPadZoneFromString("centre"), std::nullopt);
}

}  // namespace
}  // namespace qarn
