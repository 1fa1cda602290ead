/*
 * Covers the clipboard in two parts: the JSON records that carry copied blocks and clips, and the
 * arranger's paste of blocks at a bar. The records must survive a round trip and reject a missing
 * or mistyped key. A paste moves the blocks as a group, gives the copies new identifiers and
 * returns those in the order the blocks were given. When it cannot resolve a target or compute a
 * finite start, it returns an empty list and changes nothing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/BlockEditTestSupport.h"
#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::blockAt;
using testing::blockHolding;
using testing::newCC;
using testing::newNote;
using testing::songHolding;
using testing::trackHolding;

TEST(PasteboardRecords, RoundTripThroughTheirFourKeys) {
    Block block = blockHolding(3840, 960, {newNote(10, 20)}, {newCC(5)});
    block.name = "Hook";
    // The half tick in 1920.5 shows that the tick offset keeps its fraction through JSON, whereas
    // the row offset is a whole number.
    const PasteboardBlock record("TRACK-A", block, 2, 1920.5);
    const Json json = record.toJson();
    EXPECT_EQ(json.size(), 4u);
    for (const char* key : {"trackID", "block", "rowOffset", "tickOffset"}) EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_EQ(PasteboardBlock::fromJson(json), record);

    AudioClip clip(ClipAssetRef::external("/tmp/a.wav"), 480.0, 2.5);
    clip.waveformMax = std::vector<float>{0.5f, 0.25f};
    const PasteboardClip clipRecord("AUDIO-B", clip, 1, 0);
    const Json clipJson = clipRecord.toJson();
    for (const char* key : {"audioTrackID", "clip", "rowOffset", "tickOffset"}) {
        EXPECT_TRUE(clipJson.contains(key)) << key;
    }
    EXPECT_EQ(PasteboardClip::fromJson(clipJson), clipRecord);
}

// Each case damages one key of a record that is otherwise valid, so a JsonError can be put down to
// that key. An unknown extra key is accepted.
TEST(PasteboardRecords, ReadingRequiresEveryKeyWithItsTypeAndIgnoresOthers) {
    const Json good = PasteboardBlock("T", blockAt(0), 0, 0).toJson();
    Json extra = good;
    extra["note"] = "ignored";
    EXPECT_NO_THROW(PasteboardBlock::fromJson(extra));

    struct Case {
        const char* what;
        const char* key;
        Json value;  // null removes the key
    };
    // A row offset given as text is not converted, and 1.5 is not rounded; both throw.
    for (const auto& c : {Case{"no tickOffset", "tickOffset", nullptr}, Case{"no block", "block", nullptr},
                          Case{"text row offset", "rowOffset", "2"}, Case{"fractional row offset", "rowOffset", 1.5},
                          Case{"block not an object", "block", 7}, Case{"numeric track", "trackID", 3}}) {
        SCOPED_TRACE(c.what);
        Json broken = good;
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        EXPECT_THROW(PasteboardBlock::fromJson(broken), JsonError);
    }
    Json clipJson = PasteboardClip("A", AudioClip(ClipAssetRef::project("x"), 0.0, 1.0), 0, 0).toJson();
    clipJson.erase("audioTrackID");
    EXPECT_THROW(PasteboardClip::fromJson(clipJson), JsonError);
}

// The earliest start, 1920, is lined up with bar 4 at 4 * 1920 = 7680. The other block keeps its
// distance: 5760 - 1920 = 3840, so it lands on 7680 + 3840 = 11520.
TEST(ArrangerClipboard, PasteKeepsDistancesFromTheBarAndRenewsEveryIdentifier) {
    ArrangerClock clock;
    Block late = blockHolding(5760, 960, {newNote(0, 10)}, {newCC(0)});
    Block early = blockHolding(1920, 480, {newNote(5, 10)});
    early.name = "Early";
    early.transpose = -2;
    // This block lies between the two pasted starts, so the copies must be merged around it and
    // not just appended.
    Track target = trackHolding({blockAt(9600)});
    Arranger arranger;
    arranger.setArrangement(songHolding({target}));
    clock.advance(2);

    // Given out of start order: the result follows the given order.
    const auto pasted = arranger.pasteBlocks({late, early}, target.id.string(), 4);
    ASSERT_EQ(pasted.size(), 2u);
    const auto& doc = arranger.arrangement();
    const Block* lateCopy = testing::findBlock(doc, pasted[0]);
    const Block* earlyCopy = testing::findBlock(doc, pasted[1]);
    ASSERT_TRUE(lateCopy && earlyCopy);
    EXPECT_EQ(lateCopy->startTick, 11520);
    EXPECT_EQ(earlyCopy->startTick, 7680);
    EXPECT_EQ(earlyCopy->name, "Early");
    EXPECT_EQ(earlyCopy->transpose, -2);
    EXPECT_EQ(earlyCopy->lengthTicks, 480);
    EXPECT_NE(pasted[0], late.id);
    // The copies' contents get identifiers of their own, so editing one copy by note
    // identifier cannot reach the other.
    EXPECT_NE(lateCopy->notes[0].id, late.notes[0].id);
    EXPECT_NE(lateCopy->ccEvents[0].id, late.ccEvents[0].id);
    // Note positions count from the start of their block, so moving the block leaves them as they
    // are.
    EXPECT_EQ(lateCopy->notes[0].startTick, 0u);
    EXPECT_EQ(testing::blockStarts(doc.tracks[0]), (std::vector<double>{7680, 9600, 11520}));
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"pasteBlocks(_:trackID:atBar:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"pasteBlocks(_:trackID:atBar:)"});
    EXPECT_EQ(doc.modifiedAt, clock.now());
}

// A layer holds no pasted blocks itself; they go to the track its aggregateID names. Bar -3 would
// put the first block at -5760, so it is held at 0, and the second keeps its distance of 1920.
TEST(ArrangerClipboard, PasteOntoALayerLandsOnItsParentAndNeverBeforeTickZero) {
    Track parent;
    parent.isAggregate = true;
    Track layer;
    layer.aggregateID = parent.id;
    parent.layerIDs = {layer.id};
    Arranger arranger;
    arranger.setArrangement(songHolding({parent, layer}));

    const auto pasted = arranger.pasteBlocks({blockAt(0), blockAt(1920)}, layer.id.string(), -3);
    ASSERT_EQ(pasted.size(), 2u);
    EXPECT_TRUE(arranger.arrangement().tracks[1].blocks.empty());
    EXPECT_EQ(testing::blockStarts(arranger.arrangement().tracks[0]), (std::vector<double>{0, 1920}));
}

TEST(ArrangerClipboard, PasteRefusalsRecordNothing) {
    Track orphan;
    // Names a parent that is not in the arrangement, so the layer cannot be resolved to a track
    // that takes blocks.
    orphan.aggregateID = UUID::random();
    Track plain;
    Arranger arranger;
    arranger.setArrangement(songHolding({orphan, plain}));
    const Arrangement before = arranger.arrangement();
    const double inf = std::numeric_limits<double>::infinity();
    Block endless = blockAt(0);
    endless.startTick = -1e308;
    // Both starts are finite, but their distance of 2e308 is beyond the largest double, about
    // 1.8e308, and becomes infinite. Checking the given starts alone would not catch this.
    Block far = blockAt(1e308);

    EXPECT_TRUE(arranger.pasteBlocks({}, plain.id.string(), 0).empty());
    EXPECT_TRUE(arranger.pasteBlocks({blockAt(0)}, UUID::random().string(), 0).empty());
    EXPECT_TRUE(arranger.pasteBlocks({blockAt(0)}, orphan.id.string(), 0).empty());
    EXPECT_TRUE(arranger.pasteBlocks({blockAt(0)}, plain.id.string(), inf).empty());
    EXPECT_TRUE(
        arranger.pasteBlocks({blockAt(0)}, plain.id.string(), std::numeric_limits<double>::quiet_NaN()).empty());
    // Distances so large that a copy's start leaves the real numbers.
    EXPECT_TRUE(arranger.pasteBlocks({endless, far}, plain.id.string(), 0).empty());
    // Comes after the whole series, so a trace left by an earlier refusal would show here too.
    testing::expectUntouched(arranger, before);
}

}  // namespace
}  // namespace qarn
