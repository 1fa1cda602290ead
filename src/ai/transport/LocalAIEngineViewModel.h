#pragma once
// The model behind the local AI engine controls: turns the stored local-engine settings into a
// start of the local model server, tells the assistant's engine what the local model can do (a
// run-time capability override under the model's alias), republishes the manager's phase with an
// error text for the user, and hands the endpoint to the shell once the server is ready. Main
// thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/engine/AIEngineModelCapability.h"
#include "ai/transport/LocalAIEngineManager.h"
#include "ai/transport/LocalAIModelCapabilityDetector.h"
#include "model/settings/LocalAIEngineSettings.h"
#include "platform/Observable.h"

namespace qarn {

class SettingsStore;

class LocalAIEngineViewModel : public std::enable_shared_from_this<LocalAIEngineViewModel> {
public:
    static constexpr const char* missingSettingsKey = "error.localEngineMissing";
    static constexpr const char* binaryMissingKey = "error.localEngineServerMissing";
    static constexpr double defaultHealthTimeout = 120;
    static constexpr double defaultHealthInterval = 1;

    // Without a manager, the default one: the process runner, a free port, the default health
    // check, 120 s to get ready, probes a second apart. `binaryOverride` is used unchecked.
    static std::shared_ptr<LocalAIEngineViewModel> create(
        std::shared_ptr<LocalAIEngineManager> manager = nullptr,
        std::optional<std::filesystem::path> binaryOverride = std::nullopt);

    Observable<LocalAIEnginePhase> phase;
    Observable<std::optional<std::string>> errorMessage;
    std::function<void(const LocalAIEngineManager::EndpointInfo&)> onReady;
    // Not called for the stop inside a restart.
    std::function<void()> onStopped;

    void start(const LocalAIEngineSettings& settings);
    // Removes the capability override, then stops the manager.
    void stop();
    // Switches the local engine off in the stored settings (and saves them) when it is on.
    void switchToCloud(SettingsStore& store);

    const std::shared_ptr<LocalAIEngineManager>& manager() const { return manager_; }
    const std::optional<std::filesystem::path>& binaryOverride() const { return binaryOverride_; }
    const std::optional<std::string>& activeAlias() const { return activeAlias_; }

    // What the engine is told about a local model, from its file's capability (absent when the
    // header could not be read).
    static AIEngineModelCapability capabilityOverride(const std::optional<LocalAIModelCapability>& capability);

private:
    struct Private {};

public:
    LocalAIEngineViewModel(Private, std::shared_ptr<LocalAIEngineManager> manager,
                           std::optional<std::filesystem::path> binaryOverride);

private:
    void phaseChanged(const LocalAIEnginePhase& newPhase);
    void forgetOverride();

    std::shared_ptr<LocalAIEngineManager> manager_;
    std::optional<std::filesystem::path> binaryOverride_;
    bool suppressStopEvent_ = false;
    std::optional<std::string> activeAlias_;
};

}  // namespace qarn
