/*
 * Builds a three-item checklist from the settings and two file checks, then reduces it to one yes
 * or no. check decides the state of each item by a chain of conditions in which the first match
 * wins, and isFullyOfflineReady looks up two of the items by kind. The string functions convert
 * kinds and states to fixed names and back.
 */
#include "ai/transport/LocalAIOfflineReadiness.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ai/transport/LocalAIEngineBinaryLocator.h"

namespace qarn {

const char* toString(OfflineReadinessItem::Kind kind) {
    switch (kind) {
        case OfflineReadinessItem::Kind::localAIEngine: return "localAIEngine";
        case OfflineReadinessItem::Kind::larkvox: return "larkvox";
        case OfflineReadinessItem::Kind::noCloudDependency: return "noCloudDependency";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast; such a
    // value gets a valid name instead of no return at all.
    return "localAIEngine";
}

const char* toString(OfflineReadinessItem::State state) {
    switch (state) {
        case OfflineReadinessItem::State::ready: return "ready";
        case OfflineReadinessItem::State::notConfigured: return "notConfigured";
        case OfflineReadinessItem::State::missing: return "missing";
    }
    return "notConfigured";
}

std::optional<OfflineReadinessItem::Kind> offlineReadinessKindFromString(std::string_view text) {
    using K = OfflineReadinessItem::Kind;
    // Goes through toString, so both directions share one set of names. The match is exact,
    // including case. A new enumerator has to be added to this list as well, or its name will not
    // be recognised.
    for (const K kind : {K::localAIEngine, K::larkvox, K::noCloudDependency})
        if (text == toString(kind)) return kind;
    return std::nullopt;
}

std::optional<OfflineReadinessItem::State> offlineReadinessStateFromString(std::string_view text) {
    using S = OfflineReadinessItem::State;
    for (const S state : {S::ready, S::notConfigured, S::missing})
        if (text == toString(state)) return state;
    return std::nullopt;
}

std::vector<OfflineReadinessItem> OfflineReadiness::check(const AppSettings& settings,
                                                          const VocalSynthSettings& vocalSynth) {
    using Item = OfflineReadinessItem;
    std::vector<Item> items;

    const LocalAIEngineSettings& engine = settings.localAIEngine;
    std::error_code error;
    if (!engine.enabled)
        items.push_back({Item::Kind::localAIEngine, Item::State::notConfigured,
                         "本地引擎未启用（停掉 qarn-host，用 qarn-host --ai-local-model PATH 配上本地模型）"});
    else if (engine.modelPath.empty())
        items.push_back({Item::Kind::localAIEngine, Item::State::notConfigured, "未选择 GGUF 模型文件"});
    else if (std::filesystem::exists(engine.modelPath, error))
        items.push_back({Item::Kind::localAIEngine, Item::State::ready, ""});
    else items.push_back({Item::Kind::localAIEngine, Item::State::missing, "模型文件不存在：" + engine.modelPath});

    // "notConfigured" covers a feature that is switched off or incompletely set up, "missing" a
    // complete setup whose python cannot be run. That is why isConfigured is asked again after the
    // executable check has failed.
    if (!vocalSynth.enabled)
        items.push_back({Item::Kind::larkvox, Item::State::notConfigured, "虚拟歌手未启用（不需要人声可忽略）"});
    else if (vocalSynth.isConfigured() && LocalAIEngineBinaryLocator::isExecutableFile(vocalSynth.pythonPath))
        items.push_back({Item::Kind::larkvox, Item::State::ready, ""});
    else if (vocalSynth.isConfigured())
        items.push_back(
            {Item::Kind::larkvox, Item::State::missing, "python 不存在或不可执行：" + vocalSynth.pythonPath});
    else items.push_back({Item::Kind::larkvox, Item::State::notConfigured, "虚拟歌手路径未配齐（python/声库）"});

    // Either switch is enough, whether or not the model file exists. An enabled engine with a
    // missing model gives ready here and missing in the first item, so neither item can stand for
    // the other.
    if (engine.enabled || settings.offlineMode)
        items.push_back({Item::Kind::noCloudDependency, Item::State::ready, ""});
    else
        items.push_back(
            {Item::Kind::noCloudDependency, Item::State::notConfigured, "离线档位未开启——AI 请求仍会走云端端点"});
    return items;
}

bool OfflineReadiness::isFullyOfflineReady(const std::vector<OfflineReadinessItem>& items) {
    const auto first = [&items](OfflineReadinessItem::Kind kind) {
        return std::find_if(items.begin(), items.end(), [kind](const OfflineReadinessItem& i) { return i.id == kind; });
    };
    const auto engine = first(OfflineReadinessItem::Kind::localAIEngine);
    const auto cloud = first(OfflineReadinessItem::Kind::noCloudDependency);
    // The end checks come first because the list may lack an item; an empty list is not ready.
    // With offline mode on but the engine off, the cloud item is ready, the engine item is not,
    // and the answer is false.
    return engine != items.end() && cloud != items.end() && engine->isReady() && cloud->isReady();
}

}  // namespace qarn
