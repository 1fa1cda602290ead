/*
 * Edits aggregate tracks and their layers, saves an aggregate as a preset, and links or unlinks
 * groups of tracks. The helpers in agent_layer_detail turn request parameters into checked values
 * and throw an agent error at the first thing that does not fit, so the methods reach the arranger
 * with ids that exist and have the right kind. Methods that change the track structure or the
 * groups note the undo push count, make the change and then require exactly one new push. The
 * answers pair a JSON object with a label for what was touched, such as "layer:" and the id.
 */
#include <algorithm>
#include <exception>
#include <set>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "library/TrackPresetStore.h"
#include "model/document/RecordName.h"
#include "platform/Error.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_layer_detail {

using Value = AgentJSONValue;

// The refusal in checkedLayerName spells out this 60, so the two must change together.
constexpr size_t maxLayerNameCharacters = 60;
// Applies to the list as sent, before duplicates are dropped.
constexpr size_t maxLinkedTracks = 500;

AgentAPIError unknownTrack(const std::string& id) { return AgentAPIError::notFound("Unknown track id '" + id + "'."); }

// The MIDI track with exactly this identifier text; not_found otherwise.
const Track& requireMidiTrack(const Arranger& arranger, const std::string& id) {
    // The reference returned below points into the arrangement's track list. It holds only until
    // that list changes, so callers copy what they need before they let the arranger add or remove
    // tracks.
    const auto index = arranger.trackIndex(id);
    if (!index) throw unknownTrack(id);
    return arranger.arrangement().tracks[*index];
}

// The refusal completes the sentence "Track '<id>' ...", which lets a caller point to the method
// that would fit instead. An unknown id is reported as not found before the kind of track is
// looked at.
const Track& requireAggregateParent(const Arranger& arranger, const std::string& id, std::string_view refusal) {
    const Track& track = requireMidiTrack(arranger, id);
    if (!track.isAggregate) throw AgentAPIError::invalidParams("Track '" + id + "' " + std::string(refusal), "parent");
    return track;
}

// The counterpart for children: an aggregate's parent or an ordinary track is refused here, and
// the error names the 'layer' parameter.
const Track& requireLayer(const Arranger& arranger, const std::string& id, std::string_view refusal) {
    const Track& track = requireMidiTrack(arranger, id);
    if (!track.isAggregateLayer())
        throw AgentAPIError::invalidParams("Track '" + id + "' " + std::string(refusal), "layer");
    return track;
}

// Serves layer names and preset names alike. The text is filtered before it is measured, so a name
// with nothing left after that is refused as empty. The length comes from characterCount because
// size() would count bytes and cut the limit short for names outside ASCII.
std::string checkedLayerName(const std::string& given) {
    std::string name = RecordName::withoutControls(given);
    if (name.empty() || unicode::characterCount(name) > maxLayerNameCharacters)
        throw AgentAPIError::invalidParams("'name' must be 1…60 characters.", "name");
    return name;
}

int64_t midiTrackCount(const Arranger& arranger) { return static_cast<int64_t>(arranger.arrangement().tracks.size()); }

// The distinct texts of an array member, first occurrences in place.
std::vector<std::string> stringArray(const AgentParams& params, const std::string& key, size_t limit) {
    const Value* member = params.member(key);
    const Value::Array* elements = member ? member->arrayValue() : nullptr;
    if (!elements) throw AgentAPIError::invalidParams("'" + key + "' must be an array of strings.", key);
    if (elements->empty()) throw AgentAPIError::invalidParams("'" + key + "' must not be empty.", key);
    // Counted before duplicates go, so 501 copies of one id are refused at a limit of 500 although
    // a single text would remain.
    if (elements->size() > limit)
        throw AgentAPIError::invalidParams("'" + key + "' exceeds " + std::to_string(limit) + " items.", key);
    std::vector<std::string> texts;
    std::set<std::string, std::less<>> seen;
    for (size_t i = 0; i < elements->size(); ++i) {
        auto text = (*elements)[i].stringValue();
        // Checked in order, so the error names the first bad element, for example tracks[1] for
        // the second.
        if (!text || text->empty())
            throw AgentAPIError::invalidParams(key + "[" + std::to_string(i) + "] must be a non-empty string.",
                                               key + "[" + std::to_string(i) + "]");
        // The set takes its own copy before the text is moved into the result. ["A", "B", "A"]
        // gives A, B.
        if (seen.insert(*text).second) texts.push_back(std::move(*text));
    }
    return texts;
}

