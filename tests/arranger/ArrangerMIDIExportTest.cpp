/*
 * Checks, largely byte for byte, the MIDI data that Arranger builds from an arrangement. The tests
 * assemble notes, blocks and tracks with small helpers, hand them over through setTracks, then
 * look at what exportData returns, what exportMIDI writes to disk or what previewPerTrackMIDI
 * yields. chunkBody cuts one track chunk out of a result, so an expectation covers just the events
 * concerned. Chunk 0 of a full export is the tempo track, which makes the first musical track
 * chunk 1.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "platform/Files.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn {
namespace {

using Bytes = std::vector<uint8_t>;

// The start tick counts from the beginning of the owning block, not of the song; the export adds
// the two. The default velocity 100 is the 0x64 seen in the expected bytes.
MIDINote noteAt(uint8_t pitch, uint32_t start, uint32_t duration, uint8_t velocity = 100) {
    MIDINote note;
    note.note = pitch;
    note.startTick = start;
    note.durationTicks = duration;
    note.velocity = velocity;
    return note;
}

Track trackWith(std::vector<Block> blocks) {
    Track track;
    track.blocks = std::move(blocks);
    return track;
}

Block blockWith(double startTick, std::vector<MIDINote> notes) {
    Block block = testing::blockAt(startTick);
    block.notes = std::move(notes);
    return block;
}

// The body of the `index`-th track chunk of a file (0 = the first chunk after the header).
Bytes chunkBody(const Bytes& file, size_t index) {
    // The header chunk takes 14 bytes: a 4-byte tag, a 4-byte length and 6 bytes of data.
    size_t at = 14;
    for (;;) {
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. The plain
        // check below then ends the walk before the length bytes would be read past the end.
        EXPECT_LE(at + 8, file.size());
        if (at + 8 > file.size()) return {};
        // Chunk lengths are big-endian: 00 00 00 0B is 11, so the next chunk starts 8 + 11 = 19
        // bytes further on.
        const size_t length = size_t(file[at + 4]) << 24 | size_t(file[at + 5]) << 16 | size_t(file[at + 6]) << 8 |
                              size_t(file[at + 7]);
        if (index == 0) return Bytes(file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
        at += 8 + length;
        --index;
    }
}

class ArrangerMIDIExport : public ::testing::Test {
protected:
    // Declared before the arranger, so it is set up first and torn down last.
    testing::SoundLibraryHome home;
    Arranger arranger;

    // Each call builds a fresh document, so nothing from an earlier setTracks in the same test
    // carries over.
    void setTracks(std::vector<Track> tracks, std::vector<TempoSlot> tempos = {TempoSlot(0, 120)}) {
        Arrangement doc;
        doc.tracks = std::move(tracks);
        doc.tempos = std::move(tempos);
        arranger.setArrangement(doc);
    }
};

TEST_F(ArrangerMIDIExport, TheWorkedExampleComesOutByteForByte) {
    setTracks({trackWith({blockWith(1920, {noteAt(60, 0, 480)})})});
    // Times are variable-length deltas. The block's tick 1920 becomes 8F 00 (15 * 128 + 0) and the
    // length 480 becomes 83 60 (3 * 128 + 96). The tempo 07 A1 20 is 500000 microseconds per
    // quarter, which is 120 BPM.
    const Bytes expected{0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x01, 0xE0, 0x4D,
                         0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x0B, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00,
                         0xFF, 0x2F, 0x00, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x11, 0x00, 0xC0, 0x00, 0x8F,
                         0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    auto data = arranger.exportData();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, expected);
}

TEST_F(ArrangerMIDIExport, NothingToExportAndSwitchedOffTracks) {
    // A track without blocks counts as nothing to export. exportMIDI reports that by throwing,
    // exportData by an empty optional and a single log line.
    setTracks({Track()});
    EXPECT_THROW(arranger.exportMIDI(home.soundsFolder() / "x.mid"), MIDIExportError);
    {
        testing::LogCapture log;
        EXPECT_FALSE(arranger.exportData().has_value());
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "exportData: 没有可导出的内容");
    }
    // A disabled track that does have notes is a different case: the export succeeds but leaves
    // the track out.
    Track off = trackWith({blockWith(0, {noteAt(60, 0, 10)})});
    off.isEnabled = false;
    setTracks({off});
    auto data = arranger.exportData();
    ASSERT_TRUE(data.has_value());
    // Only the tempo track remains: 14 header bytes, 8 for the chunk header and 11 for the body
    // make 33.
    EXPECT_EQ(data->size(), 33u);
    EXPECT_EQ((*data)[11], 1);
}

TEST_F(ArrangerMIDIExport, TempoTrackClampsSortsAndIgnoresTimeSignatures) {
    struct Case {
        const char* name;
        std::vector<TempoSlot> tempos;
        Bytes body;
    };
    // No tempo at all falls back to 120 BPM. 20 BPM is raised to 40 (16 E3 60 is 1500000
    // microseconds), and NaN gives the same bytes as 300 BPM. In the last case the slot at -5
    // moves to tick 0 and comes first, and 87 40 is the delta of 960 to the other.
    const std::vector<Case> cases = {
        {"none", {}, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00}},
        {"slow", {TempoSlot(0, 20)}, {0x00, 0xFF, 0x51, 0x03, 0x16, 0xE3, 0x60, 0x00, 0xFF, 0x2F, 0x00}},
        {"fast", {TempoSlot(0, 300)}, {0x00, 0xFF, 0x51, 0x03, 0x03, 0x0D, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
        {"not a number",
         {TempoSlot(0, std::nan(""))},
         {0x00, 0xFF, 0x51, 0x03, 0x03, 0x0D, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
        {"out of order",
         {TempoSlot(960, 60), TempoSlot(-5, 120)},
         {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0xFF, 0x2F,
          0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The time signatures are passed in to show that they leave no event behind: the expected
        // bodies hold tempo events and the end marker alone.
        const Bytes file = Arranger::emptyFormat1MIDI(480, c.tempos,
                                                      {TimeSignatureSlot(0, 3, 4), TimeSignatureSlot(1440, 6, 8)});
        EXPECT_EQ(file[11], 1);
        EXPECT_EQ(chunkBody(file, 0), c.body);
    }
}

TEST_F(ArrangerMIDIExport, DrumTracksUseTheDrumChannelAndBank) {
    Track drums = trackWith({blockWith(0, {noteAt(36, 0, 10)})});
    drums.isDrumTrack = true;
    Track plain = trackWith({blockWith(0, {noteAt(60, 0, 10)})});
    setTracks({drums, plain, plain});
    const Bytes file = *arranger.exportData();
    EXPECT_EQ(file[11], 4);
    const Bytes drumBody = chunkBody(file, 1);
    // B9 and C9 address channel index 9. Controller 0 gets 0x78 and controller 32 gets 0 before
    // the program change, because a bank select takes effect with the program change that follows
    // it.
    const Bytes drumStart{0x00, 0xB9, 0x00, 0x78, 0x00, 0xB9, 0x20, 0x00, 0x00, 0xC9};
    ASSERT_GE(drumBody.size(), drumStart.size());
    EXPECT_EQ(Bytes(drumBody.begin(), drumBody.begin() + long(drumStart.size())), drumStart);
    // Both melodic tracks use channel 0 and go straight from the program change to the first note,
    // without a bank select.
    for (size_t chunk : {2u, 3u}) {
        const Bytes body = chunkBody(file, chunk);
        ASSERT_GE(body.size(), 5u);
        EXPECT_EQ(body[1], 0xC0);
        EXPECT_EQ(body[4], 0x90);
    }
}

TEST_F(ArrangerMIDIExport, MutesRegionsAndTranspositionShapeTheNotes) {
    Block muted = blockWith(0, {noteAt(50, 0, 10)});
    muted.isMuted = true;
    MIDINote mutedNote = noteAt(51, 0, 10);
    mutedNote.isMuted = true;
    Block withMutedNote = blockWith(0, {mutedNote});
    MIDICCEvent cc;
    cc.controller = 7;
    cc.value = 90;
    cc.startTick = 5000;
    withMutedNote.ccEvents = {cc};
    Block up = blockWith(100, {noteAt(120, 0, 10), noteAt(60, 0, 10)});
    up.transpose = 12;
    Block down = blockWith(0, {noteAt(3, 20, 10)});
    down.transpose = -12;
    setTracks({trackWith({muted, withMutedNote, up, down})});
    // Only two blocks contribute notes. Pitch 3 - 12 stops at 0 and 120 + 12 stops at 127, while
    // 60 + 12 is 72 (0x48). The controller survives although its block's only note is muted: the
    // last note ends at 110, and A6 1A is 4890, which leads to tick 5000.
    EXPECT_EQ(chunkBody(*arranger.exportData(), 1),
              (Bytes{0x00, 0xC0, 0x00, 0x14, 0x90, 0x00, 0x64, 0x0A, 0x80, 0x00, 0x40, 0x46,
                     0x90, 0x7F, 0x64, 0x00, 0x90, 0x48, 0x64, 0x0A, 0x80, 0x7F, 0x40, 0x00,
                     0x80, 0x48, 0x40, 0xA6, 0x1A, 0xB0, 0x07, 0x5A, 0x00, 0xFF, 0x2F, 0x00}));

    // The region keeps notes that overlap it, drops those that only touch it, keeps every controller.
    setTracks({trackWith({blockWith(0, {noteAt(60, 0, 100), noteAt(61, 100, 100), noteAt(62, 200, 100)})})});
    testing::TempDir dir;
    const auto path = dir.path() / "region.mid";
    arranger.exportMIDI(path, Arranger::TickRange{100, 200});
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Ticks are not shifted to the start of the region: the kept note still begins at 100 (0x64).
    EXPECT_EQ(chunkBody(file, 1),
              (Bytes{0x00, 0xC0, 0x00, 0x64, 0x90, 0x3D, 0x64, 0x64, 0x80, 0x3D, 0x40, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST_F(ArrangerMIDIExport, ARepeatedNoteEndsBeforeItStartsAgain) {
    setTracks({trackWith({blockWith(0, {noteAt(60, 0, 480), noteAt(60, 480, 480)})})});
    // At tick 480 the note-off comes first and the new note-on follows with delta 0. The other way
    // round, the note-off would cut the second note short.
    EXPECT_EQ(chunkBody(*arranger.exportData(), 1),
              (Bytes{0x00, 0xC0, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00,
                     0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST_F(ArrangerMIDIExport, ExportWritesAtomicallyRecordsAndLogs) {
    testing::TempDir dir;
    const auto path = dir.path() / "song.mid";
    {
        std::ofstream out(path, std::ios::binary);
        out << "old";
    }
    // A failed export must not touch an existing file: the three bytes of "old" are still there
    // afterwards.
    setTracks({Track()});
    EXPECT_THROW(arranger.exportMIDI(path), MIDIExportError);
    EXPECT_EQ(std::filesystem::file_size(path), 3u);

    Block annotated = blockWith(0, {noteAt(60, 0, 10)});
    annotated.annotation = BlockAnnotation();
    setTracks({trackWith({annotated})});
    EXPECT_THROW(arranger.exportMIDI(dir.path() / "missing" / "song.mid"), FileError);

    // The recorder's counts are static, so they are cleared after the failed attempts to count
    // just the export below.
    BlockFeedbackRecorder::reset();
    testing::LogCapture log;
    arranger.exportMIDI(path);
    EXPECT_EQ(std::filesystem::file_size(path), arranger.exportData()->size());
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::exported), 1);
    const auto infos = log.messages(LogLevel::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Exported: " + path.string()), infos.end());
    // Exporting reads the document without editing it, so it leaves neither a log entry nor an
    // undo step.
    EXPECT_EQ(arranger.mutationLog().size(), 0u);
    EXPECT_FALSE(arranger.canUndo());
}

TEST_F(ArrangerMIDIExport, PreviewsAreFormatZeroPerTrackAndFollowTheAudition) {
    Track drums = trackWith({blockWith(0, {noteAt(36, 0, 10)})});
    drums.isDrumTrack = true;
    drums.isEnabled = false;
    Track empty;
    // The disabled drum track still gets a preview, unlike in a full export, while the track
    // without blocks gets none.
    setTracks({drums, empty});

    auto previews = arranger.previewPerTrackMIDI(std::nullopt);
    ASSERT_EQ(previews.size(), 1u);
    const Bytes& drumFile = previews.at(drums.id.string());
    EXPECT_EQ(Bytes(drumFile.begin(), drumFile.begin() + 14),
              (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0}));
    // The single chunk's body starts at byte 22, after 14 header bytes and 8 for the chunk header.
    EXPECT_EQ(drumFile[22], 0x00);
    EXPECT_EQ(drumFile[23], 0xC0);  // channel 0, no bank select, no tempo

    // The audition's snapshot supplies blocks for a track that has none in the document, so that
    // track now gets a preview too; soloOnly then drops the others.
    TrackAudition audition;
    audition.trackID = empty.id.string();
    audition.snapshot.blocks = {blockWith(0, {noteAt(64, 0, 10)})};
    EXPECT_EQ(arranger.previewPerTrackMIDI(audition).size(), 2u);
    audition.soloOnly = true;
    previews = arranger.previewPerTrackMIDI(audition);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_TRUE(previews.contains(empty.id.string()));
}

}  // namespace
}  // namespace qarn
