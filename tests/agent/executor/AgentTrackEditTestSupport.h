/*
 * Keeps an arranger, an executor working on it and a client that may make destructive calls, and
 * offers the steps a test repeats. Tracks are added by copying the arrangement, extending the copy
 * and setting it back, which records no undo step. Calls then go through run, which lets errors
 * out, or through refusal, which turns an expected AgentAPIError into a return value. fieldOf and
 * texts read errors and replies and accept an absent member.
 */
#pragma once
// A project with MIDI and audio tracks behind an executor, for the track, note and version tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "support/SoundLibraryHome.h"

namespace qarn::testing {

class AgentTrackEditFixture : public ::testing::Test {
protected:
    using Value = AgentJSONValue;
    using M = AgentAPIMethod;
    using Outcome = AgentCommandExecutor::Outcome;

    // Members are built in this order: the library home before the arranger, and the arranger
    // before the executor that takes it.
    SoundLibraryHome home;
    ArrangerClock clock;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor = std::make_unique<AgentCommandExecutor>(
        arranger, nullptr, [] { return std::nullopt; });

    AgentTrackEditFixture() { client.allowsDestructive = true; }

    const Arrangement& doc() const { return arranger->arrangement(); }
    size_t depth() const { return arranger->undoStack().depth(); }
    // The identifier must name an existing MIDI track, since the index is dereferenced directly.
    const Track& track(const std::string& id) const { return doc().tracks[*arranger->trackIndex(id)]; }

    // Appends the tracks outside the undo history; returns their identifiers.
    std::vector<std::string> addTracks(std::vector<Track> tracks) {
        Arrangement next = doc();
        std::vector<std::string> ids;
        for (auto& track : tracks) {
            // Read before the track is moved from.
            ids.push_back(track.id.string());
            next.trackOrder.push_back(ids.back());
            next.tracks.push_back(std::move(track));
        }
        arranger->setArrangement(next);
        return ids;
    }
    std::string addTrack(Track track) { return addTracks({std::move(track)}).front(); }
    std::string addAudio(const std::string& name = "Audio") {
        Arrangement next = doc();
        AudioTrackItem item = makeAudioTrack(name);
        next.trackOrder.push_back(item.id.string());
        next.audioTracks.push_back(item);
        arranger->setArrangement(next);
        return item.id.string();
    }

    Outcome run(M method, Value params = Value::object({})) {
        return executor->execute(method, std::optional<Value>(std::move(params)), client);
    }
    Value call(M method, Value params = Value::object({})) { return run(method, std::move(params)).result; }
    // A call that succeeds is a test failure, but a placeholder error is still returned so that
    // the test can go on. Exceptions of another type pass through.
    AgentAPIError refusal(M method, Value params = Value::object({})) {
        try {
            run(method, std::move(params));
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError from " << toString(method);
        return AgentAPIError::appState("none");
    }
    AgentAPIError refusalWithoutParams(M method) {
        try {
            executor->execute(method, std::nullopt, client);
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError from " << toString(method);
        return AgentAPIError::appState("none");
    }

    static std::optional<std::string> fieldOf(const AgentAPIError& error) {
        const Value* field = error.data()["field"];
        return field ? field->stringValue() : std::nullopt;
    }
    // An absent list and an empty one give the same result; an element that is not text shows up
    // as a marker instead of being dropped.
    static std::vector<std::string> texts(const Value* list) {
        std::vector<std::string> out;
        if (!list || !list->arrayValue()) return out;
        for (const auto& element : *list->arrayValue()) out.push_back(element.stringValue().value_or("<not text>"));
        return out;
    }
    static Value strings(const std::vector<std::string>& items) { return Value::strings(items); }
};

}  // namespace qarn::testing
