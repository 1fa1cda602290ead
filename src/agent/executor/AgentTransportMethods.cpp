/*
 * Drives playback, undo and redo, the loop range and the metronome for the agent. Transport
 * commands go to the app's bridge when there is one and otherwise to the player, and the position
 * is read back from the same source for the reply. History and loop changes go through the
 * arranger, and the metronome through the settings store. Positions are handled as bars on the way
 * in and converted with the arrangement's tempos and time signatures.
 */
#include <algorithm>
#include <cmath>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExecutorSupport.h"
#include "agent/executor/AgentMethodSupport.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "model/settings/SettingsStore.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_transport_detail {

using Value = AgentJSONValue;

// std::clamp would hand a NaN straight back, so values that are not finite become 0 first. `total`
// must not be negative, because clamp needs its bounds in order; transport makes sure of that.
double clampedBar(double bar, double total) {
    if (!std::isfinite(bar)) return 0;
    return std::clamp(bar, 0.0, total);
}

}  // namespace agent_transport_detail

// Turns the label of an undo step into the name the agent knows. The label is cut at its first
// bracket and looked up in the table: "addNotes(3)" becomes "addNotes" and then "add_notes".
std::string AgentCommandExecutor::actionLabel(std::string_view label) {
    std::string name(label);
    size_t start = 0;
    while (start < label.size()) {
        const size_t open = label.find('(', start);
        const size_t end = open == std::string_view::npos ? label.size() : open;
        // An empty piece, as in a label that begins with a bracket, is skipped and the search goes
        // on behind it: "(x" gives "x". A label with no text outside its opening brackets is kept
        // whole.
        if (end > start) {
            name = std::string(label.substr(start, end - start));
            break;
        }
        start = end + 1;
    }
    // clang-format off
    static const std::pair<const char*, const char*> renames[] = {
        {"removeTracks", "delete_track"},        {"removeTrack", "delete_track"},
        {"clearProjectTracks", "clear_project"},
        {"clearNotes", "clear_notes"},           {"clearNotesPreview", "clear_notes"},
        {"deleteNotes", "delete_notes"},         {"deleteNotesPreview", "delete_notes"},
        {"updateNotes", "update_notes"},
        {"addNotes", "add_notes"},               {"addNotesPreview", "add_notes"},
        {"addTempoChange", "set_tempo"},         {"setTempo", "set_tempo"},
        {"addTimeSignatureChange", "set_time_signature"}, {"setTimeSignature", "set_time_signature"},
        {"setKeyAndMode", "set_key"},            {"setKey", "set_key"},
        {"addTrackWithSound", "create_track"},   {"addCustomTrack", "create_track"},
        {"addAudioTrack", "create_track"},
        {"setTrackInstrument", "set_instrument"},
        {"setTrackEffects", "set_effect_chain"}, {"setAudioEffects", "set_effect_chain"},
        {"applyAggregatePreset", "apply_track_preset"},
        {"writeCCEvents", "write_cc"},
    };
    // clang-format on
    for (const auto& [from, to] : renames)
        if (name == from) return to;
    // Labels that are not in the table are passed on under their own shortened name, so a new kind
    // of step works without an entry.
    return name;
}

// Finds the latest end among blocks, audio clips, sections and markers, and rounds it up to a full
// bar. An end at bar 7.2 gives 8, and the result is at least 1, so that setLoop has some range to
// work with even in an empty project.
double AgentCommandExecutor::projectTailBar(const Arrangement& arrangement) {
    double latest = 0;
    const auto consider = [&](double tick) {
        // Values that are not finite are passed over, so a single infinite length cannot become
        // the end of the project.
        if (std::isfinite(tick)) latest = std::max(latest, tick);
    };
    for (const auto& track : arrangement.tracks)
        for (const auto& block : track.blocks) consider(block.startTick + block.lengthTicks);
    for (const auto& audio : arrangement.audioTracks)
        for (const auto& clip : audio.clips)
            consider(clip.startTick +
                     AppConstants::secToTick(agent_executor_detail::clipAudibleSeconds(clip), arrangement.tempos));
    for (const auto& section : arrangement.sections) consider(section.startTick + section.lengthTicks);
    for (const auto& marker : arrangement.markers) consider(marker.tick);
    const double bars = std::ceil(AppConstants::tickToBar(latest, arrangement.timeSignatures));
    return std::isfinite(bars) ? std::max(bars, 1.0) : 1.0;
}