// ["A", "B"]
std::string quotedIDList(const std::vector<std::string>& ids) {
    std::string list = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + ids[i] + "\"";
    }
    return list + "]";
}

// The listed tracks, all of which must exist as MIDI or audio tracks; not_found lists the others.
void requireExistingTracks(const Arranger& arranger, const std::vector<std::string>& ids) {
    // Gathers the unknown ids before throwing, so the caller can correct the list in one go.
    std::vector<std::string> unknown;
    for (const auto& id : ids)
        if (!arranger.trackIndex(id) && !arranger.audioTrackIndex(id)) unknown.push_back(id);
    if (!unknown.empty()) throw AgentAPIError::notFound("Unknown track ids: " + quotedIDList(unknown) + ".");
}

Value filterPayload(const LayerFilter& filter) {
    return Value::object({{"key_low", Value::int_(filter.keyLow)},
                          {"key_high", Value::int_(filter.keyHigh)},
                          {"vel_low", Value::int_(filter.velLow)},
                          {"vel_high", Value::int_(filter.velHigh)},
                          {"transpose", Value::int_(filter.transpose)}});
}

// Absent or null: no filter. Members are read in a fixed order so the first bad one is reported.
std::optional<LayerFilter> requestedFilter(const AgentParams& params) {
    // The result says "no filter" only when the member gives no value; an empty object still
    // yields a filter, one with the full ranges and no transposition.
    const Value* filter = params.member("filter");
    if (!filter) return std::nullopt;
    if (!filter->objectValue()) throw AgentAPIError::invalidParams("'filter' must be an object.", "filter");
    // A member left out or null takes the fallback, while one of another type is refused under its
    // full name, such as filter.key_low.
    const auto read = [&](const char* key, int64_t fallback) -> int64_t {
        const Value* member = (*filter)[key];
        if (!member || member->isNull()) return fallback;
        const std::optional<int64_t> number = AgentParams::integer(*member);
        const std::string field = "filter." + std::string(key);
        if (!number) throw AgentAPIError::invalidParams(field + " must be an integer.", field);
        return *number;
    };
    // The fallbacks are the ends of the allowed ranges, not the values of the layer's present
    // filter. With {"key_low": 60} the window runs from 60 to the top key, all velocities pass,
    // and an earlier transposition is gone.
    const int64_t keyLow = read("key_low", LayerFilter::keyRange.lower);
    const int64_t keyHigh = read("key_high", LayerFilter::keyRange.upper);
    const int64_t velLow = read("vel_low", LayerFilter::velocityRange.lower);
    const int64_t velHigh = read("vel_high", LayerFilter::velocityRange.upper);
    const int64_t transpose = read("transpose", 0);
    // Clamps every value to its range and swaps a window given upside down.
    return LayerFilter(keyLow, keyHigh, velLow, velHigh, transpose);
}

}  // namespace agent_layer_detail

