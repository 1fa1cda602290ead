/*
 * Checks the note-tuning helpers against values worked out by hand: scale membership and snap
 * offsets, the measured deviation of notes, the edits that write transposition and straightening
 * into notes, and the report text. The tests build their notes and frames inline, call a function
 * and compare what it returns, so they share no state and need no order. An offset is a whole
 * number of semitones, a deviation is in cents; the two are worked out separately and meet in one
 * NoteDeviation, which the report then reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/sources/PitchTuningService.h"
#include "audio/sources/ScaleSnap.h"

namespace qarn {
namespace {

using PitchTuningService::NoteDeviation;

// Degrees are taken from the key and wrapped at 12: for D major the seventh degree is 2 + 11 = 13,
// which gives 1.
TEST(ScaleSnap, PitchClassesOfBothScales) {
    EXPECT_EQ(ScaleSnap::pitchClasses(0, true), (std::set<int>{0, 2, 4, 5, 7, 9, 11}));
    // A natural minor has the same notes as C major, and a set ignores the order in which they are
    // written.
    EXPECT_EQ(ScaleSnap::pitchClasses(9, false), (std::set<int>{9, 11, 0, 2, 4, 5, 7}));
    EXPECT_EQ(ScaleSnap::pitchClasses(2, true), (std::set<int>{2, 4, 6, 7, 9, 11, 1}));
}

TEST(ScaleSnap, OffsetsAsATable) {
    struct Case {
        double centre;
        int key;
        bool major;
        // Counted in semitones from the rounded centre, so 61.4 with -1 means 61 - 1 = 60.
        int64_t offset;
    };
    // clang-format off
    const Case cases[] = {
        {61.4, 0, true, -1},    // rounds to C#: down to C
        {61.6, 0, true, 0},     // rounds to D
        {66.0, 0, true, -1},    // F#: the lower neighbour wins the tie
        {60.5, 0, true, -1},    // rounds to 61
        {-0.5, 0, true, 0},     // rounds to -1, pitch class 11 (B)
        {-1.5, 0, true, -1},    // rounds to -2, pitch class 10 (A#)
        {68.0, 9, false, -1},   // G# in A minor
        {67.0, 9, false, 0},    // G in A minor
        {63.0, 0, false, 0},    // Eb in C minor
        {64.0, 0, false, -1},   // E in C minor
        {66.0, 2, true, 0},     // F# in D major
        {65.0, 2, true, -1},    // F in D major
        {127.0, 0, true, 0},
        {double(NAN), 0, true, 0},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(ScaleSnap::snapOffset(c.centre, c.key, c.major), c.offset) << c.centre << " key " << c.key;
    EXPECT_EQ(ScaleSnap::snapOffsets({61.4, 61.6, 66.0}, 0, true), (std::vector<int64_t>{-1, 0, -1}));
    EXPECT_TRUE(ScaleSnap::snapOffsets({}, 0, true).empty());
}

// The limit itself still passes: exactly 20 cents in either direction needs no correction.
TEST(PitchTuningService, NeedsCorrectionBeyondTwentyCents) {
    EXPECT_FALSE((NoteDeviation{0, 60, 0, 20.0}).needsCorrection());
    EXPECT_FALSE((NoteDeviation{0, 60, 0, -20.0}).needsCorrection());
    EXPECT_TRUE((NoteDeviation{0, 60, 0, 20.01}).needsCorrection());
    EXPECT_TRUE((NoteDeviation{0, 60, 0, -20.01}).needsCorrection());
}

// The frequency is derived from the MIDI value so that both describe the same pitch; 57 gives 440
// * 2^-1 = 220 Hz.
HumFrame tuningFrameAt(double time, double midi, bool voiced = true) {
    return HumFrame{time, 440 * std::pow(2.0, (midi - 69) / 12), midi, 0.1f, 0.9, voiced};
}

TEST(PitchTuningService, DeviationIsTheMedianAgainstTheNearestSemitone) {
    // The stored centre 59.62 differs from the frames' median 59.65, so the result shows which one
    // is used: -35 cents from the median, not -38 from the centre.
    const std::vector<TunedNote> notes = {TunedNote(0, 0.0, 0.1, 59.62), TunedNote(1, 0.2, 0.3, 61.0),
                                          TunedNote(2, 0.4, 0.5, 64.0)};
    // The unvoiced 62.0 would shift the first median to 59.675, that is -32.5 cents, if it were
    // counted.
    const std::vector<HumFrame> frames = {
        tuningFrameAt(0.0, 59.6),         tuningFrameAt(0.05, 59.65), tuningFrameAt(0.1, 59.7),  // ends included
        tuningFrameAt(0.07, 62.0, false),                                                        // unvoiced: ignored
        tuningFrameAt(0.2, 61.1),         tuningFrameAt(0.25, 61.3),  // even count: the mean of the two
        tuningFrameAt(0.6, 64.0),                                     // outside every note
    };
    const auto deviations = PitchTuningService::deviations(notes, frames, 0, true);
    ASSERT_EQ(deviations.size(), 3u);
    EXPECT_EQ(deviations[0].index, 0);
    EXPECT_EQ(deviations[0].centerMidi, 59.62);
    EXPECT_EQ(deviations[0].snapOffset, 0);
    EXPECT_NEAR(deviations[0].deviationCents, -35, 1e-9);
    EXPECT_TRUE(deviations[0].needsCorrection());
    EXPECT_EQ(deviations[1].snapOffset, -1);
    // The median 61.2 is compared with 61, although 61 is outside C major; measured against the
    // scale tone 60 it would be 120.
    EXPECT_NEAR(deviations[1].deviationCents, 20, 1e-9);
    EXPECT_EQ(deviations[2].deviationCents, 0.0);  // no voiced frame inside
}

TEST(PitchTuningService, TuneToScaleAndStraighten) {
    std::vector<TunedNote> notes = {TunedNote(0, 0, 1, 61.4), TunedNote(1, 1, 2, 62.0)};
    // Earlier edits on the second note show which fields each function overwrites and which it
    // keeps.
    notes[1].targetSemis = 2;
    notes[1].gain = 0.5f;
    auto tuned = PitchTuningService::tuneToScale(notes, 0, true, 0.6);
    EXPECT_EQ(tuned[0].targetSemis, -1);
    EXPECT_EQ(tuned[1].targetSemis, 0);  // in the scale: an earlier transposition is cleared
    EXPECT_EQ(tuned[0].straighten, 0.6f);
    EXPECT_EQ(tuned[1].gain, 0.5f);
    // The strength is clamped to 0..1 at both ends.
    EXPECT_EQ(PitchTuningService::tuneToScale(notes, 0, true, 1.5)[0].straighten, 1.0f);
    EXPECT_EQ(PitchTuningService::tuneToScale(notes, 0, true, -1)[0].straighten, 0.0f);

    auto straight = PitchTuningService::straighten(notes, 0.25);
    EXPECT_EQ(straight[0].straighten, 0.25f);
    // Straightening leaves the transposition alone, and the 2 also shows that tuneToScale worked
    // on a copy of the notes.
    EXPECT_EQ(straight[1].targetSemis, 2);
    EXPECT_EQ(PitchTuningService::straighten(notes, 7)[1].straighten, 1.0f);
    EXPECT_TRUE(PitchTuningService::straighten({}, 0.5).empty());
}

TEST(PitchTuningService, ReportText) {
    EXPECT_EQ(PitchTuningService::reportText({}, "C"), "音频中未检出人声音符段");

    const std::vector<NoteDeviation> three = {{0, 60.05, 0, 5}, {1, 61.36, -1, 35.6}, {2, 63.52, 0, -48.2}};
    // Positions in the text count from one, so index 2 is the third note; the 5 cent note is left
    // out of the count of two.
    EXPECT_EQ(PitchTuningService::reportText(three, "C"),
              "共检出 3 个音符段，调性 C；2 个音需修（最大偏差 -48 音分，第 3 音）；调外音：第2音低1半音（tuneToScale "
              "可吸附）");

    std::vector<NoteDeviation> inTune;
    // All seven notes are off the scale but within 20 cents; the text lists the first five and
    // stops. Index 3 is the one that moves up.
    for (int i = 0; i < 7; ++i) inTune.push_back({i, 61.0, i == 3 ? 1 : -1, i % 2 ? 20.0 : -19.5});
    EXPECT_EQ(
        PitchTuningService::reportText(inTune, "D 大调"),
        "共检出 7 个音符段，调性 D 大调；各段音高偏差均在 ±20 音分内，无需修正；调外音：第1音低1半音、第2音低1半音、"
        "第3音低1半音、第4音高1半音、第5音低1半音（tuneToScale 可吸附）");

    // Equal largest values: the first one is named.
    const std::vector<NoteDeviation> tie = {{4, 60, 0, 30.9}, {5, 60, 0, -30.9}};
    // 30.9 is cut to 30, not rounded to 31, and the position comes from the index field: 4 gives
    // the fifth note although it is first in the list.
    EXPECT_EQ(PitchTuningService::reportText(tie, "C"),
              "共检出 2 个音符段，调性 C；2 个音需修（最大偏差 30 音分，第 5 音）");
}

}  // namespace
}  // namespace qarn
