/*
 * Checks the C functions that a scanner can use to describe a bundle without holding a module, and
 * to list the folders where plug-ins are installed. A probe loads the bundle, copies the first
 * audio class into a flat record of fixed-size text fields and unloads again. Records and buffers
 * are filled with 'x' beforehand where a test must tell a written byte from an untouched one. The
 * copying helper is also tested alone at the sizes where a text just fits or just fails to.
 */
#include "plugins/vst3/vst3_host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestBundles.h"
#include "plugins/vst3/Vst3ProbeFields.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn::vst3 {
namespace {

using qarn::testing::PluginLog;
using qarn::testing::testBundle;

// Sets the raw bytes of the whole record, so the text fields start without a terminator and
// anything left over from before the call shows up.
Vst3ProbeInfo filledWith(char byte) {
    Vst3ProbeInfo info;
    std::memset(&info, byte, sizeof info);
    return info;
}

TEST(Vst3Probe, ReportsTheFirstAudioClassOfABundle) {
    PluginLog log("QarnTestSuite");
    Vst3ProbeInfo info = filledWith('x');
    ASSERT_EQ(vst3_probe_bundle(testBundle("QarnTestSuite").c_str(), &info), 0);
    // The controller listed first is passed over; the gain effect is the first audio class.
    EXPECT_STREQ(info.uid, "51A7C0DE000000010000000000000001");
    EXPECT_STREQ(info.name, "Qarn Gain \xC3\xA4");
    EXPECT_STREQ(info.vendor, "Qarn Test Works");
    EXPECT_STREQ(info.version, "1.2.0");
    EXPECT_STREQ(info.subCategories, "Fx|Dynamics");
    EXPECT_EQ(info.isInstrument, 0);
    // The record was cleared before it was filled.
    EXPECT_EQ(info.name[sizeof info.name - 1], '\0');
    // The id takes 32 digits and a terminator, indices 0 to 32. Index 40 lies beyond both, so a
    // zero there comes from the clearing and not from the copied text.
    EXPECT_EQ(info.uid[40], '\0');
    // Later audio classes are not asked for; the module is unloaded when the probe is done.
    const std::string events = log.text();
    // Classes 0 and 1 account for two lookups in a row; a third would mean the search went on
    // after its first match.
    EXPECT_EQ(events.find("getClassInfoUnicode\ngetClassInfoUnicode\ngetClassInfoUnicode"), std::string::npos)
        << events;
    EXPECT_NE(events.find("factory released\nModuleExit\n"), std::string::npos) << events;
}

TEST(Vst3Probe, MarksInstrumentsByTheExactSubCategory) {
    // An entry between the bars must equal "Instrument" as a whole and in its case: neither
    // "Instruments" nor "instrument" counts. A bundle without subcategories gives an empty text
    // and 0.
    const struct Case {
        const char* bundle;
        const char* subCategories;
        int isInstrument;
    } cases[] = {
        {"QarnTestKeys", "Fx|Instrument|Piano", 1},
        {"QarnTestOddText", "Fx|Instruments|instrument|Synth", 0},
        {"QarnTestOld", "", 0},
    };
    for (const Case& c : cases) {
        Vst3ProbeInfo info{};
        ASSERT_EQ(vst3_probe_bundle(testBundle(c.bundle).c_str(), &info), 0) << c.bundle;
        EXPECT_STREQ(info.subCategories, c.subCategories) << c.bundle;
        EXPECT_EQ(info.isInstrument, c.isInstrument) << c.bundle;
    }
}

TEST(Vst3Probe, FailsWithItsResultCodesAndLeavesTheRecordUntouched) {
    qarn::testing::TempDir temp;
    // A bundle that has only a Windows folder must fail like one that does not exist.
    std::filesystem::create_directories(temp / "NoLinux.vst3/Contents/x86_64-win");
    const std::string missing = (temp / "Missing.vst3").string();
    const std::string noLinux = (temp / "NoLinux.vst3").string();
    const std::string noEntry = testBundle("QarnTestNoEntry").string();
    const std::string controller = testBundle("QarnTestController").string();
    // -1 means no module could be loaded, -2 that it loaded but offered no audio class, -3 that an
    // argument was null. The controller bundle appears twice to show that a missing record gives
    // -3 where the same path otherwise gives -2.
    const struct Case {
        const char* path;
        bool withInfo;
        int32_t result;
    } cases[] = {
        {missing.c_str(), true, -1},    {noLinux.c_str(), true, -1},     {noEntry.c_str(), true, -1},
        {controller.c_str(), true, -2}, {controller.c_str(), false, -3}, {nullptr, true, -3},
    };
    for (const Case& c : cases) {
        Vst3ProbeInfo info = filledWith('x');
        const Vst3ProbeInfo before = info;
        EXPECT_EQ(vst3_probe_bundle(c.path, c.withInfo ? &info : nullptr), c.result) << (c.path ? c.path : "null");
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << (c.path ? c.path : "null");
    }
}

TEST(Vst3Probe, ProbesASharedObjectNamedDirectly) {
    Vst3ProbeInfo info{};
    ASSERT_EQ(vst3_probe_bundle(qarn::testing::testBundleBinary("QarnTestOld").c_str(), &info), 0);
    EXPECT_STREQ(info.name, "Qarn Old");
    EXPECT_STREQ(info.vendor, "Old Maker");
}

TEST(Vst3Probe, CutsTextsToTheirFields) {
    char name[sizeof Vst3ProbeInfo::name];
    const std::string longName(300, 'n');
    // The field has 256 bytes and the terminator takes one, so 255 of the 300 characters remain.
    // The return value counts the text without its terminator.
    EXPECT_EQ(copyField(longName, name, sizeof name), 255u);
    EXPECT_EQ(std::string(name), longName.substr(0, 255));

    // A character that would not fit whole is left out rather than cut.
    const std::string wide = std::string(254, 'w') + "\xC3\xA4";
    // 254 letters leave room for one more byte before the terminator, but the last character needs
    // two.
    EXPECT_EQ(copyField(wide, name, sizeof name), 254u);
    EXPECT_EQ(std::string(name), std::string(254, 'w'));

    char one[1] = {'x'};
    // With a size of 1 the terminator uses up the whole field, so nothing is copied and the result
    // is an empty string.
    EXPECT_EQ(copyField("abc", one, 1), 0u);
    EXPECT_EQ(one[0], '\0');
}

TEST(Vst3Probe, ListsTheStandardFolders) {
    qarn::testing::TempDir temp;
    // The first folder is derived from HOME, so the variable has to point at the temporary folder
    // before the paths are asked for.
    qarn::testing::ScopedEnv home("HOME", temp.path().c_str());
    ASSERT_EQ(vst3_host_standard_path_count(), 3);
    const std::string expected[] = {(temp / ".vst3").string(), "/usr/lib/vst3", "/usr/local/lib/vst3"};
    for (int32_t i = 0; i < 3; ++i) {
        char buffer[4096];
        ASSERT_EQ(vst3_standard_path_at(i, buffer, sizeof buffer), 0);
        EXPECT_EQ(std::string(buffer), expected[i]);
    }

    char small[8];
    std::memset(small, 'x', sizeof small);
    // A path that does not fit is cut and still reported as success: size 1 leaves just the
    // terminator, size 5 leaves "/usr" and its terminator.
    EXPECT_EQ(vst3_standard_path_at(1, small, 1), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(vst3_standard_path_at(1, small, 5), 0);
    EXPECT_STREQ(small, "/usr");

    // Valid indices are 0 to 2. The size is signed, so zero and negative values have to be refused
    // before anything is written; the 'x' left in place shows that not even a terminator was
    // stored.
    const struct Case {
        int32_t index;
        bool buffer;
        int32_t size;
    } refused[] = {{-1, true, 8}, {3, true, 8}, {0, false, 8}, {0, true, 0}, {0, true, -4}};
    for (const Case& c : refused) {
        std::memset(small, 'x', sizeof small);
        EXPECT_EQ(vst3_standard_path_at(c.index, c.buffer ? small : nullptr, c.size), -1) << c.index << " " << c.size;
        EXPECT_EQ(small[0], 'x');
    }
}

}  // namespace
}  // namespace qarn::vst3