// Adds one layer below an existing aggregate parent. The sound defaults to the parent's own, and
// the name may be left out.
AgentCommandExecutor::Outcome AgentCommandExecutor::addLayer(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const std::string parentID = params.string("parent");
    const Track& parent = d::requireAggregateParent(*arranger_, parentID, "is not an aggregate track.");
    std::optional<std::string> name;
    // Only a name that was given is checked, so leaving it out is fine but an empty one is
    // refused. Without it the layer goes to the arranger with no custom name.
    if (params.member("name")) name = d::checkedLayerName(params.string("name"));
    const std::string sound = params.optionalString("sound").value_or(parent.soundID);
    // Taken by value now, because the parent reference may no longer hold once the arranger has
    // added a track.
    const UUID parentUUID = parent.id;
    const auto layerCount = static_cast<int64_t>(parent.layerIDs.size());

    // A fresh track in every other respect; the drum flag stays off whatever the sound.
    Track layer(UUID::random());
    layer.soundID = sound;
    layer.customName = name;
    layer.isEnabled = true;
    const std::string layerID = layer.id.string();

    const uint64_t pushes = arranger_->undoPushCount();
    if (!arranger_->addLayer(layer, parentUUID)) throw AgentAPIError::appState("Layer was not added.");
    // One request must be one undo step: with none the user could not take the layer back, with
    // two a single undo would leave half of the change.
    if (arranger_->undoStack().pushesSince(pushes) != 1)
        throw AgentAPIError::appState("add_layer must push exactly one undo step.");

    // The answer is read from the stored track, so it shows the name and sound the arranger really
    // kept. The requested values stand in only if the layer cannot be found under its id.
    const auto stored = arranger_->trackIndex(layerID);
    const Track* added = stored ? &arranger_->arrangement().tracks[*stored] : nullptr;
    const std::string storedName = added && added->customName ? *added->customName : name.value_or("");
    // The layer's id appears under three keys with the same value. The count is the one from
    // before the call plus this layer, so a parent with 2 layers reports 3.
    return {Value::object({{"id", Value::string(layerID)},
                           {"layer_id", Value::string(layerID)},
                           {"track_id", Value::string(layerID)},
                           {"parent", Value::string(parentID)},
                           {"name", Value::string(storedName)},
                           {"sound", Value::string(added ? added->soundID : sound)},
                           {"layer_count", Value::int_(layerCount + 1)}}),
            "aggregate:" + parentID};
}

// Deletes a single layer. Parents are turned away with a pointer to delete_aggregate_track, which
// takes the layers along.
AgentCommandExecutor::Outcome AgentCommandExecutor::removeLayer(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const std::string layerID = params.string("layer");
    d::requireLayer(*arranger_, layerID, "is not an aggregate layer (parents are deleted via delete_aggregate_track).");
    const uint64_t pushes = arranger_->undoPushCount();
    arranger_->removeTrack(layerID);
    // Both signs are needed: the id must be gone from the track list, and the removal must have
    // left one undo step.
    if (arranger_->trackIndex(layerID) || arranger_->undoStack().pushesSince(pushes) != 1)
        throw AgentAPIError::appState("Layer was not removed.");
    return {Value::object({{"id", Value::string(layerID)},
                           {"layer_id", Value::string(layerID)},
                           {"deleted", Value::bool_(true)},
                           {"remaining_tracks", Value::int_(d::midiTrackCount(*arranger_))}}),
            "layer:" + layerID};
}

// Takes a layer out of its aggregate and keeps it as a track of its own, where removeLayer deletes
// it.
AgentCommandExecutor::Outcome AgentCommandExecutor::detachLayer(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const std::string layerID = params.string("layer");
    // Only the UUID is kept from the reference, since the call below changes the tracks it points
    // into.
    const UUID layerUUID = d::requireLayer(*arranger_, layerID, "is not an aggregate layer.").id;
    const uint64_t pushes = arranger_->undoPushCount();
    const auto standalone = arranger_->removeLayer(layerUUID);
    if (!standalone || arranger_->undoStack().pushesSince(pushes) != 1)
        throw AgentAPIError::appState("Layer was not detached.");
    // The "id" is the layer the caller named, while "track_id" comes from the track the arranger
    // returned. Later requests should use the latter, as nothing here requires the two to be
    // equal.
    return {Value::object({{"id", Value::string(layerID)},
                           {"track_id", Value::string(standalone->id.string())},
                           {"detached", Value::bool_(true)},
                           {"block_count", Value::int_(static_cast<int64_t>(standalone->blocks.size()))}}),
            "layer:" + layerID};
}

