/*
 * Pins the rules that turn notes, time signatures and an optional sound name into a
 * BlockAnnotation, mostly with values on or beside a threshold. Two builders supply the input:
 * fourTriads makes stacked chords, and noteLine makes a zigzag line with chosen steps and onsets.
 * Most cases go through analyze, while groove, hasOverlap and averageStep are also called directly
 * to isolate one rule. The last test compares the two BlockAnnotator forms with the analyzer
 * itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "theory/BlockAnalyzer.h"
#include "theory/BlockAnnotator.h"

namespace qarn {
namespace {

using A = BlockAnnotation;

// Pitch and velocity are narrowed to 8 bits, so callers must keep them in the MIDI range. Start
// and duration are in ticks, 480 to a quarter note.
MIDINote analyzedNote(int pitch, uint32_t start, uint32_t duration, int velocity = 80) {
    return MIDINote(uint8_t(pitch), uint8_t(velocity), start, duration);
}

const std::vector<TimeSignatureSlot> fourFour{TimeSignatureSlot(0, 4, 4)};

// Four quarter-note C major triads at C4 in one 4/4 bar.
std::vector<MIDINote> fourTriads() {
    // Onsets are 0, 480, 960 and 1440 and the last chord ends at 1920, exactly one bar. Each chord
    // ends where the next begins, so the overlap comes only from notes inside a chord.
    std::vector<MIDINote> notes;
    for (uint32_t beat = 0; beat < 4; ++beat)
        for (int pitch : {60, 64, 67}) notes.push_back(analyzedNote(pitch, beat * 480, 480));
    return notes;
}

// A line of eleven notes whose steps are `steps` and whose onsets follow `intervals` cyclically.
std::vector<MIDINote> noteLine(const std::vector<int>& steps, const std::vector<uint32_t>& intervals) {
    std::vector<MIDINote> notes;
    int pitch = 48;
    uint32_t start = 0;
    // Runs once more than there are steps, because n steps join n + 1 notes; the inner test keeps
    // the last pass from reading past the end.
    for (std::size_t i = 0; i <= steps.size(); ++i) {
        notes.push_back(analyzedNote(pitch, start, 200));
        if (i < steps.size()) {
            // Even steps go up and odd ones down, so steps of 7 give 48, 55, 48 and the line stays
            // in one register however long it is.
            pitch += (i % 2 == 0 ? 1 : -1) * steps[i];
            // Intervals of 240 and 720 give onsets 0, 240, 960, 1200 and so on.
            start += intervals[i % intervals.size()];
        }
    }
    return notes;
}

TEST(BlockAnalyzer, NoNotesNoAnnotation) {
    // With no notes there is no annotation, whatever the time signatures or the sound name.
    EXPECT_FALSE(BlockAnalyzer::analyze({}, fourFour, std::nullopt));
    EXPECT_FALSE(BlockAnalyzer::analyze({}, {}, "Piano"));
}

TEST(BlockAnalyzer, FourTriadsAreBlockChords) {
    const auto a = BlockAnalyzer::analyze(fourTriads(), fourFour, std::nullopt, AnalyzerConfig::defaults());
    ASSERT_TRUE(a);
    // Twelve notes in one bar are dense, the mean pitch of about 63.7 is in the middle range and
    // velocity 80 is medium. Onsets within a chord are 0 apart and do not disturb the quarter
    // groove.
    EXPECT_EQ(*a, (A{A::Texture::block, A::Role::harmony, A::Groove::quarter, A::Density::dense, A::Range::mid,
                     A::Dynamics::medium, true}));
    EXPECT_EQ(a->summary(), "柱式 · 和声铺底 · 四分律动 · 密集 · 中音区 · 中等");
    // No time signature: the 4/4 fallback of the tick-to-bar conversion.
    EXPECT_EQ(BlockAnalyzer::analyze(fourTriads(), {}, std::nullopt), a);
}

TEST(BlockAnalyzer, SoundNameDecidesDrumsAndBasses) {
    // All cases share the same overlapping triads, so only the name can change the role. Drum
    // words come first, then bass words, and harmony is what the overlap yields when neither
    // matches.
    struct Case {
        std::optional<std::string> name;
        std::optional<A::Role> role;
    };
    const Case cases[] = {
        {"Bass Drum Kit", A::Role::rhythm},  // a drum word wins over "bass"
        {"Fretless Bass", A::Role::bass},    // lower-cased before the test
        {"低音提琴 Pizz", A::Role::bass},     {"电贝斯", A::Role::bass},     {"架子鼓", A::Role::rhythm},
        {"PERCUSSION Loop", A::Role::rhythm}, {"Strings", A::Role::harmony},  // none of the words, overlapping notes
        {std::nullopt, A::Role::harmony},
    };
    for (const Case& c : cases) {
        const auto a = BlockAnalyzer::analyze(fourTriads(), fourFour, c.name);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->role, c.role) << c.name.value_or("(none)");
    }
    // A bass with overlapping notes stays bass; a single line without a sound name has no role.
    const auto single = noteLine({7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {240});
    EXPECT_EQ(BlockAnalyzer::analyze(single, fourFour, std::nullopt)->role, std::nullopt);
}

TEST(BlockAnalyzer, MelodyRoleNeedsASoundNameAndAHighLine) {
    std::vector<MIDINote> high = noteLine({7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {240});
    // Shifting all notes alike keeps steps and onsets, so the texture stays melody; pitches now
    // alternate between 78 and 85.
    for (MIDINote& n : high) n.note = uint8_t(n.note + 30);  // mean 81.5
    const auto named = BlockAnalyzer::analyze(high, fourFour, "Flute");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->texture, A::Texture::melody);
    EXPECT_EQ(named->role, A::Role::melody);
    EXPECT_EQ(named->range, A::Range::high);
    // The same high line loses its role without a name, even though "Flute" is neither a drum nor
    // a bass word.
    EXPECT_EQ(BlockAnalyzer::analyze(high, fourFour, std::nullopt)->role, std::nullopt);
    // The same line lower (mean 51.5) is no melody role.
    EXPECT_EQ(BlockAnalyzer::analyze(noteLine({7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {240}), fourFour, "Flute")->role,
              std::nullopt);
}

TEST(BlockAnalyzer, OneNote) {
    // One note has no onset interval, hence no groove. At 960 ticks it counts as sustained; at
    // 479, just short of a quarter note, it has no texture.
    const auto longNote = BlockAnalyzer::analyze(std::vector{analyzedNote(60, 0, 960)}, fourFour, std::nullopt);
    ASSERT_TRUE(longNote);
    EXPECT_EQ(longNote->texture, A::Texture::sustained);
    EXPECT_EQ(longNote->groove, std::nullopt);
    EXPECT_EQ(longNote->density, A::Density::sparse);
    EXPECT_EQ(BlockAnalyzer::analyze(std::vector{analyzedNote(60, 0, 479)}, fourFour, std::nullopt)->texture,
              std::nullopt);
}

TEST(BlockAnalyzer, SpanBelowOneBarCountsAsOne) {
    // The notes span 840 ticks, less than half of a 1920-tick bar. Dividing by that fraction would
    // give almost seven notes per bar; with the floor of one bar it is three. In 2/4 the bar is
    // 960 ticks, still longer than the span.
    const std::vector notes{analyzedNote(60, 0, 200), analyzedNote(62, 320, 200), analyzedNote(64, 640, 200)};
    EXPECT_EQ(BlockAnalyzer::analyze(notes, fourFour, std::nullopt)->density, A::Density::medium);
    // In 2/4 the same notes fill most of a bar: still one bar at least.
    EXPECT_EQ(BlockAnalyzer::analyze(notes, {TimeSignatureSlot(0, 2, 4)}, std::nullopt)->density, A::Density::medium);
}

TEST(BlockAnalyzer, GrooveFromOnsetIntervals) {
    struct Case {
        std::vector<uint32_t> intervals;
        std::optional<A::Groove> groove;
    };
    // The mean interval is matched to the nearest grid of 480, 240 or 160 ticks unless the
    // intervals vary too much. For 240 and 720 the deviation is 240 against a mean of 480. In the
    // last case, counting the zeros would halve the mean to 240.
    const Case cases[] = {
        {{480}, A::Groove::quarter},    {{240}, A::Groove::eighth},
        {{160}, A::Groove::triplet},    {{240, 720}, A::Groove::syncopated},  // mean 480, variation 0.5
        {{360}, A::Groove::quarter},     // halfway between quarter and eighth: the earlier grid
        {{200}, A::Groove::eighth},      // halfway between eighth and triplet
        {{0, 480}, A::Groove::quarter},  // simultaneous onsets are left out
    };
    for (const Case& c : cases)
        EXPECT_EQ(BlockAnalyzer::groove(noteLine({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, c.intervals)), c.groove)
            << c.intervals.front();
    EXPECT_EQ(BlockAnalyzer::groove(std::vector{analyzedNote(60, 0, 10)}), std::nullopt);
    // The only interval is 0 and is left out, so nothing remains to average and the groove stays
    // empty.
    EXPECT_EQ(BlockAnalyzer::groove(std::vector{analyzedNote(60, 0, 10), analyzedNote(64, 0, 10)}), std::nullopt);
    // Means of 1 tick or less compare the deviation itself: intervals 1 and 1 vary by 0.
    EXPECT_EQ(BlockAnalyzer::groove(noteLine({1, 1}, {1})), A::Groove::triplet);
}

TEST(BlockAnalyzer, StepRuleSeparatesMelodyFromArpeggio) {
    // The step limit depends on the rhythm. With even intervals a mean step of 6 or more is a
    // melody and a smaller one an arpeggio; with uneven intervals the limit is 4, and below it
    // there is no texture.
    struct Case {
        std::vector<int> steps;
        std::vector<uint32_t> intervals;
        std::optional<A::Texture> texture;
    };
    const std::vector<int> six(10, 6), four(10, 4);
    std::vector<int> fiveNine = six, threeNine = four;
    // Changing the last of ten steps moves the mean just under the limit: (9 * 6 + 5) / 10 = 5.9.
    fiveNine[9] = 5;   // mean 5.9
    threeNine[9] = 3;  // mean 3.9
    const Case cases[] = {
        {six, {240}, A::Texture::melody},
        {fiveNine, {240}, A::Texture::arpeggio},
        {four, {240, 720}, A::Texture::melody},
        {threeNine, {240, 720}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto notes = noteLine(c.steps, c.intervals);
        // Rules out overlap as the cause of the texture: notes last 200 ticks and start at least
        // 240 apart.
        EXPECT_FALSE(BlockAnalyzer::hasOverlap(notes));
        EXPECT_EQ(BlockAnalyzer::analyze(notes, fourFour, std::nullopt)->texture, c.texture)
            << BlockAnalyzer::averageStep(notes);
    }
    // Steps are averaged by size. With their signs, the rises and falls would almost cancel,
    // leaving a mean of 0.1.
    EXPECT_DOUBLE_EQ(BlockAnalyzer::averageStep(noteLine(fiveNine, {240})), 5.9);
}

TEST(BlockAnalyzer, ThresholdsAreInclusiveForTheMiddle) {
    struct Case {
        int pitch, velocity;
        A::Range range;
        A::Dynamics dynamics;
    };
    // Pitches 48 to 72 are mid and velocities 60 to 90 medium, both ends included. Each case has a
    // single note, so the mean is that note's own value.
    const Case cases[] = {{48, 60, A::Range::mid, A::Dynamics::medium},
                          {72, 90, A::Range::mid, A::Dynamics::medium},
                          {47, 59, A::Range::low, A::Dynamics::soft},
                          {73, 91, A::Range::high, A::Dynamics::strong}};
    for (const Case& c : cases) {
        const auto a = BlockAnalyzer::analyze(std::vector{analyzedNote(c.pitch, 0, 100, c.velocity)}, fourFour,
                                              std::nullopt);
        EXPECT_EQ(a->range, c.range) << c.pitch;
        EXPECT_EQ(a->dynamics, c.dynamics) << c.velocity;
        EXPECT_TRUE(a->isInferred);
    }
}

TEST(BlockAnalyzer, OverlapAndStepFollowStartOrder) {
    // Notes given out of order; the stable sort keeps simultaneous notes in input order.
    const std::vector notes{analyzedNote(72, 480, 100), analyzedNote(60, 0, 100), analyzedNote(64, 0, 100)};
    EXPECT_TRUE(BlockAnalyzer::hasOverlap(notes));           // 60 and 64 start together
    EXPECT_DOUBLE_EQ(BlockAnalyzer::averageStep(notes), 6);  // 60 → 64 → 72
    // Overlap needs a note to end strictly after the next one starts. A note of zero length ends
    // at its own start, and notes that merely touch at 480 do not overlap either.
    const std::vector zeroLength{analyzedNote(60, 0, 0), analyzedNote(64, 0, 100)};
    EXPECT_FALSE(BlockAnalyzer::hasOverlap(zeroLength));
    EXPECT_FALSE(BlockAnalyzer::hasOverlap(std::vector{analyzedNote(60, 0, 480), analyzedNote(62, 480, 480)}));
    // A single note has no steps; the result is 0 instead of a division by zero.
    EXPECT_EQ(BlockAnalyzer::averageStep(std::vector{analyzedNote(60, 0, 1)}), 0);
}

TEST(BlockAnnotator, AnalyzerAndNullForms) {
    const auto notes = fourTriads();
    const BlockAnnotator& analyzer = BlockAnnotator::analyzer();
    const auto annotation = analyzer.analyze(notes, fourFour, std::nullopt);
    EXPECT_EQ(annotation, BlockAnalyzer::analyze(notes, fourFour, std::nullopt));
    // The comparison above would also hold for two empty results, so this makes sure there is an
    // annotation before it is dereferenced.
    ASSERT_TRUE(annotation);
    EXPECT_EQ(analyzer.summary(*annotation), annotation->summary());
    EXPECT_FALSE(BlockAnnotator::null().analyze(notes, fourFour, "Piano"));
    // The null form gives an empty summary even for an annotation that has labels.
    EXPECT_EQ(BlockAnnotator::null().summary(*annotation), "");
}

}  // namespace
}  // namespace qarn
