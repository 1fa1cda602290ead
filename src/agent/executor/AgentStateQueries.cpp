/*
 * Answers the agent API's read-only questions about the server, a client's rights, the arrangement
 * and the transport. The handlers are const and build a fresh JSON object, leaving the second part
 * of the outcome empty because they report no error themselves. Small helpers turn the tempo map,
 * signature map and loop into JSON, and both the full state query and the transport query use
 * them, so those parts have the same shape in either answer. Doubles from the model pass through
 * the helper that turns non-finite values into null, so one bad stored value costs a single field
 * and not the whole answer.
 */
#include <cmath>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExecutorSupport.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "arranger/Arranger.h"
#include "library/TrackSoundNaming.h"
#include "model/document/AppConstants.h"
#include "model/settings/AppVersion.h"

namespace qarn {

namespace agent_state_detail {

using Value = AgentJSONValue;

// An answer must always encode: a stored value that is not finite reads as null.
Value number(double value) { return std::isfinite(value) ? Value::number(value) : Value::null(); }

// The bar of a tempo change is worked out from the time signatures, not from the tempos, since
// only the signatures decide how many ticks a bar takes. Slots keep their stored order, and an
// arrangement without tempos gives an empty array.
Value tempoMap(const Arrangement& arrangement) {
    Value::Array out;
    for (const auto& slot : arrangement.tempos)
        out.push_back(Value::object({{"tick", number(slot.tick)},
                                     {"bar", number(AppConstants::tickToBar(slot.tick, arrangement.timeSignatures))},
                                     {"bpm", number(slot.tempo)}}));
    return Value::array(std::move(out));
}

// Each change's own bar is counted through the whole signature list, so an earlier change of metre
// shifts the bar of every later one.
Value signatureMap(const Arrangement& arrangement) {
    Value::Array out;
    for (const auto& slot : arrangement.timeSignatures)
        out.push_back(Value::object({{"tick", number(slot.tick)},
                                     {"bar", number(AppConstants::tickToBar(slot.tick, arrangement.timeSignatures))},
                                     {"beats_per_bar", Value::int_(slot.beatsPerBar)},
                                     {"beat_unit", Value::int_(slot.beatUnit)}}));
    return Value::array(std::move(out));
}

// The bounds are reported even when the loop is off, so a caller must read the enabled flag before
// using them.
Value loopObject(const Arrangement& arrangement) {
    return Value::object({{"enabled", Value::bool_(arrangement.loopEnabled)},
                          {"start_bar", number(arrangement.loopStartBar)},
                          {"end_bar", number(arrangement.loopEndBar)}});
}

}  // namespace agent_state_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::ping() const {
    return {AgentJSONValue::object({{"ok", AgentJSONValue::bool_(true)},
                                    {"api", AgentJSONValue::string(std::string(AgentAPIProtocolInfo::identifier))},
                                    {"server_time", AgentJSONValue::string(clock_().iso8601())}}),
            std::nullopt};
}

// The API version, protocol, transport and framing describe the wire contract, while the app
// version and build come from AppVersion. The two can move apart: a new build leaves the literal 1
// as it is until someone edits it here.
AgentCommandExecutor::Outcome AgentCommandExecutor::getVersion() const {
    return {AgentJSONValue::object({{"api", AgentJSONValue::string(std::string(AgentAPIProtocolInfo::identifier))},
                                    {"api_version", AgentJSONValue::int_(1)},
                                    {"protocol", AgentJSONValue::string("jsonrpc-2.0")},
                                    {"transport", AgentJSONValue::string("unix-socket")},
                                    {"framing", AgentJSONValue::string(std::string(AgentAPIProtocolInfo::framing))},
                                    {"app_version", AgentJSONValue::string(AppVersion::shortVersion())},
                                    {"app_build", AgentJSONValue::int_(AppVersion::buildNumber())},
                                    {"contract", AgentJSONValue::string("docs/agent-api/v1.md")}}),
            std::nullopt};
}

