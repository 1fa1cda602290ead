#include <gtest/gtest.h>

#include "library/TrackSoundResolver.h"
#include "platform/Environment.h"

int main(int argc, char** argv) {
    qarn::environment::markRunningTests();
    qarn::TrackSoundResolver::installNameSource();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
