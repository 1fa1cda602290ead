/*
 * Builds small arrangements in memory, turns them into a PlaybackTimeline and compares the
 * resulting events tick by tick. blockWith, documentWith and layered assemble the input, and the
 * result is looked up by the track's id string, which survives the copying into the document. The
 * builder is used in three ways: from a document with optional audition blocks that replace a
 * track's own, from encoded MIDI files, and from a document plus an earlier build whose result has
 * to equal a build from scratch. Ticks in the expected values are absolute, so a block's start is
 * already added to the note or controller offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "audio/mix/PlaybackTimelineBuilder.h"
#include "midi/MIDIWriter.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using Note = PlaybackTimeline::Note;
using TimedControl = PlaybackTimeline::TimedControl;

// Note and controller ticks are relative to startTick. It is a double, which lets a test pass
// negative, NaN and beyond-32-bit starts as well as ordinary ones.
Block blockWith(double startTick, std::vector<MIDINote> notes, std::vector<MIDICCEvent> ccs = {}) {
    return Block(startTick, 1920, std::move(notes), std::move(ccs));
}

// Only the tracks are replaced, so tempos and time signatures stay as the Arrangement constructor
// left them unless a test adds to them.
Arrangement documentWith(std::vector<Track> tracks) {
    Arrangement doc("Timeline");
    doc.tracks = std::move(tracks);
    return doc;
}

// Passes no audition blocks and no earlier build, so the timeline depends on the document and the
// vocal rule alone.
PlaybackTimeline buildPlain(const Arrangement& doc, bool skipVocalRendered = false) {
    return PlaybackTimelineBuilder::build(doc, {}, skipVocalRendered);
}

// A layered parent holding `blocks`, with one layer per router rule.
struct Layered {
    Track parent;
    std::vector<Track> layers;

    // Puts the parent first and the layers after it, copying them at the time of the call. Changes
    // to parent or layers must therefore be made before calling it.
    Arrangement document() const {
        std::vector<Track> all{parent};
        all.insert(all.end(), layers.begin(), layers.end());
        return documentWith(std::move(all));
    }
};

// Links both directions: the layer names its parent in aggregateID, and the parent lists the layer
// in layerIDs. The list is what decides fan-out, as LayerEdgeCases shows with a track that has
// only the first link.
Layered layered(std::vector<Block> blocks, std::vector<Track> layers) {
    Layered result;
    result.parent.isAggregate = true;
    result.parent.blocks = std::move(blocks);
    for (auto& layer : layers) {
        layer.aggregateID = result.parent.id;
        result.parent.layerIDs.push_back(layer.id);
    }
    // Moved only after the loop, which still needs the layers to read their ids and set
    // aggregateID.
    result.layers = std::move(layers);
    return result;
}

TEST(PlaybackTimelineBuilderTest, NotesFollowTheDocumentConventions) {
    Track track;
    MIDINote muted(70, 90, 0, 100);
    muted.isMuted = true;
    // An unmuted note in a muted block, while the muted note above goes into an unmuted block, so
    // the two mute flags are tested apart.
    Block mutedBlock = blockWith(0, {MIDINote(71, 90, 0, 100)});
    mutedBlock.isMuted = true;
    Block up = blockWith(480, {MIDINote(120, 0, 0, 0), muted, MIDINote(60, 80, 10, 20)});
    up.transpose = 12;
    Block down = blockWith(960, {MIDINote(5, 100, 0, 100)});
    down.transpose = -12;
    track.blocks = {mutedBlock, up, down};
    auto doc = documentWith({track});
    // An extra tempo, so that the comparison below shows the document's own slots arriving and not
    // just a default.
    doc.tempos.push_back(TempoSlot(1920, 90));
    const auto timeline = buildPlain(doc);

    // Worked through: 120 + 12 = 132 becomes 127, and 5 - 12 = -7 becomes 0. The note at offset 10
    // with length 20 in the block at 480 runs from 490 to 510.
    ASSERT_EQ(timeline.tracks.size(), 1u);
    const auto& events = timeline.tracks.at(track.id.string());
    // Duration 0 ends one tick later, velocity 0 plays as 1, transposes clamp to 0...127.
    const std::vector<Note> expected{{480, 481, 127, 1}, {490, 510, 72, 80}, {960, 1060, 0, 100}};
    EXPECT_EQ(events.notes, expected);
    EXPECT_TRUE(events.controls.empty());
    EXPECT_EQ(timeline.tempoSlots, doc.tempos);
    EXPECT_EQ(timeline.timeSignatures, doc.timeSignatures);
}

TEST(PlaybackTimelineBuilderTest, EqualTicksKeepBlockThenNoteOrder) {
    Track track;
    // Blocks out of time order; within a tick, block order and then note order decide.
    track.blocks = {blockWith(960, {MIDINote(50, 100, 0, 10)}),
                    blockWith(0, {MIDINote(62, 100, 960, 10), MIDINote(61, 100, 960, 10), MIDINote(40, 100, 0, 10)})};
    // Notes 50, 62 and 61 all land on tick 960: 960 + 0 from the first block, 0 + 960 from the
    // second. The order 62 before 61 shows that pitch does not break ties. The notes are copied
    // out by value, since a reference into the temporary timeline would dangle after this
    // statement.
    const auto notes = buildPlain(documentWith({track})).tracks.at(track.id.string()).notes;
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].note, 40);
    EXPECT_EQ(notes[1].note, 50);
    EXPECT_EQ(notes[2].note, 62);
    EXPECT_EQ(notes[3].note, 61);
}

TEST(PlaybackTimelineBuilderTest, ControllersAndPitchBends) {
    Track track;
    track.blocks = {blockWith(
        100, {}, {MIDICCEvent(224, 64, 50), MIDICCEvent(7, 90, 0), MIDICCEvent(224, 127, 50), MIDICCEvent(1, 3, 0)})};
    const auto events = buildPlain(documentWith({track})).tracks.at(track.id.string());
    // Controller 224 comes out as a pitch bend of value × 128: 64 gives 8192 and 127 gives 16256.
    // Events are sorted by tick, and those on one tick keep their list order, so 7 stays ahead of
    // 1 and both bends at 150 survive.
    const std::vector<TimedControl> expected{{100, PlaybackTimeline::CC{7, 90}},
                                             {100, PlaybackTimeline::CC{1, 3}},
                                             {150, PlaybackTimeline::PitchBend{8192}},
                                             {150, PlaybackTimeline::PitchBend{16256}}};
    EXPECT_EQ(events.controls, expected);
    EXPECT_TRUE(events.notes.empty());
}

TEST(PlaybackTimelineBuilderTest, WhichTracksGetEntries) {
    Track allMuted;
    Block muted = blockWith(0, {MIDINote(60, 100, 0, 10)});
    muted.isMuted = true;
    allMuted.blocks = {muted};
    Track empty;
    // Has a note of its own, but its audition entry below is an empty list, which makes it count
    // as a track without blocks.
    Track auditionedEmpty;
    auditionedEmpty.blocks = {blockWith(0, {MIDINote(60, 100, 0, 10)})};
    Track auditioned;
    auditioned.blocks = {blockWith(0, {MIDINote(60, 100, 0, 10)})};
    Track silentByFlags;  // mute and solo are the mixer's business
    silentByFlags.isEnabled = false;
    silentByFlags.isSolo = true;
    silentByFlags.blocks = {blockWith(0, {MIDINote(61, 100, 0, 10)})};
    Track outOfRange;
    // The starts -1, 2^32 and NaN have no 32-bit tick. In the last block the first note would end
    // at 4294967300 and is cut to 4294967295, while the second would start at 4294967300 and is
    // dropped.
    outOfRange.blocks = {blockWith(-1, {MIDINote(60, 100, 0, 10)}), blockWith(4294967296.0, {MIDINote(60, 100, 0, 10)}),
                         blockWith(std::nan(""), {MIDINote(60, 100, 0, 10)}),
                         blockWith(4294967290.0, {MIDINote(60, 100, 0, 10), MIDINote(61, 100, 10, 10)})};

    const auto doc = documentWith({allMuted, empty, auditionedEmpty, auditioned, silentByFlags, outOfRange});
    // Keyed by track id string. An entry takes the place of the track's blocks for this build, and
    // a key that matches no track is ignored.
    std::map<std::string, std::vector<Block>> audition{
        {auditionedEmpty.id.string(), {}},
        {auditioned.id.string(), {blockWith(1920, {MIDINote(72, 100, 0, 10)})}},
        {"no such track", {blockWith(0, {MIDINote(72, 100, 0, 10)})}}};
    const auto timeline = PlaybackTimelineBuilder::build(doc, audition, false);

    // Having blocks is enough for an entry, even when muting leaves it without events. A track
    // with no blocks gets no entry at all.
    EXPECT_EQ(timeline.tracks.at(allMuted.id.string()), PlaybackTimeline::TrackEvents{});
    EXPECT_FALSE(timeline.tracks.contains(empty.id.string()));
    EXPECT_FALSE(timeline.tracks.contains(auditionedEmpty.id.string()));
    EXPECT_FALSE(timeline.tracks.contains("no such track"));
    // Only the audition note at 1920 is present. The track's own note at tick 0 is replaced, not
    // merged.
    EXPECT_EQ(timeline.tracks.at(auditioned.id.string()).notes, (std::vector<Note>{{1920, 1930, 72, 100}}));
    EXPECT_EQ(timeline.tracks.at(silentByFlags.id.string()).notes.size(), 1u);
    // Blocks the 32-bit ticks cannot place are left out; a note-off stops at the last tick.
    EXPECT_EQ(timeline.tracks.at(outOfRange.id.string()).notes,
              (std::vector<Note>{{4294967290u, 4294967295u, 60, 100}}));
}

// A track is left out only when both conditions hold: it has a vocalRender and the caller asks for
// skipping. The unrendered singer stays in, and so does the rendered one when the flag is false.
TEST(PlaybackTimelineBuilderTest, RenderedVocalTracksAreSkippedOnRequest) {
    Track rendered = Track::vocalSynth("Singer");
    rendered.vocalRender = ClipAssetRef::project("A1");
    rendered.blocks = {blockWith(0, {MIDINote(60, 100, 0, 10)})};
    Track unrendered = Track::vocalSynth("Draft");
    unrendered.blocks = rendered.blocks;
    const auto doc = documentWith({rendered, unrendered});

    const auto skipping = buildPlain(doc, true);
    EXPECT_FALSE(skipping.tracks.contains(rendered.id.string()));
    EXPECT_TRUE(skipping.tracks.contains(unrendered.id.string()));
    EXPECT_TRUE(buildPlain(doc, false).tracks.contains(rendered.id.string()));
}

TEST(PlaybackTimelineBuilderTest, VelocityResponseOfAPlainTrack) {
    Track track;
    track.blocks = {blockWith(0, {MIDINote(60, 20, 0, 10), MIDINote(120, 100, 10, 10)})};
    // A flat curve: both notes come out at 100 although their velocities, 20 and 100, differ.
    track.velocityCurve = std::vector<uint8_t>(127, 100);
    auto curved = buildPlain(documentWith({track})).tracks.at(track.id.string()).notes;
    EXPECT_EQ(curved[0].velocity, 100);
    EXPECT_EQ(curved[1].velocity, 100);

    // The curve is removed so that the tilt below works on the notes' own velocities.
    track.velocityCurve.reset();
    track.velocityKeyTilt = 5;  // clamped to 1: +32 at a key an octave group above 60
    auto tilted = buildPlain(documentWith({track})).tracks.at(track.id.string()).notes;
    // Key 60 is the pivot and keeps its 20. Key 120 gets 100 + 32 = 132, which is limited to 127.
    EXPECT_EQ(tilted[0].velocity, 20);
    EXPECT_EQ(tilted[1].velocity, 127);

    // A NaN tilt acts as no tilt, so the note at key 120 keeps its velocity of 100.
    track.velocityKeyTilt = std::nan("");
    EXPECT_EQ(buildPlain(documentWith({track})).tracks.at(track.id.string()).notes[1].velocity, 100);
}

TEST(PlaybackTimelineBuilderTest, LayersPlayTheParentsBlocksThroughTheirRouting) {
    Track low;
    // The key window is tested before the transpose: 48 lies within 0 to 59 and is kept, although
    // it plays as 60, outside that window.
    low.layerFilter = LayerFilter(0, 59, 1, 127, 12);
    Track high;
    high.layerFilter = LayerFilter(60, 127, 1, 127, 0);
    high.blocks = {blockWith(0, {MIDINote(100, 100, 0, 10)})};  // stale content of its own
    auto stack = layered({blockWith(0, {MIDINote(48, 90, 0, 10), MIDINote(72, 90, 10, 10)})}, {low, high});

    // Has to exist before the build, because the message about the layer's leftover blocks is
    // logged while building.
    testing::LogCapture log;
    const auto timeline = buildPlain(stack.document());
    EXPECT_FALSE(timeline.tracks.contains(stack.parent.id.string()));
    EXPECT_EQ(timeline.tracks.at(low.id.string()).notes, (std::vector<Note>{{0, 10, 60, 90}}));
    EXPECT_EQ(timeline.tracks.at(high.id.string()).notes, (std::vector<Note>{{10, 20, 72, 90}}));
    EXPECT_TRUE(
        log.contains("[TD-1348] 聚合子轨 " + high.id.string() + " blocks 非空（脏档）——父块优先，子轨内容不参与播放"));

    // A parent without blocks produces nothing; an audition entry of the parent feeds its layers.
    auto silent = layered({}, {Track()});
    EXPECT_TRUE(buildPlain(silent.document()).tracks.empty());
    std::map<std::string, std::vector<Block>> audition{
        {silent.parent.id.string(), {blockWith(0, {MIDINote(50, 90, 0, 5)})}}};
    // The single entry belongs to the layer; the parent gets none even when the audition blocks
    // are its own.
    EXPECT_EQ(PlaybackTimelineBuilder::build(silent.document(), audition, false).tracks.size(), 1u);
}

TEST(PlaybackTimelineBuilderTest, LayerEdgeCases) {
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    Track vocal = Track::vocalSynth("Singer");
    vocal.vocalRender = ClipAssetRef::external("/tmp/v.wav");
    Track kept;
    auto stack = layered({blockWith(0, {MIDINote(60, 90, 0, 10)})}, {vocal, kept});
    const UUID missing = UUID::random();
    // Placed first in the list, so the build has to go on past an unknown id to reach the layers
    // after it.
    stack.parent.layerIDs.insert(stack.parent.layerIDs.begin(), missing);
    Track orphan;  // claims the parent, but the parent does not list it
    orphan.aggregateID = stack.parent.id;
    orphan.blocks = {blockWith(0, {MIDINote(60, 90, 0, 10)})};
    auto doc = stack.document();
    doc.tracks.push_back(orphan);

    testing::LogCapture log;
    const auto timeline = buildPlain(doc, true);
    EXPECT_TRUE(log.contains("[TD-1348] 聚合轨 " + stack.parent.id.string() + " 子轨 " + missing.string() +
                             " 不存在——跳过扇出"));
    // The vocal rule applies to layers too: this one is rendered and skipping was requested, which
    // leaves only the kept layer in the timeline.
    EXPECT_FALSE(timeline.tracks.contains(vocal.id.string()));
    EXPECT_FALSE(timeline.tracks.contains(orphan.id.string()));
    EXPECT_EQ(timeline.tracks.size(), 1u);

    // A layer listed by two parents ends with the later parent's events.
    auto second = layered({blockWith(0, {MIDINote(40, 90, 0, 10)})}, {});
    // The layer's aggregateID still names the first parent, yet being listed here is enough. The
    // second parent's note 40 replaces the first parent's 60 instead of joining it.
    second.parent.layerIDs.push_back(kept.id);
    doc.tracks.push_back(second.parent);
    EXPECT_EQ(buildPlain(doc, true).tracks.at(kept.id.string()).notes[0].note, 40);
}

TEST(PlaybackTimelineBuilderTest, LayerScripts) {
    // With a note script the window is ignored and the filter's transpose is the script's.
    Track scripted;
    scripted.layerFilter = LayerFilter(0, 10, 1, 127, 7);
    scripted.layerScript = "velocity = 5";
    // The controller state a note sees includes a controller at its own tick.
    Track pedal;
    pedal.layerScript = "cc64 > 63";
    // A controller script filters the controls, and the bend value it sees is value × 128.
    Track noBend;
    noBend.layerCCScript = "cc != bendWheel";
    // One block feeds three layers with different scripts. The pedal goes down at tick 100, the
    // tick of the second note, and the bend sits at tick 20.
    auto stack = layered({blockWith(0, {MIDINote(60, 90, 0, 10), MIDINote(62, 90, 100, 10)},
                                    {MIDICCEvent(64, 127, 100), MIDICCEvent(224, 80, 20)})},
                         {scripted, pedal, noBend});
    const auto timeline = buildPlain(stack.document());

    // Keys 60 and 62 lie outside the 0 to 10 window but still play, moved by 7 to 67 and 69 with
    // velocity 90 unchanged.
    EXPECT_EQ(timeline.tracks.at(scripted.id.string()).notes, (std::vector<Note>{{0, 10, 67, 90}, {100, 110, 69, 90}}));
    // At tick 0 controller 64 has not been sent yet, so the first note fails the script. The
    // second sees 127 and passes.
    EXPECT_EQ(timeline.tracks.at(pedal.id.string()).notes, (std::vector<Note>{{100, 110, 62, 90}}));
    // A note script leaves controls alone, so both the pedal and the bend get through.
    EXPECT_EQ(timeline.tracks.at(pedal.id.string()).controls.size(), 2u);
    EXPECT_EQ(timeline.tracks.at(noBend.id.string()).controls,
              (std::vector<TimedControl>{{100, PlaybackTimeline::CC{64, 127}}}));
}

TEST(PlaybackTimelineBuilderTest, FromMIDIFiles) {
    // Given out of time order and with a zero length, to show that notes read from a file are
    // sorted and get the same one-tick minimum as notes from a document: 480 to 481.
    const std::vector<MIDINote> notes{MIDINote(64, 100, 480, 0), MIDINote(60, 90, 0, 240)};
    const std::vector<MIDICCEvent> ccs{MIDICCEvent(7, 100, 10)};
    const auto file = MIDIWriter::encode(notes, ccs, 0, 5, 0, std::nullopt, 480);
    const std::map<std::string, std::vector<uint8_t>> data{{"good", file}, {"bad", {1, 2, 3}}};

    const auto timeline = PlaybackTimelineBuilder::build(data);
    // The three bytes under "bad" are no MIDI file. That key gets no entry, and the other file is
    // still built.
    ASSERT_EQ(timeline.tracks.size(), 1u);
    const auto& events = timeline.tracks.at("good");
    EXPECT_EQ(events.notes, (std::vector<Note>{{0, 240, 60, 90}, {480, 481, 64, 100}}));
    EXPECT_EQ(events.controls,
              (std::vector<TimedControl>{{0, PlaybackTimeline::ProgramChange{5}}, {10, PlaybackTimeline::CC{7, 100}}}));
    ASSERT_EQ(timeline.tempoSlots.size(), 1u);
    EXPECT_EQ(timeline.tempoSlots[0].tempo, 120);
    ASSERT_EQ(timeline.timeSignatures.size(), 1u);
    EXPECT_EQ(timeline.timeSignatures[0].beatsPerBar, 4);
    EXPECT_EQ(timeline.timeSignatures[0].beatUnit, 4);
}

// Building against an earlier build gives exactly the whole build, whatever changed in between,
// and says whether the result equals the earlier timeline.
TEST(PlaybackTimelineBuilderTest, AnEarlierBuildChangesNothingButTheWork) {
    using Audition = std::map<std::string, std::vector<Block>>;
    Track a("gm-0", {blockWith(0, {MIDINote(60, 100, 0, 10), MIDINote(64, 90, 480, 10)}, {MIDICCEvent(7, 90, 0)}),
                     blockWith(1920, {MIDINote(67, 80, 0, 240)})});
    Track b("gm-1", {blockWith(960, {MIDINote(48, 70, 0, 960)})});
    Track empty("gm-2");
    Track singer = Track::vocalSynth("Singer");
    singer.blocks = {blockWith(0, {MIDINote(72, 100, 0, 10)})};
    const Arrangement base = documentWith({a, b, empty, singer});

    struct Case {
        const char* what;
        // Changes the copied document, the audition map, or both, to give the input of the later
        // build.
        std::function<void(Arrangement&, Audition&)> edit;
        // Used for the earlier build only. The later one starts from an empty map, so a filled
        // value here means an audition that has ended.
        Audition earlierAudition;
    };
    // Finds the track by id, so an edit does not depend on track order; the track must be in the
    // document. The explicit Track& return type matters: plain auto would return a copy and the
    // edit would be lost.
    const auto trackOf = [](Arrangement& doc, const Track& t) -> Track& {
        return *std::find_if(doc.tracks.begin(), doc.tracks.end(), [&](const Track& x) { return x.id == t.id; });
    };
    const Case cases[] = {
        {"nothing", [](Arrangement&, Audition&) {}, {}},
        {"a note moved",
         [&](Arrangement& doc, Audition&) { trackOf(doc, a).blocks[0].notes.mutate()[1].startTick = 240; },
         {}},
        {"a note changed and changed back",
         [&](Arrangement& doc, Audition&) {
             // Ends with the same contents it started from, so the timeline equals the earlier one
             // and the flag has to be true despite the writes.
             auto& note = trackOf(doc, a).blocks[0].notes.mutate()[0];
             note.note = 61;
             note.note = 60;
         },
         {}},
        {"a block transposed", [&](Arrangement& doc, Audition&) { trackOf(doc, b).blocks[0].transpose = 5; }, {}},
        {"a block muted", [&](Arrangement& doc, Audition&) { trackOf(doc, a).blocks[1].isMuted = true; }, {}},
        {"a velocity curve",
         [&](Arrangement& doc, Audition&) { trackOf(doc, b).velocityCurve = std::vector<uint8_t>(127, 30); },
         {}},
        {"a track removed", [](Arrangement& doc, Audition&) { doc.tracks.erase(doc.tracks.begin()); }, {}},
        {"a track added",
         [](Arrangement& doc, Audition&) {
             doc.tracks.push_back(Track("gm-3", {blockWith(0, {MIDINote(50, 100, 0, 10)})}));
         },
         {}},
        {"tracks reordered", [](Arrangement& doc, Audition&) { std::swap(doc.tracks[0], doc.tracks[1]); }, {}},
        {"an empty track gets notes",
         [&](Arrangement& doc, Audition&) { trackOf(doc, empty).blocks = {blockWith(0, {MIDINote(40, 100, 0, 10)})}; },
         {}},
        {"a vocal rendered",
         [&](Arrangement& doc, Audition&) { trackOf(doc, singer).vocalRender = ClipAssetRef::project("A1"); },
         {}},
        {"an audition starts",
         [&](Arrangement&, Audition& audition) {
             audition[a.id.string()] = {blockWith(0, {MIDINote(80, 100, 0, 10)})};
         },
         {}},
        {"an audition ends", [](Arrangement&, Audition&) {},
         Audition{{a.id.string(), {blockWith(0, {MIDINote(80, 100, 0, 10)})}}}},
        {"a repeated identifier",
         [&](Arrangement& doc, Audition&) {
             // The copy keeps a's id, so two tracks with different notes compete for one timeline
             // entry. Reusing earlier work must settle that the same way as a whole build.
             Track copy = a;
             copy.blocks = {blockWith(0, {MIDINote(30, 100, 0, 10)})};
             doc.tracks.push_back(copy);
         },
         {}},
        {"layers added",
         [](Arrangement& doc, Audition&) {
             auto stack = layered({blockWith(0, {MIDINote(48, 90, 0, 10)})}, {Track()});
             // The temporary document lives until the loop ends, because the range binds directly
             // to one of its members.
             for (auto& track : stack.document().tracks) doc.tracks.push_back(track);
         },
         {}},
        {"the tempo", [](Arrangement& doc, Audition&) { doc.tempos = {TempoSlot(0, 90)}; }, {}},
    };
    // The rule matters most for the rendered vocal: with skipping its entry disappears, without
    // skipping it goes on playing from its blocks.
    for (const bool skip : {true, false}) {
        for (const auto& c : cases) {
            const PlaybackTimeline earlier = PlaybackTimelineBuilder::build(base, c.earlierAudition, skip);
            Arrangement now = base;
            Audition audition;
            c.edit(now, audition);
            // Starts false, so a case that expects true also proves that the builder wrote the
            // flag.
            bool same = false;
            // The earlier document, audition, vocal rule and timeline belong together: the first
            // three must be the inputs that produced the fourth. That is why the edits go into a
            // copy and base stays untouched.
            const PlaybackTimeline built = PlaybackTimelineBuilder::build(
                now, audition, skip, {base, c.earlierAudition, skip, earlier}, &same);
            const PlaybackTimeline whole = PlaybackTimelineBuilder::build(now, audition, skip);
            EXPECT_EQ(built, whole) << c.what << " skip=" << skip;
            // The expected flag is computed, not listed per case, since the same edit can change
            // the timeline under one vocal rule and leave it alone under the other.
            EXPECT_EQ(same, whole == earlier) << c.what << " skip=" << skip;
        }
    }
    // An earlier build made with the other vocal rule gives nothing away.
    const PlaybackTimeline withVocals = PlaybackTimelineBuilder::build(base, {}, false);
    // The earlier inputs differ from the new ones only in the vocal rule. The flag pointer is
    // optional and left out here.
    EXPECT_EQ(PlaybackTimelineBuilder::build(base, {}, true, {base, {}, false, withVocals}),
              PlaybackTimelineBuilder::build(base, {}, true));
}

TEST(PlaybackTimelineBuilderTest, MaxTicks) {
    // A timeline without tracks has length 0.
    EXPECT_EQ(PlaybackTimeline{}.maxTicks(), 0u);
    PlaybackTimeline timeline;
    timeline.tracks["a"].notes = {{0, 480, 60, 100}};
    timeline.tracks["a"].controls = {{960, PlaybackTimeline::CC{1, 1}}};
    timeline.tracks["b"].notes = {{0, 700, 60, 100}};
    // Controls count as well as note ends: the last note stops at 480, but the controller at 960
    // decides. Across tracks the larger value wins, 960 over 700.
    EXPECT_EQ(timeline.tracks["a"].maxTicks(), 960u);
    EXPECT_EQ(timeline.maxTicks(), 960u);
}

}  // namespace
}  // namespace qarn
