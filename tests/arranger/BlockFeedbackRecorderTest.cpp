/*
 * Checks the per-action counters, the round trip between actions and their names, and the debug
 * line that a recording writes. Counters and the debug switch are static state shared by the tests
 * in a process, so each test resets the counters before it counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/AIDebug.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn {
namespace {

TEST(BlockFeedbackRecorder, CountsEachActionAndResets) {
    BlockFeedbackRecorder::reset();
    for (auto action : BlockFeedbackRecorder::allActions) EXPECT_EQ(BlockFeedbackRecorder::count(action), 0);
    for (int i = 0; i < 3; ++i) BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::edited, false);
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::edited), 3);
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::created), 0);
    BlockFeedbackRecorder::reset();
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::edited), 0);

    for (auto action : BlockFeedbackRecorder::allActions) {
        EXPECT_EQ(BlockFeedbackRecorder::actionFromString(BlockFeedbackRecorder::toString(action)), action);
    }
    // Names match by case: the action written as "created" is not found under "Created".
    EXPECT_FALSE(BlockFeedbackRecorder::actionFromString("Created").has_value());
}

TEST(BlockFeedbackRecorder, WritesOneDebugLineOnlyWhileDebuggingIsOn) {
    testing::TempDir home(true);
    BlockFeedbackRecorder::reset();
    {
        // The inner scope ends this capture before the second one starts, so the later count of
        // one message covers a single recording.
        testing::LogCapture log;
        BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::created, true);
        EXPECT_TRUE(log.messages().empty());
    }
    // The counter rises even though debugging is off; the switch governs only the log line.
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::created), 1);

    AIDebug::enabled = true;
    testing::LogCapture log;
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::created, true);
    // Comes before the ASSERT, which leaves the test on failure and would otherwise let debugging
    // stay on for later tests.
    AIDebug::resetForTesting();
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "[AI-Debug] TD-475 行为埋点：created hasAnnotation=true");
}

}  // namespace
}  // namespace qarn
