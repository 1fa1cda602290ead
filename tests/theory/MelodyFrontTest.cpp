#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "theory/MelodyFront.h"

namespace qarn {
namespace {

using OnsetRefiner::RefinedOnset;

void expectEmpty(const HumTranscription& t) {
    EXPECT_TRUE(t.notes.empty());
    EXPECT_TRUE(t.segments.empty());
    EXPECT_EQ(t.durationSec, 0);
    EXPECT_EQ(t.voicedFrames, 0);
    EXPECT_EQ(t.totalFrames, 0);
    EXPECT_EQ(t.maxFrameRms, 0);
    EXPECT_EQ(t.rmsGrowth, 1);
}

TEST(MelodyFront, DegenerateTakesAreEmpty) {
    const HumAnalysisConfig config;
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / 44100));
    expectEmpty(MelodyFront::transcribe({}, 44100, 120, 4, GridPolicy::strictEighth, config));
    for (const double tempo : {0.0, -120.0, double(NAN)})
        expectEmpty(MelodyFront::transcribe(tone, 44100, tempo, 4, GridPolicy::strictEighth, config));
    // Digital silence has no voiced frame, so no segment.
    expectEmpty(MelodyFront::transcribe(std::vector<float>(44100), 44100, 120, 4, GridPolicy::strictEighth, config));
    // Shorter than one analysis frame.
    expectEmpty(MelodyFront::transcribe(std::vector<float>(tone.begin(), tone.begin() + 2047), 44100, 120, 4,
                                        GridPolicy::strictEighth, config));
    // Samples that are not numbers spoil their frames only.
    std::vector<float> spoiled = tone;
    for (std::size_t i = 20000; i < 20100; ++i) spoiled[i] = i % 2 ? NAN : INFINITY;
    const auto survived = MelodyFront::transcribe(spoiled, 44100, 120, 4, GridPolicy::natural, config);
    EXPECT_LE(survived.noteCount(), 3);
    for (const MIDINote& n : survived.notes) EXPECT_EQ(n.note, 57);
    // The one tone makes one note.
    const auto one = MelodyFront::transcribe(tone, 44100, 120, 4, GridPolicy::strictEighth, config);
    ASSERT_EQ(one.noteCount(), 1);
    EXPECT_EQ(one.notes[0].note, 57);
    EXPECT_EQ(one.notes[0].velocity, config.defaultVelocity);
}

TEST(MelodyFront, EventsFromOnsetsAndSegments) {
    const std::vector<HumNoteSegment> segments{{57, 0.5, 0.9, 0.1f}, {60, 1.0, 1.4, 0.1f}};
    const std::vector<RefinedOnset> onsets{
        {0.49, false},  // 10 ms before its segment: held by it
        {0.7, true},    // a re-attack inside the same segment
        {0.95, false},  // 50 ms before the next segment: its pitch, a short default end
        {1.5, false},   // after every segment: no event
    };
    const auto events = MelodyFront::noteEvents(onsets, segments, 80);
    using Event = GridDecoder::NoteEvent;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (Event{0.49, 0.7, 57, 80}));  // ends at the next onset
    EXPECT_EQ(events[1], (Event{0.7, 0.9, 57, 80}));   // ends at its segment's end
    EXPECT_EQ(events[2], (Event{0.95, 0.95 + 0.1, 60, 80}));

    // An onset within 10 ms does not end the note; a note lasts at least 30 ms.
    const auto close = MelodyFront::noteEvents(std::vector<RefinedOnset>{{0.5, false}, {0.505, true}, {0.89, false}},
                                               segments, 64);
    ASSERT_EQ(close.size(), 3u);
    EXPECT_EQ(close[0].offsetSec, 0.89);
    EXPECT_EQ(close[1].offsetSec, 0.89);
    EXPECT_EQ(close[2], (Event{0.89, 0.89 + 0.03, 57, 64}));
    EXPECT_TRUE(MelodyFront::noteEvents({}, segments, 80).empty());
}

TEST(MelodyFront, GrowthOfTheVoicedLevel) {
    auto frames = [](std::initializer_list<std::pair<float, bool>> levels) {
        std::vector<HumFrame> out;
        for (const auto& [rms, voiced] : levels) out.push_back(HumFrame{0, 220, 57, rms, 0.9, voiced});
        return out;
    };
    EXPECT_FLOAT_EQ(MelodyFront::rmsGrowth(frames({{0.01f, true}, {0.02f, true}, {0.04f, true}})), 4);
    // Unvoiced frames do not count, however loud.
    EXPECT_FLOAT_EQ(MelodyFront::rmsGrowth(frames({{0.01f, true}, {0.9f, false}, {0.02f, true}, {0.04f, true}})), 4);
    // Thirds of six: (0.05 + 0.07) / (0.01 + 0.03).
    EXPECT_FLOAT_EQ(MelodyFront::rmsGrowth(frames(
                        {{0.01f, true}, {0.03f, true}, {0.2f, true}, {0.2f, true}, {0.05f, true}, {0.07f, true}})),
                    0.06f / 0.02f);
    // Fewer than three: the last over the first.
    EXPECT_FLOAT_EQ(MelodyFront::rmsGrowth(frames({{0.01f, true}, {0.03f, true}})), 3);
    EXPECT_EQ(MelodyFront::rmsGrowth(frames({{0.0004f, true}, {0.02f, true}, {0.04f, true}})), 1);
    EXPECT_EQ(MelodyFront::rmsGrowth(frames({{0.1f, false}})), 1);
    EXPECT_EQ(MelodyFront::rmsGrowth({}), 1);
}

}  // namespace
}  // namespace qarn