// Replaces the layer's filter as a whole, or clears it when the request carries none.
AgentCommandExecutor::Outcome AgentCommandExecutor::setLayerFilter(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const std::string layerID = params.string("layer");
    d::requireLayer(*arranger_, layerID, "is not an aggregate layer.");
    const std::optional<LayerFilter> filter = d::requestedFilter(params);
    // No undo count is required here, because setting a filter the layer already has is a valid
    // request; the caller learns the outcome from "changed".
    const bool changed = arranger_->setLayerFilter(layerID, filter);
    std::optional<LayerFilter> stored;
    // Read back from the track so that the answer shows the values after clamping and swapping: a
    // request for keys 72 to 48 comes back as 48 to 72.
    if (const auto index = arranger_->trackIndex(layerID)) stored = arranger_->arrangement().tracks[*index].layerFilter;
    Value::Object result{{"id", Value::string(layerID)},
                         {"layer_id", Value::string(layerID)},
                         {"changed", Value::bool_(changed)},
                         {"cleared", Value::bool_(!stored)}};
    // The "filter" key is present only when a filter is stored, which makes it the opposite of
    // "cleared".
    if (stored) result.emplace("filter", d::filterPayload(*stored));
    return {Value::object(std::move(result)), "layer:" + layerID};
}

// Writes the aggregate's layers to the preset store under the given name. The arrangement is only
// read, so there is no undo step to check.
AgentCommandExecutor::Outcome AgentCommandExecutor::saveAggregatePreset(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const std::string parentID = params.string("parent");
    const std::string name = d::checkedLayerName(params.string("name"));
    d::requireAggregateParent(*arranger_, parentID, "is not an aggregate track.");
    auto preset = arranger_->exportAggregatePreset(parentID);
    // The parent is already known to exist and to be an aggregate, so an empty result is reported
    // as an aggregate without layers.
    if (!preset)
        throw AgentAPIError::invalidParams("Aggregate track '" + parentID + "' has no layers to export.", "parent");
    // Set after the export and before the save, so the preset is stored under the checked name and
    // not under one that came with the export.
    preset->name = name;
    try {
        TrackPresetStore::save(*preset);
    } catch (const std::exception& error) {
        throw AgentAPIError::appState("Saving preset failed: " + describeError(error));
    }
    return {Value::object({{"name", Value::string(name)},
                           {"layer_count", Value::int_(static_cast<int64_t>(preset->layers.size()))}}),
            "preset:" + name};
}

// Deletes the parent together with its layers as one undo step.
AgentCommandExecutor::Outcome AgentCommandExecutor::deleteAggregateTrack(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const std::string parentID = params.string("parent");
    const Track& parent = d::requireAggregateParent(*arranger_, parentID,
                                                    "is not an aggregate track (use delete_track).");
    // The count and the UUID must be read before the deletion, which removes the track that the
    // reference points to.
    const auto layerCount = static_cast<int64_t>(parent.layerIDs.size());
    const UUID parentUUID = parent.id;
    const uint64_t pushes = arranger_->undoPushCount();
    if (!arranger_->deleteAggregate(parentUUID) || arranger_->undoStack().pushesSince(pushes) != 1)
        throw AgentAPIError::appState("Aggregate track was not deleted.");
    // The parent counts as well: an aggregate with 3 layers reports 4 deleted tracks. The
    // remaining count is taken after the deletion and covers MIDI tracks only.
    return {Value::object({{"id", Value::string(parentID)},
                           {"deleted", Value::bool_(true)},
                           {"deleted_tracks", Value::int_(layerCount + 1)},
                           {"remaining_tracks", Value::int_(d::midiTrackCount(*arranger_))}}),
            "aggregate:" + parentID};
}

