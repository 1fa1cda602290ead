// A project exported by the arranger, read strictly by an independent reader (python3-mido).
#include <gtest/gtest.h>

#include <cmath>

#include "MidoPeer.h"
#include "arranger/Arranger.h"
#include "midi/MIDIParser.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn::testing {
namespace {

using nlohmann::json;

// The start tick is relative to the block that holds the note.
MIDINote exportNote(uint8_t pitch, uint32_t start, uint32_t duration, uint8_t velocity) {
    MIDINote note;
    note.note = pitch;
    note.startTick = start;
    note.durationTicks = duration;
    note.velocity = velocity;
    return note;
}

// Two readers parse the same file and must agree. The literal values further down then pin the
// content, so that a mistake shared by both readers would still show.
TEST(ArrangerExportPeer, MidoReadsTheExportedProjectAsTheSongSounds) {
    SoundLibraryHome home;
    TempDir dir;

    Track lead;
    lead.soundID = "gm-40";
    Block transposed;
    transposed.startTick = 0;
    transposed.transpose = 2;
    transposed.notes = {exportNote(60, 0, 480, 100), exportNote(60, 480, 480, 90)};
    lead.blocks = {transposed};

    Track drums;
    drums.isDrumTrack = true;
    Block beat;
    // The block's start is added to its notes: tick 1920 plus 0 gives 1920 in the file.
    beat.startTick = 1920;
    beat.notes = {exportNote(36, 0, 240, 110)};
    drums.blocks = {beat};

    Arrangement doc;
    doc.tracks = {lead, drums};
    doc.tempos = {TempoSlot(0, 120), TempoSlot(1920, 90)};
    Arranger arranger;
    arranger.setArrangement(doc);
    const auto path = dir.path() / "song.mid";
    arranger.exportMIDI(path);

    json peer;
    try {
        peer = MidoPeer::shared().read(path, dir.path());
    } catch (const std::runtime_error& error) {
        FAIL() << error.what();
    }
    const json ours = describe(MIDIParser::parse(path));
    EXPECT_TRUE(peer == ours) << differences(peer, ours);

    EXPECT_EQ(peer["format"], 1);
    EXPECT_EQ(peer["ticksPerQuarter"], 480);
    // Track 0 carries no notes, so the lead is track 1 and the drums are track 2.
    ASSERT_EQ(peer["tracks"].size(), 3u);
    EXPECT_TRUE(peer["tracks"][0]["notes"].empty());
    ASSERT_EQ(peer["tempoMap"].size(), 2u);
    EXPECT_EQ(peer["tempoMap"][0][0], 0);
    EXPECT_NEAR(peer["tempoMap"][0][1].get<double>(), 120.0, 1e-6);
    EXPECT_EQ(peer["tempoMap"][1][0], 1920);
    // MIDI stores tempo as whole microseconds per quarter note. 120 is exactly 500000, but 90
    // needs 666666.67, and the rounded 666667 reads back as about 89.99996, hence the wider
    // tolerance.
    EXPECT_NEAR(peer["tempoMap"][1][1].get<double>(), 90.0, 1e-3);

    // Each note is start, duration, pitch, velocity, channel. The transpose of 2 has turned 60
    // into 62.
    EXPECT_EQ(peer["tracks"][1]["notes"], json::parse("[[0,480,62,100,0],[480,480,62,90,0]]"));
    EXPECT_EQ(peer["tracks"][1]["controls"], json::parse(R"([[0,"program",0,40]])"));
    EXPECT_EQ(peer["tracks"][2]["notes"], json::parse("[[1920,240,36,110,9]]"));
    // The bank select pair, controllers 0 and 32, has to come before the program change, because a
    // bank only takes effect with the next program.
    EXPECT_EQ(peer["tracks"][2]["controls"], json::parse(R"([[0,"cc",9,0,120],[0,"cc",9,32,0],[0,"program",9,0]])"));
}

}  // namespace
}  // namespace qarn::testing
