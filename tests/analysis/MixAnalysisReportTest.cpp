/*
 * Checks the JSON form of the mix analysis report in both directions. One fully filled sample
 * feeds the tests, which either send it through text and back and compare for equality, or edit
 * its JSON tree and read that directly. Together they fix the contract: keys equal field names,
 * the two optional parts may be left out, and a required key that is absent or of the wrong type
 * rejects the whole report instead of yielding a partial one.
 */
#include <gtest/gtest.h>

#include "analysis/MixAnalysisReport.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// Both optional parts are filled, so a test that needs one absent resets it on its own copy.
MixAnalysisReport sampleReport() {
    MixAnalysisReport r;
    r.loudness = {-14.2, -1.05, {-15.0, -14.5, -13.9}, 6.5};
    r.spectrum.octaveBands = {{31.5, 4.0}, {63.0, 12.5}, {125.0, 20.25}};
    r.spectrum.lowSharePct = 36.75;
    r.spectrum.midSharePct = 50.0;
    r.spectrum.highSharePct = 13.25;
    r.spectrum.spectralCentroidHz = 1234.5;
    r.dynamics = {11.5, 2.25};
    r.stereo = StereoDomain{0.5, 12.0, 0.82};
    r.time.segments = {{0.0, 1.5, false}, {1.5, 2.0, true}};
    r.time.activeRatio = 0.75;
    r.sectionLoudness = std::vector<SectionLoudness>{{"副歌", 10.0, 20.0, -12.5}};
    r.sampleRate = 48000.0;
    r.durationSec = 2.0;
    return r;
}

// Passes through written text rather than only the Json tree, so number formatting and the
// non-ASCII section name must survive as well.
MixAnalysisReport roundTrip(const MixAnalysisReport& r) {
    return MixAnalysisReport::fromJson(json::parse(json::write(r.toJson())));
}

TEST(MixAnalysisReport, RoundTripsWithFieldNamesAsKeys) {
    const auto r = sampleReport();
    const Json j = r.toJson();
    EXPECT_EQ(roundTrip(r), r);
    EXPECT_EQ(j["loudness"]["integratedLUFS"], -14.2);
    EXPECT_EQ(j["loudness"]["shortTermContour"].size(), 3u);
    EXPECT_EQ(j["spectrum"]["octaveBands"][0]["centerHz"], 31.5);
    EXPECT_EQ(j["dynamics"]["onsetDensityPerSec"], 2.25);
    EXPECT_EQ(j["stereo"]["midSideRatioDb"], 12.0);
    EXPECT_EQ(j["time"]["segments"][1]["silent"], true);
    EXPECT_EQ(j["sectionLoudness"][0]["name"], "副歌");
    EXPECT_EQ(j["sampleRate"], 48000.0);
}

TEST(MixAnalysisReport, OptionalDomains) {
    auto mono = sampleReport();
    mono.stereo.reset();
    mono.sectionLoudness.reset();
    const Json j = mono.toJson();
    EXPECT_FALSE(j.contains("stereo"));
    EXPECT_FALSE(j.contains("sectionLoudness"));
    EXPECT_EQ(roundTrip(mono), mono);

    // An empty section list is not the same as no list: it is written as an empty array and reads
    // back engaged.
    auto noSections = sampleReport();
    noSections.sectionLoudness = std::vector<SectionLoudness>{};
    EXPECT_TRUE(noSections.toJson()["sectionLoudness"].is_array());
    const auto back = roundTrip(noSections);
    ASSERT_TRUE(back.sectionLoudness.has_value());
    EXPECT_TRUE(back.sectionLoudness->empty());

    // A null stereo reads as absent, and an unknown key is ignored rather than rejected.
    Json withNull = sampleReport().toJson();
    withNull["stereo"] = nullptr;
    withNull["extra"] = 1;
    EXPECT_FALSE(MixAnalysisReport::fromJson(withNull).stereo.has_value());
}

TEST(MixAnalysisReport, MissingOrMistypedKeysFailTheWhole) {
    const Json good = sampleReport().toJson();
    const std::vector<std::vector<std::string>> paths = {{"loudness"},
                                                         {"time", "activeRatio"},
                                                         {"loudness", "lra"},
                                                         {"spectrum", "octaveBands"},
                                                         {"dynamics", "crestDb"},
                                                         {"stereo", "correlation"},
                                                         {"sampleRate"},
                                                         {"durationSec"}};
    for (const auto& path : paths) {
        Json bad = good;
        Json* at = &bad;
        // Stops one key short of the end, so that the last key can be erased from its parent. For
        // {"loudness", "lra"} it takes one step; for {"sampleRate"} it takes none and stays at the
        // root.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
        at->erase(path.back());
        EXPECT_THROW(MixAnalysisReport::fromJson(bad), JsonError) << path.back();
    }
    // The number 1 does not pass for true.
    Json wrongType = good;
    wrongType["time"]["segments"][0]["silent"] = 1;
    EXPECT_THROW(MixAnalysisReport::fromJson(wrongType), JsonError);
    wrongType = good;
    wrongType["sectionLoudness"][0]["name"] = 5;
    EXPECT_THROW(MixAnalysisReport::fromJson(wrongType), JsonError);
}

}  // namespace
}  // namespace qarn
