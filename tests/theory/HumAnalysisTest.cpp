/*
 * Pins the default analysis settings, the JSON form of a pitch frame and the values a
 * transcription derives from its notes. The checks are exact, so changing a default or a key name
 * fails here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "theory/HumAnalysis.h"

namespace qarn {
namespace {

TEST(HumAnalysisConfig, DefaultsAreTheTrackersOwn) {
    const HumAnalysisConfig c;
    EXPECT_EQ(c.frameSize, 2048);
    EXPECT_EQ(c.hopSize, 512);
    EXPECT_EQ(c.minPitchHz, 70.0);
    EXPECT_EQ(c.maxPitchHz, 500.0);
    EXPECT_EQ(c.yinThreshold, 0.15);
    EXPECT_EQ(c.minClarity, 0.6);
    // The f suffix matters in an exact comparison: 0.004f widened to double is not equal to 0.004.
    EXPECT_EQ(c.minVoicedRms, 0.004f);
    EXPECT_EQ(c.noiseFloorRatio, 3.0f);
    EXPECT_EQ(c.maxAdaptiveGateRms, 0.015f);
    EXPECT_EQ(c.medianFilterSize, 5);
    EXPECT_EQ(c.minNoteMs, 60.0);
    EXPECT_EQ(c.minGapMs, 60.0);
    EXPECT_EQ(c.pitchChangeSemis, 0.7);
    EXPECT_EQ(c.defaultVelocity, 80);
    EXPECT_EQ(c.onsetLatencyCompensationMs, 10.0);
    EXPECT_EQ(c.attackRiseFraction, 0.7f);
    EXPECT_EQ(c.reAttackValleyRatio, 0.45f);
    EXPECT_EQ(c.reAttackMinGapMs, 120.0);
    EXPECT_EQ(c.reAttackMinValleyMs, 100.0);
}

TEST(HumFrame, JsonRoundTripAndRequiredKeys) {
    const HumFrame frame{0.0116, 220.5, 57.039, 0.1f, 0.93, true};
    const Json written = frame.toJson();
    // Keys come out in alphabetical order, and the float 0.1f must print as 0.1, not as its
    // widened double 0.10000000149.
    EXPECT_EQ(json::write(written),
              R"({"clarity":0.93,"midi":57.039,"pitchHz":220.5,"rms":0.1,"timeSec":0.0116,"voiced":true})");
    EXPECT_EQ(HumFrame::fromJson(json::parse(json::write(written))), frame);

    // Unknown keys are ignored, so a frame carrying additional fields still loads as the same
    // frame.
    Json extra = written;
    extra["later"] = 1;
    EXPECT_EQ(HumFrame::fromJson(extra), frame);
    for (const char* key : {"timeSec", "pitchHz", "midi", "rms", "clarity", "voiced"}) {
        // A fresh copy each time leaves exactly one key absent, so each key is shown to be
        // required by itself.
        Json missing = written;
        missing.erase(key);
        EXPECT_THROW(HumFrame::fromJson(missing), JsonError) << key;
    }
    Json wrongType = written;
    // The number 1 does not pass for true.
    wrongType["voiced"] = 1;
    EXPECT_THROW(HumFrame::fromJson(wrongType), JsonError);
}

TEST(HumTranscription, EmptyAndDerivedValues) {
    const HumTranscription& empty = HumTranscription::empty();
    EXPECT_FALSE(empty.minNote());
    EXPECT_FALSE(empty.maxNote());
    EXPECT_EQ(empty.rmsGrowth, 1.0f);
    EXPECT_EQ(empty.noteCount(), 0);
    EXPECT_EQ(empty.totalFrames, 0);

    HumTranscription t;
    // The highest pitch sits in the middle and the lowest last, so reading the ends of an unsorted
    // list would give 60 and 55 instead of 55 and 72.
    for (uint8_t pitch : {60, 72, 55}) {
        MIDINote note;
        note.note = pitch;
        t.notes.push_back(note);
    }
    EXPECT_EQ(t.minNote(), 55);
    EXPECT_EQ(t.maxNote(), 72);
    EXPECT_EQ(t.noteCount(), 3);
}

}  // namespace
}  // namespace qarn