// Puts at least two MIDI tracks into one group. The list passes three checks in turn: enough
// distinct ids, all of them known, none of them audio.
AgentCommandExecutor::Outcome AgentCommandExecutor::linkTracks(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const auto ids = d::stringArray(params, "tracks", d::maxLinkedTracks);
    // Duplicates are already gone, so ["A", "A"] counts as one track and is refused.
    if (ids.size() < 2) throw AgentAPIError::invalidParams("'tracks' needs at least 2 track ids to link.", "tracks");
    d::requireExistingTracks(*arranger_, ids);
    // Audio tracks carry no group: linking them would report a link that never happened.
    std::vector<std::string> audio;
    // Every id is known to exist by now, so one that is not a MIDI track must be an audio track.
    for (const auto& id : ids)
        if (!arranger_->trackIndex(id)) audio.push_back(id);
    if (!audio.empty())
        throw AgentAPIError::invalidParams("Audio tracks cannot be linked: " + d::quotedIDList(audio) + ".", "tracks");
    const uint64_t pushes = arranger_->undoPushCount();
    arranger_->groupTracks(ids);
    if (arranger_->undoStack().pushesSince(pushes) != 1) throw AgentAPIError::appState("Tracks were not linked.");
    // The members are asked of the arranger through the first id instead of repeating the request,
    // so the answer shows the group as it now stands.
    const auto members = arranger_->groupMemberIDs(ids.front());
    const auto count = static_cast<int64_t>(members.size());
    return {Value::object({{"linked", Value::bool_(true)},
                           {"members", Value::strings(members)},
                           {"member_count", Value::int_(count)}}),
            "group:" + std::to_string(count)};
}

// Dissolves the whole group that the listed tracks belong to, not just the tracks listed. The list
// serves to prove that the caller means one particular group.
AgentCommandExecutor::Outcome AgentCommandExecutor::unlinkTracks(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_layer_detail;
    const auto ids = d::stringArray(params, "tracks", d::maxLinkedTracks);
    if (ids.size() < 2)
        throw AgentAPIError::invalidParams("'tracks' needs at least 2 track ids of the same group.", "tracks");
    d::requireExistingTracks(*arranger_, ids);
    const Arrangement& arrangement = arranger_->arrangement();
    std::optional<UUID> group;
    // The first track sets the group and the others must match it. An audio track has no MIDI
    // index, so it counts as ungrouped and is refused here.
    for (const auto& id : ids) {
        const auto index = arranger_->trackIndex(id);
        const auto trackGroup = index ? arrangement.tracks[*index].groupID : std::nullopt;
        if (!trackGroup || (group && *group != *trackGroup))
            throw AgentAPIError::invalidParams("Tracks are not all in the same group (cross-group or ungrouped).",
                                               "tracks");
        group = trackGroup;
    }
    // Counted before the group is dissolved, since no track would match afterwards. Naming 2
    // tracks of a group of 5 reports 5.
    const auto dissolved = static_cast<int64_t>(std::count_if(arrangement.tracks.begin(), arrangement.tracks.end(),
                                                              [&](const Track& t) { return t.groupID == group; }));
    const uint64_t pushes = arranger_->undoPushCount();
    // One member is enough to name the group, as the loop has shown that all listed tracks share
    // it.
    arranger_->ungroupTrack(ids.front());
    const auto first = arranger_->trackIndex(ids.front());
    // The track is looked up afresh after the change, and its group must be gone as well as one
    // undo step added.
    if (arranger_->undoStack().pushesSince(pushes) != 1 || (first && arranger_->arrangement().tracks[*first].groupID))
        throw AgentAPIError::appState("Tracks were not unlinked.");
    return {Value::object({{"unlinked", Value::bool_(true)}, {"dissolved_members", Value::int_(dissolved)}}),
            "group:" + std::to_string(dissolved)};
}

}  // namespace qarn
