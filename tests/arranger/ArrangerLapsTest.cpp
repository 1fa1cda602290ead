/*
 * Checks how clips, notes and controller events that share a lap group are listed, how a group is
 * cut down to one lap, and how part of an audio lap becomes an ordinary clip. Small builders make
 * tagged items and a one-track song, which goes into an Arranger through setArrangement; edits go
 * through the arranger, and the results are read back from its arrangement. Refused edits are
 * compared with a snapshot taken just before them, and successful ones are checked by contents and
 * undo label. Tick values rest on the default tempo except where a test sets its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/BlockEditTestSupport.h"
#include "audio/playback/LoopRecordMath.h"

namespace qarn {
namespace {

using testing::blockHolding;
using testing::songHolding;
using testing::trackHolding;

// At the default 120 BPM a second is 960 ticks.
AudioClip lapClip(double startTick, double durationSec, std::optional<std::string> group = std::nullopt,
                  std::optional<int64_t> lap = std::nullopt) {
    // Group and lap are independent, so a clip can carry a group without a lap number. The tests
    // use such clips as the untagged members of a group.
    AudioClip clip(ClipAssetRef::external("/tmp/lap.wav"), startTick, durationSec);
    clip.lapGroupID = std::move(group);
    clip.lapIndex = lap;
    return clip;
}

Arrangement lapSong(std::vector<AudioClip> clips) {
    Arrangement doc;
    AudioTrackItem item = testing::makeAudioTrack();
    item.clips = std::move(clips);
    // The track's ID is read before the track is moved into the document, because a moved-from
    // item can't be relied on to still hold it.
    doc.trackOrder.push_back(item.id.string());
    doc.audioTracks.push_back(std::move(item));
    return doc;
}

MIDINote lapNote(uint32_t start, std::optional<std::string> group, std::optional<int64_t> lap) {
    MIDINote note = testing::newNote(start, 10);
    note.lapGroupID = std::move(group);
    note.lapIndex = lap;
    return note;
}

MIDICCEvent lapCC(uint32_t start, std::optional<std::string> group, std::optional<int64_t> lap) {
    // The event constructor takes the lap before the group, the reverse of this helper's own
    // parameters.
    return MIDICCEvent(1, 64, start, lap, std::move(group));
}

// A span holds its start but not its end. In the chained case 100 lies in 0 to 500 and moves to
// 500, which lies in 500 to 900 and moves to 900. The span from 900 to 900 is empty, so 900 is
// free.
TEST(LoopRecordMath, NextFreeStartSkipsCoveringSpans) {
    EXPECT_EQ(LoopRecordMath::nextFreeStart(100, {}), 100);
    // A negative start is raised to 0 even when there are no spans to skip.
    EXPECT_EQ(LoopRecordMath::nextFreeStart(-5, {}), 0);
    // Chained spans in any order; an empty span holds nothing.
    EXPECT_EQ(LoopRecordMath::nextFreeStart(100, {{500, 900}, {0, 500}, {900, 900}}), 900);
    // A span that ends before the wanted start has no effect, so the result isn't simply the end
    // of the last span.
    EXPECT_EQ(LoopRecordMath::nextFreeStart(900, {{0, 500}}), 900);
}

TEST(ArrangerLaps, AudioListingGroupsLapsByHomeTick) {
    const std::vector<AudioClip> clips{
        lapClip(1920, 1, "B", 2), lapClip(0, 1, "A"), lapClip(960, 1, "B", 1), lapClip(3000, 1, "B", 1),
        lapClip(500, 1, "C", 1),  lapClip(0, 1),      lapClip(100, 1, "D"),
    };
    // A and D have no lap number on their clips and aren't listed. C is listed with a single lap,
    // and comes first because its home tick 500 is before B's 960, although B appears earlier in
    // the list and earlier in the alphabet.
    const auto groups = Arranger::audioLapGroups(clips);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].groupID, "C");
    EXPECT_EQ(groups[0].homeTick(), 500);
    EXPECT_EQ(groups[1].groupID, "B");
    // One clip per lap number: the earlier in the list wins.
    ASSERT_EQ(groups[1].laps.size(), 2u);
    // Laps come in order of their number, not of their place in the list: clips[2] is lap 1 and
    // clips[0] is lap 2. The clip at 3000 repeats lap 1 and is dropped.
    EXPECT_EQ(groups[1].laps[0].id, clips[2].id);
    EXPECT_EQ(groups[1].laps[1].id, clips[0].id);
    EXPECT_EQ(groups[1].homeTick(), 960);
    // A group without laps answers 0, so homeTick() needs no check for emptiness first.
    EXPECT_EQ(Arranger::AudioLapGroup{}.homeTick(), 0);
}

TEST(ArrangerLaps, MIDIListingOrdersGroupsByText) {
    // A note needs both a group and a lap number to count; one without a group and one without a
    // lap give no groups at all.
    EXPECT_TRUE(Arranger::midiLapGroups({testing::newNote(0, 1), lapNote(0, "X", std::nullopt)}, {}).empty());
    const auto groups = Arranger::midiLapGroups(
        {lapNote(0, "Z", 2), lapNote(0, "B", 3), lapNote(5, "Z", 1), lapNote(9, "Z", 2)}, {lapCC(0, "A", 7)});
    // Group A comes from a controller event alone, so notes and events feed the same listing. Lap
    // 2 of Z occurs twice among the notes but is listed once, and its laps are sorted although 2
    // comes first.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (Arranger::MIDILapGroup{"A", {7}}));
    EXPECT_EQ(groups[1], (Arranger::MIDILapGroup{"B", {3}}));
    EXPECT_EQ(groups[2], (Arranger::MIDILapGroup{"Z", {1, 2}}));
}

// Home is tick 1920. Of the eight clips, the four of group G are taken out before a free place is
// sought, so they don't block it. From 1920 the search meets covering and moves to 2880, then
// meets chained and moves to 3840. Four other clips and the adopted one make five.
TEST(ArrangerLaps, AdoptingAnAudioLapRemovesTheGroupAndPlacesTheLapAtHome) {
    AudioClip first = lapClip(1920, 2, "G", 1);
    AudioClip second = lapClip(1920, 2, "G", 2);
    AudioClip repeated = lapClip(4000, 2, "G", 2);
    AudioClip untagged = lapClip(5000, 2, "G");
    AudioClip other = lapClip(0, 0.5);             // ends before home
    AudioClip silent = lapClip(1920, 0);           // occupies nothing
    AudioClip covering = lapClip(960, 2);          // covers home, ends at 2880
    AudioClip chained = lapClip(2880, 1, "H", 1);  // covers 2880, ends at 3840
    Arrangement doc = lapSong({first, second, repeated, untagged, other, silent, covering, chained});
    const std::string trackID = doc.audioTracks[0].id.string();
    Arranger arranger;
    arranger.setArrangement(doc);

    ASSERT_TRUE(arranger.adoptAudioLap(trackID, "G", 2));
    const auto& clips = arranger.arrangement().audioTracks[0].clips;
    ASSERT_EQ(clips.size(), 5u);
    const AudioClip& adopted = clips.back();
    // Two clips carry lap 2. The one earlier in the list is adopted and the repeated one goes,
    // just as in the listing. The adopted clip keeps its ID and lap tags.
    EXPECT_EQ(adopted.id, second.id);
    EXPECT_EQ(adopted.startTick, 3840);
    EXPECT_EQ(adopted.lapIndex, 2);
    EXPECT_EQ(adopted.lapGroupID, std::optional<std::string>("G"));
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"adoptAudioLap(trackID:groupID:lapIndex:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"adoptAudioLap(trackID:groupID:lapIndex:)"});
    // Now a group of one lap: listed, but not adoptable.
    const auto groups = Arranger::audioLapGroups(clips);
    // H at 2880 now comes before G at 3840, so groups[1] is the group that was adopted from.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].laps.size(), 1u);
    const Arrangement before = arranger.arrangement();
    EXPECT_FALSE(arranger.adoptAudioLap(trackID, "G", 2));
    EXPECT_EQ(arranger.arrangement(), before);
    // The refused call adds no undo step, so the single undo below reverses the adoption itself.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);

    // Undo brings the whole group back.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 8u);
}

TEST(ArrangerLaps, AdoptingAnAudioLapRefusesWhatIsNotThere) {
    Arrangement doc = lapSong({lapClip(0, 1, "G", 1), lapClip(0, 1, "G", 2)});
    const std::string trackID = doc.audioTracks[0].id.string();
    Arranger arranger;
    arranger.setArrangement(doc);
    // The snapshot is taken from the arranger, not from doc, so the comparison is with what it
    // actually holds before the refused calls.
    const Arrangement before = arranger.arrangement();
    EXPECT_FALSE(arranger.adoptAudioLap(UUID::random().string(), "G", 1));
    // Group IDs are compared with case: "g" doesn't find group "G".
    EXPECT_FALSE(arranger.adoptAudioLap(trackID, "g", 1));
    EXPECT_FALSE(arranger.adoptAudioLap(trackID, "G", 3));
    testing::expectUntouched(arranger, before);
}

TEST(ArrangerLaps, AdoptingAMIDILapKeepsTheLapAndEverythingElse) {
    // The block mixes laps 1 and 2 of G, another group, a plain note, and a G note without a lap
    // number. Adopting lap 1 must drop just the lap 2 items of G: the note at 10 and the event at
    // 0.
    Block block = blockHolding(0, 1920,
                               {lapNote(0, "G", 1), lapNote(10, "G", 2), lapNote(20, "H", 2),
                                lapNote(30, std::nullopt, std::nullopt), lapNote(40, "G", std::nullopt)},
                               {lapCC(0, "G", 2), lapCC(5, "G", 1)});
    Arrangement doc = songHolding({trackHolding({}), trackHolding({block})});
    Arranger arranger;
    arranger.setArrangement(doc);
    const Arrangement before = arranger.arrangement();
    // A lap that nothing of the group carries would wipe out the group.
    EXPECT_FALSE(arranger.adoptMIDILap("", block.id.string(), "G", 5));
    EXPECT_FALSE(arranger.adoptMIDILap("", UUID::random().string(), "G", 1));
    EXPECT_FALSE(arranger.adoptMIDILap("", block.id.string(), "X", 1));
    testing::expectUntouched(arranger, before);

    // The named track is not consulted.
    ASSERT_TRUE(arranger.adoptMIDILap(doc.tracks[0].id.string(), block.id.string(), "G", 1));
    const Block& kept = arranger.arrangement().tracks[1].blocks[0];
    std::vector<uint32_t> starts;
    for (const auto& note : kept.notes) starts.push_back(note.startTick);
    // The note at 40 stays although it belongs to G, because it has no lap number. This differs
    // from audio, where adopting a lap also removes the group's untagged clips.
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 20, 30, 40}));
    ASSERT_EQ(kept.ccEvents.size(), 1u);
    EXPECT_EQ(kept.ccEvents[0].startTick, 5u);
    EXPECT_EQ(testing::undoLabels(arranger),
              std::vector<std::string>{"adoptMIDILap(trackID:blockID:groupID:lapIndex:)"});

    // Only the adopted lap is left of the group: nothing more to remove.
    EXPECT_FALSE(arranger.adoptMIDILap("", block.id.string(), "G", 1));
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

// The selection is measured in source seconds from the start of the audible part, which here
// begins at 0.5 and lasts 2. Bounds 1.5 and 9 become 1.5 and 2, giving a trim start of 0.5 + 1.5 =
// 2.0 and a length of 0.5. The playback rate of 0.8 doesn't enter into it.
TEST(ArrangerLaps, SegmentClipClampsTheSelection) {
    AudioClip lap = lapClip(0, 4, "G", 1);
    lap.trimStart = 0.5;
    lap.trimLength = 2;
    lap.playbackRate = 0.8;
    lap.gain = 0.7f;
    lap.sourceStartSec = 0.3;
    lap.pitchEdit = AudioClipPitchEdit{};
    struct Case {
        const char* name;
        double lower;
        double upper;
        std::optional<std::pair<double, double>> trim;  // (trimStart, trimLength)
    };
    const Case cases[] = {
        {"equal bounds", 1, 1, std::nullopt},
        {"reversed", 2, 1, std::nullopt},
        {"wholly beyond", 3, 4, std::nullopt},
        {"cut at the audible length", 1.5, 9, std::make_pair(2.0, 0.5)},
        {"negative lower bound", -1, 1, std::make_pair(0.5, 1.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segment = Arranger::materializedLapClip(lap, {c.lower, c.upper});
        ASSERT_EQ(segment.has_value(), c.trim.has_value());
        if (!segment) continue;
        EXPECT_EQ(segment->trimStart, c.trim->first);
        EXPECT_EQ(segment->trimLength, c.trim->second);
        EXPECT_EQ(segment->asset(), lap.asset());
        // The duration is still that of the whole source; the cut shows in the trim fields alone.
        EXPECT_EQ(segment->durationSec, 4);
        EXPECT_EQ(segment->playbackRate, 0.8);
        EXPECT_EQ(segment->gain, 0.7f);
        EXPECT_EQ(segment->sourceStartSec, 0);
        EXPECT_EQ(segment->fadeInSec, Arranger::lapSegmentFadeSec);
        EXPECT_EQ(segment->fadeOutSec, Arranger::lapSegmentFadeSec);
        // The segment is no longer a lap: it loses the group, lap number and pitch edit, and gets
        // an ID of its own. With the tags kept it would be listed among the laps it was cut from.
        EXPECT_FALSE(segment->pitchEdit || segment->lapIndex || segment->lapGroupID || segment->name);
        EXPECT_NE(segment->id, lap.id);
    }
    // Each fade is held to half the segment's length, so the two meet in the middle without
    // overlapping: 0.004 seconds leaves 0.002 for each.
    const auto tiny = Arranger::materializedLapClip(lap, {0, 0.004});
    ASSERT_TRUE(tiny);
    EXPECT_DOUBLE_EQ(tiny->fadeInSec, 0.002);
    EXPECT_DOUBLE_EQ(tiny->fadeOutSec, 0.002);
}

TEST(ArrangerLaps, SegmentWaveformsArePickedFromTheSource) {
    AudioClip lap = lapClip(0, 4, "G", 1);
    std::vector<float> peaks;
    for (int i = 0; i < 40; ++i) peaks.push_back(static_cast<float>(i));
    lap.waveformMax = peaks;
    lap.waveformMin = peaks;
    // This channel has four values over four seconds, one per second. The segment's size follows
    // waveformMax, so twenty values are read from it: ten times the value of second 1, then ten
    // times that of second 2.
    lap.waveformRightMax = std::vector<float>{1, 2, 3, 4};

    // Seconds 1 to 3 of 4: twenty values from index 10 on.
    const auto half = Arranger::materializedLapClip(lap, {1, 3});
    ASSERT_TRUE(half);
    ASSERT_EQ(half->waveformMax.size(), 20u);
    EXPECT_EQ(half->waveformMax[0], 10);
    EXPECT_EQ(half->waveformMax[19], 29);
    EXPECT_EQ(half->waveformRightMax, (std::vector<float>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
    EXPECT_TRUE(half->waveformRightMin.empty());

    // A very short segment still gets eight values.
    const auto tiny = Arranger::materializedLapClip(lap, {3.99, 4});
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->waveformMax.size(), 8u);
    EXPECT_EQ(tiny->waveformMax[7], 39);

    // Without waveformMax, or without a duration to turn seconds into indices, the waveforms are
    // left out together, but the segment is still made. The trim length of 2 keeps the second
    // source audible despite its zero duration.
    AudioClip noMax = lap;
    noMax.waveformMax = std::vector<float>{};
    AudioClip noDuration = lap;
    noDuration.durationSec = 0;
    noDuration.trimLength = 2;
    for (const auto& source : {noMax, noDuration}) {
        const auto segment = Arranger::materializedLapClip(source, {0, 1});
        ASSERT_TRUE(segment);
        EXPECT_TRUE(segment->waveformMax.empty() && segment->waveformMin.empty() && segment->waveformRightMax.empty() &&
                    segment->waveformRightMin.empty());
    }
}

TEST(ArrangerLaps, MaterialisingMovesTheGroupAndPlacesTheSegmentAtHome) {
    AudioClip lapOne = lapClip(1920, 2, "G", 1);
    AudioClip lapTwo = lapClip(1920, 2, "G", 2);
    AudioClip untagged = lapClip(3840, 1, "G");
    AudioClip other = lapClip(0, 1, "H", 1);
    AudioClip plain = lapClip(9600, 1);
    Arrangement doc = lapSong({lapOne, lapTwo, untagged, other, plain});
    const std::string trackID = doc.audioTracks[0].id.string();
    Arranger arranger;
    arranger.setArrangement(doc);
    const Arrangement before = arranger.arrangement();
    // A clip outside a group, an empty selection, an unknown track and an unknown clip are refused
    // alike, with nothing changed.
    EXPECT_FALSE(arranger.materializeAudioLapSegment(trackID, plain.id.string(), {0, 1}));
    EXPECT_FALSE(arranger.materializeAudioLapSegment(trackID, lapTwo.id.string(), {1, 1}));
    EXPECT_FALSE(arranger.materializeAudioLapSegment(UUID::random().string(), lapTwo.id.string(), {0, 1}));
    EXPECT_FALSE(arranger.materializeAudioLapSegment(trackID, UUID::random().string(), {0, 1}));
    testing::expectUntouched(arranger, before);

    ASSERT_TRUE(arranger.materializeAudioLapSegment(trackID, lapTwo.id.string(), {0.5, 1.5}));
    const auto& clips = arranger.arrangement().audioTracks[0].clips;
    ASSERT_EQ(clips.size(), 6u);
    // The untagged member of G moves with its group, from 3840 to 4800, while group H and the
    // plain clip stay where they are. Clips are ordered by start, and the laps that share 2880
    // keep their earlier order, so clips[3] is lapTwo.
    std::vector<double> starts;
    for (const auto& clip : clips) starts.push_back(clip.startTick);
    // One second of segment: the group moves 960 ticks; the segment sits at the old home.
    EXPECT_EQ(starts, (std::vector<double>{0, 1920, 2880, 2880, 4800, 9600}));
    EXPECT_EQ(clips[1].trimStart, 0.5);
    EXPECT_FALSE(clips[1].lapGroupID.has_value());
    EXPECT_EQ(clips[3].id, lapTwo.id);
    EXPECT_EQ(clips[3].lapIndex, 2);
    EXPECT_EQ(testing::undoLabels(arranger),
              std::vector<std::string>{"materializeAudioLapSegment(trackID:sourceClipID:selectionSec:)"});
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips, before.audioTracks[0].clips);
}

// The shift is the segment's playing time in ticks at the group's home: source seconds divided by
// the rate, then converted at the tempo in force there. At a rate of 0.25, one second plays for 4,
// which is 4 × 960 = 3840 ticks. Using the opening tempo in the second case would give 960 instead
// of 480.
TEST(ArrangerLaps, MaterialisingShiftsByTheSegmentsOwnPlayingTime) {
    struct Case {
        const char* name;
        double rate;
        std::vector<TempoSlot> tempos;
        double expectedShift;
    };
    const Case cases[] = {
        // One second of source at a quarter speed plays four seconds.
        {"slow rate", 0.25, {TempoSlot(0, 120)}, 3840},
        // At the group's home the tempo is 60: one second is one quarter.
        {"tempo change before home", 1, {TempoSlot(0, 120), TempoSlot(1920, 60)}, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioClip lap = lapClip(3840, 2, "G", 1);
        lap.playbackRate = c.rate;
        Arrangement doc = lapSong({lap, lapClip(3840, 2, "G", 2)});
        doc.tempos = c.tempos;
        Arranger arranger;
        arranger.setArrangement(doc);
        ASSERT_TRUE(arranger.materializeAudioLapSegment(doc.audioTracks[0].id.string(), lap.id.string(), {0, 1}));
        const auto& clips = arranger.arrangement().audioTracks[0].clips;
        ASSERT_EQ(clips.size(), 3u);
        EXPECT_EQ(clips[0].startTick, 3840);
        EXPECT_FALSE(clips[0].lapGroupID.has_value());
        EXPECT_EQ(clips[1].startTick, 3840 + c.expectedShift);
        EXPECT_EQ(clips[2].startTick, 3840 + c.expectedShift);
    }
}

}  // namespace
}  // namespace qarn
