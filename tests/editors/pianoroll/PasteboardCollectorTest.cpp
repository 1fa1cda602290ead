/*
 * Checks what is gathered for the pasteboard when blocks or audio clips are copied by identifier.
 * Each record holds the source track's identifier, the item itself, its row counted from the
 * topmost copied track, and its start counted from the earliest copied item. Blocks and clips are
 * collected by separate functions, and each skips identifiers that belong to the other kind or to
 * nothing. Records must also survive a round trip through JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "arranger/BlockEditTestSupport.h"
#include "editors/pianoroll/PasteboardCollector.h"
#include "model/document/Arrangement.h"

namespace qarn {
namespace {

using testing::blockHolding;
using testing::newNote;
using testing::trackHolding;

// Six MIDI tracks stored in this order but displayed in reverse, and three audio tracks.
Arrangement pasteboardSong() {
    Arrangement song;
    for (int i = 0; i < 6; ++i) song.tracks.push_back(trackHolding({}));
    // Makes stored and displayed order disagree, so a test can tell which of them the row offsets
    // follow.
    for (auto it = song.tracks.rbegin(); it != song.tracks.rend(); ++it) song.trackOrder.push_back(it->id.string());
    for (int i = 0; i < 3; ++i) song.audioTracks.push_back(testing::makeAudioTrack("Audio " + std::to_string(i)));
    return song;
}

std::string idOf(const Block& block) { return block.id.string(); }

TEST(PasteboardCollector, BlocksKeepTheirRowsAndStartsRelativeToTheCopiedSet) {
    Arrangement song = pasteboardSong();
    const Block early = blockHolding(1920, 960, {newNote(0, 240)});
    const Block late = blockHolding(3840, 960, {newNote(120, 240, 70)});
    const Block later = blockHolding(5760, 960, {});
    // Lies at tick 0 on a copied track but isn't copied itself, so it mustn't pull the common
    // start below 1920.
    const Block other = blockHolding(0, 960, {});
    song.tracks[2].blocks = std::vector<Block>{late, later};
    song.tracks[5].blocks = std::vector<Block>{other, early};

    const auto records = PasteboardCollector::collectPasteboardBlocks({idOf(late), idOf(later), idOf(early), "nothing"},
                                                                      song);
    ASSERT_EQ(records.size(), 3u);
    // Rows follow the stored order: tracks 2 and 5 give offsets 0 and 3, although track 5 is
    // displayed above track 2. Starts are counted from the early block: 3840 - 1920 = 1920 and
    // 5760 - 1920 = 3840.
    EXPECT_EQ(records[0], PasteboardBlock(song.tracks[2].id.string(), late, 0, 1920));
    EXPECT_EQ(records[1], PasteboardBlock(song.tracks[2].id.string(), later, 0, 3840));
    EXPECT_EQ(records[2], PasteboardBlock(song.tracks[5].id.string(), early, 3, 0));
    for (const auto& record : records) EXPECT_EQ(PasteboardBlock::fromJson(record.toJson()), record);

    EXPECT_TRUE(PasteboardCollector::collectPasteboardBlocks({}, song).empty());
    EXPECT_TRUE(PasteboardCollector::collectPasteboardBlocks({"nothing"}, song).empty());
    EXPECT_TRUE(PasteboardCollector::collectPasteboardClips({idOf(late)}, song).empty());
}

TEST(PasteboardCollector, ClipsCountTheAudioTracksAlone) {
    Arrangement song = pasteboardSong();
    const AudioClip first(ClipAssetRef::project("asset-1"), 2400, 1.5);
    const AudioClip second(ClipAssetRef::external("/tmp/x.wav"), 480, 2.0);
    song.audioTracks[1].clips = {first};
    song.audioTracks[2].clips = {second};
    // Its identifier is passed along with the clips. If it counted, its start at tick 0 would
    // shift both clips' offsets.
    song.tracks[0].blocks = std::vector<Block>{blockHolding(0, 960, {})};

    const auto records = PasteboardCollector::collectPasteboardClips(
        {first.id.string(), second.id.string(), idOf(song.tracks[0].blocks[0])}, song);
    ASSERT_EQ(records.size(), 2u);
    // Audio tracks 1 and 2 give rows 0 and 1, with the six MIDI tracks left out of the count. The
    // second clip is the earliest at 480, so the first lies at 2400 - 480 = 1920.
    EXPECT_EQ(records[0], PasteboardClip(song.audioTracks[1].id.string(), first, 0, 1920));
    EXPECT_EQ(records[1], PasteboardClip(song.audioTracks[2].id.string(), second, 1, 0));
    for (const auto& record : records) EXPECT_EQ(PasteboardClip::fromJson(record.toJson()), record);
    EXPECT_TRUE(PasteboardCollector::collectPasteboardBlocks({first.id.string()}, song).empty());
}

}  // namespace
}  // namespace qarn
