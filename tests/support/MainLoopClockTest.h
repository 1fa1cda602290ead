#pragma once
#include <gtest/gtest.h>

#include "platform/MainLoop.h"
#include "support/ManualClock.h"

namespace qarn::testing {

// A test on a fresh main loop whose timed waits follow a manual clock.
class MainLoopClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        clock.driveTaskClock();
    }
    void TearDown() override { MainLoop::resetForTesting(); }

    // Runs what is due now, then moves the clock and runs what became due: work started before the
    // clock moves starts at the earlier time.
    void at(double seconds) {
        MainLoop::shared().drain();
        clock.set(seconds);
        MainLoop::shared().drain();
    }

    ManualClock clock;
};

}  // namespace qarn::testing
