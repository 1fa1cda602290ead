/*
 * Checks that KitResources finds its resource bundle with the localization files, and that a test
 * can point it at another folder until resetForTesting is called.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/KitResources.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

TEST(KitResources, FindsTheBundleBesideTheProgram) {
    KitResources::resetForTesting();
    ResourceBundle bundle = KitResources::bundle();
    EXPECT_EQ(bundle.path().filename(), "Qarn_QarnKit.bundle");
    auto zh = bundle.url("zh", "json", "Localization");
    ASSERT_TRUE(zh);
    EXPECT_TRUE(std::filesystem::is_regular_file(*zh));
    EXPECT_TRUE(bundle.url("en", "json", "Localization"));
    EXPECT_FALSE(bundle.url("xx", "json", "Localization"));
    EXPECT_FALSE(bundle.url("Localization", ""));  // a folder is not a resource
}

TEST(KitResources, TestsMayPointElsewhere) {
    testing::TempDir dir;
    std::ofstream(dir / "data.txt") << "x";
    KitResources::setBundleForTesting(dir.path());
    EXPECT_EQ(KitResources::bundle().path(), dir.path());
    EXPECT_EQ(KitResources::bundle().url("data", "txt"), dir / "data.txt");
    // The override outlives this test, while its folder does not, so it has to be undone here or
    // later tests would look in a removed folder.
    KitResources::resetForTesting();
    EXPECT_EQ(KitResources::bundle().path().filename(), "Qarn_QarnKit.bundle");
}

}  // namespace
}  // namespace qarn
