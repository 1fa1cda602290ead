#include <gtest/gtest.h>

#include "account/QarnAccountSession.h"
#include "library/TrackSoundResolver.h"
#include "platform/Environment.h"

int main(int argc, char** argv) {
    qarn::environment::markRunningTests();
    // The services the application installs at start-up, so tests see what users see.
    qarn::TrackSoundResolver::installNameSource();
    qarn::QarnAccountSession::installMaker();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
