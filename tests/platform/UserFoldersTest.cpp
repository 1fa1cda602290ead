/*
 * Checks how the application-support and temporary folders follow from environment variables, with
 * the variables set through scoped objects so that inner blocks can vary one of them.
 */
#include <gtest/gtest.h>

#include "platform/UserFolders.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(UserFolders, ApplicationSupportFollowsOneRule) {
    testing::TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv d("XDG_DATA_HOME", nullptr);
    ScopedEnv o("QARN_APP_SUPPORT_HOME", nullptr);
    EXPECT_EQ(userfolders::userAppSupport(), home.path() / ".local/share/Qarn");
    EXPECT_EQ(userfolders::appSupport(), home.path() / ".local/share/Qarn");
    {
        ScopedEnv data("XDG_DATA_HOME", "relative");
        EXPECT_EQ(userfolders::userAppSupport(), home.path() / ".local/share/Qarn");
    }
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "d").c_str());
    EXPECT_EQ(userfolders::appSupport(), home.path() / "d/Qarn");
    ScopedEnv over("QARN_APP_SUPPORT_HOME", " /tmp/q-iso \n");
    EXPECT_EQ(userfolders::appSupport(), fs::path("/tmp/q-iso"));
    // The override moves appSupport() only; userAppSupport() still names the folder under
    // XDG_DATA_HOME.
    EXPECT_EQ(userfolders::userAppSupport(), home.path() / "d/Qarn");
}

TEST(UserFolders, OverrideValues) {
    EXPECT_EQ(userfolders::appSupportOverride("/a/b/"), fs::path("/a/b/"));
    // Trimming also covers Unicode spaces such as U+3000, not just ASCII ones.
    EXPECT_EQ(userfolders::appSupportOverride("\u3000/a\t"), fs::path("/a"));
    // A relative override is resolved against the current folder, unlike a relative XDG_DATA_HOME,
    // which is ignored.
    EXPECT_EQ(userfolders::appSupportOverride("rel"), fs::current_path() / "rel");
    EXPECT_EQ(userfolders::appSupportOverride(""), std::nullopt);
    EXPECT_EQ(userfolders::appSupportOverride(" \n "), std::nullopt);
}

TEST(UserFolders, TemporaryFolder) {
    {
        ScopedEnv t("TMPDIR", "/tmp/q-t");
        EXPECT_EQ(userfolders::temporary(), fs::path("/tmp/q-t"));
    }
    // An empty TMPDIR falls back to /tmp.
    ScopedEnv t("TMPDIR", "");
    EXPECT_EQ(userfolders::temporary(), fs::path("/tmp"));
}

}  // namespace
}  // namespace qarn
