/*
 * Checks two buses that pass interface events to a replaceable handler and return its text, and
 * the tracker that counts distinct recently touched tracks. The mix bus records the touch before
 * it calls the handler, so an event already carries the updated count. Without a handler the
 * answer is an empty string.
 */
#include <gtest/gtest.h>

#include "edit/AutomationLaneVisibilityBus.h"
#include "edit/MixSurfaceVisibilityBus.h"

namespace qarn {
namespace visibility_bus_test {

TEST(MixTouchTracker, WindowRunsFromTheLatestTouch) {
    MixTouchTracker tracker;
    const Date t0(1000);
    // The window is measured from the previous touch, not the first. C comes 90 seconds after the
    // last one and still joins, although B was touched 120 seconds earlier; D comes 91 seconds
    // after C and starts again at 1.
    const struct {
        const char* id;
        double at;
        int64_t count;
    } steps[] = {{"A", 0, 1}, {"B", 20, 2}, {"A", 50, 2}, {"C", 140, 3}, {"D", 231, 1}};
    for (const auto& step : steps) {
        tracker.touch(step.id, t0.addingTimeInterval(step.at));
        EXPECT_EQ(tracker.distinctCount(), step.count) << step.id << " at " << step.at;
    }
}

TEST(VisibilityBuses, WithoutHandlersAnswerEmptyButStillCountTouches) {
    AutomationLaneVisibilityBus lanes;
    EXPECT_EQ(lanes.laneCommitted("T"), "");
    MixSurfaceVisibilityBus mix;
    EXPECT_EQ(mix.effectChainChanged("A"), "");
    EXPECT_EQ(mix.mixSurfaceTouched("bus:Verb"), "");
    EXPECT_EQ(mix.tracker().distinctCount(), 2);
}

TEST(VisibilityBuses, HandlersReceiveTheEventAndTheirAnswerIsReturned) {
    AutomationLaneVisibilityBus lanes;
    lanes.handler() = [](const std::string& id) { return "shown " + id; };
    EXPECT_EQ(lanes.laneCommitted("T1"), "shown T1");

    MixSurfaceVisibilityBus mix;
    std::vector<MixSurfaceVisibilityBus::Event> seen;
    mix.handler() = [&](const MixSurfaceVisibilityBus::Event& event) {
        seen.push_back(event);
        return std::string("ok");
    };
    EXPECT_EQ(mix.effectChainChanged("A"), "ok");
    EXPECT_EQ(mix.mixSurfaceTouched("B"), "ok");
    EXPECT_EQ(mix.mixSurfaceTouched("A"), "ok");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::get<MixSurfaceVisibilityBus::EffectChain>(seen[0]).mixTouches, 1);
    EXPECT_EQ(std::get<MixSurfaceVisibilityBus::MixTouch>(seen[1]).trackID, "B");
    // The third event touches A again, so the count stays at 2 distinct ids.
    EXPECT_EQ(std::get<MixSurfaceVisibilityBus::MixTouch>(seen[2]).mixTouches, 2);
    EXPECT_NE(&AutomationLaneVisibilityBus::shared(), nullptr);
    EXPECT_EQ(AutomationLaneVisibilityBus::shared().get(), AutomationLaneVisibilityBus::shared().get());
}

}  // namespace visibility_bus_test
}  // namespace qarn
