#pragma once
// An executor over a fresh arranger and sound library, for the track, note and timing methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/settings/SettingsStore.h"
#include "support/SoundLibraryHome.h"

namespace qarn::testing {

struct AgentTrackTestFixture {
    using Value = AgentJSONValue;
    using M = AgentAPIMethod;

    SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<SettingsStore> settings;
    // Nothing: the workstation's default library (the shipped factory pack among it).
    AgentCommandExecutor::PresetLibraryProvider presets;
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;

    // Built on first use, so a test may set `settings` and `presets` first.
    AgentCommandExecutor& exec() {
        if (!executor)
            executor = std::make_unique<AgentCommandExecutor>(
                arranger, nullptr, [] { return std::optional<std::filesystem::path>(); },
                [] { return Date(760000000); }, [] { return uint64_t{42}; },
                AgentCommandExecutor::TransportBridgeProvider{}, nullptr, settings, presets);
        return *executor;
    }
    AgentCommandExecutor::Outcome run(M method, std::optional<Value> params) {
        return exec().execute(method, params, client);
    }
    Value call(M method, Value params = Value::object({})) { return run(method, std::move(params)).result; }
    std::optional<std::string> audit(M method, Value params = Value::object({})) {
        return run(method, std::move(params)).auditObject;
    }
    // The error the call throws; a test failure when it throws none.
    AgentAPIError refusal(M method, std::optional<Value> params = Value::object({})) {
        try {
            run(method, std::move(params));
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError for " << toString(method);
        return AgentAPIError::appState("none");
    }

    size_t undoDepth() const { return arranger->undoStack().depth(); }
    // The label of the newest undo step; nothing when there is none.
    std::optional<std::string> topUndoLabel() const {
        UndoStack copy = arranger->undoStack();
        const auto step = copy.undoWithLabel(arranger->arrangement());
        return step ? std::optional<std::string>(step->label) : std::nullopt;
    }
    std::string addPlainTrack(const std::string& soundID = "gm-0", const std::string& name = "Piano") {
        return arranger->addTrackWithSound(soundID, name).id.string();
    }
};

inline std::optional<std::string> agentErrorField(const AgentAPIError& error) {
    const AgentJSONValue* field = error.data()["field"];
    return field ? field->stringValue() : std::nullopt;
}

}  // namespace qarn::testing
