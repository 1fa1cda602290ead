#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "foundation/TimeStamper.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

TEST(TimeStamper, LocalTimeInFileNameForm) {
    {
        // Eight hours east of UTC, written without a time-zone database.
        testing::ScopedEnv tz("TZ", "XST-8");
        testing::ScopedEnv lang("LC_ALL", "ar_EG.UTF-8");
        tzset();
        // 2025-02-03 01:05:07 UTC
        EXPECT_EQ(TimeStamper::timestamp(1738544707), "20250203_090507");
        EXPECT_EQ(TimeStamper::timestamp(1738544707 + 12 * 3600), "20250203_210507");
    }
    tzset();
    EXPECT_TRUE(std::regex_match(TimeStamper::timestamp(), std::regex("[0-9]{8}_[0-9]{6}")));
}

}  // namespace
}  // namespace qarn