// Tells a client what it may do. The scopes it holds are listed beside all that exist, so it can
// see what it lacks, and every method is listed, including those it cannot call.
AgentCommandExecutor::Outcome AgentCommandExecutor::getCapabilities(const AgentClient& client) const {
    using Value = AgentJSONValue;
    Value::Array scopes;
    for (const auto scope : client.scopes) scopes.push_back(Value::string(std::string(toString(scope))));
    Value::Array allScopes;
    for (const auto scope : allAgentAPIScopes) allScopes.push_back(Value::string(std::string(toString(scope))));
    Value::Array methods;
    for (const auto method : allAgentAPIMethods()) {
        const auto& info = methodInfo(method);
        // The allowed field comes from the scope check alone; this code does not combine it with
        // the destructive flag. A client should read a method's destructive field together with
        // destructive_enabled in the same answer.
        methods.push_back(Value::object({{"name", Value::string(std::string(info.wireName))},
                                         {"scope", Value::string(std::string(toString(info.requiredScope)))},
                                         {"write", Value::bool_(info.isWrite)},
                                         {"destructive", Value::bool_(info.isDestructive)},
                                         {"allowed", Value::bool_(client.hasScope(info.requiredScope))},
                                         {"summary", Value::string(std::string(info.summary))}}));
    }
    // These are literals, so a limit changed where it is applied must be changed here too or
    // clients are told the old one. The byte sizes are powers of two: 8388608 is 8 MiB and
    // 536870912 is 512 MiB. 2147483648 is one more than a signed 32-bit integer holds, so this
    // value needs a 64-bit type.
    const Value limits = Value::object({{"max_request_bytes", Value::int_(8388608)},
                                        {"max_midi_file_bytes", Value::int_(16777216)},
                                        {"max_audio_file_bytes", Value::int_(536870912)},
                                        {"max_effect_chain_slots", Value::int_(16)},
                                        {"max_notes_list_limit", Value::int_(5000)},
                                        {"max_project_package_bytes", Value::int_(2147483648)},
                                        {"max_project_backup_bytes", Value::int_(67108864)},
                                        {"max_track_versions", Value::int_(20)},
                                        {"max_cc_events_per_call", Value::int_(20000)},
                                        {"max_automation_anchors", Value::int_(20)}});
    return {Value::object({{"api", Value::string(std::string(AgentAPIProtocolInfo::identifier))},
                           {"scopes", Value::array(std::move(scopes))},
                           {"all_scopes", Value::array(std::move(allScopes))},
                           {"destructive_enabled", Value::bool_(client.allowsDestructive)},
                           {"methods", Value::array(std::move(methods))},
                           {"limits", limits}}),
            std::nullopt};
}

