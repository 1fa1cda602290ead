/*
 * Checks the conversion of tick-based timelines and arrangements into sample positions at a given
 * rate. Small hand-worked songs go through SampleTimelineBuilder::build, and the tests compare the
 * resulting notes, controls and their order, with and without glide. Random tempo lists are
 * checked against the document's own tick-to-seconds conversion. The last test passes an earlier
 * conversion along with its inputs and expects the same result as a conversion from nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "audio/mix/SampleTimelineBuilder.h"
#include "model/document/AppConstants.h"
#include "model/document/Arrangement.h"

namespace qarn {
namespace sample_timeline_builder_test {

using PT = PlaybackTimeline;

// Lists go in unsorted, so a test can hand the builder notes and controls out of order.
PT oneTrack(std::vector<PT::Note> notes, std::vector<PT::TimedControl> controls = {},
            std::vector<TempoSlot> tempos = {}) {
    PT timeline;
    timeline.tracks["t"] = {std::move(notes), std::move(controls)};
    timeline.tempoSlots = std::move(tempos);
    return timeline;
}

// Reads the conversion of a single tick through the public build call: one controller is placed at
// the tick and its sample is read back.
uint64_t sampleOf(uint32_t tick, std::vector<TempoSlot> tempos, double rate = 48000) {
    const auto built = SampleTimelineBuilder::build(oneTrack({}, {{tick, PT::CC{1, 1}}}, std::move(tempos)), rate, {});
    return built.tracks.at("t").controls.at(0).sample;
}

// A quarter note has 480 ticks and the default tempo is 120, so 480 ticks last 0.5 s, or 24000
// samples at 48 kHz, and one tick lasts 50.
TEST(SampleTimelineBuilderTest, TicksToSamples) {
    struct Case {
        const char* what;
        std::vector<TempoSlot> tempos;
        uint32_t tick;
        double rate;
        uint64_t sample;
    };
    // The tie is 8 / 960 s * 44100 = 367.5, rounded up to 368. With two slots time counts from the
    // first one, so tick 960 is sample 0; tick 2400 is then 960 ticks at 120 (48000) plus 480 at
    // 60 (48000), 96000 in all. The largest tick gives a sample beyond 32 bits.
    const Case cases[] = {
        {"no tempo", {}, 480, 48000, 24000},
        {"no tempo, one tick", {}, 1, 48000, 50},
        {"a rounding tie", {}, 8, 44100, 368},
        {"one slot governs from 0", {{960, 90}}, 480, 48000, 32000},
        {"before the first slot", {{960, 120}, {1920, 60}}, 960, 48000, 0},
        {"between slots", {{960, 120}, {1920, 60}}, 1440, 48000, 24000},
        {"after both", {{960, 120}, {1920, 60}}, 2400, 48000, 96000},
        {"the later slot at one tick wins", {{0, 120}, {0, 60}}, 480, 48000, 48000},
        {"a tempo of 0 plays at 120", {{0, 0}, {480, 0}}, 960, 48000, 48000},
        {"the largest tick", {}, 4294967295u, 48000, 214748364750},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleOf(c.tick, c.tempos, c.rate), c.sample) << c.what;
    // Rates that are not usable never reach an integer conversion.
    EXPECT_EQ(sampleOf(480, {}, std::numeric_limits<double>::quiet_NaN()), 0u);
    // A negative rate yields 0, as does one that is not a number, while an infinite rate ends in a
    // very large but finite sample.
    EXPECT_EQ(sampleOf(480, {}, -48000), 0u);
    EXPECT_GT(sampleOf(480, {}, std::numeric_limits<double>::infinity()), 1'000'000'000'000'000'000u);
}

// Both conversions must agree to the sample, rounding included, for up to four slots in random
// order, some of them before tick 0.
TEST(SampleTimelineBuilderTest, AgreesWithTheDocumentsTempoConversion) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<TempoSlot> tempos;
        const int count = static_cast<int>(random() % 5);
        for (int s = 0; s < count; ++s)
            tempos.emplace_back(static_cast<double>(random() % 4000) - 200, 20 + static_cast<double>(random() % 300));
        PT timeline = oneTrack({}, {}, tempos);
        for (int i = 0; i < 50; ++i)
            timeline.tracks["t"].controls.push_back({static_cast<uint32_t>(random() % 8000), PT::PitchBend{1}});
        const auto built = SampleTimelineBuilder::build(timeline, 44100, {});
        std::vector<uint64_t> expected;
        for (const auto& control : timeline.tracks["t"].controls)
            expected.push_back(
                static_cast<uint64_t>(std::round(44100 * AppConstants::tickToSec(control.tick, tempos))));
        // The builder returns controls in order of their sample while the input is random, so the
        // expected positions are sorted before the comparison.
        std::stable_sort(expected.begin(), expected.end());
        std::vector<uint64_t> got;
        for (const auto& control : built.tracks.at("t").controls) got.push_back(control.sample);
        ASSERT_EQ(got, expected) << round;
    }
}

// Notes and controls are given out of order. They come back sorted by start, and entries at one
// tick keep their input order: 62 before 60, the program change before the controller.
TEST(SampleTimelineBuilderTest, NotesControlsAndOrder) {
    PT timeline = oneTrack({{960, 4294967295u, 64, 90}, {480, 960, 62, 80}, {480, 600, 60, 70}},
                           {{480, PT::ProgramChange{3}}, {0, PT::PitchBend{9000}}, {480, PT::CC{7, 100}}});
    timeline.timeSignatures.push_back({});
    const auto built = SampleTimelineBuilder::build(timeline, 48000, {});
    const auto& track = built.tracks.at("t");
    const std::vector<SampleTimeline::Note> notes{
        {24000, 48000, 62, 80}, {24000, 30000, 60, 70}, {48000, std::nullopt, 64, 90}};
    EXPECT_EQ(track.notes, notes);  // stable: notes that start together keep their order
    ASSERT_EQ(track.controls.size(), 3u);
    EXPECT_EQ(track.controls[0], (SampleTimeline::SampledControl{0, PT::PitchBend{9000}}));
    EXPECT_EQ(track.controls[1], (SampleTimeline::SampledControl{24000, PT::ProgramChange{3}}));
    EXPECT_EQ(track.controls[2], (SampleTimeline::SampledControl{24000, PT::CC{7, 100}}));
    EXPECT_EQ(built.timeSignatures, timeline.timeSignatures);
    // The note without an end counts with its start, 48000, which is also where note 62 ends.
    EXPECT_EQ(track.maxSample(), 48000u);
    EXPECT_EQ(built.maxSample(), 48000u);
    EXPECT_EQ(SampleTimeline{}.maxSample(), 0u);
}

TEST(SampleTimelineBuilderTest, GlideReordersDropsAndSuppresses) {
    // 60 then 62 legato; 55 and 53 struck together first (a chord: no glide for them).
    PT timeline = oneTrack({{0, 240, 55, 1}, {0, 240, 53, 1}, {480, 960, 60, 1}, {960, 1440, 62, 1}},
                           {{1000, PT::PitchBend{2000}}, {1056, PT::PitchBend{1000}}, {2000, PT::PitchBend{3000}}});
    // 100 ms at 48 kHz: the glide's window is [48000, 52800), tick 1056 its end.
    const SoloTrackGlide::Config hold(100, 12, GlideSamplePolicy::hold, false, 12, SoloTrackGlide::GlideCurve::linear,
                                      GlideRegionTable::empty());
    // The second entry names a track the timeline does not have; it must be ignored and not create
    // one.
    const auto built = SampleTimelineBuilder::build(timeline, 48000, {{"t", hold}, {"absent", hold}});
    const auto& track = built.tracks.at("t");
    ASSERT_EQ(track.notes.size(), 3u);
    EXPECT_EQ(track.notes[0].note, 53);  // ordered by pitch at one start
    EXPECT_EQ(track.notes[1].note, 55);
    // Note 62 is gone: note 60 is held to its end, tick 1440 or sample 72000, and the bend carries
    // the pitch instead.
    EXPECT_EQ(track.notes[2], (SampleTimeline::Note{24000, 72000, 60, 1}));
    // The bend inside the window is gone; the one at its end stays, ahead of the glide's last step.
    EXPECT_EQ(track.controls.front(), (SampleTimeline::SampledControl{48000, PT::PitchBend{8192}}));
    // The window is half open, so the bend at tick 1056, sample 52800, survives, while the one at
    // tick 1000, sample 50000, is dropped.
    const auto atEnd = std::find(track.controls.begin(), track.controls.end(),
                                 SampleTimeline::SampledControl{52800, PT::PitchBend{1000}});
    ASSERT_NE(atEnd, track.controls.end());
    // Two semitones of a range of 12 are 8192 * 2 / 12 = 1365 above the centre, hence 8192 + 1365
    // = 9557. Standing after the surviving bend, it is the value that stays in force.
    EXPECT_EQ(*(atEnd + 1), (SampleTimeline::SampledControl{52800, PT::PitchBend{9557}}));
    EXPECT_EQ(track.controls.back(), (SampleTimeline::SampledControl{100000, PT::PitchBend{3000}}));
    for (const auto& control : track.controls) EXPECT_NE(control.event, PT::Control(PT::PitchBend{2000}));
    EXPECT_FALSE(built.tracks.contains("absent"));

    // Without glide the same notes keep their order.
    EXPECT_EQ(SampleTimelineBuilder::build(timeline, 48000, {}).tracks.at("t").notes[0].note, 55);
}

// Two tracks with the same blocks, only one of them gliding, show that the settings stay with
// their own track.
TEST(SampleTimelineBuilderTest, ArrangementsGlideWhereTheirTracksSaySo) {
    Track gliding;
    gliding.glideEnabled = true;
    gliding.glideSamplePolicy = GlideSamplePolicy::hold;
    gliding.blocks = {Block(0, 1920, {MIDINote(60, 100, 0, 480), MIDINote(62, 100, 480, 480)}, {})};
    Track plain;
    plain.blocks = gliding.blocks;
    Arrangement doc("Glide");
    doc.tracks = {gliding, plain};
    doc.tempos = {TempoSlot(0, 120)};
    const auto built = SampleTimelineBuilder::build(doc, {}, 48000, false, SoloTrackGlide::configs(doc));
    const auto& held = built.tracks.at(gliding.id.string());
    ASSERT_EQ(held.notes.size(), 1u);
    // The two notes of 480 ticks become one of 960 ticks, 48000 samples, and the first control
    // comes at 24000, where the second note would have started.
    EXPECT_EQ(held.notes[0], (SampleTimeline::Note{0, 48000, 60, 100}));
    EXPECT_EQ(held.controls.front().sample, 24000u);
    EXPECT_EQ(built.tracks.at(plain.id.string()).notes.size(), 2u);
    EXPECT_EQ(built.tempoSlots, doc.tempos);
}

// Converting against an earlier conversion gives exactly the whole conversion, whatever changed,
// and says whether the result equals the earlier one.
TEST(SampleTimelineBuilderTest, AnEarlierConversionChangesNothingButTheWork) {
    using Glides = std::map<std::string, SoloTrackGlide::Config>;
    const SoloTrackGlide::Config glide(100, 12, GlideSamplePolicy::hold, false, 12, SoloTrackGlide::GlideCurve::linear,
                                       GlideRegionTable::empty());
    PT base;
    base.tracks["a"] = {{{0, 240, 60, 100}, {480, 960, 62, 100}}, {{100, PT::CC{7, 90}}}};
    base.tracks["b"] = {{{960, 1920, 48, 80}}, {}};
    base.tempoSlots = {TempoSlot(0, 120), TempoSlot(960, 90)};
    const Glides baseGlides{{"b", glide}};

    struct Case {
        const char* what;
        // Each edit changes copies of the three inputs, so no case affects the next.
        std::function<void(PT&, double&, Glides&)> edit;
    };
    // The edits touch one input at a time. The tempo edit, for instance, moves only what lies
    // after tick 960: the end of the note in "b" goes from 112000 to 105600, while track "a" keeps
    // its samples.
    const Case cases[] = {
        {"nothing", [](PT&, double&, Glides&) {}},
        {"a note moved", [](PT& t, double&, Glides&) { t.tracks["a"].notes[1].onTick = 500; }},
        {"a track added",
         [](PT& t, double&, Glides&) {
             t.tracks["c"] = {{{0, 10, 30, 1}}, {}};
         }},
        {"a track removed", [](PT& t, double&, Glides&) { t.tracks.erase("a"); }},
        {"the rate", [](PT&, double& rate, Glides&) { rate = 44100; }},
        {"the tempo", [](PT& t, double&, Glides&) { t.tempoSlots[1].tempo = 100; }},
        {"a glide added", [&](PT&, double&, Glides& g) { g.emplace("a", glide); }},
        {"a glide removed", [](PT&, double&, Glides& g) { g.clear(); }},
        {"a glide changed",
         [&](PT&, double&, Glides& g) {
             g.at("b") = SoloTrackGlide::Config(50, 12, GlideSamplePolicy::hold, false, 12,
                                                SoloTrackGlide::GlideCurve::linear, GlideRegionTable::empty());
         }},
    };
    const SampleTimeline earlier = SampleTimelineBuilder::build(base, 48000, baseGlides);
    for (const auto& c : cases) {
        PT now = base;
        double rate = 48000;
        Glides glides = baseGlides;
        c.edit(now, rate, glides);
        // Starts as false, so the case without an edit passes only if the builder really sets it.
        bool same = false;
        const SampleTimeline built = SampleTimelineBuilder::build(now, rate, glides, {base, 48000, baseGlides, earlier},
                                                                  &same);
        const SampleTimeline whole = SampleTimelineBuilder::build(now, rate, glides);
        EXPECT_EQ(built, whole) << c.what;
        // The expected answer is computed, not listed per case, because a changed input, such as a
        // glide on a track where nothing glides, need not change the result.
        EXPECT_EQ(same, whole == earlier) << c.what;
    }
}

}  // namespace sample_timeline_builder_test
}  // namespace qarn
