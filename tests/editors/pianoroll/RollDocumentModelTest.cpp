/*
 * Checks the geometry and defaults of RollDocumentModel: where a block sits in the song, how
 * ticks, bars, pitches and controller values map to coordinates, and which limits apply.
 * Construction picks the time signature in force at the block start, and bar lengths, margins and
 * positions in the roll then follow from that one metre. Expected numbers use 480 ticks per
 * quarter, so a 4/4 bar has 1920 ticks and a 3/4 bar 1440. Setters are checked separately from the
 * initialiser, since the two do not limit the same values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "editors/pianoroll/RollTestSupport.h"
#include "model/document/AppConstants.h"

namespace qarn {
namespace {

using testing::modelAtBar;
using testing::rollNote;

// One block position with its expected frame. The document position counts from the left margin,
// which holds at most 8 whole bars in these cases, while the absolute position counts from the
// song start.
struct FrameCase {
    double startBar;
    int64_t leftMarginBars;
    uint32_t blockStartOffsetTicks;
    uint32_t blockStartDocTicks;
    double absoluteBlockStartTick;
};

TEST(RollDocumentModel, FramesFollowTheBlockPositionInFourFour) {
    // For bar 20.25 the margin stops at 8 bars and the offset is 0.25 × 1920 = 480, so the
    // document start is 8 × 1920 + 480 = 15840, while the absolute start is 20.25 × 1920 = 38880.
    // Below 8 bars the two positions agree.
    const FrameCase cases[] = {
        {3.5, 3, 960, 6720, 6720}, {20.25, 8, 480, 15840, 38880}, {0, 0, 0, 0, 0},
        {0.5, 0, 960, 960, 960},   {8, 8, 0, 15360, 15360},       {7.75, 7, 1440, 14880, 14880},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startBar);
        const RollDocumentModel model = modelAtBar(c.startBar);
        EXPECT_DOUBLE_EQ(model.startBar(), c.startBar);
        EXPECT_EQ(model.leftMarginBars(), c.leftMarginBars);
        EXPECT_EQ(model.blockStartOffsetTicks(), c.blockStartOffsetTicks);
        EXPECT_EQ(model.blockStartDocTicks(), c.blockStartDocTicks);
        EXPECT_DOUBLE_EQ(model.absoluteBlockStartTick(), c.absoluteBlockStartTick);
        EXPECT_DOUBLE_EQ(model.viewOffsetX(), c.blockStartDocTicks);  // one point per tick
        EXPECT_DOUBLE_EQ(model.blockStartTick(), c.startBar * 1920);
    }
}

TEST(RollDocumentModel, AMetreChangeInsideTheBlockDoesNotShowInTheGrid) {
    // The block starts at 6720, which is bar 3.5, and the change to 3/4 at 7680 falls 960 ticks
    // into it.
    const std::vector<TimeSignatureSlot> song = {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(7680, 3, 4)};
    const RollDocumentModel model({}, {}, 6720, song, 3840, 480, 10, 0);
    EXPECT_EQ(model.startSlot().beatsPerBar, 4);
    EXPECT_EQ(model.ticksPerBar(), 1920u);
    EXPECT_DOUBLE_EQ(model.absoluteBlockStartTick(), 6720);
    // 2400 ticks into the block is song tick 9120: bar 6 of the song in 3/4, but the roll keeps 4/4.
    EXPECT_EQ(model.formatPosition(2400), "5.4.0");
    // The song itself counts 7680 ticks as four bars and the remaining 1440 as one bar of 3/4,
    // which gives the zero-based bar 5. The roll divides 9120 by 1920 and gets 4.75, shown as bar
    // 5, beat 4.
    EXPECT_DOUBLE_EQ(AppConstants::tickToBar(9120, song), 5);
}

TEST(RollDocumentModel, ABlockAfterAMetreChangeRedrawsTheSongInItsMetre) {
    // The slots are listed out of order on purpose; the lookup has to find the change at 3840 all
    // the same.
    const std::vector<TimeSignatureSlot> song = {TimeSignatureSlot(3840, 3, 4), TimeSignatureSlot(0, 4, 4)};
    // Song tick 6000 is bar 2 (the 3/4 change) plus 1.5 bars of 1440.
    const RollDocumentModel model({}, {}, 6000, song, 2880, 480, 10, 0);
    EXPECT_EQ(model.startSlot().beatsPerBar, 3);
    EXPECT_DOUBLE_EQ(model.startBar(), 3.5);
    EXPECT_EQ(model.ticksPerBar(), 1440u);
    EXPECT_EQ(model.beatTicks(), 480u);
    // The position is recomputed as if the whole song were in 3/4: 3.5 bars × 1440 = 5040, not the
    // song tick 6000. Grid and block stay aligned because both use this one bar length.
    EXPECT_DOUBLE_EQ(model.absoluteBlockStartTick(), 5040);
    EXPECT_EQ(model.leftMarginBars(), 3);
    EXPECT_EQ(model.blockStartOffsetTicks(), 720u);
    EXPECT_EQ(model.blockStartDocTicks(), 5040u);
    // The grid gets a single slot moved to tick 0, which matches the recomputed positions.
    ASSERT_EQ(model.tsSlots().size(), 1u);
    EXPECT_EQ(model.tsSlots()[0].tick, 0);
    EXPECT_EQ(model.tsSlots()[0].beatsPerBar, 3);
    // Playback coordinates start at the block: bar 4 is half a bar after 3.5, so 720 ticks at one
    // point per tick.
    EXPECT_DOUBLE_EQ(model.xForPlaybackBar(4), 720);
    EXPECT_DOUBLE_EQ(model.bar(720), 4);
    // Positions left of the block stop at its start bar.
    EXPECT_DOUBLE_EQ(model.bar(-50), 3.5);
}

TEST(RollDocumentModel, TheStartSlotIsTheOneInForceAtTheBlockStart) {
    struct Case {
        std::vector<TimeSignatureSlot> slots;
        double blockStart;
        int64_t beatsPerBar;
        int64_t beatUnit;
    };
    // A slot counts once its tick is at or before the block start: at 1920 the 6/8 slot applies,
    // at 1919 it does not yet. Without such a slot the metre is 4/4.
    const Case cases[] = {
        {{}, 960, 4, 4},
        {{TimeSignatureSlot(1920, 3, 4)}, 960, 4, 4},  // the first slot starts after the block
        {{TimeSignatureSlot(0, 5, 4), TimeSignatureSlot(1920, 6, 8)}, 1920, 6, 8},  // exactly at the start
        {{TimeSignatureSlot(1920, 6, 8), TimeSignatureSlot(0, 5, 4)}, 1919, 5, 4},  // unsorted
    };
    for (const auto& c : cases) {
        const RollDocumentModel model({}, {}, c.blockStart, c.slots, 1920, 100, 10, 0);
        EXPECT_EQ(model.beatsPerBar(), c.beatsPerBar);
        EXPECT_EQ(model.beatUnit(), c.beatUnit);
    }
}

TEST(RollDocumentModel, SetBlockStartTickLooksTheSlotUpAgain) {
    const std::vector<TimeSignatureSlot> song = {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(3840, 3, 4)};
    RollDocumentModel model({}, {}, 0, song, 1920, 480, 10, 0);
    EXPECT_EQ(model.ticksPerBar(), 1920u);
    // 5280 lies one 3/4 bar after the change at 3840, so the start is bar 2 + 1 = 3 and the
    // absolute start 3 × 1440 = 4320. Keeping the old slot would leave bars of 1920.
    model.setBlockStartTick(3840 + 1440);
    EXPECT_EQ(model.ticksPerBar(), 1440u);
    EXPECT_DOUBLE_EQ(model.startBar(), 3);
    EXPECT_DOUBLE_EQ(model.absoluteBlockStartTick(), 4320);
}

TEST(RollDocumentModel, BeatAndBarLengthsFollowTheStartMetre) {
    struct Case {
        int64_t beatsPerBar, beatUnit;
        uint32_t beatTicks, ticksPerBar;
    };
    // A beat is 1920 ticks divided by the beat unit, and a bar is that times the beats: 6/8 gives
    // 240 × 6 = 1440. A beat unit of 0 gives the same lengths as 1, so the division stays defined.
    const Case cases[] = {
        {6, 8, 240, 1440}, {4, 4, 480, 1920}, {3, 1, 1920, 5760}, {3, 0, 1920, 5760}, {7, 16, 120, 840}};
    for (const auto& c : cases) {
        const RollDocumentModel model = modelAtBar(0, {}, 1920, c.beatsPerBar, c.beatUnit);
        EXPECT_EQ(model.beatTicks(), c.beatTicks) << c.beatsPerBar << "/" << c.beatUnit;
        EXPECT_EQ(model.ticksPerBar(), c.ticksPerBar) << c.beatsPerBar << "/" << c.beatUnit;
    }
}

TEST(RollDocumentModel, TheInitialiserSetsEveryDefault) {
    // The zoom of 1000 and the row height of 2 lie outside the limits on purpose, so the
    // expectations below show the limited values 480 and 6. The transpose of 3 is within range and
    // stays.
    const RollDocumentModel model({rollNote(0, 480)}, {MIDICCEvent(1, 64, 0)}, 0, {}, 1920, 1000, 2, 3);
    EXPECT_TRUE(model.selectedNoteIDs.empty());
    EXPECT_EQ(model.snapTicks, 240u);
    EXPECT_TRUE(model.snapEnabled);
    EXPECT_EQ(model.editVelocity, 80);
    EXPECT_EQ(model.pixelsPerQuarter, 480);  // capped
    EXPECT_EQ(model.noteHeight, 6);          // clamped
    EXPECT_EQ(model.transpose(), 3);
    EXPECT_EQ(model.scrollX, 0);
    EXPECT_EQ(model.scrollY, 0);
    ASSERT_EQ(model.controllerLanes().size(), 1u);
    EXPECT_EQ(model.controllerLanes()[0],
              RollLaneSlot(MIDIControllerOption::velocity(), RollLaneSlot::defaultHeight, RollLaneCurve::step));
    EXPECT_EQ(model.controllerLanes()[0].height, 100);
    EXPECT_EQ(model.blockTicks, 1920u);
    EXPECT_FALSE(model.savedNotesHadOutside);
    EXPECT_FALSE(model.maxEndTickLimit);
    EXPECT_FALSE(model.lastMoveWantedMinStartTick());
    EXPECT_TRUE(model.noteOwners.empty());
    EXPECT_TRUE(model.ccOwners.empty());
    EXPECT_FALSE(model.newNoteOwner);
    EXPECT_EQ(model.notes().size(), 1u);
    EXPECT_EQ(model.ccEvents.size(), 1u);
    EXPECT_EQ(model.tpq, 480u);
    EXPECT_EQ(model.noteRange, 128);

    // Only the initialiser bounds the zoom: small zooms stay, assignments are not clamped.
    RollDocumentModel small({}, {}, 0, {}, 1920, 1, 50, 0);
    EXPECT_EQ(small.pixelsPerQuarter, 1);
    EXPECT_EQ(small.noteHeight, 40);
    small.noteHeight = 80;
    small.pixelsPerQuarter = 2000;
    EXPECT_EQ(small.noteHeight, 80);
    // The grid height follows the assigned row height of 80, beyond the 40 that the initialiser
    // allows.
    EXPECT_EQ(small.gridHeight(), 80 * 128);
}

TEST(RollDocumentModel, TransposeMovesRowsAndIsClampedWhenSet) {
    RollDocumentModel model = modelAtBar(0);
    model.setTranspose(30);
    EXPECT_EQ(model.transpose(), 24);
    model.setTranspose(-30);
    EXPECT_EQ(model.transpose(), -24);
    // 10 - 24 would be negative, so the result stops at 0.
    EXPECT_EQ(model.soundingPitch(10), 0);
    model.setTranspose(24);
    // The upper limit is 255 rather than 127: 250 + 24 = 274 is cut to 255.
    EXPECT_EQ(model.soundingPitch(250), 255);
    EXPECT_EQ(model.soundingPitch(60), 84);

    model.setTranspose(12);
    // Stored pitch 60 sounds as 72, so noteToY places it in row 55 from the top. pitchToY takes
    // the pitch as shown and ignores the transpose.
    EXPECT_DOUBLE_EQ(model.noteToY(60), 10 * (127 - 72));
    EXPECT_DOUBLE_EQ(model.pitchToY(60), 10 * (127 - 60));
    // Row 127 shows pitch 0, and taking off the transpose would give -12, which has to become 0
    // before it is stored as an unsigned pitch.
    EXPECT_EQ(model.yToNote(1275), 0);  // the bottom row: not a negative pitch
    EXPECT_EQ(model.yToNote(5), 115);   // the top row
    EXPECT_EQ(model.yToNote(-5), 115);  // truncated toward zero
    // One point inside the row leads back to the stored pitch 60, so the two conversions undo each
    // other under a transpose.
    EXPECT_EQ(model.yToNote(model.noteToY(60) + 1), 60);
    model.setTranspose(-12);
    // The top row would be 127 + 12 = 139, which no stored pitch can hold, so it stops at 127.
    EXPECT_EQ(model.yToNote(5), 127);
}

TEST(RollDocumentModel, TicksAndCoordinatesConvert) {
    RollDocumentModel model = modelAtBar(0);
    model.pixelsPerQuarter = 120;  // a quarter of a point per tick
    EXPECT_DOUBLE_EQ(model.pixelsPerTick(), 0.25);
    EXPECT_DOUBLE_EQ(model.tickToX(960), 240);
    EXPECT_EQ(model.xToTick(240), 960u);
    // 240.2 points are 960.8 ticks; the fraction is cut off, not rounded.
    EXPECT_EQ(model.xToTick(240.2), 960u);
    EXPECT_EQ(model.xToTick(-10), 0u);
    // The conversion of NaN or an out-of-range double to an integer is undefined in C++, so these
    // inputs need their own results: 0 for NaN, and the largest 32-bit value for 1e12.
    EXPECT_EQ(model.xToTick(std::nan("")), 0u);
    EXPECT_EQ(model.xToTick(1e12), 4294967295u);
}

TEST(RollDocumentModel, ControllerValuesConvertWithTheTopAt127) {
    struct Case {
        double y;
        uint8_t value;
    };
    // The value is (1 - y / height) × 127, cut to a whole number and limited to 0...127: y = 50
    // gives 63.5 and becomes 63, and y = 25 gives 95.25 and becomes 95.
    const Case cases[] = {{0, 127}, {100, 0}, {150, 0}, {-10, 127}, {50, 63}, {99.9, 0}, {25, 95}};
    for (const auto& c : cases) EXPECT_EQ(RollDocumentModel::yToCCValue(c.y, 100), c.value) << c.y;
    EXPECT_DOUBLE_EQ(RollDocumentModel::ccValueToY(127, 100), 0);
    EXPECT_DOUBLE_EQ(RollDocumentModel::ccValueToY(0, 100), 100);
    // 64 maps to a fractional coordinate. Since the way back cuts off fractions, a tiny loss there
    // would show up as 63.
    EXPECT_EQ(RollDocumentModel::yToCCValue(RollDocumentModel::ccValueToY(64, 100), 100), 64);
}

TEST(RollDocumentModel, ClassLevelHelpers) {
    // The available height is divided among the rows and kept within 6...40: 1280 / 128 = 10. Zero
    // rows give the lower limit instead of a division by zero.
    EXPECT_DOUBLE_EQ(RollDocumentModel::verticalFillFloor(1280, 128, 6, 40), 10);
    EXPECT_DOUBLE_EQ(RollDocumentModel::verticalFillFloor(100, 128, 6, 40), 6);
    EXPECT_DOUBLE_EQ(RollDocumentModel::verticalFillFloor(10000, 128, 6, 40), 40);
    EXPECT_DOUBLE_EQ(RollDocumentModel::verticalFillFloor(1, 128, 6, 40), 6);
    EXPECT_DOUBLE_EQ(RollDocumentModel::verticalFillFloor(1280, 0, 6, 40), 6);

    // With an empty selection or a width of 1 point the current zoom, 100, comes back.
    EXPECT_DOUBLE_EQ(RollDocumentModel::zoomToSelectionPpq(0, 1000, 100, 10), 100);
    EXPECT_DOUBLE_EQ(RollDocumentModel::zoomToSelectionPpq(1920, 1, 100, 10), 100);
    // 1920 ticks are four quarters, which would fill 1000 points at 250 each; the result of 200
    // leaves a margin. The next two cases meet the limits 10 and 480.
    EXPECT_DOUBLE_EQ(RollDocumentModel::zoomToSelectionPpq(1920, 1000, 100, 10), 200);
    EXPECT_DOUBLE_EQ(RollDocumentModel::zoomToSelectionPpq(192000, 1000, 100, 10), 10);
    EXPECT_DOUBLE_EQ(RollDocumentModel::zoomToSelectionPpq(100, 1000, 100, 10), 480);

    // The targets are 0, 32, 64, 96 and 127. A value halfway between two goes down, as 16, 48 and
    // 80 show. 112 goes up because 127 is 15 away and 96 is 16 away.
    const std::pair<uint8_t, uint8_t> bends[] = {{16, 0},    {17, 32},  {48, 32}, {80, 64},   {81, 96},
                                                 {112, 127}, {111, 96}, {0, 0},   {127, 127}, {64, 64}};
    for (const auto& [in, out] : bends) EXPECT_EQ(RollDocumentModel::snapPitchBend(in), out) << int(in);
    EXPECT_EQ(RollDocumentModel::pitchBend14Bit(64), 8192);
    // The 7-bit value is multiplied by 128, so 127 gives 16256 and the 14-bit maximum of 16383 is
    // not reached.
    EXPECT_EQ(RollDocumentModel::pitchBend14Bit(127), 16256);
}

TEST(RollDocumentModel, ContentNoteRangeSpansTheStoredPitches) {
    // Without notes there is no range at all, rather than one from 0 to 0.
    EXPECT_FALSE(modelAtBar(0).contentNoteRange());
    const RollDocumentModel model = modelAtBar(0, {rollNote(0, 10, 64), rollNote(0, 10, 40), rollNote(0, 10, 90)});
    EXPECT_EQ(model.contentNoteRange(), (RollNoteRange{40, 90}));
}

TEST(RollDocumentModel, TheFirstLaneTakesANewOptionAndKeepsItsShape) {
    RollDocumentModel model = modelAtBar(0);
    const auto modulation = MIDIControllerOption::cc(1, "Modulation");
    model.setSelectedController(modulation);
    EXPECT_EQ(model.selectedController(), modulation);
    EXPECT_EQ(model.controllerLanes()[0].height, 100);
    EXPECT_EQ(model.controllerLanes()[0].curve, RollLaneCurve::step);

    // Just lane 0 exists, so 1 and -1 are both out of range and must neither add nor change a
    // lane.
    model.setLaneOption(1, MIDIControllerOption::pitchBend());
    model.setLaneOption(-1, MIDIControllerOption::pitchBend());
    ASSERT_EQ(model.controllerLanes().size(), 1u);
    EXPECT_EQ(model.selectedController(), modulation);
    model.setLaneOption(0, modulation);  // the same lane already shows it
    EXPECT_EQ(model.controllerLanes().size(), 1u);
}

TEST(RollDocumentModel, OwnershipIsReplacedWhole) {
    RollDocumentModel model = modelAtBar(0);
    const UUID a = UUID::random();
    const UUID cc = UUID::random();
    model.setOwnership({{a, "A"}}, {{cc, "B"}}, "C");
    EXPECT_EQ(model.ownerOfNote(a), "A");
    EXPECT_EQ(model.ownerOfCC(cc), "B");
    // Note and controller owners are kept in separate maps, so a controller identifier finds
    // nothing among the notes.
    EXPECT_FALSE(model.ownerOfNote(cc));
    EXPECT_EQ(model.newNoteOwner, "C");
    // Empty maps and no owner clear the earlier state; nothing is merged with it.
    model.setOwnership({}, {}, std::nullopt);
    EXPECT_FALSE(model.ownerOfNote(a));
    EXPECT_FALSE(model.newNoteOwner);
}

}  // namespace
}  // namespace qarn
