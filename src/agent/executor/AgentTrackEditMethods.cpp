/*
 * Carries out the agent's requests to delete, rename and clear tracks and to mute a block.
 * Requests are checked first and edits go through the arranger, after which the reply is built
 * from the arrangement as it then stands. Both ways of deleting by id share removeAndReport, which
 * compares the tracks before and after instead of trusting the request. Renaming and muting take
 * MIDI tracks only, and compare the undo stack's depth around the edit to hold it to one undo step
 * at most.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExecutorSupport.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_track_edit_detail {

using Value = AgentJSONValue;

// The refusals that use these two limits spell the numbers out in their text, so a new value has
// to be changed there too.
constexpr size_t maxTracksPerRequest = 500;
// Counted in characters, not bytes, so accented letters do not shorten the name allowed.
constexpr size_t maxTrackNameCharacters = 60;

// MIDI and audio ids go into one set, so a caller can ask whether an id exists without knowing its
// kind.
std::unordered_set<std::string> trackIDTexts(const Arrangement& arrangement) {
    std::unordered_set<std::string> ids;
    ids.reserve(arrangement.tracks.size() + arrangement.audioTracks.size());
    for (const auto& track : arrangement.tracks) ids.insert(track.id.string());
    for (const auto& track : arrangement.audioTracks) ids.insert(track.id.string());
    return ids;
}

// "deleted" (MIDI then audio), the two lists apart, and what remains.
Value::Object removalFields(const AgentCommandExecutor::RemovedTracks& removed, const Arrangement& after) {
    std::vector<std::string> all = removed.midi;
    all.insert(all.end(), removed.audio.begin(), removed.audio.end());
    return {{"deleted", Value::strings(all)},
            {"deleted_midi", Value::strings(removed.midi)},
            {"deleted_audio", Value::strings(removed.audio)},
            {"remaining_tracks", Value::int_(static_cast<int64_t>(after.tracks.size()))},
            {"remaining_audio_tracks", Value::int_(static_cast<int64_t>(after.audioTracks.size()))}};
}

// A MIDI track the method may edit; an audio track is named as such, anything else is unknown.
size_t editableMidiTrack(const Arranger& arranger, const std::string& trackID, const std::string& audioMessage) {
    // Asks for the MIDI track first and for an audio track only to choose the error: an audio id
    // gives an invalid 'track' parameter with the caller's message, an unknown id gives not found.
    // The index returned holds until the track list is next changed.
    if (const auto index = arranger.trackIndex(trackID)) return *index;
    if (arranger.audioTrackIndex(trackID)) throw AgentAPIError::invalidParams(audioMessage, "track");
    throw AgentAPIError::notFound("Unknown track id '" + trackID + "'.");
}

}  // namespace agent_track_edit_detail

// Finds what went by difference, so the answer is right whether the arranger removes more or fewer
// tracks than asked. With tracks A, B and C before and only A after, B and C are reported even if
// the request named B alone.
AgentCommandExecutor::RemovedTracks AgentCommandExecutor::removeAndReport(const std::vector<std::string>& ids) {
    // The ids are copied as text before the removal, since afterwards the removed tracks can no
    // longer be read from the arrangement.
    std::vector<std::string> midiBefore;
    std::vector<std::string> audioBefore;
    for (const auto& track : arranger_->arrangement().tracks) midiBefore.push_back(track.id.string());
    for (const auto& track : arranger_->arrangement().audioTracks) audioBefore.push_back(track.id.string());
    arranger_->removeTracks(ids);
    const auto remaining = agent_track_edit_detail::trackIDTexts(arranger_->arrangement());
    RemovedTracks removed;
    // Walking the old list keeps the removed ids in track order. An id is moved out only after it
    // has been looked up.
    for (auto& id : midiBefore)
        if (!remaining.count(id)) removed.midi.push_back(std::move(id));
    for (auto& id : audioBefore)
        if (!remaining.count(id)) removed.audio.push_back(std::move(id));
    return removed;
}

AgentCommandExecutor::Outcome AgentCommandExecutor::deleteTrack(const AgentParams& params) {
    using Value = AgentJSONValue;
    const std::string trackID = params.string("track");
    if (!trackExists(trackID, arranger_->arrangement()))
        throw AgentAPIError::notFound("Unknown track id '" + trackID + "'.");
    const RemovedTracks removed = removeAndReport({trackID});
    Value::Object fields = agent_track_edit_detail::removalFields(removed, arranger_->arrangement());
    // The same id goes out under two names, "id" and "track_id", beside the lists of what was
    // removed.
    fields.insert_or_assign("id", Value::string(trackID));
    fields.insert_or_assign("track_id", Value::string(trackID));
    return {Value::object(std::move(fields)), "track:" + trackID};
}

// Deletes what exists and reports the rest: for ["a", "a", "x"] with only "a" in the project,
// "requested" is 2, "not_found" holds "x" and the call succeeds. It fails as not found only when
// none of the ids exists.
AgentCommandExecutor::Outcome AgentCommandExecutor::deleteTracks(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_edit_detail;
    const Value* list = params.member("tracks");
    // Null both when the parameter is missing and when it holds no array, so one check covers the
    // two.
    const Value::Array* items = list ? list->arrayValue() : nullptr;
    if (!items) throw AgentAPIError::invalidParams("'tracks' must be an array of track ids.", "tracks");
    if (items->empty()) throw AgentAPIError::invalidParams("'tracks' must not be empty.", "tracks");
    // Counts the items as sent, before duplicates are dropped.
    if (items->size() > d::maxTracksPerRequest)
        throw AgentAPIError::invalidParams("'tracks' exceeds 500 items in one request.", "tracks");
    std::vector<std::string> requested;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < items->size(); ++i) {
        auto text = (*items)[i].stringValue();
        if (!text || text->empty())
            throw AgentAPIError::invalidParams("tracks[" + std::to_string(i) + "] must be a track id string.",
                                               "tracks[" + std::to_string(i) + "]");
        // Keeps the first of each repeated id, in the order given. The set stores its own copy, so
        // the text can be moved afterwards.
        if (seen.insert(*text).second) requested.push_back(std::move(*text));
    }
    // Taken before the removal; later, a deleted id would look like one that never existed.
    const auto existing = d::trackIDTexts(arranger_->arrangement());
    std::vector<std::string> notFound;
    for (const auto& id : requested)
        if (!existing.count(id)) notFound.push_back(id);
    // The array was not empty, so at least one id was requested, and equal sizes mean that not one
    // of them exists. Nothing has been edited yet.
    if (notFound.size() == requested.size()) {
        std::string listed;
        for (const auto& id : notFound) listed += (listed.empty() ? "\"" : ", \"") + id + "\"";
        throw AgentAPIError::notFound("None of the given track ids exist: [" + listed + "].");
    }
    const RemovedTracks removed = removeAndReport(requested);
    Value::Object fields = d::removalFields(removed, arranger_->arrangement());
    fields.insert_or_assign("requested", Value::int_(static_cast<int64_t>(requested.size())));
    fields.insert_or_assign("not_found", Value::strings(notFound));
    // Counts the tracks that went, not the ids requested, so the audit text can differ from
    // "requested".
    const size_t count = removed.midi.size() + removed.audio.size();
    return {Value::object(std::move(fields)), "tracks:" + std::to_string(count)};
}

// The removed counts come from the arranger, while the remaining ones are read from the
// arrangement after the edit, as are the sections and chords.
AgentCommandExecutor::Outcome AgentCommandExecutor::clearProject() {
    using Value = AgentJSONValue;
    const Arranger::RemovedTrackCounts counts = arranger_->clearProjectTracks();
    const Arrangement& after = arranger_->arrangement();
    return {Value::object({{"removed_midi_tracks", Value::int_(counts.midi)},
                           {"removed_audio_tracks", Value::int_(counts.audio)},
                           {"remaining_tracks", Value::int_(static_cast<int64_t>(after.tracks.size()))},
                           {"remaining_audio_tracks", Value::int_(static_cast<int64_t>(after.audioTracks.size()))},
                           {"sections_kept", Value::int_(static_cast<int64_t>(after.sections.size()))},
                           {"chords_kept", Value::int_(static_cast<int64_t>(after.chords.size()))}}),
            std::string("project")};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::renameTrack(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_edit_detail;
    const std::string trackID = params.string("track");
    // Called for its refusals alone; the index is looked up again after the rename.
    d::editableMidiTrack(*arranger_, trackID,
                         "Track '" + trackID +
                             "' is an audio track; rename_track takes a MIDI track (aggregate parents and layers "
                             "included).");
    // Cleaned before it is measured, so a name with nothing left after cleaning is refused as
    // empty, and the length limit applies to the text that would be stored.
    const std::string name = RecordName::withoutControls(params.string("name"));
    if (name.empty()) throw AgentAPIError::invalidParams("'name' must not be empty.", "name");
    if (unicode::characterCount(name) > d::maxTrackNameCharacters)
        throw AgentAPIError::invalidParams("'name' must be at most 60 characters.", "name");
    // The depth before the edit is the baseline: one more afterwards reports "undo_pushed" as
    // true, the same depth reports it as false.
    const size_t depthBefore = arranger_->undoStack().depth();
    if (!arranger_->renameTrack(trackID, name)) throw AgentAPIError::appState("Rename was rejected.");
    const size_t depthAfter = arranger_->undoStack().depth();
    if (depthAfter > depthBefore + 1) throw AgentAPIError::appState("rename_track must push at most one undo step.");
    // The reply prefers the name the track now holds and falls back on the requested one when the
    // track has no custom name.
    std::string stored = name;
    if (const auto index = arranger_->trackIndex(trackID)) {
        if (const auto& custom = arranger_->arrangement().tracks[*index].customName) stored = *custom;
    }
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"name", Value::string(stored)},
                           {"undo_pushed", Value::bool_(depthAfter == depthBefore + 1)}}),
            "track:" + trackID};
}

// Finds one block, by id or by a bar it covers, and sets its mute state. When both are given the
// id decides, though the bar must still be valid.
AgentCommandExecutor::Outcome AgentCommandExecutor::setBlockMute(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_edit_detail;
    const std::string trackID = params.string("track");
    const size_t index = d::editableMidiTrack(
        *arranger_, trackID, "Track '" + trackID + "' is an audio track; set_block_mute takes a MIDI track.");
    const auto muted = params.optionalBool("muted");
    if (!muted) throw AgentAPIError::invalidParams("'muted' must be a boolean.", "muted");
    const auto blockID = params.optionalString("block");
    const auto bar = aliasDouble(params, {"bar"});
    if (bar) checkPositionBar(*bar, "bar");
    if (!blockID && !bar)
        throw AgentAPIError::invalidParams("Pass 'block' (block_id from list_notes) or 'bar' to locate the block.",
                                           "block");
    const Arrangement& arrangement = arranger_->arrangement();
    const auto& blocks = arrangement.tracks[index].blocks;
    // Points into the arrangement's own blocks, so it may be used only until the edit below.
    const Block* found = nullptr;
    if (blockID) {
        for (const auto& block : blocks)
            if (block.id.string() == *blockID) {
                found = &block;
                break;
            }
        if (!found) throw AgentAPIError::notFound("Unknown block id '" + *blockID + "' on track '" + trackID + "'.");
    } else {
        const double tick = AppConstants::barToTick(*bar, arrangement.timeSignatures);
        // Blocks are tried in list order, so where two overlap the first one listed is taken.
        for (const auto& block : blocks) {
            // A block shorter than one tick counts as one tick long, as otherwise no position
            // could fall inside an empty block: start 480 with length 0 covers tick 480.
            const double length = block.lengthTicks > 1 ? block.lengthTicks : 1;
            // The end is exclusive: a block from 0 with length 1920 does not cover tick 1920,
            // which is left to a block starting there.
            if (block.startTick <= tick && tick < block.startTick + length) {
                found = &block;
                break;
            }
        }
        if (!found)
            throw AgentAPIError::notFound("No block covers bar " + realText(*bar) + " on track '" + trackID + "'.");
    }
    // Copied out: the arranger's edit replaces the document the pointer reads from.
    const std::string foundID = found->id.string();
    const double startTick = found->startTick;
    const size_t depthBefore = arranger_->undoStack().depth();
    // One id is passed, so a count of 1 means that this block changed, and the reply turns it into
    // "changed".
    const int64_t changed = arranger_->setBlocksMuted({foundID}, *muted);
    if (arranger_->undoStack().depth() > depthBefore + 1)
        throw AgentAPIError::appState("set_block_mute must push at most one undo step.");
    return {Value::object({{"id", Value::string(foundID)},
                           {"block_id", Value::string(foundID)},
                           {"track_id", Value::string(trackID)},
                           {"muted", Value::bool_(*muted)},
                           {"changed", Value::bool_(changed == 1)},
                           {"start_tick", Value::number(startTick)}}),
            "block:" + foundID};
}

}  // namespace qarn
