/*
 * Loads small test bundles through Module::load and checks what the factory reports, how texts are
 * converted and how loading fails. The bundles differ in how new a factory interface they offer,
 * so the same classInfo call is exercised through the newest one and through the fallbacks. Where
 * the order of events matters, a PluginLog is set up before the module and read for what the
 * plug-in wrote. The last tests need no factory: they check the error texts and the mapping from
 * bundle folder to binary.
 */
#include "plugins/vst3/Vst3Module.h"

#include <gtest/gtest.h>

#include "TestBundles.h"
#include "support/TempDir.h"

namespace qarn::vst3 {
namespace {

using qarn::testing::PluginLog;
using qarn::testing::testBundle;

TEST(Vst3Module, LoadsABundleInTheOrderTheModuleExpectsAndReleasesEverything) {
    // The log is declared outside the inner scope so that it outlives the module and can still be
    // read after the unload.
    PluginLog log("QarnTestSuite");
    ASSERT_TRUE(log.loaded());
    {
        std::string error;
        const auto module = Module::load(testBundle("QarnTestSuite"), &error);
        ASSERT_TRUE(module) << error;
        EXPECT_EQ(module->factory().classCount(), 6);
        const std::string text(module->factory().info().vendor);
        EXPECT_EQ(text, "Qarn Test Works");
        EXPECT_NE(module->symbol("qarn_test_log"), nullptr);
    }
    // The module was destroyed at the closing brace above, so the text now also holds what the
    // plug-in wrote while being released.
    const std::string events = log.text();
    // ModuleEntry first, the factory asked for its richer interfaces, every reference given back
    // before ModuleExit.
    EXPECT_EQ(events.find("ModuleEntry\nGetPluginFactory\n"), 0u) << events;
    const auto released = events.find("factory released\n");
    const auto exited = events.find("ModuleExit\n");
    ASSERT_NE(released, std::string::npos) << events;
    ASSERT_NE(exited, std::string::npos) << events;
    EXPECT_LT(released, exited);
    EXPECT_EQ(events.find("released too often"), std::string::npos) << events;
}

TEST(Vst3Module, ReadsClassesThroughTheRichestFactoryInterface) {
    const auto suite = Module::load(testBundle("QarnTestSuite"));
    ASSERT_TRUE(suite);
    // IPluginFactory3: UTF-16 names, the factory's vendor for a class without one.
    const auto gain = suite->factory().classInfo(1);
    ASSERT_TRUE(gain);
    // The four words are the 32 hexadecimal digits of the id in order: 51A7C0DE 00000001 00000000
    // 00000001.
    EXPECT_EQ(gain->cid, Uid::fromWords(0x51A7C0DE, 0x00000001, 0x00000000, 0x00000001));
    EXPECT_EQ(gain->category, "Audio Module Class");
    EXPECT_EQ(gain->name, "Qarn Gain \xC3\xA4");
    EXPECT_EQ(gain->vendor, "Qarn Test Works");
    EXPECT_EQ(gain->version, "1.2.0");
    EXPECT_EQ(gain->sdkVersion, "VST 3.7");
    EXPECT_EQ(gain->cardinality, 0x7FFFFFFF);
    EXPECT_EQ(gain->subCategories, (std::vector<std::string>{"Fx", "Dynamics"}));
    // This class names a vendor of its own, which must win over the factory's "Qarn Test Works".
    EXPECT_EQ(suite->factory().classInfo(2)->vendor, "Qarn Synths");
    // Six classes give the indices 0 to 5, so 6 is the first one past the end; it and a negative
    // index yield an empty result.
    EXPECT_FALSE(suite->factory().classInfo(6));
    EXPECT_FALSE(suite->factory().classInfo(-1));

    // IPluginFactory alone: name and category only.
    const auto old = Module::load(testBundle("QarnTestOld"));
    ASSERT_TRUE(old);
    const auto first = old->factory().classInfo(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "Qarn Old");
    EXPECT_EQ(first->vendor, "Old Maker");
    EXPECT_TRUE(first->subCategories.empty());
    EXPECT_EQ(old->factory().setHostContext(nullptr), kNotImplemented);

    // IPluginFactory2 refusing one class: the first-generation record stands in.
    const auto keys = Module::load(testBundle("QarnTestKeys"));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->factory().classInfo(0)->category, "Service Class");
    EXPECT_EQ(keys->factory().classInfo(1)->subCategoriesString(), "Fx|Instrument|Piano");
}

TEST(Vst3Module, HandsTheHostContextToAThirdGenerationFactory) {
    PluginLog log("QarnTestSuite");
    const auto module = Module::load(testBundle("QarnTestSuite"));
    ASSERT_TRUE(module);
    // The context has no function table. The test relies on the factory taking the pointer without
    // calling through it.
    FUnknown context{nullptr};
    EXPECT_EQ(module->factory().setHostContext(&context), kResultOk);
    EXPECT_NE(log.text().find("setHostContext\n"), std::string::npos);
}

TEST(Vst3Module, CutsFactoryTextsToTheirFieldsAndMendsTheirEncoding) {
    const auto module = Module::load(testBundle("QarnTestOddText"));
    ASSERT_TRUE(module);
    const auto info = module->factory().classInfo(0);
    ASSERT_TRUE(info);
    // 64 bytes without a NUL: read to the field's end and not beyond; the stray byte replaced.
    const std::string raw = "Odd\xFFName-0123456789012345678901234567890123456789012345678901234567";
    // The field holds "Odd", the stray byte and 60 more bytes, 64 in all. The replacement
    // character takes three bytes, so the result is 66 bytes long.
    EXPECT_EQ(info->name, "Odd\xEF\xBF\xBD" + raw.substr(4, 60));
    EXPECT_EQ(info->vendor, "Factory Vendor");

    const char16 lone[4] = {u'a', 0xD800, u'b', 0};
    // 0xD800 has no low surrogate after it and becomes U+FFFD, while the b survives. The literal
    // is split because a b straight after \xBD would be read as part of the hexadecimal escape.
    EXPECT_EQ(fieldText(lone, 4),
              "a\xEF\xBF\xBD"
              "b");
    // The two units combine to 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5, which takes four bytes in
    // UTF-8.
    const char16 pair[3] = {0xD83C, 0xDFB5, 0};
    EXPECT_EQ(fieldText(pair, 3), "\xF0\x9F\x8E\xB5");
    // A pair cut by the field's end is a lone surrogate.
    EXPECT_EQ(fieldText(pair, 1), "\xEF\xBF\xBD");
}

TEST(Vst3Module, RefusesWhatIsNoLoadableModule) {
    qarn::testing::TempDir temp;
    std::filesystem::create_directories(temp / "Empty.vst3/Contents/Resources");
    const struct Case {
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {temp / "Missing.vst3", "no module binary"},
        {temp / "Empty.vst3", "no module binary"},
        {testBundle("QarnTestNoEntry"), "no ModuleEntry"},
    };
    // The first two paths fail while looking for a binary, the third once a binary is found but
    // has no entry function. Matching a part of the text leaves the rest of the message free to
    // change.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Module::load(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.path << ": " << error;
    }
}

TEST(Vst3Module, FindsTheBinaryOfABundleForThisMachine) {
    const std::string arch = architectureFolderName();
    EXPECT_TRUE(arch.ends_with("-linux"));
    // "-linux" alone is 6 characters, so a longer name must have a machine part in front.
    EXPECT_GT(arch.size(), 6u);
    EXPECT_EQ(moduleBinaryPath(testBundle("QarnTestOld")), qarn::testing::testBundleBinary("QarnTestOld"));
    // A trailing slash leaves an empty last path component, which must not spoil the binary's name
    // derived from the bundle folder.
    EXPECT_EQ(moduleBinaryPath(testBundle("QarnTestOld").string() + "/"),
              qarn::testing::testBundleBinary("QarnTestOld"));
    // A shared object named directly, and anything that is not a folder, is taken as it is.
    EXPECT_EQ(moduleBinaryPath("/no/such/Thing.vst3"), "/no/such/Thing.vst3");
}

}  // namespace
}  // namespace qarn::vst3
