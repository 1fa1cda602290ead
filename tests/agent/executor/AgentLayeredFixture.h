/*
 * Sends JSON text through the executor with one shared client and hands back either the result or
 * the caught error, while the track helpers change the same arranger directly. State therefore
 * carries over from call to call within one fixture. Tests build tracks first, pass the returned
 * identifiers in the parameters, then read the arrangement and the undo counters.
 */
#pragma once
// An executor over a fresh arranger in a temporary application-support root, with helpers that
// build layered tracks and call methods the way the request pipeline does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "support/SoundLibraryHome.h"

namespace qarn::testing {

struct LayeredFixture {
    using Value = AgentJSONValue;

    SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    AgentClient client;
    // Built from `arranger`, so it must stay declared after it: members are initialised in
    // declaration order.
    AgentCommandExecutor executor{arranger, nullptr, [] { return std::optional<std::filesystem::path>(); }};

    LayeredFixture() { client.allowsDestructive = true; }

    AgentCommandExecutor::Outcome run(AgentAPIMethod method, const std::string& params) {
        return executor.execute(method, std::optional<Value>(Value::decode(params)), client);
    }
    Value call(AgentAPIMethod method, const std::string& params) { return run(method, params).result; }
    // Only AgentAPIError is caught; another exception type ends the test. When nothing is thrown,
    // the failure is recorded and a placeholder error keeps the caller running.
    AgentAPIError refusal(AgentAPIMethod method, const std::string& params) {
        try {
            run(method, params);
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError for " << params;
        return AgentAPIError::appState("none");
    }
    // Empty when the error data has no "field" entry, so a case without a field expects
    // std::nullopt.
    static std::optional<std::string> fieldOf(const AgentAPIError& error) {
        const Value* field = error.data()["field"];
        return field ? field->stringValue() : std::nullopt;
    }

    struct RefusalCase {
        std::string params;
        AgentAPIErrorCode code;
        std::string message;
        std::optional<std::string> field;
    };
    // Each case refused with its code, message and field.
    void expectRefusals(AgentAPIMethod method, const std::vector<RefusalCase>& cases) {
        for (const auto& c : cases) {
            const AgentAPIError error = refusal(method, c.params);
            EXPECT_EQ(error.code(), c.code) << c.params;
            EXPECT_EQ(error.message(), c.message) << c.params;
            EXPECT_EQ(fieldOf(error), c.field) << c.params;
        }
    }

    std::string plainTrack(const std::string& sound = "gm-0", const std::string& name = "Piano") {
        return arranger->addTrackWithSound(sound, name).id.string();
    }
    std::string audioTrack(const std::string& name = "Voice") {
        AudioTrackItem item(name);
        arranger->addAudioTrack(item);
        return item.id.string();
    }
    // A layered track of `layers` layers with the sounds "gm-<i>"; its identifier.
    std::string aggregate(size_t layers, const std::string& name = "Stack") {
        std::vector<Track> tracks;
        for (size_t i = 0; i < layers; ++i) tracks.emplace_back("gm-" + std::to_string(i));
        // The result is dereferenced unchecked, so the layers must be ones createAggregate
        // accepts. Three layers use gm-0, gm-1 and gm-2.
        return arranger->createAggregate(name, tracks)->id.string();
    }
    // The identifier must exist, as the index is dereferenced unchecked. Fetch the track again
    // after a call that adds or removes tracks.
    const Track& track(const std::string& id) const {
        return arranger->arrangement().tracks[*arranger->trackIndex(id)];
    }
    std::vector<std::string> layerIDs(const std::string& parentID) const {
        std::vector<std::string> ids;
        for (const auto& id : track(parentID).layerIDs) ids.push_back(id.string());
        return ids;
    }
    size_t undoDepth() const { return arranger->undoStack().depth(); }
    uint64_t pushes() const { return arranger->undoPushCount(); }
    // Pushes only what is lacking, so a stack already at maxSteps is left alone.
    void fillUndoStack() {
        while (arranger->undoStack().depth() < UndoStack::maxSteps) arranger->pushUndoSnapshot();
    }
};

}  // namespace qarn::testing
