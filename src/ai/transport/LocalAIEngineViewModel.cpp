/*
 * Drives the local model server from stored settings and passes its state on to observers. A start
 * checks the settings and the binary, registers the model's capabilities under its alias, then
 * hands a configuration to the manager. The manager reports back through its phase callback, which
 * updates the observable phase first and then the error text or the shell's callbacks. The active
 * alias links a start to the later stop, so that the override it registered can be removed again.
 */
#include "ai/transport/LocalAIEngineViewModel.h"

#include "ai/transport/LocalAIEngineBinaryLocator.h"
#include "ai/transport/LocalAIEngineContext.h"
#include "ai/transport/LocalAIEngineProcessRunner.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"

namespace qarn {

std::shared_ptr<LocalAIEngineViewModel> LocalAIEngineViewModel::create(
    std::shared_ptr<LocalAIEngineManager> manager, std::optional<std::filesystem::path> binaryOverride) {
    if (!manager)
        manager = LocalAIEngineManager::create(
            std::make_shared<LocalAIEngineProcessRunner>(), &LocalAIEngineManager::findAvailablePort,
            &LocalAIEngineManager::defaultHealthCheck, defaultHealthTimeout, defaultHealthInterval);
    auto model = std::make_shared<LocalAIEngineViewModel>(Private{}, std::move(manager), std::move(binaryOverride));
    std::weak_ptr<LocalAIEngineViewModel> weak = model;
    // The model owns the manager, so a strong capture here would form a cycle and neither would be
    // freed. This assignment replaces a callback already set on a manager passed in.
    model->manager_->onPhaseChange = [weak](const LocalAIEnginePhase& newPhase) {
        if (const auto strong = weak.lock()) strong->phaseChanged(newPhase);
    };
    return model;
}

LocalAIEngineViewModel::LocalAIEngineViewModel(Private, std::shared_ptr<LocalAIEngineManager> manager,
                                               std::optional<std::filesystem::path> binaryOverride)
    : manager_(std::move(manager)), binaryOverride_(std::move(binaryOverride)) {}

AIEngineModelCapability LocalAIEngineViewModel::capabilityOverride(
    const std::optional<LocalAIModelCapability>& capability) {
    // Effort wins over thinking: with both true, the parameter is reasoningEffort and
    // automaticReasoning is false; with thinking alone, the parameter is none and
    // automaticReasoning is true.
    const bool effort = capability && capability->supportsReasoningEffort == true;
    const bool thinking = capability && capability->supportsThinking == true;
    AIEngineModelCapability result;
    // Tools count as supported unless the capability explicitly says false; an absent capability
    // or an unset value gives true.
    result.supportsTools = capability ? capability->supportsTools.value_or(true) : true;
    result.reasoningParam = effort ? AIEngineModelCapability::ReasoningParam::reasoningEffort
                                   : AIEngineModelCapability::ReasoningParam::none;
    result.automaticReasoning = thinking && !effort;
    result.reasoningEffort = std::nullopt;
    result.reasoningEffortOptions = {};
    result.temperatureIgnoredWhenThinking = false;
    result.dropReasoningWhenNoTools = false;
    result.allowTemperature = true;
    result.thinkingCannotBeDisabled = false;
    result.supportsVision = false;
    if (effort) result.displayNote = "本地模型：支持工具调用与 reasoning_effort（可调强度 low/medium/high）";
    else if (thinking) result.displayNote = "本地模型：支持工具调用与自动思考（引擎控制）";
    else result.displayNote = "本地模型：支持工具调用；无思考模式";
    return result;
}

void LocalAIEngineViewModel::start(const LocalAIEngineSettings& settings) {
    // This early return leaves the phase, the current override and a running server as they were;
    // only the error text changes.
    if (!settings.enabled || settings.modelPath.empty()) {
        errorMessage.set(L10n::shared().t(missingSettingsKey));
        return;
    }
    std::optional<std::filesystem::path> binary = binaryOverride_;
    if (!binary) binary = LocalAIEngineBinaryLocator::locate(LocalAIEngineBinaryLocator::defaultCandidates());
    if (!binary) {
        const std::string message = L10n::shared().t(binaryMissingKey);
        errorMessage.set(message);
        phase.set(LocalAIEnginePhase::failed(message));
        return;
    }
    errorMessage.set(std::nullopt);

    const auto capability = LocalAIModelCapabilityDetector::detect(settings.modelPath);
    const std::string alias = LocalAIEngineManager::alias(settings.modelPath);
    // A restart under the same alias just overwrites its entry. A change from "a.gguf" to "b.gguf"
    // must first remove "a", or that override would outlive its server.
    if (activeAlias_ && *activeAlias_ != alias) AIEngineModelCapability::clearRuntimeOverride(*activeAlias_);
    // Keyed by the alias: a local file named like a cloud model overrides that model while it runs.
    AIEngineModelCapability::setRuntimeOverride(alias, capabilityOverride(capability));
    activeAlias_ = alias;

    LocalAIEngineManager::Config config;
    config.binary = *binary;
    config.modelPath = settings.modelPath;
    config.contextSize = LocalAIEngineContext::effectiveContextSize(
        settings.contextSize, settings.contextAuto, capability ? capability->contextLimit : std::nullopt);
    config.alias = alias;
    // Keep this object alive through callbacks that might drop the shell's last reference.
    const auto keep = shared_from_this();
    // The manager's start stops first and publishes `stopped` synchronously, even when nothing
    // ran. The flag keeps that event from reaching onStopped, while observers of the phase still
    // see it.
    suppressStopEvent_ = true;
    manager_->start(config);
    suppressStopEvent_ = false;
}

void LocalAIEngineViewModel::forgetOverride() {
    if (activeAlias_) AIEngineModelCapability::clearRuntimeOverride(*activeAlias_);
    activeAlias_.reset();
}

void LocalAIEngineViewModel::stop() {
    // Goes first because stopping publishes synchronously: onStopped then finds the override and
    // the active alias already gone.
    forgetOverride();
    manager_->stop();
}

void LocalAIEngineViewModel::switchToCloud(SettingsStore& store) {
    if (!store.settings().localAIEngine.enabled) return;
    forgetOverride();
    manager_->stop();
    // Runs after the stop, so onStopped still sees the setting enabled.
    store.update([](AppSettings& settings) { settings.localAIEngine.enabled = false; });
    store.save();
}

void LocalAIEngineViewModel::phaseChanged(const LocalAIEnginePhase& newPhase) {
    phase.set(newPhase);
    switch (newPhase.kind) {
        case LocalAIEnginePhase::Kind::ready:
            if (const auto& info = manager_->endpointInfo(); info && onReady) {
                // Calling a copy lets the callback reassign onReady without destroying the
                // function being run.
                const auto callback = onReady;
                callback(*info);
            }
            break;
        case LocalAIEnginePhase::Kind::failed: errorMessage.set(newPhase.message); break;
        case LocalAIEnginePhase::Kind::stopped:
            if (!suppressStopEvent_ && onStopped) {
                const auto callback = onStopped;
                callback();
            }
            break;
        case LocalAIEnginePhase::Kind::idle:
        case LocalAIEnginePhase::Kind::launching:
        case LocalAIEnginePhase::Kind::loading: break;
    }
}

}  // namespace qarn
