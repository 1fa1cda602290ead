/*
 * Checks snapping in the model and in the SnapMath and Quantize helpers beneath it. The model adds
 * the block's start to a tick, snaps on the song grid and subtracts the start again, so a block
 * that starts off the grid gets uneven local positions. The crossing snap carries state between
 * calls in its current argument, so the order of the steps in those tests matters.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/Quantize.h"
#include "editors/pianoroll/RollTestSupport.h"
#include "editors/pianoroll/SnapMath.h"

namespace qarn {
namespace {

using testing::modelAtBar;
using testing::rollNote;

// Gives the block start directly in song ticks, so a test can place a block off the grid or at a
// fractional tick, such as 100.5.
RollDocumentModel modelAtSongTick(double blockStartTick) {
    return RollDocumentModel({}, {}, blockStartTick, {TimeSignatureSlot(0, 4, 4)}, 7680, 480, 10, 0);
}

TEST(RollSnapping, SnappingWorksInGridTicksFromTheBlockStart) {
    struct Case {
        double blockStartTick;
        uint32_t snap;
        uint32_t tick;
        uint32_t snapped;
        uint32_t creation;
    };
    // With the block at 100 and a step of 240, tick 139 is song tick 239. It rounds to 240, which
    // is local 140, while the creation snap rounds down to song tick 0, which is local -100 and is
    // clamped to 0. At 100.5, song tick 240 is local 139.5, and the fraction is dropped to give
    // 139.
    const Case cases[] = {
        {6720, 480, 250, 480, 0},  // 6970 rounds up to 7200
        {6720, 480, 230, 0, 0},    {6720, 480, 470, 480, 0}, {6720, 480, 480, 480, 480},
        {100, 240, 0, 0, 0},  // the line before lies before the block: clamped to its start
        {100, 240, 200, 140, 140}, {100, 240, 139, 140, 0},  {100.5, 240, 20, 139, 0},  // a fractional base
        {0, 240, 120, 240, 0},                                                          // halves away from zero
    };
    for (const auto& c : cases) {
        RollDocumentModel model = modelAtSongTick(c.blockStartTick);
        model.snapTicks = c.snap;
        SCOPED_TRACE(::testing::Message() << c.blockStartTick << " " << c.tick);
        EXPECT_EQ(model.snappedTick(c.tick), c.snapped);
        EXPECT_EQ(model.creationSnappedTick(c.tick), c.creation);
    }
}

TEST(RollSnapping, SnappingOffOrAZeroStepLeavesTheTick) {
    RollDocumentModel model = modelAtBar(3.5);
    model.snapEnabled = false;
    EXPECT_EQ(model.snappedTick(250), 250u);
    EXPECT_EQ(model.creationSnappedTick(251), 251u);
    model.snapEnabled = true;
    model.snapTicks = 0;
    EXPECT_EQ(model.snappedTick(250), 250u);
    EXPECT_EQ(model.creationSnappedTick(251), 251u);
}

TEST(RollSnapping, TheCrossingSnapHoldsUntilTheNextLineIsCrossed) {
    // Both starts are multiples of the 240-tick step, so the same local positions are expected for
    // each.
    for (double blockStart : {0.0, 6720.0}) {
        const RollDocumentModel model = modelAtSongTick(blockStart);
        double current = 480;
        // From 480 the value holds at 600 and moves at 730, past the line at 720. Going back, 700
        // still holds 720, and only 470 crosses down to 480. Landing exactly on 960 counts as
        // crossing.
        const std::pair<double, int64_t> pointer[] = {{600, 480}, {730, 720}, {700, 720}, {470, 480}, {960, 960}};
        for (const auto& [tick, expected] : pointer) {
            EXPECT_EQ(model.crossingSnapWorldTick(tick, current), expected) << tick;
            EXPECT_EQ(current, expected);
        }
    }
}

TEST(RollSnapping, TheCrossingSnapKeepsPositionsBeforeTheBlock) {
    RollDocumentModel model = modelAtSongTick(100);
    double current = -100;  // on the grid line at song tick 0
    // Song tick 10 has not reached the next line, so the position holds. The returned tick is
    // clamped to 0, but current keeps its place at -100 for the next step.
    EXPECT_EQ(model.crossingSnapWorldTick(-90, current), 0);
    EXPECT_EQ(current, -100);
    EXPECT_EQ(model.crossingSnapWorldTick(150, current), 140);  // crossed the line at song tick 240
    EXPECT_EQ(current, 140);

    model.snapTicks = 0;
    EXPECT_EQ(model.crossingSnapWorldTick(55.7, current), 55);
    EXPECT_EQ(current, 140);  // unchanged without a step

    model.snapEnabled = false;
    // With snapping off, current follows the pointer unclamped, unlike the zero step above, which
    // leaves it alone. The result is still clamped to 0 and loses its fraction.
    EXPECT_EQ(model.crossingSnapWorldTick(-5.5, current), 0);
    EXPECT_EQ(current, -5.5);
    EXPECT_EQ(model.crossingSnapWorldTick(130.7, current), 130);
}

TEST(RollSnapping, SpansPhaseAndPositionLabels) {
    RollDocumentModel model = modelAtBar(3.5, {rollNote(8000, 1000)});
    // The span is the start at 6720, the block's 7680 ticks and a margin of eight bars. The grid
    // span takes the last note's end, 8000 + 1000 = 9000, in place of the block's length when that
    // is larger.
    EXPECT_EQ(model.docSpanTicks(), 6720u + 7680u + 8 * 1920u);
    EXPECT_EQ(model.gridSpanTicks(), 6720u + 9000u + 8 * 1920u);  // the note runs past the block
    model.setNotes({});
    EXPECT_EQ(model.gridSpanTicks(), model.docSpanTicks());

    EXPECT_EQ(model.quantPhaseTicks(240), 0);
    const RollDocumentModel far = modelAtBar(20.25);
    EXPECT_EQ(far.quantPhaseTicks(7), 23040 % 7);
    // A grid of zero gives phase 0, since a remainder by zero is undefined.
    EXPECT_EQ(far.quantPhaseTicks(0), 0);

    EXPECT_EQ(model.formatPosition(0), "4.3.0");
    // Song tick 6720 + 1190 = 7910 is 230 ticks into the fifth bar, which starts at 7680. Bars and
    // beats count from 1, ticks from 0.
    EXPECT_EQ(model.formatPosition(1190), "5.1.230");
    EXPECT_EQ(modelAtBar(0).formatPosition(1919), "1.4.479");
    // In 6/8 a bar has 6 * 240 = 1440 ticks, so tick 1450 is 10 ticks into bar 2.
    EXPECT_EQ(modelAtBar(0, {}, 1920, 6, 8).formatPosition(1450), "2.1.10");
}

TEST(SnapMath, RoundingAndFloors) {
    EXPECT_EQ(SnapMath::snappedRound(uint32_t{120}, uint32_t{240}), 240u);
    EXPECT_EQ(SnapMath::snappedRound(uint32_t{119}, uint32_t{240}), 0u);
    EXPECT_EQ(SnapMath::snappedRound(uint32_t{77}, uint32_t{0}), 77u);
    // The nearest multiple of 240 lies below the largest 32-bit value. With a step of 2^31, the
    // next line would be 2^32, which does not fit.
    EXPECT_EQ(SnapMath::snappedRound(uint32_t{4294967295u}, uint32_t{240}), 4294967280u);
    EXPECT_EQ(SnapMath::snappedRound(uint32_t{4294967295u}, uint32_t{2147483648u}), 4294967295u);  // saturates

    EXPECT_EQ(SnapMath::snappedRound(130.0, 120.0), 120);
    EXPECT_EQ(SnapMath::snappedRound(180.0, 120.0), 240);
    EXPECT_EQ(SnapMath::snappedRound(-180.0, 120.0), -240);
    EXPECT_EQ(SnapMath::snappedRound(77.5, 0.0), 77.5);
    EXPECT_EQ(SnapMath::snappedFloor(250.0, 240.0), 240);
    // The floor goes toward negative infinity, so -10 becomes -240 and not 0.
    EXPECT_EQ(SnapMath::snappedFloor(-10.0, 240.0), -240);
    EXPECT_EQ(SnapMath::snappedFloor(-10.0, -1.0), -10);
}

TEST(SnapMath, CrossingSnap) {
    double current = 480;
    const std::pair<double, double> steps[] = {{600, 480}, {730, 720}, {700, 720}, {470, 480}, {960, 960}};
    for (const auto& [tick, expected] : steps) {
        EXPECT_EQ(SnapMath::crossingSnap(tick, 240, current), expected) << tick;
        EXPECT_EQ(current, expected);
    }
    // A zero step returns the tick clamped to 0 and leaves current where the loop ended.
    EXPECT_EQ(SnapMath::crossingSnap(-30, 0, current), 0);
    EXPECT_EQ(current, 960);
    current = -500;
    // Here the clamp reaches current as well, so a position before 0 is not kept.
    EXPECT_EQ(SnapMath::crossingSnap(-100, 240, current), 0);
    EXPECT_EQ(current, 0);
}

TEST(Quantize, MovesTowardTheGridByStrength) {
    struct Case {
        double tick, grid, strength, result;
    };
    // Tick 130 lies 10 past the line at 120, so strength 0.5 moves it by 5. Strength is clamped to
    // 0...1: 2 acts as 1 and -1 as 0. A grid of 0 leaves the tick, and halves go away from zero on
    // both sides.
    const Case cases[] = {{130, 120, 0.5, 125}, {130, 120, 2, 120}, {130, 120, -1, 130},
                          {130, 0, 1, 130},     {180, 120, 1, 240}, {-180, 120, 1, -240}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Quantize::quantized(c.tick, c.grid, c.strength), c.result);
}

}  // namespace
}  // namespace qarn
