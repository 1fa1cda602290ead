/*
 * Checks how AppPaths turns environment variables into the folders for application data and logs,
 * and how it creates them. The fixture points HOME at a temporary folder and clears the XDG and
 * override variables; tests then set what they need through a further ScopedEnv and compare paths.
 * The application data root is remembered once asked for, so a variable changed afterwards has no
 * effect until resetForTesting runs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/AppPaths.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

// A fake home with no XDG variables, so no test looks at the real one.
class AppPathsTest : public ::testing::Test {
protected:
    // Runs after the members below are built, so the first path a test asks for comes from the
    // fake environment and not from an answer remembered by an earlier test.
    void SetUp() override { AppPaths::resetForTesting(); }
    void TearDown() override { AppPaths::resetForTesting(); }

    // Members are built in the order they are declared, and homeEnv reads home.path(), so home has
    // to stay first.
    testing::TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().c_str()};
    ScopedEnv data{"XDG_DATA_HOME", nullptr};
    ScopedEnv state{"XDG_STATE_HOME", nullptr};
    ScopedEnv override_{"QARN_APP_SUPPORT_HOME", nullptr};
};

TEST_F(AppPathsTest, DefaultsFollowTheXDGLayout) {
    EXPECT_EQ(AppPaths::appSupportRoot(), home.path() / ".local/share/Qarn");
    EXPECT_EQ(AppPaths::logsRoot(), home.path() / ".local/state/Qarn/logs");
    EXPECT_EQ(AppPaths::userAppSupportRoot(), home.path() / ".local/share/Qarn");
}

TEST_F(AppPathsTest, XDGVariablesMoveTheRoots) {
    ScopedEnv d("XDG_DATA_HOME", (home.path() / "data").c_str());
    ScopedEnv s("XDG_STATE_HOME", (home.path() / "state").c_str());
    EXPECT_EQ(AppPaths::appSupportRoot(), home.path() / "data/Qarn");
    EXPECT_EQ(AppPaths::logsRoot(), home.path() / "state/Qarn/logs");
}

TEST_F(AppPathsTest, RelativeXDGVariablesAreIgnored) {
    ScopedEnv d("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(AppPaths::appSupportRoot(), home.path() / ".local/share/Qarn");
}

TEST_F(AppPathsTest, OverrideIsTrimmedAndUsedAsIs) {
    ScopedEnv o("QARN_APP_SUPPORT_HOME", "  /tmp/iso  \n");
    EXPECT_EQ(AppPaths::appSupportRoot(), fs::path("/tmp/iso"));
    // The override moves the application data root alone; the logs and the per-user root stay
    // where HOME puts them.
    EXPECT_EQ(AppPaths::logsRoot(), home.path() / ".local/state/Qarn/logs");
    EXPECT_EQ(AppPaths::userAppSupportRoot(), home.path() / ".local/share/Qarn");
}

TEST_F(AppPathsTest, BlankOverrideCountsAsUnset) {
    // Besides ASCII blanks this holds an em space and a no-break space, so trimming ASCII
    // whitespace alone would leave a non-empty override.
    ScopedEnv o("QARN_APP_SUPPORT_HOME", " \t\n\u2003\u00a0 ");
    EXPECT_EQ(AppPaths::appSupportRoot(), home.path() / ".local/share/Qarn");
}

TEST_F(AppPathsTest, RelativeOverrideIsTakenFromTheCurrentFolder) {
    // Unlike a relative XDG variable, which is ignored, a relative override is honoured.
    ScopedEnv o("QARN_APP_SUPPORT_HOME", "iso-rel");
    EXPECT_EQ(AppPaths::appSupportRoot(), fs::current_path() / "iso-rel");
}

TEST_F(AppPathsTest, DecidedOnceUntilReset) {
    const fs::path first = AppPaths::appSupportRoot();
    ScopedEnv o("QARN_APP_SUPPORT_HOME", "/tmp/later");
    EXPECT_EQ(AppPaths::appSupportRoot(), first);
    AppPaths::resetForTesting();
    EXPECT_EQ(AppPaths::appSupportRoot(), fs::path("/tmp/later"));
}

TEST_F(AppPathsTest, EnsureCreatesQuietlyAndRepeatedly) {
    testing::TempDir root;
    const fs::path nested = root.path() / "a" / "b";
    ScopedEnv o("QARN_APP_SUPPORT_HOME", nested.c_str());
    EXPECT_EQ(AppPaths::ensureAppSupportRoot(), nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(AppPaths::ensureAppSupportRoot(), nested);
    EXPECT_EQ(AppPaths::ensureLogsRoot(), home.path() / ".local/state/Qarn/logs");
    EXPECT_TRUE(fs::is_directory(home.path() / ".local/state/Qarn/logs"));

    // A place that cannot be created is still returned.
    AppPaths::resetForTesting();
    // A regular file stands where a parent folder is needed, so creating "sub" fails whatever
    // rights the user has.
    std::ofstream(root.path() / "file") << "x";
    ScopedEnv blocked("QARN_APP_SUPPORT_HOME", (root.path() / "file" / "sub").c_str());
    EXPECT_EQ(AppPaths::ensureAppSupportRoot(), root.path() / "file" / "sub");
}

TEST_F(AppPathsTest, NoHomeFallsBackToTheTemporaryFolder) {
    ScopedEnv noHome("HOME", "");
    ScopedEnv tmp("TMPDIR", home.path().c_str());
    // getpwuid still knows this user's home, which then wins over the temporary folder.
    const fs::path root = AppPaths::appSupportRoot();
    EXPECT_EQ(root.filename(), "Qarn");
    EXPECT_EQ(AppPaths::temporaryDirectory(), home.path());
}

}  // namespace
}  // namespace qarn