// Works out the target bar, carries out the action, then reads the state back for the reply. The
// bridge comes first throughout, and the player is used only without one. If neither exists, the
// action throws before any state is read.
AgentCommandExecutor::Outcome AgentCommandExecutor::transport(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_transport_detail;
    const std::string action = unicode::lowercased(params.string("action"));
    // A copy, so every conversion in this call uses the same tempos and time signatures.
    const Arrangement arrangement = arranger_->arrangement();
    // Both the callback and the bridge it returns may be missing.
    const auto bridge = transportBridge_ ? transportBridge_() : nullptr;
    const double total = std::max(totalBars(arrangement), 0.0);
    const auto position = positionBar(params, arrangement.timeSignatures);
    // Held between 0 and the project's length: bar 50 in a project of 32 bars becomes 32. Without
    // a position it is 0.
    const double target = std::min(total, std::max(position.value_or(0), 0.0));
    const auto noEngine = [] { return AgentAPIError::appState("No playback engine available."); };

    if (action == "play") {
        double start = target;
        // Playing without a position carries on from the current playhead. The player reports
        // seconds, which go through ticks to bars. That reading is clamped separately, as it did
        // not pass through `target`.
        if (!position) {
            if (bridge) start = bridge->playheadBar();
            else if (player_)
                start = AppConstants::tickToBar(AppConstants::secToTick(player_->currentSecond(), arrangement.tempos),
                                                arrangement.timeSignatures);
            else start = 0;
            start = d::clampedBar(start, total);
        }
        if (bridge) bridge->play(start);
        else if (player_) {
            if (!player_->play(start)) throw AgentAPIError::appState("Playback could not start.");
        } else throw noEngine();
    } else if (action == "pause") {
        if (bridge) bridge->pause();
        else if (player_) player_->pause();
        else throw noEngine();
    } else if (action == "stop") {
        if (bridge) bridge->stop();
        else if (player_) player_->stop();
        else throw noEngine();
    } else if (action == "seek") {
        // Without this check a missing position would count as 0 and jump to the start.
        if (!position) throw AgentAPIError::invalidParams("'seek' requires 'bar' or 'tick'.");
        // The player can only seek while it is playing; a stopped transport can be moved only
        // through the bridge.
        if (bridge) bridge->seek(target);
        else if (player_ && player_->isPlaying()) player_->seekWhilePlaying(target);
        else throw AgentAPIError::appState("Seeking while stopped requires the app transport (no playback engine).");
    } else {
        throw AgentAPIError::invalidParams("'action' must be play, pause, stop or seek.", "action");
    }

    bool playing = false;
    double tick = 0;
    if (bridge) {
        playing = bridge->isPlaying();
        tick = AppConstants::barToTick(bridge->playheadBar(), arrangement.timeSignatures);
    } else {
        // Dereferencing the player is allowed here: with no bridge, each action above has thrown
        // unless there was a player.
        playing = player_->isPlaying();
        tick = playing ? AppConstants::secToTick(player_->currentSecond(), arrangement.tempos)
                       : AppConstants::barToTick(target, arrangement.timeSignatures);
    }
    // Cleaned up before it is both stored and reported, so neither can hold a negative or infinite
    // position.
    if (!std::isfinite(tick) || tick < 0) tick = 0;
    // Holds a position only while playback stands still. It is cleared during playback, when a
    // stored tick would soon be out of date.
    if (playing) frozenPlayheadTick.reset();
    else frozenPlayheadTick = tick;

    Value::Object fields = positionFields(tick, arrangement);
    // These fields are laid over the position fields, and a key of the same name would be
    // replaced.
    fields.insert_or_assign("action", Value::string(action));
    fields.insert_or_assign("playing", Value::bool_(playing));
    fields.insert_or_assign("state_generation", Value::int_(stateGeneration));
    return {Value::object(std::move(fields)), "transport:" + action};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::undo() {
    using Value = AgentJSONValue;
    // An open reply's steps fold into one when it ends; taking one now would undo nothing of the
    // agent's and leave the reply a redo step it never made.
    if (arranger_->nextStepIsOpenTurns(false) && !arranger_->undoPassesOpening())
        throw AgentAPIError::appState(
            "Undo is unavailable while an assistant reply is in progress: the newest step belongs to the reply.");
    // The label describes the step that was taken back, and no label means that there was none.
    const auto label = arranger_->undoReportingAction();
    if (!label) throw AgentAPIError::appState("Nothing to undo.");
    // Read after the undo, so the depth no longer includes the step just taken back.
    Value::Object fields{{"action", Value::string(actionLabel(*label))},
                         {"remaining_depth", Value::int_(static_cast<int64_t>(arranger_->undoStack().depth()))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), std::string("undo")};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::redo() {
    using Value = AgentJSONValue;
    // The same guard as in undo, asked for the redo side and without an exception to it.
    if (arranger_->nextStepIsOpenTurns(true))
        throw AgentAPIError::appState(
            "Redo is unavailable while an assistant reply is in progress: the next step belongs to the reply.");
    const auto label = arranger_->redoReportingAction();
    if (!label) throw AgentAPIError::appState("Nothing to redo.");
    // As in undo, the depth is that of the undo stack.
    Value::Object fields{{"action", Value::string(actionLabel(*label))},
                         {"remaining_depth", Value::int_(static_cast<int64_t>(arranger_->undoStack().depth()))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), std::string("redo")};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::clearHistory() {
    using Value = AgentJSONValue;
    UndoStack& stack = arranger_->undoStack();
    // Both depths are read before the reset, which would leave nothing to count.
    const auto undoDepth = static_cast<int64_t>(stack.depth());
    const auto redoDepth = static_cast<int64_t>(stack.redoDepth());
    stack.reset();
    // The stack is reset directly and not through an arranger method, so the notice to observers
    // is sent here.
    arranger_->objectWillChange().send();
    Value::Object fields{{"cleared_undo", Value::int_(undoDepth)}, {"cleared_redo", Value::int_(redoDepth)}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), std::string("history")};
}

// Changes the loop switch, its range, or both. Bounds are checked as given, filled up from the
// current loop, cut to the end of the project and checked again before the arranger sees them.
AgentCommandExecutor::Outcome AgentCommandExecutor::setLoop(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_transport_detail;
    const std::optional<bool> enabled = params.optionalBool("enabled");
    const auto startBar = aliasDouble(params, {"start_bar", "startBar"});
    const auto endBar = aliasDouble(params, {"end_bar", "endBar"});
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well.
    if (startBar && !(*startBar >= 0)) throw AgentAPIError::invalidParams("'start_bar' must be >= 0.", "start_bar");
    if (endBar && !(*endBar >= 0)) throw AgentAPIError::invalidParams("'end_bar' must be >= 0.", "end_bar");
    if (startBar) checkPositionBar(*startBar, "start_bar");
    if (endBar) checkPositionBar(*endBar, "end_bar");
    // Catches equal bounds with a clearer message. Reversed bounds are left to the test after
    // clamping.
    if (startBar && endBar && *startBar == *endBar)
        throw AgentAPIError::invalidParams("'end_bar' must differ from 'start_bar' (loop needs a range).", "end_bar");

    const Arrangement& current = arranger_->arrangement();
    const double tail = projectTailBar(current);
    std::optional<double> start;
    std::optional<double> end;
    // A bound that was not given is taken from the current loop. If neither was given, both stay
    // empty and only the switch is passed on.
    if (startBar || endBar) {
        start = std::min(tail, startBar.value_or(current.loopStartBar));
        end = std::min(tail, endBar.value_or(current.loopEndBar));
        // With the project ending at bar 8, a request for 4 to 12 becomes 4 to 8. One for 9 to 12
        // becomes 8 to 8 and is refused.
        if (!(*start < *end))
            throw AgentAPIError::invalidParams("Loop range " + realText(*start) + "\u2026" + realText(*end) +
                                                   " is empty after clamping to the project tail (bar " +
                                                   realText(tail) + ").",
                                               "end_bar");
    }
    const size_t depthBefore = arranger_->undoStack().depth();
    if (!arranger_->setLoop(enabled, start, end))
        throw AgentAPIError::invalidParams("Invalid loop range: start must be < end.", "start_bar");
    // No new step at all is fine too, for instance when the depth stays the same.
    if (arranger_->undoStack().depth() > depthBefore + 1)
        throw AgentAPIError::appState("set_loop must push at most one undo step.");

    const Arrangement& after = arranger_->arrangement();
    // The range is read back from the arrangement. A given start beyond the tail never gets this
    // far, because it would leave no range, so testing the given end is enough: 12 with a tail of
    // 8 gives true.
    return {Value::object({{"enabled", Value::bool_(after.loopEnabled)},
                           {"start_bar", Value::number(after.loopStartBar)},
                           {"end_bar", Value::number(after.loopEndBar)},
                           {"clamped_to_project_tail", Value::bool_(endBar && *endBar > tail)}}),
            "loop:" + realText(after.loopStartBar) + "-" + realText(after.loopEndBar)};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::setMetronome(const AgentParams& params) {
    using Value = AgentJSONValue;
    // Reads the raw member and its kind, so a missing value and one of another kind, such as the
    // text "true", get the same error.
    const Value* flag = params.member("enabled");
    if (!flag || flag->kind() != Value::Kind::bool_)
        throw AgentAPIError::invalidParams("'enabled' must be a boolean.", "enabled");
    const bool enabled = flag->boolValue().value_or(false);
    const auto store = settingsStore_.lock();
    if (!store) throw AgentAPIError::appState("Settings store is not configured.");
    store->updateRequested({"metronomeEnabled"},
                           [enabled](AppSettings& settings) { settings.metronomeEnabled = enabled; });
    store->save();
    // The reply is built from what the store holds after the update, not from the request.
    const AppSettings& stored = store->settings();
    return {Value::object({{"enabled", Value::bool_(stored.metronomeEnabled)},
                           {"volume", Value::number(rounded4(static_cast<double>(stored.metronomeVolume)))}}),
            std::string("metronome:") + (stored.metronomeEnabled ? "true" : "false")};
}

}  // namespace qarn
