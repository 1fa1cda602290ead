/*
 * Checks how automation lanes become track volumes and pans, and how playback positions are cut
 * into evenly spaced marks. A table of cases feeds lanes, parent-to-layer links and manual values
 * into one static call and compares the five parts of its result, and a second test reads changing
 * lanes at chosen ticks. Each of these calls gets its whole input as arguments. The scheduler
 * instead carries its next position from one request to the following one, so the order of calls
 * in its tests matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "audio/playback/AggregateAutomationResolver.h"
#include "audio/playback/ControlMarkScheduler.h"

namespace qarn {
namespace {

using Lanes = std::map<std::string, std::vector<AutomationLane>>;
using Values = std::map<std::string, float>;

AutomationLane laneOf(AutomationTarget target, std::vector<AutomationPoint> points, bool muted = false) {
    AutomationLane lane;
    lane.target = std::move(target);
    lane.points = std::move(points);
    lane.isMuted = muted;
    return lane;
}

// A lane that reads `value` at every tick (its one point is held on both sides).
AutomationLane flat(AutomationTarget target, float value, bool muted = false) {
    return laneOf(std::move(target), {{0, value, AutomationPoint::Interpolation::linear}}, muted);
}

// The cases fill this with positional braces, so the field order is part of the table. Swapping
// two members of the same type, such as the manual volumes and pans, would still compile and
// change what the rows mean.
struct ResolveCase {
    const char* name;
    Lanes automation;
    std::map<std::string, std::vector<std::string>> layers;
    Values manualVolumes;
    Values manualPans;
    std::uint32_t tick = 0;
    bool holds = true;
    std::set<std::string> writing;
    AggregateAutomationResolver::Output expected;
};

TEST(AggregateAutomationResolverTest, FoldsParentsOntoLayersAndClamps) {
    const auto vol = AutomationTarget::volume();
    const auto pan = AutomationTarget::pan();
    // Any identifier will do: the one case that uses it expects effect lanes to leave the result
    // empty.
    const UUID slot = UUID::random();
    // Outside its two points, read without holding the ends: no value at tick 0.
    const AutomationLane late = laneOf(
        vol, {{100, -20, AutomationPoint::Interpolation::linear}, {200, -10, AutomationPoint::Interpolation::linear}});
    // A pan lane runs from 0 to 1 and comes out as -100 to 100, so 0.75 gives 0.75 * 200 - 100 =
    // 50, and 50 on top of a manual 70 is cut from 120 to 100. Volumes add in dB: the layer's own
    // lane replaces its manual -20, so -2 plus the parent's manual -3 is -5. Under two parents the
    // layer takes A's -6 and not B's -10, giving -7, while both parents still report their lane
    // values.
    const std::vector<ResolveCase> cases = {
        {"layer under a parent lane adds the parent's dB",
         {{"P", {flat(vol, -6)}}},
         {{"P", {"L"}}},
         {{"L", -3}, {"P", 0}},
         {},
         0,
         true,
         {},
         {{{"L", -9}}, {}, {{"P", -6}}, {}, {"L"}}},
        {"parent pan folds onto the layer's manual pan, clamped",
         {{"P", {flat(pan, 0.75f)}}},
         {{"P", {"L"}}},
         {},
         {{"L", 70}},
         0,
         true,
         {},
         {{}, {{"L", 100}}, {}, {{"P", 50}}, {"L"}}},
        {"a parent without live layers gives nothing but its lane value",
         {{"P", {flat(vol, -4)}}},
         {{"P", {}}},
         {},
         {},
         0,
         true,
         {},
         {{}, {}, {{"P", -4}}, {}, {}}},
        {"a muted lane keeps the track at its manual volume",
         {{"T", {flat(vol, -30, true)}}},
         {},
         {{"T", -2}},
         {},
         0,
         true,
         {},
         {{{"T", -2}}, {}, {}, {}, {"T"}}},
        {"a track being written keeps its manual volume",
         {{"T", {flat(vol, -30)}}},
         {},
         {{"T", -5}},
         {},
         0,
         true,
         {"T"},
         {{{"T", -5}}, {}, {}, {}, {"T"}}},
        {"no lane value and no manual volume gives 0 dB",
         {{"T", {late}}},
         {},
         {},
         {},
         0,
         false,
         {},
         {{{"T", 0}}, {}, {}, {}, {"T"}}},
        {"a manual +9 dB without a lane value is clamped to +6",
         {{"T", {late}}},
         {},
         {{"T", 9}},
         {},
         0,
         false,
         {},
         {{{"T", 6}}, {}, {}, {}, {"T"}}},
        {"master lanes and effect lanes change nothing",
         {{"__master__", {flat(vol, -12)}}, {"T", {flat(AutomationTarget::effectMix(slot), 0.5f)}}},
         {},
         {{"T", -1}},
         {},
         0,
         true,
         {},
         {}},
        {"a later lane of a kind overwrites an earlier one; lanes clamp",
         {{"T", {flat(vol, -200), flat(vol, 12), flat(pan, 2)}}},
         {},
         {},
         {},
         0,
         true,
         {},
         {{{"T", 6}}, {{"T", 100}}, {{"T", 6}}, {{"T", 100}}, {"T"}}},
        {"a layer under two parents keeps the first",
         {{"A", {flat(vol, -6)}}, {"B", {flat(vol, -10)}}},
         {{"A", {"L"}}, {"B", {"L"}}},
         {{"L", -1}},
         {},
         0,
         true,
         {},
         {{{"L", -7}}, {}, {{"A", -6}, {"B", -10}}, {}, {"L"}}},
        {"a layer's own lane adds to the parent's manual volume",
         {{"L", {flat(vol, -2)}}},
         {{"P", {"L"}}},
         {{"P", -3}, {"L", -20}},
         {},
         0,
         true,
         {},
         {{{"L", -5}}, {}, {{"L", -2}}, {}, {"L"}}},
        {"a lane value that is not a number counts as none",
         {{"T", {flat(vol, std::numeric_limits<float>::quiet_NaN())}}},
         {},
         {{"T", -4}},
         {},
         0,
         true,
         {},
         {{{"T", -4}}, {}, {}, {}, {"T"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = AggregateAutomationResolver::resolve(c.automation, c.layers, c.manualVolumes, c.manualPans,
                                                              c.tick, c.holds, c.writing);
        // The maps are compared exactly, without a tolerance, so new rows need inputs that floats
        // hold exactly, as whole decibels and 0.75 are.
        EXPECT_EQ(out.volumes, c.expected.volumes);
        EXPECT_EQ(out.pans, c.expected.pans);
        EXPECT_EQ(out.laneVolumes, c.expected.laneVolumes);
        EXPECT_EQ(out.lanePans, c.expected.lanePans);
        // This set holds the tracks that receive a value. A parent with layers is missing from it
        // even when its lane values are reported.
        EXPECT_EQ(out.affectedTrackIDs, c.expected.affectedTrackIDs);
    }
}

TEST(AggregateAutomationResolverTest, EvaluatesLanesAtTheTick) {
    const Lanes automation = {{"T",
                               {laneOf(AutomationTarget::volume(), {{0, -24, AutomationPoint::Interpolation::linear},
                                                                    {960, 0, AutomationPoint::Interpolation::linear}}),
                                laneOf(AutomationTarget::pan(), {{0, 0, AutomationPoint::Interpolation::step},
                                                                 {960, 1, AutomationPoint::Interpolation::linear}})}}};
    // Tick 480 is halfway, so the linear volume is midway between -24 and 0. The pan's first point
    // is a step and holds 0 up to the next point, which gives -100; a linear one would have
    // reached 0.5, the centre.
    const auto mid = AggregateAutomationResolver::resolve(automation, {}, {}, {}, 480, true, {});
    EXPECT_FLOAT_EQ(mid.volumes.at("T"), -12);
    EXPECT_FLOAT_EQ(mid.pans.at("T"), -100);
    // At the tick of the second point its own value counts already, so the step has ended and pan
    // 1 reads as 100.
    const auto end = AggregateAutomationResolver::resolve(automation, {}, {}, {}, 960, true, {});
    EXPECT_FLOAT_EQ(end.volumes.at("T"), 0);
    EXPECT_FLOAT_EQ(end.pans.at("T"), 100);
}

TEST(ControlMarkSchedulerTest, HandsOutEachMarkOnceBlockByBlock) {
    ControlMarkScheduler scheduler;
    scheduler.stride = ControlMarkScheduler::strideFor(48000);
    EXPECT_EQ(scheduler.stride, 960u);
    // The argument is an exclusive end. The marks below 4096 are handed out and 4800, the first
    // one past it, is remembered for the next request.
    EXPECT_EQ(scheduler.marks(4096), (std::vector<std::uint64_t>{0, 960, 1920, 2880, 3840}));
    EXPECT_EQ(scheduler.next, 4800u);
    EXPECT_TRUE(scheduler.marks(4800).empty());  // already at the end
    EXPECT_EQ(scheduler.marks(8192), (std::vector<std::uint64_t>{4800, 5760, 6720, 7680}));
    // An end behind the remembered position returns nothing and leaves that position alone, as the
    // next line confirms with 8640.
    EXPECT_TRUE(scheduler.marks(100).empty());  // never moves back
    EXPECT_EQ(scheduler.next, 8640u);
}

TEST(ControlMarkSchedulerTest, StrideIsTwentyMillisecondsAndNeverZero) {
    // The stride is the rate times 0.02, rounded: 44100 gives 882. A rate of 10 gives 0.2, which
    // rounds to 0 and is raised to 1, and negative or non-finite rates also end at 1.
    const std::vector<std::pair<double, std::uint64_t>> cases = {
        {44100, 882},
        {22050, 441},
        {48000, 960},
        {25, 1},  // 0.5 rounds away from zero
        {10, 1},
        {0, 1},
        {-48000, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& [rate, stride] : cases) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(ControlMarkScheduler::strideFor(rate), stride);
    }
    // A stride of zero set directly, past strideFor, has to act as 1. Otherwise the position would
    // not advance and the request could not finish.
    ControlMarkScheduler zero{0, 0};
    EXPECT_EQ(zero.marks(3), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(ControlMarkSchedulerTest, StopsAtTheLargestPosition) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // After top - 5 another step of 10 would wrap round to 4 and hand out marks from the start
    // again. The second request shows that the scheduler has stopped instead.
    ControlMarkScheduler scheduler{10, top - 15};
    EXPECT_EQ(scheduler.marks(top), (std::vector<std::uint64_t>{top - 15, top - 5}));
    EXPECT_TRUE(scheduler.marks(top).empty());
}

}  // namespace
}  // namespace qarn
