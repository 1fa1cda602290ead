/*
 * Checks the report on whether the program can work without a cloud. OfflineReadiness::check turns
 * the settings, and what it finds on disk, into three items in a fixed order: local engine,
 * singer, cloud dependency. isFullyOfflineReady then judges such a list by the engine and cloud
 * items alone. Several tests pick items by index and so depend on that order. The last test covers
 * the texts by which kinds and states are written and read back.
 */
#include "ai/transport/LocalAIOfflineReadiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/TempDir.h"

namespace qarn {
namespace {

using Item = OfflineReadinessItem;
using K = Item::Kind;
using S = Item::State;

TEST(LocalAIOfflineReadinessTest, DefaultsAreNotConfigured) {
    const auto items = OfflineReadiness::check(AppSettings(), VocalSynthSettings());
    // The whole list is compared, so the order of the items and their exact wording are both
    // pinned; a change to a message has to be made here too.
    EXPECT_EQ(items, (std::vector<Item>{
                         {K::localAIEngine, S::notConfigured,
                          "本地引擎未启用（停掉 qarn-host，用 qarn-host --ai-local-model PATH 配上本地模型）"},
                         {K::larkvox, S::notConfigured, "虚拟歌手未启用（不需要人声可忽略）"},
                         {K::noCloudDependency, S::notConfigured, "离线档位未开启——AI 请求仍会走云端端点"},
                     }));
    EXPECT_FALSE(OfflineReadiness::isFullyOfflineReady(items));
}

TEST(LocalAIOfflineReadinessTest, LocalEngineRows) {
    testing::TempDir dir;
    const auto model = dir / "m.gguf";
    // The temporary stream closes at the end of the statement, so the file exists before anything
    // is checked.
    std::ofstream(model) << "x";
    struct Case {
        bool enabled;
        std::string path;
        Item expected;
    };
    // The engine switch is looked at first: when it is off, even an existing model gives
    // notConfigured. An empty path is not configured, while a path that leads nowhere is missing.
    // The path is not trimmed, so a leading space makes it a different, absent one, and the
    // message repeats it unchanged.
    const std::vector<Case> cases = {
        {true, "", {K::localAIEngine, S::notConfigured, "未选择 GGUF 模型文件"}},
        {true, model.string(), {K::localAIEngine, S::ready, ""}},
        {true, dir.path().string(), {K::localAIEngine, S::ready, ""}},  // a plain existence test
        {true,
         (dir / "gone.gguf").string(),
         {K::localAIEngine, S::missing, "模型文件不存在：" + (dir / "gone.gguf").string()}},
        {true, " " + model.string(), {K::localAIEngine, S::missing, "模型文件不存在： " + model.string()}},
        {false,
         model.string(),
         {K::localAIEngine, S::notConfigured,
          "本地引擎未启用（停掉 qarn-host，用 qarn-host --ai-local-model PATH 配上本地模型）"}},
    };
    for (const auto& c : cases) {
        AppSettings settings;
        settings.localAIEngine.enabled = c.enabled;
        settings.localAIEngine.modelPath = c.path;
        const auto items = OfflineReadiness::check(settings, VocalSynthSettings());
        // Stops the test before the fixed indices below could reach past the end.
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0], c.expected) << c.path;
        // The engine switched on is enough for the no-cloud item.
        EXPECT_EQ(items[2].isReady(), c.enabled) << c.path;
        // With the engine on, the cloud item is ready, so the engine item alone decides. With it
        // off, neither is ready.
        EXPECT_EQ(OfflineReadiness::isFullyOfflineReady(items), c.expected.isReady()) << c.path;
    }
}

