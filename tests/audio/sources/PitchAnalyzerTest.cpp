/*
 * Checks pitch analysis on generated signals, the analysis predicted for a set of edited notes,
 * two small helpers on notes, and the switches of the pitch trace log. The analysis tests are
 * plain calls on values built in the test. The trace tests share process-wide state: the
 * environment variable is read once and then kept, so they call resetForTesting after setting it,
 * and again at the end so that a later test reads it anew.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sources/PitchAnalyzer.h"
#include "foundation/AIDebug.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// Derives the frequency from the MIDI number, with 69 at 440 Hz, so 57 gives 220 Hz. Loudness and
// clarity are fixed nonzero values, which lets a test see whether they were carried over.
HumFrame frameAt(double time, double midi, bool voiced = true) {
    const double hz = 440 * std::pow(2.0, (midi - 69) / 12);
    return HumFrame{time, hz, midi, 0.1f, 0.9, voiced};
}

TEST(PitchAnalyzer, EditorConfigRaisesOnlyTheUpperPitch) {
    // The whole configuration is compared, so a change to any compared field other than maxPitchHz
    // fails as well.
    HumAnalysisConfig expected;
    expected.maxPitchHz = 1200;
    EXPECT_EQ(PitchAnalyzer::editorConfig, expected);
}

TEST(PitchAnalyzer, EmptyOrShortSignalsGiveNoNotes) {
    const auto empty = PitchAnalyzer::analyze({}, 48000, PitchAnalyzer::editorConfig);
    EXPECT_TRUE(empty.frames.empty());
    EXPECT_TRUE(empty.notes.empty());
    // With no frames the ratio is defined as 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(empty.voicedRatio(), 0.0);
    // Silence has frames but no segments.
    const auto silent = PitchAnalyzer::analyze(std::vector<float>(48000, 0.0f), 48000, PitchAnalyzer::editorConfig);
    EXPECT_FALSE(silent.frames.empty());
    EXPECT_TRUE(silent.notes.empty());
    EXPECT_EQ(PitchAnalyzer::Result::empty(), PitchAnalyzer::Result());
}

TEST(PitchAnalyzer, ToneGivesOneNoteCentredOnItsFrames) {
    std::vector<float> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.4 * std::sin(2 * std::numbers::pi * 330 * double(i) / 48000));
    const auto result = PitchAnalyzer::analyze(x, 48000, PitchAnalyzer::editorConfig);
    ASSERT_EQ(result.notes.size(), 1u);
    const TunedNote& note = result.notes[0];
    EXPECT_EQ(note.index, 0);
    // 330 Hz lies at about MIDI 64.02, so a centre rounded to the whole note 64 would just miss
    // the 0.02 tolerance's middle but the exact value is what is compared.
    EXPECT_NEAR(note.centerMidi, 69 + 12 * std::log2(330.0 / 440), 0.02);
    // The note begins and ends at the times of its first and last frames, not at the 0 s and 1 s
    // edges of the signal.
    EXPECT_EQ(note.startSec, result.frames.front().timeSec);
    EXPECT_EQ(note.endSec, result.frames.back().timeSec);
    EXPECT_FALSE(note.hasOverlay());
    EXPECT_EQ(result.voicedRatio(), 1.0);
}

TEST(PitchAnalyzer, VoicedRatioCountsVoicedFrames) {
    PitchAnalyzer::Result r({frameAt(0, 60), frameAt(0.01, 60), frameAt(0.02, 60, false), frameAt(0.03, 60)}, {});
    EXPECT_EQ(r.voicedRatio(), 0.75);
}

TEST(PitchAnalyzer, ExpectedAnalysisModelsTranspositionAndMute) {
    std::vector<TunedNote> notes = {TunedNote(0, 0.0, 0.1, 55), TunedNote(1, 0.1, 0.2, 57),
                                    TunedNote(2, 0.15, 0.3, 60)};
    notes[0].muted = true;
    notes[1].targetSemis = 2;
    notes[1].straighten = 1;  // not modelled
    notes[2].targetSemis = -3;
    const std::vector<HumFrame> frames = {
        frameAt(0.05, 55),         // in the muted note
        frameAt(0.1, 57),          // at note 0's end (excluded there), at note 1's start
        frameAt(0.17, 57),         // in notes 1 and 2: the earlier in the list decides
        frameAt(0.25, 60, false),  // unvoiced: copied
        frameAt(0.3, 60),          // at note 2's end: no note
    };
    const auto expected = PitchAnalyzer::expectedAnalysis(notes, frames);
    ASSERT_EQ(expected.frames.size(), 5u);
    // Muting clears pitch, MIDI number and voicing, while loudness and clarity keep the values of
    // the input frame.
    EXPECT_EQ(expected.frames[0].pitchHz, 0.0);
    EXPECT_EQ(expected.frames[0].midi, 0.0);
    EXPECT_FALSE(expected.frames[0].voiced);
    EXPECT_EQ(expected.frames[0].rms, frames[0].rms);
    EXPECT_EQ(expected.frames[0].clarity, frames[0].clarity);
    // MIDI 57 is 220 Hz, and two semitones up give 220 * 2^(2/12) = 246.94 Hz.
    EXPECT_NEAR(expected.frames[1].pitchHz, 220 * std::pow(2.0, 2.0 / 12), 1e-9);
    EXPECT_NEAR(expected.frames[1].pitchHz, 246.94, 0.01);
    EXPECT_EQ(expected.frames[1].midi, 59.0);
    EXPECT_TRUE(expected.frames[1].voiced);
    // Note 1 moves the frame from 57 to 59; had note 2 been chosen, the result would be 54.
    EXPECT_EQ(expected.frames[2].midi, 59.0);
    EXPECT_EQ(expected.frames[3], frames[3]);
    EXPECT_EQ(expected.frames[4], frames[4]);

    // The muted note is left out. The others keep index and span, their centres take in the
    // transposition (57 + 2 = 59, 60 - 3 = 57), and they compare equal to notes without edits, so
    // the transposition cannot be applied twice.
    ASSERT_EQ(expected.notes.size(), 2u);
    EXPECT_EQ(expected.notes[0], TunedNote(1, 0.1, 0.2, 59));
    EXPECT_EQ(expected.notes[1], TunedNote(2, 0.15, 0.3, 57));
}

TEST(TunedNote, RoundedMidiAndOverlay) {
    struct Case {
        double centre;
        int rounded;
    };
    // Halves round up and the result is held to 0..127: 127.6 would round to 128 and becomes 127,
    // and -2.0 becomes 0.
    for (const Case c : {Case{59.5, 60}, Case{59.49, 59}, Case{127.6, 127}, Case{-2.0, 0}, Case{-0.4, 0}})
        EXPECT_EQ(PitchAnalyzer::roundedMidi(TunedNote(0, 0, 1, c.centre)), c.rounded) << c.centre;
    EXPECT_EQ(PitchAnalyzer::roundedMidi(TunedNote(0, 0, 1, NAN)), 0);

    TunedNote note(0, 0, 1, 60);
    EXPECT_FALSE(note.hasOverlay());
    // Changes one field on a fresh copy, so each line below shows that this edit alone counts as
    // an overlay.
    auto with = [&](auto change) {
        TunedNote n = note;
        change(n);
        return n.hasOverlay();
    };
    EXPECT_TRUE(with([](TunedNote& n) { n.gain = 0.5f; }));
    EXPECT_TRUE(with([](TunedNote& n) { n.straighten = 0.1f; }));
    EXPECT_TRUE(with([](TunedNote& n) { n.bend.push_back({0.5, 1}); }));
    EXPECT_TRUE(with([](TunedNote& n) { n.targetSemis = -1; }));
    EXPECT_TRUE(with([](TunedNote& n) { n.muted = true; }));
}

TEST(PitchEditDiag, OnlyTheExactValueOneSwitchesTracingOn) {
    // The value is compared as text without trimming or number parsing, so "01" and "1 " do not
    // count as 1.
    for (const char* value : {"true", "yes", "01", " 1", "1 ", "", "0"}) {
        testing::ScopedEnv env("QARN_PITCH_TRACE", value);
        PitchEditDiag::resetForTesting();
        EXPECT_FALSE(PitchEditDiag::enabled()) << '"' << value << '"';
    }
    {
        testing::ScopedEnv env("QARN_PITCH_TRACE", nullptr);
        PitchEditDiag::resetForTesting();
        EXPECT_FALSE(PitchEditDiag::enabled());
    }
    testing::ScopedEnv env("QARN_PITCH_TRACE", "1");
    PitchEditDiag::resetForTesting();
    EXPECT_TRUE(PitchEditDiag::enabled());
    {
        // Read once: a later change of the variable has no effect.
        testing::ScopedEnv off("QARN_PITCH_TRACE", "0");
        EXPECT_TRUE(PitchEditDiag::enabled());
    }
    PitchEditDiag::resetForTesting();
}

TEST(PitchEditDiag, LogNeedsBothSwitchesAndBuildsNothingWhileOff) {
    testing::TempDir home(true);
    testing::LogCapture log;
    int built = 0;
    // Counts how often the text is really built, which shows whether log called the function at
    // all.
    auto message = [&] {
        ++built;
        return std::string("bake trace");
    };
    {
        testing::ScopedEnv env("QARN_PITCH_TRACE", "0");
        PitchEditDiag::resetForTesting();
        // With tracing off the message must not be built, even though the general debug log is on.
        AIDebug::enabled = true;
        PitchEditDiag::log(message);
        EXPECT_EQ(built, 0);
    }
    testing::ScopedEnv env("QARN_PITCH_TRACE", "1");
    PitchEditDiag::resetForTesting();
    AIDebug::enabled = false;
    PitchEditDiag::log(message);
    // The trace switch alone decides whether the message is built; with AIDebug off the text is
    // made and then not logged.
    EXPECT_EQ(built, 1);
    EXPECT_FALSE(log.contains("bake trace"));
    AIDebug::enabled = true;
    PitchEditDiag::log(message);
    EXPECT_TRUE(log.contains("[AI-Debug] bake trace"));
    AIDebug::resetForTesting();
    PitchEditDiag::resetForTesting();
}

}  // namespace
}  // namespace qarn
