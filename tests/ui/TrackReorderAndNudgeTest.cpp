/*
 * Checks the arithmetic behind dragging tracks and nudging the transport, then the coalescer that
 * gathers nudges. Rows are first folded into groups, and the drop position is found from those
 * groups. The coalescer adds up requested ticks and delivers the sum when the shared main loop
 * turns or on a flush, so its tests drain that loop by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/MainLoop.h"
#include "ui/TrackReorderMath.h"
#include "ui/TransportNudge.h"

namespace qarn {
namespace track_reorder_nudge_test {

using namespace TrackReorderMath;

// T1 grows from 40 to 70 and then to 90 as its two sub-rows are folded in. The master row ends the
// folding: the automation rows after it extend nothing, and T2 still ends at 130.
TEST(TrackReorderMath, FoldsSubRowsIntoTheTrackAboveAndDropsTheMasterRow) {
    const std::vector<RowRange> rows{{"T1", 0, 40},
                                     {"automation-T1-vol", 40, 70},
                                     {"versions-T1", 70, 90},
                                     {"T2", 90, 130},
                                     {"__master__", 130, 170},
                                     {"automation-master", 170, 200},
                                     {"automation-x", 200, 210}};
    EXPECT_EQ(groupRanges(rows), (std::vector<GroupRange>{{"T1", 0, 90}, {"T2", 90, 130}}));
    // A sub-row with no track above it has nothing to join and is dropped.
    EXPECT_TRUE(groupRanges({{"automation-orphan", 0, 10}}).empty());
    EXPECT_EQ(groupRanges({{"A", 0, 10}, {"B", 10, 20}}), (std::vector<GroupRange>{{"A", 0, 10}, {"B", 10, 20}}));
}

TEST(TrackReorderMath, InsertionPointsAndHeaderDrops) {
    const std::vector<GroupRange> groups{{"T1", 0, 90}, {"T2", 90, 130}};
    // The midpoint of a group decides. T1 spans 0 to 90, so 44.9 inserts before it and 45 already
    // after it; T2 spans 90 to 130 with its midpoint at 110. The second number is the height of
    // the insertion line: a group's top, or the bottom of the last group.
    const struct {
        double y;
        Insertion expected;
    } cases[] = {{-5, {0, 0}}, {44.9, {0, 0}}, {45, {1, 90}}, {109.9, {1, 90}}, {110, {2, 130}}, {500, {2, 130}}};
    for (const auto& c : cases) EXPECT_EQ(insertion(c.y, groups), c.expected) << c.y;
    EXPECT_EQ(insertion(10, {}), (Insertion{0, 0}));

    // The flag means after the named header, so C gives 3, one past the last index. An unknown
    // name has no position.
    const std::vector<std::string> order{"A", "B", "C"};
    EXPECT_EQ(headerInsertion("B", order, false), 1);
    EXPECT_EQ(headerInsertion("B", order, true), 2);
    EXPECT_EQ(headerInsertion("C", order, true), 3);
    EXPECT_EQ(headerInsertion("Z", order, true), std::nullopt);
}

TEST(TransportNudge, StepsAndTargetBars) {
    EXPECT_EQ(TransportNudge::stepTicks(120, false), 120);
    EXPECT_EQ(TransportNudge::stepTicks(120, true), 480);
    // The large step is four times the small one; here 17179869180, which needs 64 bits.
    EXPECT_EQ(TransportNudge::stepTicks(4294967295u, true), 4 * 4294967295ll) << "no 32-bit overflow";

    const std::vector<TimeSignatureSlot> common{TimeSignatureSlot(0, 4, 4)};
    // 3/4 from bar 2 (tick 3840): bars of 1440 ticks after it.
    const std::vector<TimeSignatureSlot> changing{TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(3840, 3, 4)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bars count from 0 and may be fractional. In the last case, bar 1.5 is tick 2880 in 4/4, plus
    // 1920 is 4800, which lies 960 ticks past the change at 3840, or 960/1440 of a 3/4 bar. A
    // negative or NaN bar starts from 0, and a result below 0 is held at 0.
    const struct {
        double bar;
        std::int64_t delta;
        const std::vector<TimeSignatureSlot>* signatures;
        double expected;
    } cases[] = {{0.5, -100000, &common, 0},
                 {1, 480, &common, 1.25},
                 {-3, 960, &common, 0.5},
                 {nan, 480, &common, 0.25},
                 {nan, -480, &common, 0},
                 {2, 720, &changing, 2.5},
                 {1.5, 1920, &changing, 2 + 960.0 / 1440}};
    for (const auto& c : cases) {
        const double bar = TransportNudge::targetBar(c.bar, c.delta, *c.signatures);
        EXPECT_NEAR(bar, c.expected, 1e-9) << c.bar << " " << c.delta;
    }
}

class TransportNudgeCoalescerTest : public ::testing::Test {
protected:
    // The main loop is shared by the process, so it is reset on both sides to keep queued
    // deliveries from reaching another test.
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

TEST_F(TransportNudgeCoalescerTest, RequestsInOneLoopTurnArriveAsOneSum) {
    TransportNudgeCoalescer coalescer;
    std::vector<std::int64_t> applied;
    coalescer.setApply([&](std::int64_t ticks) { applied.push_back(ticks); });

    for (int i = 0; i < 3; ++i) coalescer.request(120);
    EXPECT_TRUE(applied.empty()) << "nothing before the loop turns";
    MainLoop::shared().drain();
    EXPECT_EQ(applied, (std::vector<std::int64_t>{360}));

    // Forward and back in one turn deliver nothing; 0 queues nothing.
    coalescer.request(120);
    coalescer.request(-120);
    coalescer.request(0);
    MainLoop::shared().drain();
    EXPECT_EQ(applied.size(), 1u);

    coalescer.request(60);
    // Delivers the 60 during the call, without a turn of the loop.
    coalescer.flush();
    EXPECT_EQ(applied, (std::vector<std::int64_t>{360, 60}));
    MainLoop::shared().drain();
    EXPECT_EQ(applied.size(), 2u) << "the queued delivery finds nothing after a flush";

    // Each turn has its own sum.
    coalescer.request(-30);
    MainLoop::shared().drain();
    coalescer.request(-30);
    MainLoop::shared().drain();
    // Two entries of -30, not one of -60, because a drain lies between the requests.
    EXPECT_EQ(applied, (std::vector<std::int64_t>{360, 60, -30, -30}));
}

TEST_F(TransportNudgeCoalescerTest, DropsWhatArrivesWithoutAReceiverOrAfterRelease) {
    std::vector<std::int64_t> applied;
    {
        // The inner scope destroys the coalescer while its delivery is still queued on the loop.
        TransportNudgeCoalescer released;
        released.setApply([&](std::int64_t ticks) { applied.push_back(ticks); });
        released.request(240);
    }
    MainLoop::shared().drain();
    EXPECT_TRUE(applied.empty()) << "a coalescer released while queued delivers nothing";

    TransportNudgeCoalescer coalescer;
    // The drain takes these 120 ticks out of the sum with nobody to receive them, so the receiver
    // set next gets 10 and not 130.
    coalescer.request(120);
    MainLoop::shared().drain();
    coalescer.setApply([&](std::int64_t ticks) { applied.push_back(ticks); });
    coalescer.request(10);
    MainLoop::shared().drain();
    EXPECT_EQ(applied, (std::vector<std::int64_t>{10})) << "ticks taken without a receiver are gone";
}

}  // namespace track_reorder_nudge_test
}  // namespace qarn
