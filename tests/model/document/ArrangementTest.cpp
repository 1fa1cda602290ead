/*
 * Checks the arrangement as a whole: its defaults and JSON form, what equality covers, and the
 * queries that work across tracks, clips, buses and time slots. Records come from readRecord or
 * are built in place, then queried directly. Ticks follow 480 to the beat, so a bar of 4/4 has
 * 1920. Rows are named by the text form of their identifiers, with "__master__" for the master
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/document/Arrangement.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keysOf;
using testing::readRecord;

// A new project starts with one slot each for time signature, tempo and key.
TEST(Arrangement, EmptyObjectReadsTheNewProject) {
    auto a = readRecord<Arrangement>("{}");
    EXPECT_EQ(a.name, "New Arrangement");
    EXPECT_EQ(a.mode, "major");
    ASSERT_EQ(a.timeSignatures.size(), 1u);
    ASSERT_EQ(a.tempos.size(), 1u);
    ASSERT_EQ(a.keys.size(), 1u);
    EXPECT_EQ(a.tempos[0].tempo, 120);
    EXPECT_EQ(a.keys[0].key, "C");
    EXPECT_EQ(a.frameRate, SMPTEFrameRate::fps30);
    EXPECT_EQ(a.chordProgram, 94);
    EXPECT_FALSE(a.creativeBrief || a.masterRowHeight || a.chordVoiceTrackID);
    // An empty list is taken at its word and stays empty, while null counts as missing and brings
    // the default slot.
    EXPECT_TRUE(readRecord<Arrangement>(R"({"tempos": []})").tempos.empty());
    EXPECT_EQ(readRecord<Arrangement>(R"({"tempos": null})").tempos.size(), 1u);
}

TEST(Arrangement, WritesAndReadsBackEqual) {
    Arrangement a("Song", {Track("gm-0", {Block(0, 3840, {MIDINote(60, 100, 0, 480)})})}, 96);
    Json written = a.toJson();
    // This key is written as null when there is no track, unlike the other optional values, which
    // are left out.
    EXPECT_TRUE(written.contains("chordVoiceTrackID"));
    EXPECT_TRUE(written["chordVoiceTrackID"].is_null());
    EXPECT_FALSE(written.contains("masterRowHeight"));
    EXPECT_FALSE(written.contains("creativeBrief"));
    std::string text = json::write(written, json::Style::pretty);
    auto first = Arrangement::fromJson(json::parse(text)), second = Arrangement::fromJson(json::parse(text));
    EXPECT_EQ(first, a);
    EXPECT_EQ(first, second);
    // The token differs for each read and takes no part in equality, so two equal arrangements can
    // still be told apart.
    EXPECT_NE(first.worldToken(), second.worldToken());
    EXPECT_EQ(json::write(first.toJson(), json::Style::pretty), text);  // a re-save is byte-identical

    Arrangement copy = a;
    // The list of used sounds is not compared either, while the modification time is: one second
    // makes the copies differ.
    copy.usedUserSounds.push_back("user-1");
    EXPECT_EQ(copy, a);
    copy.modifiedAt = copy.modifiedAt.addingTimeInterval(1);
    EXPECT_NE(copy, a);
    Arrangement nan = a;
    nan.masterVolumeDb = std::nanf("");
    EXPECT_FALSE(nan == nan);
}

// Unknown names and wrong types fail here instead of taking a default. The failure also rises from
// nested parts, as with the block in a track that has notes but no ccEvents.
TEST(Arrangement, ReadFailures) {
    for (const char* bad :
         {R"({"tempos": "fast"})", R"({"masterMuted": "yes"})", R"({"frameRate": "fps60"})", R"({"chordProgram": 300})",
          R"({"tracks": [{"blocks": [{"notes": []}]}]})", R"({"automation": {"__master__": [{"bad": true}]}})"})
        EXPECT_THROW(readRecord<Arrangement>(bad), JsonError) << bad;
}

// A slot holds from its own tick until the next one starts: 1919 still has 120 and 1920 has 90.
TEST(Arrangement, PositionQueries) {
    Arrangement a;
    a.tempos = {TempoSlot(960, 120), TempoSlot(1920, 90)};
    // Before the first slot at 960 its tempo already applies.
    EXPECT_EQ(a.tempoAtTick(0), 120);
    EXPECT_EQ(a.tempoAtTick(1919), 120);
    EXPECT_EQ(a.tempoAtTick(1920), 90);
    // Of two slots at the same tick, the later in the list wins.
    a.keys = {KeySlot(0, "C"), KeySlot(0, "G")};
    EXPECT_EQ(a.keyAtTick(10), "G");
    a.timeSignatures = {TimeSignatureSlot(0, 3, 4)};
    // Time signatures do not reach back as tempos do: before the first slot the answer is 4 beats,
    // although that slot has 3.
    EXPECT_EQ(a.timeSignatureAtTick(-1).beatsPerBar, 4);
    EXPECT_EQ(a.timeSignatureAtBar(1).beatsPerBar, 3);
}

TEST(Arrangement, LengthAndLoopRange) {
    Arrangement a;
    EXPECT_EQ(a.totalBars(), 0);
    a.tracks.push_back(Track("gm-0", {Block(0, 3840)}));
    // The end of the last block sets the length: 3840 / 1920 = 2 bars.
    EXPECT_DOUBLE_EQ(a.totalBars(), 2);
    AudioTrackItem audio;
    // Clips are measured in seconds. Two seconds at 120 BPM are four beats or 1920 ticks, so this
    // one ends at 5760, which is bar 3.
    audio.clips.push_back(AudioClip(ClipAssetRef::project("A"), 3840, 2));
    a.audioTracks.push_back(audio);
    EXPECT_DOUBLE_EQ(a.totalBars(), 3);
    // Four seconds of file at double rate last two.
    AudioClip fast(ClipAssetRef::project("B"), 0, 4);
    fast.playbackRate = 2;
    EXPECT_DOUBLE_EQ(a.clipEndTick(fast), 1920);  // two seconds at 120 BPM

    // Without a selection there is no range, as opposed to an empty one.
    EXPECT_FALSE(a.selectionLoopRange({}, {}));
    Arrangement b;
    b.tracks.push_back(Track("gm-0", {Block(1920, 1920)}));
    auto range = b.selectionLoopRange({b.tracks[0].blocks[0].id.string()}, {});
    ASSERT_TRUE(range);
    // The range is in bars counted from 0: the block from 1920 to 3840 gives 1 to 2.
    EXPECT_DOUBLE_EQ(range->first, 1);
    EXPECT_DOUBLE_EQ(range->second, 2);
}

TEST(Arrangement, OrdersAndSolo) {
    Arrangement a;
    EXPECT_EQ(a.selectionRowOrder(), std::vector<std::string>{"__master__"});
    Track midiA("gm-0"), midiB("gm-1"), layer("gm-2");
    // Belonging to an aggregate keeps this track out of the display order, even when trackOrder
    // names it.
    layer.aggregateID = midiA.id;
    AudioTrackItem audio;
    a.tracks = {midiA, midiB, layer};
    a.audioTracks = {audio};
    std::string A = midiA.id.string(), B = midiB.id.string(), L = layer.id.string(), X = audio.id.string();
    // Without a saved order, audio tracks come before MIDI tracks.
    EXPECT_EQ(a.userTrackDisplayOrder(), (std::vector<std::string>{X, A, B}));
    // The saved order may be out of date. Unknown names, layers and repeats are skipped, and a
    // track it does not list, here the audio track, goes to the end.
    a.trackOrder = {B, "stale", L, A, B};
    EXPECT_EQ(a.userTrackDisplayOrder(), (std::vector<std::string>{B, A, X}));
    EXPECT_FALSE(a.effects(A.substr(0, 8) + "lower"));
    EXPECT_EQ(a.recordTrackKind(X), RecordTrackKind::audio);
    EXPECT_EQ(a.recordTrackKind(A), RecordTrackKind::midi);

    MixBus bus;
    a.buses = {bus};
    // Nothing is muted while no bus is soloed. Once one is, a track stays audible if it goes out
    // to that bus or sends to it, and is muted otherwise.
    EXPECT_FALSE(a.isTrackBusSoloMuted(std::nullopt, {}));
    a.buses[0].isSolo = true;
    std::string busID = a.buses[0].id.string();
    EXPECT_FALSE(a.isTrackBusSoloMuted(busID, {}));
    EXPECT_FALSE(a.isTrackBusSoloMuted(std::nullopt, {BusSend(busID, -6)}));
    EXPECT_TRUE(a.isTrackBusSoloMuted(std::nullopt, {}));
    // A bus has an identifier like the tracks but cannot be recorded on, so it has no kind.
    EXPECT_FALSE(a.recordTrackKind(busID));
}

TEST(Arrangement, LayerScriptsBlockControllers) {
    Arrangement a;
    Track parent("gm-0"), layer("gm-1");
    parent.isAggregate = true;
    layer.aggregateID = parent.id;
    // The script states what passes, so "cc != 64" blocks controller 64 and lets 1 through.
    layer.layerCCScript = "cc != 64";
    parent.layerIDs = {layer.id};
    a.tracks = {parent, layer};
    EXPECT_TRUE(a.layerBlocksCC(parent.id.string(), 64));
    EXPECT_FALSE(a.layerBlocksCC(parent.id.string(), 1));
    EXPECT_FALSE(a.layerBlocksCC("unknown", 64));
    // The layer still names its parent, but the parent's own list decides which layers are asked,
    // so the block is gone.
    a.tracks[0].layerIDs.clear();
    EXPECT_FALSE(a.layerBlocksCC(parent.id.string(), 64));
}

}  // namespace
}  // namespace qarn
