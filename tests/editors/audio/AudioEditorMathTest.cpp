/*
 * Checks the calculations behind the audio editor: telling clicks from selections, zoom and scale
 * mapping, pitch analysis of the audible part of a clip, and turning tuned notes into MIDI input.
 * The expected values are mostly worked out by hand or by a second route, such as a direct
 * analyzer call or a separate tempo conversion. Most calls are pure functions; the asynchronous
 * analysis needs the main loop to run before its result arrives.
 */
#include "editors/audio/AudioEditorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "editors/audio/PitchTestVoice.h"
#include "editors/audio/WaveformSelectionDrag.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace {

namespace math = AudioEditorMath;
using testing::note;

TEST(WaveformSelectionDragTest, TellsClicksFromRanges) {
    const WaveformSelectionDrag drag(Point{10, 10});
    // Pointer distance alone decides: 1.4 is a click at the release position, even though the
    // times 3 and 5 differ, and 2 is a range. The range is put in ascending order when the drag
    // runs backwards.
    EXPECT_EQ(drag.end(Point{11.4, 10}, 3, 5, WaveformSelectionDrag::clickTolerance),
              WaveformSelectionDrag::EndOutcome(WaveformSelectionDrag::Click{5}));
    EXPECT_EQ(drag.end(Point{10, 12}, 3, 1, WaveformSelectionDrag::clickTolerance),
              WaveformSelectionDrag::EndOutcome(WaveformSelectionDrag::Range{1, 3}));
}

TEST(AudioEditorMathTest, Levels) {
    EXPECT_NEAR(math::dbToLinear(-6), 0.501, 0.001);
    // Silence gets a floor of -120 dB, since the logarithm of zero would be minus infinity.
    EXPECT_DOUBLE_EQ(math::linearToDb(0), -120);
    EXPECT_NEAR(math::linearToDb(1), 0, 1e-12);
}

TEST(AudioEditorMathTest, ZoomsAroundTheAnchor) {
    // The arguments are total, start, length, factor, minimum length and anchor, the anchor being
    // an offset inside the window. It stays in place: 5 + 5 = 10 is the middle before and after,
    // so the new start is 10 - 5 / 2 = 7.5.
    EXPECT_EQ(math::scaledWindow(60, 5, 10, 2, 0.1, 5), (math::Window{7.5, 5}));
    EXPECT_EQ(math::scaledWindow(8, 1, 6, 0.5, 0.1, 3), (math::Window{0, 8}));
    // A zoom that cannot change the window, because it already shows everything or is at the
    // minimum length, gives nullopt.
    EXPECT_EQ(math::scaledWindow(8, 0, 8, 0.5, 0.1, 3), std::nullopt);
    EXPECT_EQ(math::scaledWindow(8, 0, 0.1, 2, 0.1, 0.05), std::nullopt);
    // Near the end the window is pulled back inside the material.
    EXPECT_EQ(math::scaledWindow(10, 8, 2, 0.5, 0.1, 0), (math::Window{6, 4}));
}

TEST(AudioEditorMathTest, Scales) {
    EXPECT_NEAR(math::logFraction(200, 20, 2000), 0.5, 1e-12);
    EXPECT_NEAR(math::logValue(0.5, 20, 2000), 200, 1e-9);
    EXPECT_EQ(math::logFraction(0, 20, 2000), 0);
    EXPECT_EQ(math::logValue(0.5, 0, 2000), 0);
    // An empty range has no width to divide by; the fraction is then 1, even for a value below the
    // range.
    EXPECT_EQ(math::linearFraction(3, 5, 5), 1);
    EXPECT_EQ(math::linearFraction(12, 0, 10), 1);
    EXPECT_EQ(math::linearValue(0.25, 0, 8), 2);
    EXPECT_EQ(math::linearValue(2, 4, 4), 4);
}

TEST(AudioEditorMathTest, KeepsTheLaneCentred) {
    // With rows 10 high, the middle of a 400 high view is 20 rows below 84, at 64. With rows 20
    // high it is 10 rows down, so the top becomes 74. A row height of zero leaves the top as it
    // is.
    EXPECT_DOUBLE_EQ(math::anchoredTopMidi(84, 10, 20, 400), 74);
    EXPECT_DOUBLE_EQ(math::anchoredTopMidi(84, 10, 0, 400), 84);
}

TEST(AudioEditorMathTest, PitchRangeOfTheLane) {
    using Range = std::pair<uint8_t, uint8_t>;
    EXPECT_EQ(math::pitchMidiRange({}), (Range{48, 72}));
    // The range leaves two semitones around the notes and stays within 24 to 96. The single note
    // at 100 below would put the lower end at 98, above that cap, so the test asks that the ends
    // stay in order.
    EXPECT_EQ(math::pitchMidiRange({note(0, 0, 1, 60.3), note(1, 1, 2, 67.8)}), (Range{58, 70}));
    EXPECT_EQ(math::pitchMidiRange({note(0, 0, 1, 20), note(1, 1, 2, 110)}), (Range{24, 96}));
    const Range high = math::pitchMidiRange({note(0, 0, 1, 100)});
    EXPECT_LE(high.first, high.second);
}

