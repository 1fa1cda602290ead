/*
 * Checks which third-party plug-ins are kept out and which folders are accepted for scanning: the
 * VST3 switch, the shared blacklist, and the folder list with its JSON form. The policy tests
 * touch state that the whole process shares, such as a static flag and the shared service, and
 * reset it before they end, since a later test in the same run would otherwise start from it. The
 * folder tests work on plain values and need no set-up.
 */
#include "plugins/PluginScanSettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/AppPaths.h"
#include "platform/Json.h"
#include "plugins/PluginScanService.h"
#include "plugins/ThirdPartyPluginPolicy.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

TEST(ThirdPartyPluginPolicy, ReadsTheSwitchFromTheEnvironmentAndTheSetting) {
    // Case and outer white space are ignored, then the whole word must match: "\tYes " counts as
    // yes, while "1 1" fails because its inner space stays.
    const struct Case {
        const char* value;
        bool disables;
    } cases[] = {
        {" TRUE\n", true}, {"1", true},      {"yes", true}, {"\tYes ", true}, {"0", false},
        {"on", false},     {"false", false}, {"y", false},  {"", false},      {"1 1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThirdPartyPluginPolicy::resolveEnvDisable(std::string(c.value)), c.disables) << c.value;
        const testing::ScopedEnv env("QARN_DISABLE_VST3", c.value);
        EXPECT_EQ(ThirdPartyPluginPolicy::envDisablesVST3(), c.disables) << c.value;
        // This equals the environment's answer only while settingsDisableAllVST3 is false, since
        // either of the two is enough to disable.
        EXPECT_EQ(ThirdPartyPluginPolicy::allVST3Disabled(), c.disables) << c.value;
    }
    EXPECT_FALSE(ThirdPartyPluginPolicy::resolveEnvDisable(std::nullopt));

    const testing::ScopedEnv unset("QARN_DISABLE_VST3", nullptr);
    EXPECT_FALSE(ThirdPartyPluginPolicy::allVST3Disabled());
    ThirdPartyPluginPolicy::settingsDisableAllVST3 = true;
    EXPECT_TRUE(ThirdPartyPluginPolicy::allVST3Disabled());
    ThirdPartyPluginPolicy::settingsDisableAllVST3 = false;
    EXPECT_FALSE(ThirdPartyPluginPolicy::allVST3Disabled());
}

TEST(ThirdPartyPluginPolicy, AnswersFromTheSharedBlacklist) {
    const testing::TempDir home(true);
    AppPaths::resetForTesting();
    PluginScanService::resetForTesting();
    EXPECT_FALSE(ThirdPartyPluginPolicy::blockedEntry("au:1-2-3"));
    const std::shared_ptr<PluginScanService> service = PluginScanService::shared();
    EXPECT_EQ(service->storage().directory, home.path());
    service->blacklist().recordCrash("au:1-2-3", PluginFormat::au, "Unit", PluginBlacklistReason::scanCrash);
    const std::optional<PluginBlacklistEntry> entry = ThirdPartyPluginPolicy::blockedEntry("au:1-2-3");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, *service->blacklist().entry("au:1-2-3"));
    EXPECT_EQ(entry->reason, PluginBlacklistReason::scanCrash);
    // home outlives both resets, so the service is dropped before the directory it was bound to.
    PluginScanService::resetForTesting();
    AppPaths::resetForTesting();
}

TEST(PluginScanSettings, NormalisesAndRefusesFolders) {
    // One trailing slash is cut and empty results are dropped, so "/" becomes "" and vanishes. In
    // the next check "/b//" keeps one slash, and duplicates stay.
    EXPECT_EQ(PluginScanSettings::normalizedRoots({"/x/", "", "/", "/y"}), (std::vector<std::string>{"/x", "/y"}));
    EXPECT_EQ(PluginScanSettings::normalizedRoots({"/a", "/a", "/b//"}), (std::vector<std::string>{"/a", "/a", "/b/"}));
    EXPECT_FALSE(PluginScanSettings::refusal("/home/me/VST3 plug-ins"));
    const std::optional<std::string> refusal = PluginScanSettings::refusal("/mnt/a:b");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("/mnt/a:b"), std::string::npos);
}

TEST(PluginScanSettings, DecodesOnlyAListOfFolders) {
    const PluginScanSettings settings{{"/x", "/y ä"}};
    EXPECT_EQ(settings.encode(), R"({"customVST3Roots":["\/x","\/y ä"]})");
    EXPECT_EQ(PluginScanSettings::decode(settings.encode()), settings);
    EXPECT_EQ(PluginScanSettings::decode(R"({"customVST3Roots":[],"other":1})"), PluginScanSettings{});
    // In order: a missing key, a string in place of the list, a number inside it, a wrong top
    // level, and text that is not JSON.
    for (const char* bad : {"{}", R"({"customVST3Roots":"/x"})", R"({"customVST3Roots":[1]})", "[]", "nope"}) {
        EXPECT_THROW(PluginScanSettings::decode(bad), JsonError) << bad;
    }
}

}  // namespace
}  // namespace qarn