TEST(LocalAIOfflineReadinessTest, SingingSynthesisRows) {
    testing::TempDir dir;
    // One file with execute permission and one without; the folder itself also gets 0755, so that
    // only its type can rule it out.
    const auto python = dir / "python", plain = dir / "plain";
    std::ofstream(python) << "#!/bin/sh\n";
    std::ofstream(plain) << "x";
    ::chmod(python.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);
    ::chmod(dir.path().c_str(), 0755);
    struct Case {
        VocalSynthSettings vocal;
        Item expected;
    };
    // Python must be an executable file, but the voicebank path only has to be filled in:
    // /voicebanks/x is not created here and the row is ready. An empty path on either side gives
    // notConfigured, and the switch being off wins over paths that are complete.
    const std::vector<Case> cases = {
        {{true, python.string(), "/voicebanks/x", 30}, {K::larkvox, S::ready, ""}},
        {{true, plain.string(), "/vb", 30}, {K::larkvox, S::missing, "python 不存在或不可执行：" + plain.string()}},
        {{true, dir.path().string(), "/vb", 30},
         {K::larkvox, S::missing, "python 不存在或不可执行：" + dir.path().string()}},
        {{true, (dir / "none").string(), "/vb", 30},
         {K::larkvox, S::missing, "python 不存在或不可执行：" + (dir / "none").string()}},
        {{true, python.string(), "", 30}, {K::larkvox, S::notConfigured, "虚拟歌手路径未配齐（python/声库）"}},
        {{true, "", "/vb", 30}, {K::larkvox, S::notConfigured, "虚拟歌手路径未配齐（python/声库）"}},
        {{false, python.string(), "/vb", 30}, {K::larkvox, S::notConfigured, "虚拟歌手未启用（不需要人声可忽略）"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OfflineReadiness::check(AppSettings(), c.vocal)[1], c.expected) << c.vocal.pythonPath;
}

TEST(LocalAIOfflineReadinessTest, FullReadinessIgnoresTheSinger) {
    testing::TempDir dir;
    const auto model = dir / "m.gguf";
    std::ofstream(model) << "x";
    AppSettings settings;
    settings.localAIEngine.enabled = true;
    settings.localAIEngine.modelPath = model.string();
    // The singer is switched on with a python that is not there, so its item fails while the other
    // two are ready.
    const auto items = OfflineReadiness::check(settings, {true, "/nowhere/python", "/vb", 30});
    EXPECT_EQ(items[1].state, S::missing);
    EXPECT_TRUE(OfflineReadiness::isFullyOfflineReady(items));

    AppSettings offline;
    offline.offlineMode = true;
    // Offline mode is enough for the cloud item even though the engine is off.
    EXPECT_EQ(OfflineReadiness::check(offline, {})[2], (Item{K::noCloudDependency, S::ready, ""}));

    // An item that is absent counts as not ready, so neither an empty list nor the engine item
    // alone will do.
    EXPECT_FALSE(OfflineReadiness::isFullyOfflineReady({}));
    EXPECT_FALSE(OfflineReadiness::isFullyOfflineReady({{K::localAIEngine, S::ready, ""}}));
    // The first item of each kind counts.
    EXPECT_FALSE(OfflineReadiness::isFullyOfflineReady({{K::noCloudDependency, S::notConfigured, "x"},
                                                        {K::localAIEngine, S::ready, ""},
                                                        {K::noCloudDependency, S::ready, ""}}));
    EXPECT_TRUE(OfflineReadiness::isFullyOfflineReady(
        {{K::noCloudDependency, S::ready, ""}, {K::localAIEngine, S::ready, ""}}));
}

TEST(LocalAIOfflineReadinessTest, WireTexts) {
    // Writing a text and reading it back must return the same value. That would also hold if a
    // name were changed on both sides, so two spellings are fixed below.
    for (const K kind : {K::localAIEngine, K::larkvox, K::noCloudDependency})
        EXPECT_EQ(offlineReadinessKindFromString(toString(kind)), kind);
    for (const S state : {S::ready, S::notConfigured, S::missing})
        EXPECT_EQ(offlineReadinessStateFromString(toString(state)), state);
    EXPECT_STREQ(toString(K::noCloudDependency), "noCloudDependency");
    EXPECT_STREQ(toString(S::notConfigured), "notConfigured");
    // Reading is case-sensitive: the text for this kind begins with a small l.
    EXPECT_EQ(offlineReadinessKindFromString("LocalAIEngine"), std::nullopt);
}

}  // namespace
}  // namespace qarn