TEST(AudioEditorMathTest, AnalysesTheAudibleRegion) {
    constexpr double rate = 8000;
    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * i / rate));
    const PCMSampleBuffer mono({tone}, rate);
    const PCMSampleBuffer stereo({tone, std::vector<float>(tone.size(), 0.0f)}, rate);

    const auto whole = math::analyzeAudibleRegion(mono, 0, 0);
    ASSERT_TRUE(whole);
    // The stereo buffer is the same tone at half the level on average.
    const auto mixed = math::analyzeAudibleRegion(stereo, 0, 0);
    // Averages with the silent channel in float, as the mix must, because the results are compared
    // for exact equality.
    std::vector<float> half(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) half[i] = (tone[i] + 0.0f) * 0.5f;
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, PitchAnalyzer::analyze(half, rate, PitchAnalyzer::editorConfig));
    // A trimmed region starts its times at its first frame.
    const auto trimmed = math::analyzeAudibleRegion(mono, 0.25, 0.5);
    const std::vector<float> region(tone.begin() + 2000, tone.begin() + 6000);
    EXPECT_EQ(trimmed, PitchAnalyzer::analyze(region, rate, PitchAnalyzer::editorConfig));

    EXPECT_FALSE(math::analyzeAudibleRegion(mono, 1.5, 0));
    EXPECT_FALSE(math::analyzeAudibleRegion(PCMSampleBuffer({tone}, 0), 0, 0));
    EXPECT_FALSE(math::analyzeAudibleRegion(PCMSampleBuffer({}, rate), 0, 0));
}

TEST(AudioEditorMathTest, AnalysesOffTheMainThread) {
    MainLoop::resetForTesting();
    std::vector<float> silence(4410, 0.0f);
    // The outer optional tells whether the callback has run, the inner one whether there was an
    // analysis. Silence is a valid analysis without notes.
    std::optional<std::optional<PitchAnalyzer::Result>> delivered;
    bool onMain = false;
    math::analyzeAudibleRegionAsync(PCMSampleBuffer({silence}, 44100), 0, 0, [&](auto result) {
        onMain = MainLoop::isMainThread();
        delivered = std::move(result);
    });
    // The callback writes to locals of this test, so the test waits for it before they go out of
    // scope.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return delivered.has_value(); }, testing::kPatience));
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(*delivered);
    EXPECT_TRUE((*delivered)->notes.empty());
    MainLoop::resetForTesting();
}

TEST(AudioEditorMathTest, MidiInputsFollowTheTempoMapAcrossAChange) {
    // 120 BPM for the first 1920 ticks (2 s), then 60 BPM.
    const std::vector<TempoSlot> tempos{TempoSlot(0, 120), TempoSlot(1920, 60)};
    // Independently: seconds → ticks on this map.
    const auto tickAt = [](double sec) { return sec <= 2 ? sec * 960 : 1920 + (sec - 2) * 480; };

    TunedNote muted = note(2, 0.2, 0.4, 70);
    muted.muted = true;
    TunedNote raised = note(1, 1.0, 2.5, 59.5);
    raised.targetSemis = 2;
    const std::vector<TunedNote> notes{note(0, 0.0, 0.5, 60), raised, muted, note(3, 2.0, 2.02, 64)};

    const double clipStartTick = 480;  // 0.5 s
    const auto inputs = math::midiInputs(notes, clipStartTick, 0.75, tempos);
    ASSERT_EQ(inputs.size(), 3u);
    // The clip's start is where its audible region begins: the trim start moves nothing.
    EXPECT_EQ(inputs[0].tick, 480u);
    EXPECT_EQ(inputs[0].dur, static_cast<uint32_t>(std::lround(tickAt(1.0) - tickAt(0.5))));
    // 1.5 s ... 3.0 s: half a second before the change and a second after it.
    EXPECT_EQ(inputs[1].tick, static_cast<uint32_t>(std::lround(tickAt(1.5))));
    EXPECT_EQ(inputs[1].dur, static_cast<uint32_t>(std::lround(tickAt(3.0) - tickAt(1.5))));
    // Half a second at 960 plus one second at 480. Applying the first tempo to the whole 1.5 s
    // would give 1440.
    EXPECT_EQ(inputs[1].dur, 960u);
    EXPECT_EQ(inputs[1].note, 62);  // 59.5 rounds up, plus 2
    EXPECT_EQ(inputs[1].vel, 80);
    EXPECT_FALSE(inputs[1].lyrics);
    // A note of 0.02 s is stretched to 0.05 s, then to 60 ticks at least.
    EXPECT_EQ(inputs[2].tick, static_cast<uint32_t>(std::lround(tickAt(2.5))));
    EXPECT_EQ(inputs[2].dur, 60u);
}

TEST(AudioEditorMathTest, AShortNoteGetsSixtyTicks) {
    // 0.02 s is stretched to 0.05 s, which is 48 ticks at 120 BPM, and then raised to the minimum
    // of 60.
    const auto inputs = math::midiInputs({note(0, 1, 1.02, 60)}, 0, 0, {TempoSlot(0, 120)});
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].tick, 960u);
    EXPECT_EQ(inputs[0].dur, 60u);
}

}  // namespace
}  // namespace qarn
