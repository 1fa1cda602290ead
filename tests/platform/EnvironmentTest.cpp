/*
 * Checks that a test process is recognised as one, and that a TempDir built with true publishes
 * its path in an environment variable, then removes variable and directory at scope end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Environment.h"
#include "support/TempDir.h"

namespace qarn {

TEST(Environment, TestProgramsAreMarked) { EXPECT_TRUE(environment::isRunningTests()); }

TEST(Environment, TempDirIsShortAndSetsAppSupportHome) {
    std::string path;
    {
        testing::TempDir dir(true);
        path = dir.path();
        EXPECT_EQ(path.rfind("/tmp/q-", 0), 0u);
        EXPECT_EQ(environment::get("QARN_APP_SUPPORT_HOME"), path);
    }
    EXPECT_FALSE(environment::get("QARN_APP_SUPPORT_HOME").has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace qarn
