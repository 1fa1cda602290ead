/*
 * Feeds peaks for string keys into a TrackLevelStore and checks what it publishes, displays and
 * reports as overloaded. Time comes from a manual clock that starts at 100 s, while the ballistics
 * timer ticks on the main loop, so a test advances the clock first and then runs the loop, or
 * calls stepBallistics itself. An update is either published at once or waits for a later one that
 * the 1/30 s limit lets through. Published peaks are the targets that the display and hold values
 * follow. The main loop is shared state, so the fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mix/TrackLevelStore.h"
#include "platform/MainLoop.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace {

class TrackLevelStoreTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override {
        // The store goes first, while the loop that its timer ticks on is still in place.
        store.reset();
        MainLoop::resetForTesting();
    }

    // Runs the main loop until the ballistics timer has stepped the display of `key` to `db`.
    void runUntilDisplayReaches(const std::string& key, float db) {
        // The loop runs in real time but the ballistics measure the manual clock, so while that
        // clock stands still, extra ticks move the display no further. A failure here returns from
        // this helper alone; the calling test goes on.
        ASSERT_TRUE(MainLoop::shared().runUntil(
            [&] { return std::fabs(store->displayLevel(key).display[0] - db) < 0.01f; }, testing::kPatience))
            << "display " << store->displayLevel(key).display[0] << ", expected " << db;
    }

    // Declared before the store, whose initializer takes the clock's function. Members are
    // destroyed in reverse order, so the clock also outlives the store.
    testing::ManualClock clock{100.0};
    std::shared_ptr<TrackLevelStore> store = TrackLevelStore::create(clock.function());
};

// About −6.02 dB. Taking it from the store's own conversion lets the tests below compare display
// values exactly.
const float minus6 = MeterBallistics::linearToDB(0.5f);

TEST_F(TrackLevelStoreTest, PeaksArePublishedAtMostEveryThirtiethOfASecond) {
    int publications = 0;
    // Subscribing does not call the handler by itself, or the first update would bring the count
    // to 2.
    auto watch = store->levels.subscribe([&](const TrackLevelStore::Levels&) { ++publications; });
    store->update("A", {0.5f, 0.5f});
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(store->level("A"), (std::vector<float>{0.5f, 0.5f}));

    // 0.01 s is less than 1/30 s, so both of these updates wait: A still reads its old peaks and B
    // has no entry yet.
    clock.advance(0.01);
    store->update("A", {0.7f, 0.7f});
    store->update("B", {0.2f});
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(store->level("A"), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_FALSE(store->isInstalled("B"));

    // 1/30 s after the first publication, the waiting peaks go out with the next update.
    clock.advance(0.03);
    store->update("C", {0.1f, 0.1f});
    EXPECT_EQ(publications, 2);
    EXPECT_EQ(store->level("A"), (std::vector<float>{0.7f, 0.7f}));
    EXPECT_EQ(store->level("B"), (std::vector<float>{0.2f}));
    EXPECT_TRUE(store->isInstalled("C"));
    // Counts the calls to update, including the two that waited, not the two publications.
    EXPECT_EQ(store->updateCountForTest(), 4);
}

TEST_F(TrackLevelStoreTest, OverloadShowsForOneAndAHalfSecondsAboveFullScale) {
    const UUID monitored = UUID::random();
    const UUID plain = UUID::random();
    store->monitorTrackIDs.set({monitored});
    // The four updates share one instant, so just the first is published. The overload check still
    // sees the others, which means that an overload is noted on update and not on publication.
    store->update("clip", {0.2f, 1.2f});
    store->update("full", {1.0f, 1.0f});
    store->update(TrackLevelStore::monitorPrefix + monitored.string(), {1.5f});
    store->update(TrackLevelStore::monitorPrefix + plain.string(), {1.5f});

    struct Case {
        std::string key;
        bool overloaded;
    };
    // One channel above 1.0 is enough for "clip", while exactly 1.0 is not an overload. Both
    // monitor entries peak at 1.5, but a bare track key takes on its monitor entry's overload only
    // if the track is in monitorTrackIDs.
    const std::vector<Case> cases{
        {"clip", true}, {"full", false}, {monitored.string(), true}, {plain.string(), false}, {"never", false}};
    for (const Case& c : cases) EXPECT_EQ(store->isOverloaded(c.key), c.overloaded) << c.key;
    clock.advance(1.499);
    EXPECT_TRUE(store->isOverloaded("clip"));
    EXPECT_TRUE(store->isOverloaded(monitored.string()));
    // This completes 1.5 s, and the end point itself no longer counts as overloaded.
    clock.advance(0.001);
    EXPECT_FALSE(store->isOverloaded("clip"));
    EXPECT_FALSE(store->isOverloaded(monitored.string()));
}

// A peak of 0.5 and then silence: the bar falls 20 dB/s, the marker holds 1.5 s from the first
// publication and then falls too, and the timer stops once both are at the floor. The clock moves
// 0.1 s at a time; the timer's ticks step the ballistics.
TEST_F(TrackLevelStoreTest, AfterAPeakAndSilenceTheMeterFallsHoldsAndSettles) {
    store->update("A", {0.5f, 0.5f});
    EXPECT_FLOAT_EQ(store->displayLevel("A").display[0], minus6);
    EXPECT_FALSE(store->isBallisticsTimerRunning());  // the meter stands at its target

    clock.advance(0.05);
    store->update("A", {0.0f, 0.0f});
    EXPECT_TRUE(store->isBallisticsTimerRunning());
    // The fall covers the time since the last publication: 0.05 s at 20 dB/s is 1 dB, so the bar
    // stands near −7.02 dB.
    float display = minus6 - 1.0f;
    EXPECT_NEAR(store->displayLevel("A").display[0], display, 0.01);

    int step = 0;
    while (store->isBallisticsTimerRunning()) {
        // Bounds the loop, so a timer that failed to stop would fail the test instead of hanging
        // it.
        ASSERT_LT(++step, 60);
        clock.advance(0.1);
        display -= 2.0f;
        runUntilDisplayReaches("A", display);
        const auto shown = store->displayLevel("A");
        // Held until 101.5 (the first publication at 100 plus 1.5 s), then 2 dB per step.
        const double now = clock.now();
        // Step n is at 100.05 + 0.1 n. Step 14 is at 101.45 and still holds; step 15 is at 101.55
        // and has fallen once, to about −8.02 dB. The small tolerance absorbs the rounding of the
        // summed clock, and the max keeps the marker from dropping below the bar.
        const float hold = now < 101.5 - 1e-9 ? minus6 : std::max(display, minus6 - 2.0f * float(step - 14));
        EXPECT_NEAR(shown.hold[0], hold, 0.01) << "step " << step;
        EXPECT_NEAR(shown.hold[1], hold, 0.01) << "step " << step;
    }
    // The marker is the last to settle: 27 falls of 2 dB after step 14 take it from −6.02 to
    // −60.02 dB at step 41, whereas step 40 leaves it at −58.02. The bar passed −60 dB back at
    // step 27.
    EXPECT_EQ(step, 41);
    const auto settled = store->displayLevel("A");
    EXPECT_LE(settled.hold[0], -59.95f);

    // Nothing moves until the next publication.
    clock.advance(1.0);
    MainLoop::shared().runFor(0.1);
    EXPECT_EQ(store->displayLevel("A"), settled);
    EXPECT_FALSE(store->isBallisticsTimerRunning());
}

TEST_F(TrackLevelStoreTest, ATickStepsOnlyOnceThePublicationsHavePaused) {
    store->update("A", {0.5f, 0.5f});
    clock.advance(0.05);
    store->update("A", {0.0f, 0.0f});
    const float afterPublication = store->displayLevel("A").display[0];
    ASSERT_TRUE(store->isBallisticsTimerRunning());

    // Ticks do run during this 0.1 s, but only 0.021 s has passed on the manual clock since the
    // publication, which is still too soon for a step.
    clock.advance(0.021);
    MainLoop::shared().runFor(0.1);
    EXPECT_EQ(store->displayLevel("A").display[0], afterPublication);

    // Now 0.0221 s has passed and a tick may step. The fall covers the whole time since the
    // publication, about 0.44 dB, and not just the last 0.0011 s.
    clock.advance(0.0011);
    runUntilDisplayReaches("A", afterPublication - 20.0f * 0.0221f);
}

TEST_F(TrackLevelStoreTest, OneStepFallsForAtMostATenthOfASecondAndNeverRises) {
    store->update("A", {0.5f, 0.5f});
    clock.advance(0.05);
    store->update("A", {0.0f, 0.0f});
    const float start = store->displayLevel("A").display[0];
    struct Case {
        double advance;
        float fall;
    };
    float expected = start;
    // 5 s counts as 0.1 s and falls 2 dB; 0.03 s falls 0.6 dB. A clock that goes back by 3 s
    // causes no fall, but the step still takes the new time as its reference. Otherwise the final
    // 0.1 s would still lie before the old reference and would not fall by 2 dB.
    for (const Case& c : {Case{5.0, 2.0f}, Case{0.03, 0.6f}, Case{-3.0, 0.0f}, Case{0.0, 0.0f}, Case{0.1, 2.0f}}) {
        clock.advance(c.advance);
        store->stepBallistics();
        expected -= c.fall;
        EXPECT_NEAR(store->displayLevel("A").display[0], expected, 0.001) << c.advance;
    }
}

TEST_F(TrackLevelStoreTest, ChangesBelowTheScaleAreNotRepublished) {
    int publications = 0;
    auto watch = store->displayLevels.subscribe([&](const TrackLevelStore::DisplayLevels&) { ++publications; });
    store->update("A", {0.0005f, 0.0005f});  // −66 dB: a new key is a change
    EXPECT_EQ(publications, 1);
    // 0.04 s is beyond the 1/30 s limit, so a count that stays at 1 comes from comparing the
    // levels and not from the rate limit.
    clock.advance(0.04);
    store->update("A", {0.0008f, 0.0008f});  // −62 dB: looks the same
    EXPECT_EQ(publications, 1);
    clock.advance(0.04);
    store->update("A", {0.01f, 0.01f});  // −40 dB
    EXPECT_EQ(publications, 2);
}

TEST_F(TrackLevelStoreTest, ZeroAllSilencesEveryKeyAndDropsWhatWaits) {
    store->update("A", {0.5f, 0.5f});
    clock.advance(0.01);
    store->update("B", {0.7f, 0.7f});  // waits
    // Takes effect at once, although only 0.01 s has passed since the last publication.
    store->zeroAll();
    EXPECT_EQ(store->level("A"), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FALSE(store->isInstalled("B"));
    // The peaks are zero now, but the bar still has to fall, so the timer runs.
    EXPECT_TRUE(store->isBallisticsTimerRunning());

    clock.advance(0.05);
    // This update would have carried B along if its peaks were still waiting. A stays installed,
    // with silent channels.
    store->update("C", {0.1f, 0.1f});
    EXPECT_FALSE(store->isInstalled("B"));
    EXPECT_TRUE(store->isInstalled("A"));
}

TEST_F(TrackLevelStoreTest, LevelsMergeWithTheMonitorChannelChannelWise) {
    store->update("mono", {0.3f});
    store->update("monitor:mono", {0.1f, 0.6f});
    store->update("stereo", {0.4f, 0.2f});
    store->update("empty", {});
    clock.advance(0.04);
    store->update("monitor:single", {0.2f});  // publishes what waited too
    struct Case {
        std::string key;
        std::optional<std::string> monitor;
        std::vector<float> expected;
    };
    // Merging takes the larger peak of each channel: "stereo" {0.4, 0.2} with {0.1, 0.6} gives
    // {0.4, 0.6}. A key with no entry reads as two silent channels, unless a monitor entry exists
    // to stand in for it. An entry without channels merged with the single 0.2 yields that peak on
    // both sides.
    const std::vector<Case> cases{
        {"mono", "monitor:mono", {0.3f, 0.6f}},    {"mono", std::nullopt, {0.3f}},
        {"mono", "monitor:missing", {0.3f}},       {"stereo", "monitor:mono", {0.4f, 0.6f}},
        {"missing", std::nullopt, {0.0f, 0.0f}},   {"missing", "monitor:mono", {0.1f, 0.6f}},
        {"empty", "monitor:single", {0.2f, 0.2f}},
    };
    for (const Case& c : cases) EXPECT_EQ(store->level(c.key, c.monitor), c.expected) << c.key;
}

TEST_F(TrackLevelStoreTest, DisplayLevelsMergeWithTheMonitorChannelOrStandForIt) {
    const UUID track = UUID::random();
    const std::string key = track.string();
    const std::string monitor = TrackLevelStore::monitorPrefix + key;
    store->update(monitor, {0.5f});
    const float silence = MeterBallistics::belowFloorDB;
    // Only the monitor entry exists: it stands for the track unchanged.
    EXPECT_EQ(store->displayLevel(key, monitor), (TrackLevelStore::DisplayLevel{{minus6}, {minus6}}));
    EXPECT_EQ(store->displayLevel(key), (TrackLevelStore::DisplayLevel{{silence, silence}, {silence, silence}}));
    EXPECT_EQ(store->displayLevelMerged(track),
              (TrackLevelStore::DisplayLevel{{silence, silence}, {silence, silence}}));
    // The merged reading looks at the monitor entry only for tracks in this set; before this line
    // the same call returned silence.
    store->monitorTrackIDs.set({track});
    EXPECT_EQ(store->displayLevelMerged(track), (TrackLevelStore::DisplayLevel{{minus6}, {minus6}}));

    clock.advance(0.05);
    // 1.0 is 0 dB and 0.1 is −20 dB. The monitor's single channel counts against both, so the left
    // keeps 0 dB and the right is raised to −6.02 dB.
    store->update(key, {1.0f, 0.1f});
    const auto merged = store->displayLevelMerged(track);
    EXPECT_EQ(merged.display, (std::vector<float>{0.0f, minus6}));
    EXPECT_EQ(merged.hold, (std::vector<float>{0.0f, minus6}));
    EXPECT_EQ(store->levelMerged(track), (std::vector<float>{1.0f, 0.5f}));
}

TEST_F(TrackLevelStoreTest, TheTimerKeepsNoStoreAlive) {
    store->update("A", {0.5f, 0.5f});
    clock.advance(0.05);
    store->update("A", {0.0f, 0.0f});
    ASSERT_TRUE(store->isBallisticsTimerRunning());
    // The fixture holds the one strong reference in the test. If the running timer held another,
    // the weak pointer would not expire after the reset.
    std::weak_ptr<TrackLevelStore> weak = store;
    store.reset();
    EXPECT_TRUE(weak.expired());
    clock.advance(0.1);
    // Gives a tick that is still due the chance to run after the store is gone; it must not touch
    // the store.
    MainLoop::shared().runFor(0.1);
}

}  // namespace
}  // namespace qarn
