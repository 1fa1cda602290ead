/*
 * Checks which SFZ folder becomes the sound library root, and which instrument family a sound is
 * filed under. The fixture places a user and a shared candidate in a temporary folder, and
 * resolve() passes both to resolveRoot with a made-up environment. One test goes through the
 * process environment instead, with SoundLibraryHome pointing it at a temporary home.
 */
#include "library/SoundLibraryPaths.h"

#include <gtest/gtest.h>

#include "library/SoundFamilyMapping.h"
#include "support/FileText.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

class SoundLibraryPathsTest : public ::testing::Test {
protected:
    fs::path user() const { return dir / "user" / "SFZ"; }
    fs::path shared() const { return dir / "shared" / "SFZ"; }
    fs::path resolve(std::map<std::string, std::string> environment = {}) const {
        return SoundLibraryPaths::resolveRoot(environment, user(), shared());
    }

    testing::TempDir dir;
};

TEST_F(SoundLibraryPathsTest, TheOverrideWinsUntested) {
    // The value is trimmed at both ends before SFZ is appended, so " /tmp/qa\n" gives /tmp/qa/SFZ.
    EXPECT_EQ(resolve({{"QARN_APP_SUPPORT_HOME", " /tmp/qa\n"}}), fs::path("/tmp/qa/SFZ"));
    testing::writeText(user() / "piano" / "000" / "001_Grand.sfz", "<region> sample=*sine");
    EXPECT_EQ(resolve({{"QARN_APP_SUPPORT_HOME", "  \t\n"}}), user()) << "spaces only are ignored";
    EXPECT_EQ(resolve({{"OTHER", "/x"}}), user());
}

TEST_F(SoundLibraryPathsTest, AnInstalledLibraryDecides) {
    EXPECT_EQ(resolve(), user()) << "nothing anywhere: where a new library goes";
    // The hidden file brings the user folder into being, but the result only tells something once
    // the shared folder holds a sound, because the user folder is also the default.
    testing::writeText(user() / ".library_registry.json", "[]");
    EXPECT_EQ(resolve(), user());
    testing::writeText(shared() / "piano" / "000" / "001_Grand.sfz", "<region> sample=*sine");
    EXPECT_EQ(resolve(), shared()) << "hidden entries alone are no library";
    testing::writeText(user() / "organ" / "000" / "016_Drawbar.sfz", "<region> sample=*saw");
    EXPECT_EQ(resolve(), user()) << "both hold one: the user's";

    EXPECT_FALSE(SoundLibraryPaths::isLibraryPresent(dir / "missing"));
    testing::writeText(dir / "file", "x");
    EXPECT_FALSE(SoundLibraryPaths::isLibraryPresent(dir / "file"));
    fs::create_directories(dir / "empty");
    EXPECT_FALSE(SoundLibraryPaths::isLibraryPresent(dir / "empty"));
}

TEST_F(SoundLibraryPathsTest, ProcessRootFollowsTheApplicationSupportHome) {
    testing::SoundLibraryHome home(dir / "home");
    EXPECT_EQ(SoundLibraryPaths::userRoot(), dir / "home" / "SFZ");
    EXPECT_EQ(SoundLibraryPaths::resolveRoot(), dir / "home" / "SFZ");
    EXPECT_EQ(SoundLibraryPaths::processEnvironment().at("QARN_APP_SUPPORT_HOME"), (dir / "home").string());
}

TEST(SoundFamilyMapping, FamilyOfASound) {
    Sound s;
    s.origin = SoundOrigin::user;
    s.isDrum = true;
    // Program 33 is a bass, so the drum result below can only come from isDrum, which takes
    // precedence over the program.
    s.gmFallback = 33;
    EXPECT_EQ(SoundFamilyMapping::family(s), InstrumentFamily::drum);
    s.isDrum = false;
    EXPECT_EQ(SoundFamilyMapping::family(s), InstrumentFamily::bass) << "a user sound by its General MIDI program";

    s.origin = SoundOrigin::builtin;
    s.asset = SoundAssetRef::builtinAsset(InstrumentFamily::strings, 0, 0);
    EXPECT_EQ(SoundFamilyMapping::family(s), InstrumentFamily::strings) << "an official sound by its asset";
    // The origin is still builtin here. The kind of asset decides, and the family comes from
    // gmFallback 33 again.
    s.asset = SoundAssetRef::userFile("x/y.sfz");
    EXPECT_EQ(SoundFamilyMapping::family(s), InstrumentFamily::bass) << "any sound played from a user file";
}

}  // namespace
}  // namespace qarn
