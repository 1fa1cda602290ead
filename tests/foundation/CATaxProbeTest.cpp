/*
 * Checks that the probe counts layer resizes per label only while its switch is on, and that a
 * reset empties the counts.
 */
#include <gtest/gtest.h>

#include "foundation/CATaxProbe.h"

namespace qarn {
namespace {

TEST(CATaxProbe, CountsOnlyWhileEnabled) {
    CATaxProbe::resetForTest();
    CATaxProbe::isEnabled = false;
    CATaxProbe::noteLayerResize("track", 1.0);
    EXPECT_TRUE(CATaxProbe::resizeCountsForTesting().empty());

    CATaxProbe::isEnabled = true;
    CATaxProbe::noteLayerResize("track", 1.0);
    CATaxProbe::noteLayerResize("track", 9.0);
    CATaxProbe::noteLayerResize("ruler", 0);
    EXPECT_EQ(CATaxProbe::resizeCountsForTesting(), (std::map<std::string, int>{{"track", 2}, {"ruler", 1}}));

    CATaxProbe::resetForTest();
    EXPECT_TRUE(CATaxProbe::resizeCountsForTesting().empty());
    // The switch is static, so it is turned off again for the tests that follow.
    CATaxProbe::isEnabled = false;
}

}  // namespace
}  // namespace qarn