// Gives the whole project in one answer: project, arrangement, MIDI tracks and audio tracks with
// their clips. It works with no project open, in which case has_project is false and the root and
// name are null.
AgentCommandExecutor::Outcome AgentCommandExecutor::queryState() const {
    using Value = AgentJSONValue;
    namespace d = agent_state_detail;
    const Arrangement& arrangement = arranger_->arrangement();
    // Asked once and kept, so has_project, root and name all describe the same project.
    const auto root = openProjectRoot();

    const Value project = Value::object({{"has_project", Value::bool_(root.has_value())},
                                         {"root", root ? Value::string(root->string()) : Value::null()},
                                         {"name", root ? Value::string(root->filename().string()) : Value::null()},
                                         {"arrangement_modified_at", Value::string(arrangement.modifiedAt.iso8601())}});

    const TimeSignatureSlot first = arrangement.timeSignatureAtTick(0);
    // The single tempo is the first slot's, with 120 standing in when there are no slots; the
    // tempo map is then an empty array. The signature is the one in force at tick 0, so 3 beats
    // with unit 4 read as "3/4".
    const Value arrangementObject = Value::object(
        {{"tempo", d::number(arrangement.tempos.empty() ? 120.0 : arrangement.tempos.front().tempo)},
         {"time_signature", Value::string(std::to_string(first.beatsPerBar) + "/" + std::to_string(first.beatUnit))},
         {"tempo_map", d::tempoMap(arrangement)},
         {"time_signature_map", d::signatureMap(arrangement)},
         {"total_bars", d::number(totalBars(arrangement))},
         {"loop", d::loopObject(arrangement)}});

    const auto naming = TrackSoundNaming::shared();
    Value::Array tracks;
    for (size_t i = 0; i < arrangement.tracks.size(); ++i) {
        const Track& track = arrangement.tracks[i];
        const std::string id = track.id.string();
        const std::string soundName = naming->soundName(track);
        int64_t noteCount = 0;
        double startTick = 0;
        double endTick = 0;
        // The first block seeds both ends. Starting the minimum from 0 instead would report 0 for
        // any track whose first note block begins later. Blocks may come in any order: one at 960
        // lasting 960 ticks and one at 480 lasting 480 give start 480 and end 1920. A track
        // without blocks keeps 0 for both.
        for (size_t b = 0; b < track.blocks.size(); ++b) {
            const Block& block = track.blocks[b];
            noteCount += static_cast<int64_t>(block.notes.size());
            startTick = b == 0 ? block.startTick : std::min(startTick, block.startTick);
            endTick = b == 0 ? block.startTick + block.lengthTicks
                             : std::max(endTick, block.startTick + block.lengthTicks);
        }
        // The same id is sent under two keys, and the index is the position in this list only,
        // since audio tracks are numbered from 0 again. Volume and pan are rounded, while ticks go
        // out unrounded.
        tracks.push_back(Value::object({{"id", Value::string(id)},
                                        {"track_id", Value::string(id)},
                                        {"index", Value::int_(static_cast<int64_t>(i))},
                                        {"type", Value::string(track.isAggregate ? "aggregate" : "midi")},
                                        {"name", Value::string(track.displayName(soundName))},
                                        {"sound_id", Value::string(track.soundID)},
                                        {"sound_name", Value::string(soundName)},
                                        {"is_drum", Value::bool_(track.isDrumTrack)},
                                        {"is_enabled", Value::bool_(track.isEnabled)},
                                        {"is_solo", Value::bool_(track.isSolo)},
                                        {"volume_db", d::number(rounded4(track.volumeDb))},
                                        {"pan", d::number(rounded4(track.panPos))},
                                        {"block_count", Value::int_(static_cast<int64_t>(track.blocks.size()))},
                                        {"note_count", Value::int_(noteCount)},
                                        {"start_tick", d::number(startTick)},
                                        {"end_tick", d::number(endTick)}}));
    }

    Value::Array audioTracks;
    for (size_t i = 0; i < arrangement.audioTracks.size(); ++i) {
        const AudioTrackItem& item = arrangement.audioTracks[i];
        const std::string id = item.id.string();
        double endTick = 0;
        Value::Array clips;
        for (const auto& clip : item.clips) {
            // The end depends on the arrangement as well as the clip, so it is computed once and
            // serves both the clip's own field and the track's furthest end.
            const double clipEnd = agent_executor_detail::clipEndTick(clip, arrangement);
            endTick = std::max(endTick, clipEnd);
            // A missing name becomes an empty string, but a missing lap index becomes null, so
            // that it cannot be mistaken for lap 0. Every asset kind other than external reads as
            // "project".
            clips.push_back(Value::object(
                {{"id", Value::string(clip.id.string())},
                 {"name", Value::string(clip.name.value_or(""))},
                 {"start_tick", d::number(clip.startTick)},
                 {"start_bar", d::number(AppConstants::tickToBar(clip.startTick, arrangement.timeSignatures))},
                 {"end_tick", d::number(clipEnd)},
                 {"duration_sec", d::number(rounded4(agent_executor_detail::clipAudibleSeconds(clip)))},
                 {"trim_start", d::number(rounded4(clip.trimStart))},
                 {"trim_length", d::number(rounded4(clip.trimLength))},
                 {"playback_rate", d::number(rounded4(clip.playbackRate))},
                 {"asset_kind",
                  Value::string(clip.asset().kind == ClipAssetRef::Kind::external ? "external" : "project")},
                 {"lap_index", clip.lapIndex ? Value::int_(*clip.lapIndex) : Value::null()}}));
        }
        // The clip count is taken from the model's list and not from the local array, which this
        // same expression moves away. A track without clips has end tick 0.
        audioTracks.push_back(Value::object({{"id", Value::string(id)},
                                             {"track_id", Value::string(id)},
                                             {"index", Value::int_(static_cast<int64_t>(i))},
                                             {"type", Value::string("audio")},
                                             {"name", Value::string(item.name)},
                                             {"is_enabled", Value::bool_(item.isEnabled)},
                                             {"is_solo", Value::bool_(item.isSolo)},
                                             {"clip_count", Value::int_(static_cast<int64_t>(item.clips.size()))},
                                             {"end_tick", d::number(endTick)},
                                             {"clips", Value::array(std::move(clips))}}));
    }

    // The answer starts from the undo fields and the other sections are added to it.
    Value::Object out = undoStateFields();
    out.emplace("project", project);
    out.emplace("arrangement", arrangementObject);
    out.emplace("tracks", Value::array(std::move(tracks)));
    out.emplace("audio_tracks", Value::array(std::move(audioTracks)));
    out.emplace("state_generation", Value::int_(stateGeneration));
    return {Value::object(std::move(out)), std::nullopt};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::getTransport() const {
    using Value = AgentJSONValue;
    namespace d = agent_state_detail;
    const Arrangement& arrangement = arranger_->arrangement();
    const auto bridge = transportBridge_ ? transportBridge_() : nullptr;
    // The player decides whenever there is one, and the bridge is asked only without it. With
    // neither, the transport counts as stopped.
    const bool playing = player_ ? player_->isPlaying() : (bridge ? bridge->isPlaying() : false);
    // Read once, so the position fields and the playhead's seconds describe the same moment even
    // while playback moves on.
    const double tick = currentPlayheadTick();
    double sampleRate = 44100;
    if (player_) {
        const double rate = player_->sampleRate();
        // The finite check must come first, because std::max would hand a NaN first argument
        // straight back. A rate of 48000 stays, 0 becomes 1, and NaN or infinity falls back to
        // 44100, the value also used without a player.
        sampleRate = std::isfinite(rate) ? std::max(rate, 1.0) : 44100;
    }
    Value::Object out = positionFields(tick, arrangement);
    out.emplace("playing", Value::bool_(playing));
    out.emplace("playhead_seconds", d::number(AppConstants::tickToSec(tick, arrangement.tempos)));
    out.emplace("tempo_map", d::tempoMap(arrangement));
    out.emplace("time_signature_map", d::signatureMap(arrangement));
    out.emplace("loop", d::loopObject(arrangement));
    out.emplace("sample_rate", d::number(sampleRate));
    // As a double the count is exact up to 2^53 nanoseconds, about 104 days; beyond that it is
    // rounded to the nearest value a double can hold.
    out.emplace("monotonic_ns", d::number(static_cast<double>(monotonicNow_())));
    out.emplace("state_generation", Value::int_(stateGeneration));
    return {Value::object(std::move(out)), std::nullopt};
}

}  // namespace qarn
