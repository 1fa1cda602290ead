#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "account/QarnAccountSession.h"
#include "library/TrackSoundResolver.h"
#include "platform/Environment.h"

int main(int argc, char** argv) {
    qarn::environment::markRunningTests();
    // Process-wide stores that a test does not point at a folder of its own (the tool usage
    // counter, the cache ledger) write below the build folder, never into the user's home.
    const std::filesystem::path home = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                       "test-home";
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 0);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 0);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 0);
    // The services the application installs at start-up, so tests see what users see.
    qarn::TrackSoundResolver::installNameSource();
    qarn::QarnAccountSession::installMaker();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
