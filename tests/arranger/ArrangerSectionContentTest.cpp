/*
 * Checks what happens to the music when a song section is resized or moved, with or without its
 * content. Resizing with content scales what starts inside the section and shifts what follows by
 * the change in length; moving with content cuts blocks and clips at the section's edges and
 * carries the inner parts along. The tests build a document, run one or more operations, and
 * compare positions computed by hand in bars. They also pin down the difference between a refusal,
 * which returns false, and a request that changes nothing, which returns true without an undo
 * step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "support/LogCapture.h"

namespace qarn {
namespace arranger_section_content_test {

using testing::undoLabels;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Kept as a double because block, clip and section positions may be fractional; some tests place a
// block half a tick before an edge. Note ticks are whole numbers, so scaled notes have to be
// rounded.
constexpr double bar = 1920;  // 4/4 throughout

SectionMarker sectionOnBars(double startBar, double lengthBars, const std::string& name) {
    return SectionMarker(UUID::random(), startBar * bar, lengthBars * bar, name, SectionPlanNode(), 0);
}

// The units are mixed: the start is in ticks and the duration in seconds, so how far a clip
// reaches on the timeline depends on tempo.
AudioClip clipAt(double startTick, double durationSec) {
    return AudioClip(ClipAssetRef::project("asset"), startTick, durationSec);
}

// The blocks of the first track as (start, length) pairs.
std::vector<std::pair<double, double>> spans(const Arranger& arranger, size_t track = 0) {
    std::vector<std::pair<double, double>> out;
    for (const auto& block : arranger.arrangement().tracks[track].blocks)
        out.emplace_back(block.startTick, block.lengthTicks);
    return out;
}

// Finds a block on whichever track holds it, for tests where its index may have changed. It
// returns a reference and so has no null result; a missing block throws and fails the test.
const Block& blockByID(const Arranger& arranger, const UUID& id) {
    for (const auto& track : arranger.arrangement().tracks) {
        for (const auto& block : track.blocks) {
            if (block.id == id) return block;
        }
    }
    throw std::runtime_error("no block");
}

TEST(ArrangerSectionContent, SetSectionLengthCountsBarsFromTheStartAndWarnsOnUnknownNames) {
    Arranger arranger;
    Arrangement doc;
    // The quote inside the second name shows that names are escaped when the warning lists them.
    // The warning also gives the requested name without its surrounding spaces.
    doc.sections = {sectionOnBars(0, 4, "Verse"), sectionOnBars(4, 4, "Cho\"rus")};
    arranger.setArrangement(doc);

    testing::LogCapture log;
    EXPECT_FALSE(arranger.setSectionLength(" Missing ", 2, false));
    EXPECT_EQ(log.messages(LogLevel::warn),
              std::vector<std::string>{"[setSectionLength] 未找到结构段：Missing，现有：[\"Verse\", \"Cho\\\"rus\"]"});
    Arranger empty;
    EXPECT_FALSE(empty.setSectionLength("Verse", 2, false));
    EXPECT_TRUE(log.contains("，现有：[]"));

    // The section is already 4 bars long, so the call succeeds without leaving an undo step.
    EXPECT_TRUE(arranger.setSectionLength("Verse", 4, true));
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_FALSE(arranger.setSectionLength("Verse", nan, false));
    EXPECT_FALSE(arranger.setSectionLength("Verse", inf, false));
    // Half a bar comes out as one full bar, the shortest result seen here; resizeSection, which
    // takes ticks, can go down to a single tick.
    EXPECT_TRUE(arranger.setSectionLength("Verse", 0.5, false));
    EXPECT_EQ(arranger.arrangement().sections[0].lengthTicks, bar);
    // Without content the next section stays.
    EXPECT_EQ(arranger.arrangement().sections[1].startTick, 4 * bar);
    // The bar-based call is recorded under the label of resizeSection, so undo shows the same name
    // for both.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"resizeSection(id:newLengthTicks:moveContent:)"});
}

TEST(ArrangerSectionContent, StretchingScalesWhatStartsInsideAndShiftsWhatFollows) {
    Arranger arranger;
    Arrangement doc;
    // The section goes from 4 to 8 bars, a factor of 2 with a shift of 7680 ticks for what
    // follows. In this block the note moves from 480 to 960 and its duration from 240 to 480,
    // because positions inside a block scale along with the block.
    Block first(0, bar, {MIDINote(60, 100, 480, 240)}, {MIDICCEvent(1, 64, 960)});
    Block inside(2 * bar, bar, {MIDINote(62, 100, 0, 480)});
    Block after(9600, bar);
    doc.tracks.push_back(Track("gm-0", {first, inside, after}));
    doc.chords = {ChordSlot(UUID::random(), bar, bar, Chord("A", "min"))};
    doc.sections = {sectionOnBars(0, 4, "Verse"), sectionOnBars(4, 4, "Chorus")};
    // The tempo list already holds an entry at tick 0, so the added ones are found at index 1 and
    // 2. The key list likewise has its added entry at index 1.
    doc.tempos.push_back(TempoSlot(2 * bar, 100));
    doc.tempos.push_back(TempoSlot(9600, 90));
    doc.keys.push_back(KeySlot(4 * bar, "G"));
    doc.markers = {TimelineMarker(UUID::random(), 8000, "drop")};
    doc.automation["T"] = {AutomationLane()};
    // The second point lies exactly on the section's end. Scaling and shifting agree there: 7680 *
    // 2 and 7680 + 7680 both give 15360.
    doc.automation["T"][0].points = {AutomationPoint{1920, 0.5f}, AutomationPoint{7680, 0.7f}};
    AudioTrackItem audio;
    audio.clips = {clipAt(bar, 0.5), clipAt(4 * bar, 0.5)};
    doc.audioTracks.push_back(audio);
    arranger.setArrangement(doc);
    const std::string verse = doc.sections[0].id.string();

    ASSERT_TRUE(arranger.resizeSection(verse, 8 * bar, true));
    const auto& a = arranger.arrangement();
    const Block& stretched = blockByID(arranger, first.id);
    EXPECT_EQ(stretched.startTick, 0);
    EXPECT_EQ(stretched.lengthTicks, 2 * bar);
    EXPECT_EQ(stretched.notes[0].startTick, 960u);
    EXPECT_EQ(stretched.notes[0].durationTicks, 480u);
    EXPECT_EQ(stretched.ccEvents[0].startTick, 1920u);
    // A block that starts inside moves with its chord, as chords and clips do.
    EXPECT_EQ(blockByID(arranger, inside.id).startTick, 4 * bar);
    EXPECT_EQ(blockByID(arranger, after.id).startTick, 9600 + 4 * bar);
    EXPECT_EQ(a.chords[0].startTick, 2 * bar);
    EXPECT_EQ(a.chords[0].lengthTicks, 2 * bar);
    EXPECT_EQ(a.sections[0].lengthTicks, 8 * bar);
    EXPECT_EQ(a.sections[1].startTick, 8 * bar);
    EXPECT_EQ(a.audioTracks[0].clips[0].startTick, 2 * bar);
    EXPECT_EQ(a.audioTracks[0].clips[1].startTick, 8 * bar);
    // Timing changes, markers and automation follow the music.
    EXPECT_EQ(a.tempos[0].tick, 0);
    EXPECT_EQ(a.tempos[1].tick, 4 * bar);
    EXPECT_EQ(a.tempos[2].tick, 9600 + 4 * bar);
    EXPECT_EQ(a.keys[1].tick, 8 * bar);
    EXPECT_EQ(a.timeSignatures[0].tick, 0);
    EXPECT_EQ(a.markers[0].tick, 8000 + 4 * bar);
    EXPECT_EQ(a.automation.at("T")[0].points[0].tick, 2 * bar);
    EXPECT_EQ(a.automation.at("T")[0].points[1].tick, 8 * bar);

    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"resizeSection(id:newLengthTicks:moveContent:)"});
    // One undo must take back the whole resize, since blocks, tempos and the rest were changed as
    // a single step.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tracks, doc.tracks);
    EXPECT_EQ(arranger.arrangement().tempos, doc.tempos);
}

TEST(ArrangerSectionContent, BlocksCrossingTheEndAreSplitThereAndTheTailShifts) {
    Arranger arranger;
    Arrangement doc;
    // From bar 2 to bar 6 in a section on bars 0 to 4, with a note across the section's end.
    Block crossing(2 * bar, 4 * bar,
                   {MIDINote(60, 100, 0, 480), MIDINote(64, 100, 3000, 1680), MIDINote(67, 100, 5000, 100)});
    doc.tracks.push_back(Track("gm-0", {crossing}));
    doc.sections = {sectionOnBars(0, 4, "Verse")};
    arranger.setArrangement(doc);

    ASSERT_TRUE(arranger.resizeSection(doc.sections[0].id.string(), 8 * bar, true));
    // The cut falls at bar 4, two bars into the block. The head is scaled from 2 bars to 4 and
    // starts at bar 4 instead of 2; the tail keeps its 2 bars and only shifts to the new section
    // end at bar 8.
    ASSERT_EQ(spans(arranger), (std::vector<std::pair<double, double>>{{4 * bar, 4 * bar}, {8 * bar, 2 * bar}}));
    const auto& head = arranger.arrangement().tracks[0].blocks[0];
    const auto& tail = arranger.arrangement().tracks[0].blocks[1];
    // The head keeps the original ID, so references to the block still find the part inside the
    // section.
    EXPECT_EQ(head.id, crossing.id);
    ASSERT_EQ(head.notes.size(), 2u);
    // The note from 3000 to 4680 is divided at block tick 3840. Its start doubles to 6000 in the
    // head, and the remaining 840 ticks open the tail unscaled.
    EXPECT_EQ(head.notes[1].startTick, 6000u);
    EXPECT_EQ(head.notes[1].durationTicks, 1680u);  // 840 before the end, doubled
    ASSERT_EQ(tail.notes.size(), 2u);
    EXPECT_EQ(tail.notes[0].startTick, 0u);
    EXPECT_EQ(tail.notes[0].durationTicks, 840u);
    // Notes after the cut are counted from the tail's own start.
    EXPECT_EQ(tail.notes[1].startTick, 5000u - 3840u);
}

TEST(ArrangerSectionContent, ABlockThatCannotBeCutAtTheEndIsScaledWhole) {
    Arranger arranger;
    Arrangement doc;
    // Starts less than one tick before the section's end, so the cut declines; nothing is dropped.
    Block late(4 * bar - 0.5, 960, {MIDINote(60, 100, 100, 200)});
    doc.tracks.push_back(Track("gm-0", {late}));
    doc.sections = {sectionOnBars(0, 4, "Verse")};
    arranger.setArrangement(doc);
    ASSERT_TRUE(arranger.resizeSection(doc.sections[0].id.string(), 8 * bar, true));
    ASSERT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);
    const Block& block = arranger.arrangement().tracks[0].blocks[0];
    // The start is scaled like that of any block inside the section: 7679.5 * 2 = 15359. Length
    // and notes double too, although most of the block lies past the old end.
    EXPECT_EQ(block.startTick, 8 * bar - 1);
    EXPECT_EQ(block.lengthTicks, 1920);
    EXPECT_EQ(block.notes[0].startTick, 200u);
    EXPECT_EQ(block.notes[0].durationTicks, 400u);
}

TEST(ArrangerSectionContent, BlocksStartingBeforeTheSectionStayPut) {
    Arranger arranger;
    Arrangement doc;
    // The block runs from bar 1 to bar 5 and the section from bar 2 to bar 6. The start decides: a
    // block that begins before the section is neither cut nor scaled, even where it reaches
    // inside. Comparing whole blocks covers the notes as well.
    Block reaching(bar, 4 * bar, {MIDINote(60, 100, 2000, 100)});
    doc.tracks.push_back(Track("gm-0", {reaching}));
    doc.sections = {sectionOnBars(2, 4, "Verse")};
    arranger.setArrangement(doc);
    ASSERT_TRUE(arranger.resizeSection(doc.sections[0].id.string(), 8 * bar, true));
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks, doc.tracks[0].blocks);
}

TEST(ArrangerSectionContent, ShrinkingKeepsMinimumLengthsAndMergesCollidingPoints) {
    Arranger arranger;
    Arrangement doc;
    // Halving the section would make this block 150 ticks long and its note half a tick. The block
    // is held at 240 and the note at 1.
    doc.tracks.push_back(Track("gm-0", {Block(0, 300, {MIDINote(60, 100, 10, 1)})}));
    doc.chords = {ChordSlot(UUID::random(), 0, 120, Chord())};
    doc.sections = {sectionOnBars(0, 4, "Verse")};
    doc.automation["T"] = {AutomationLane()};
    doc.automation["T"][0].points = {AutomationPoint{101, 0.1f}, AutomationPoint{102, 0.2f},
                                     AutomationPoint{8000, 0.3f}};
    arranger.setArrangement(doc);

    ASSERT_TRUE(arranger.setSectionLength("Verse", 2, true));
    const auto& a = arranger.arrangement();
    EXPECT_EQ(a.tracks[0].blocks[0].lengthTicks, 240);
    EXPECT_EQ(a.tracks[0].blocks[0].notes[0].startTick, 5u);
    EXPECT_EQ(a.tracks[0].blocks[0].notes[0].durationTicks, 1u);
    // Half of 120 would be 60, but the chord is held at 120.
    EXPECT_EQ(a.chords[0].lengthTicks, 120);
    const auto& points = a.automation.at("T")[0].points;
    ASSERT_EQ(points.size(), 2u);
    // 101 halves to 50.5 and rounds to 51, where 102 also lands, so two points share a tick and
    // one has to go.
    EXPECT_EQ(points[0].tick, 51u);
    EXPECT_EQ(points[0].value, 0.2f);  // the later point wins
    EXPECT_EQ(points[1].tick, 8000u - 2 * 1920u);
}

TEST(ArrangerSectionContent, ResizeRefusalsAndNoOps) {
    Arranger arranger;
    Arrangement doc;
    doc.sections = {sectionOnBars(0, 4, "Verse")};
    arranger.setArrangement(doc);
    const std::string id = doc.sections[0].id.string();
    EXPECT_FALSE(arranger.resizeSection("unknown", 100, false));
    EXPECT_FALSE(arranger.resizeSection(id, nan, false));
    EXPECT_FALSE(arranger.resizeSection(id, inf, true));
    // A difference of less than one tick counts as no change.
    EXPECT_TRUE(arranger.resizeSection(id, 4 * bar + 0.5, true));
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    // A negative length is not refused; it is raised to one tick.
    EXPECT_TRUE(arranger.resizeSection(id, -5, false));
    EXPECT_EQ(arranger.arrangement().sections[0].lengthTicks, 1);
}

TEST(ArrangerSectionContent, MovingWithContentCutsAtTheEdges) {
    Arranger arranger;
    Arrangement doc;
    // The section covers bars 4 to 8 and moves by 8 bars. This block runs from bar 2 to 10, so it
    // is cut at both edges: bars 2 to 4 and 8 to 10 stay, and bars 4 to 8 go to bar 12.
    Block wide(2 * bar, 8 * bar, {MIDINote(60, 100, 0, 8 * 1920)});
    Block elsewhere(14 * bar, bar);  // at the destination: stays and overlaps
    doc.tracks.push_back(Track("gm-0", {wide, elsewhere}));
    doc.sections = {sectionOnBars(4, 4, "Verse"), sectionOnBars(8, 4, "Chorus")};
    doc.chords = {ChordSlot(UUID::random(), 5 * bar, bar, Chord()), ChordSlot(UUID::random(), 9 * bar, bar, Chord())};
    AudioTrackItem audio;
    // At 120 BPM a second is 960 ticks: this clip sounds from bar 7 to bar 9 and is cut at bar 8.
    AudioClip crossing = clipAt(7 * bar, 4);
    crossing.waveformMax = std::vector<float>{1, 2, 3, 4};
    AudioClip silent = clipAt(5 * bar, 0);
    audio.clips = {silent, crossing};
    doc.audioTracks.push_back(audio);
    arranger.setArrangement(doc);

    ASSERT_TRUE(arranger.moveSection(doc.sections[0].id.string(), 12 * bar, true));
    EXPECT_EQ(spans(arranger), (std::vector<std::pair<double, double>>{
                                   {2 * bar, 2 * bar}, {8 * bar, 2 * bar}, {12 * bar, 4 * bar}, {14 * bar, bar}}));
    const auto& a = arranger.arrangement();
    // Sections are put back in order of start after the move, so the moved one is now second.
    EXPECT_EQ(a.sections[0].name, "Chorus");
    EXPECT_EQ(a.sections[0].startTick, 8 * bar);
    EXPECT_EQ(a.sections[1].startTick, 12 * bar);
    // The chord list keeps its stored order, unlike the sections: the moved chord is still first
    // although it now starts later.
    EXPECT_EQ(a.chords[0].startTick, 13 * bar);
    EXPECT_EQ(a.chords[1].startTick, 9 * bar);
    const auto& clips = a.audioTracks[0].clips;
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].startTick, 8 * bar);  // the right part stays
    EXPECT_EQ(clips[0].durationSec, 2);
    // The right part begins 2 seconds into the sound, so its trim grows by the length cut away.
    // The waveform peaks are divided in the same proportion, two for each half.
    EXPECT_EQ(clips[0].trimStart, 2);
    EXPECT_EQ(clips[0].waveformMax, (std::vector<float>{3, 4}));
    EXPECT_EQ(clips[1].startTick, 13 * bar);  // the silent clip moved unsplit
    EXPECT_EQ(clips[1].id, silent.id);
    // The left part keeps the clip's ID and moves with the section, because the clip starts inside
    // it; it goes from bar 7 to 15.
    EXPECT_EQ(clips[2].id, crossing.id);
    EXPECT_EQ(clips[2].startTick, 15 * bar);
    EXPECT_EQ(clips[2].durationSec, 2);
    EXPECT_EQ(clips[2].waveformMax, (std::vector<float>{1, 2}));
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"moveSection(id:toTick:moveContent:)"});
}

TEST(ArrangerSectionContent, MovingEndsEvenWhenAnEdgeCannotBeCut) {
    Arranger arranger;
    Arrangement doc;
    // Less than one tick before the section: the block split declines.
    Block sliver(4 * bar - 0.5, bar);
    doc.tracks.push_back(Track("gm-0", {sliver}));
    doc.sections = {sectionOnBars(4, 4, "Verse")};
    AudioTrackItem audio;
    // A slowed clip sounds past the section's end while its stored duration does not reach it.
    AudioClip slowed = clipAt(8 * bar - 960, 0.8);
    slowed.playbackRate = 0.25;
    audio.clips = {slowed};
    doc.audioTracks.push_back(audio);
    arranger.setArrangement(doc);

    // Cutting must give up when a split is declined; repeating it until nothing crossed an edge
    // would not finish. The block then stays because it starts before the section, and the clip
    // moves by 16 bars because it starts inside.
    ASSERT_TRUE(arranger.moveSection(doc.sections[0].id.string(), 20 * bar, true));
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].startTick, 4 * bar - 0.5);
    ASSERT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 1u);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips[0].startTick, 24 * bar - 960);
}

TEST(ArrangerSectionContent, MovingWithoutContentAndRefusals) {
    Arranger arranger;
    Arrangement doc;
    doc.tracks.push_back(Track("gm-0", {Block(4 * bar, bar)}));
    doc.sections = {sectionOnBars(4, 4, "Verse"), sectionOnBars(8, 4, "Chorus")};
    arranger.setArrangement(doc);
    const std::string id = doc.sections[0].id.string();
    EXPECT_FALSE(arranger.moveSection("unknown", 0, false));
    // A negative destination is refused rather than clamped, unlike a negative length when
    // resizing.
    EXPECT_FALSE(arranger.moveSection(id, -1, false));
    EXPECT_FALSE(arranger.moveSection(id, nan, false));
    EXPECT_FALSE(arranger.moveSection(id, inf, true));
    EXPECT_TRUE(arranger.moveSection(id, 4 * bar + 0.5, true));
    EXPECT_EQ(arranger.undoStack().depth(), 0u);

    // Without content just the section marker moves. The block that began with it stays at bar 4,
    // and the sections are still sorted again.
    ASSERT_TRUE(arranger.moveSection(id, 20 * bar, false));
    EXPECT_EQ(arranger.arrangement().tracks, doc.tracks);
    EXPECT_EQ(arranger.arrangement().sections[0].name, "Chorus");
    EXPECT_EQ(arranger.arrangement().sections[1].startTick, 20 * bar);
}

}  // namespace arranger_section_content_test
}  // namespace qarn
