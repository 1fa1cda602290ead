/*
 * Lists, saves, switches, renames and deletes the stored versions of a MIDI track for the agent.
 * The methods that act on an existing version first resolve track and version together, then let
 * the arranger do the work by identifier, and finally build a reply that also carries the undo
 * state. The resolved version is a pointer into the arrangement, so whatever the reply needs from
 * it is read before the change. Version names pass through one of two validators, depending on
 * whether a name may be left out.
 */
#include <string>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentMethodSupport.h"
#include "agent/executor/AgentTrackLookup.h"
#include "arranger/Arranger.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_track_version_detail {

using Value = AgentJSONValue;

// Compared with unicode::characterCount, not with the byte length. Both validators spell the
// number out in their message, so it has to be changed there too.
constexpr size_t maxVersionNameCharacters = 120;

// A missing name is sent as an explicit null, so the key is there in every reply that uses this.
Value optionalText(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value::null(); }

// Automation lanes are kept in the arrangement under the track's identifier text, not in the
// track, so they are fetched separately. A track without an entry gets an empty list of lanes.
TrackSnapshot currentSnapshot(const Arrangement& arrangement, const Track& track) {
    const auto lanes = arrangement.automation.find(track.id.string());
    return TrackSnapshot::capture(
        track, lanes == arrangement.automation.end() ? std::vector<AutomationLane>{} : lanes->second);
}

// A version is current when its whole snapshot equals the track's present state. No marker is
// kept, so after an edit no version may be current, and two equal snapshots are both reported as
// current. Notes are summed over the blocks: blocks with 4 and 3 notes give 7.
Value versionPayload(const TrackVersion& version, const TrackSnapshot& current) {
    int64_t notes = 0;
    for (const auto& block : version.snapshot.blocks) notes += static_cast<int64_t>(block.notes.size());
    return Value::object({{"id", Value::string(version.id.string())},
                          {"name", optionalText(version.name)},
                          {"source", Value::string(toString(version.source))},
                          {"created_at", Value::string(version.createdAt.iso8601())},
                          {"is_current", Value::bool_(version.snapshot == current)},
                          {"is_rollback", Value::bool_(version.isRollback())},
                          {"block_count", Value::int_(static_cast<int64_t>(version.snapshot.blocks.size()))},
                          {"note_count", Value::int_(notes)}});
}

struct VersionTarget {
    std::string trackID;
    size_t trackIndex = 0;
    UUID versionID;
    // Not owned: it points into the track's version list and may dangle once that list changes.
    // Use it only before the arranger call.
    const TrackVersion* version = nullptr;
};

// The track and version a write names, both checked to exist.
VersionTarget versionTarget(const Arranger& arranger, const AgentParams& params) {
    // The track is resolved first, so its error wins when both are wrong. A version text that is
    // no UUID gives invalid_params, and a proper UUID that this track does not have gives
    // not_found.
    VersionTarget target{params.string("track"), 0, UUID(), nullptr};
    target.trackIndex = agent_track_lookup::midiTrackIndex(arranger, target.trackID);
    target.versionID = AgentCommandExecutor::uuid(params, "version");
    for (const auto& version : arranger.arrangement().tracks[target.trackIndex].versions)
        if (version.id == target.versionID) {
            target.version = &version;
            return target;
        }
    throw AgentAPIError::notFound("Unknown version id '" + target.versionID.string() + "' on track '" + target.trackID +
                                  "'.");
}

// Looks the track up afresh, because its callers ask after a write and an older index could be out
// of date. A track that is not found counts as 0 instead of throwing, since the write has already
// been done.
int64_t versionCount(const Arranger& arranger, const std::string& trackID) {
    const auto index = arranger.trackIndex(trackID);
    return index ? static_cast<int64_t>(arranger.arrangement().tracks[*index].versions.size()) : 0;
}

}  // namespace agent_track_version_detail

// Parses the parameter called `key` as a UUID. That key is also passed on as the field at fault,
// but the wording always speaks of a version id.
UUID AgentCommandExecutor::uuid(const AgentParams& params, std::string_view key) {
    const std::string text = params.string(key);
    if (auto id = UUID::fromString(text)) return *id;
    const std::string name(key);
    throw AgentAPIError::invalidParams("'" + name + "' must be a version id (UUID string).", name);
}

// For names that may be left out. No name, and one that is empty after cleaning, both give an
// empty result, so a blank name saves an unnamed version. A name that is too long is refused, not
// cut: 120 characters pass and 121 do not.
std::optional<std::string> AgentCommandExecutor::validatedVersionName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string trimmed = RecordName::withoutControls(*name);
    if (trimmed.empty()) return std::nullopt;
    if (unicode::characterCount(trimmed) > agent_track_version_detail::maxVersionNameCharacters)
        throw AgentAPIError::invalidParams("'name' exceeds 120 characters.", "name");
    return trimmed;
}

// The same cleaning and limit for renameTrackVersion, where an empty name is an error because
// there has to be something to rename to.
std::string AgentCommandExecutor::requiredVersionName(std::string_view name) {
    std::string trimmed = RecordName::withoutControls(name);
    if (trimmed.empty()) throw AgentAPIError::invalidParams("'name' must not be empty.", "name");
    if (unicode::characterCount(trimmed) > agent_track_version_detail::maxVersionNameCharacters)
        throw AgentAPIError::invalidParams("'name' exceeds 120 characters.", "name");
    return trimmed;
}

AgentCommandExecutor::Outcome AgentCommandExecutor::listTrackVersions(const AgentParams& params) const {
    using Value = AgentJSONValue;
    namespace d = agent_track_version_detail;
    const std::string trackID = params.string("track");
    const size_t index = agent_track_lookup::midiTrackIndex(*arranger_, trackID);
    const Arrangement& arrangement = arranger_->arrangement();
    const Track& track = arrangement.tracks[index];
    // Captured once, since every version in the loop is compared with the same present state.
    const TrackSnapshot current = d::currentSnapshot(arrangement, track);
    Value::Array versions;
    versions.reserve(track.versions.size());
    for (const auto& version : track.versions) versions.push_back(d::versionPayload(version, current));
    // "limit" is sent along so that the agent can see how much room is left before
    // createTrackVersion refuses.
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"versions", Value::array(std::move(versions))},
                           {"count", Value::int_(static_cast<int64_t>(track.versions.size()))},
                           {"limit", Value::int_(static_cast<int64_t>(Arranger::trackVersionLimit))}}),
            "track:" + trackID};
}

// Checks the limit before the name, so a full track is reported first even if the name is bad as
// well. Nothing is stored until both checks have passed.
AgentCommandExecutor::Outcome AgentCommandExecutor::createTrackVersion(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_version_detail;
    const std::string trackID = params.string("track");
    const size_t index = agent_track_lookup::midiTrackIndex(*arranger_, trackID);
    // The number in the message is plain text and does not follow trackVersionLimit if that is
    // changed.
    if (arranger_->arrangement().tracks[index].versions.size() >= Arranger::trackVersionLimit)
        throw AgentAPIError::invalidParams("Track version limit reached (20) \u2014 delete an old version first.",
                                           "track");
    const auto name = validatedVersionName(params.optionalString("name"));
    const auto version = arranger_->saveTrackVersion(trackID, TrackVersion::Source::user, name);
    if (!version) throw AgentAPIError::invalidParams("Cannot save a version for track '" + trackID + "'.");
    // The name is taken from the saved version, and the count is read after the save.
    Value::Object fields{{"id", Value::string(version->id.string())},
                         {"track", Value::string(trackID)},
                         {"track_id", Value::string(trackID)},
                         {"name", d::optionalText(version->name)},
                         {"source", Value::string(toString(version->source))},
                         {"created_at", Value::string(version->createdAt.iso8601())},
                         {"version_count", Value::int_(d::versionCount(*arranger_, trackID))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "track:" + trackID};
}

// Replaces the track's content with that of a stored version and tells the agent which version
// leads back.
AgentCommandExecutor::Outcome AgentCommandExecutor::switchTrackVersion(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_version_detail;
    const d::VersionTarget target = d::versionTarget(*arranger_, params);
    // Copied, because the switch may rearrange the version list that target.version points into.
    const std::optional<std::string> targetName = target.version->name;
    if (!arranger_->switchTrackVersion(target.trackID, target.versionID))
        throw AgentAPIError::invalidParams("Cannot switch track '" + target.trackID + "' to that version.", "version");
    // Looked up again after the switch rather than reusing target.trackIndex, which was found
    // before it.
    const auto index = arranger_->trackIndex(target.trackID);
    const auto* versions = index ? &arranger_->arrangement().tracks[*index].versions : nullptr;
    // The version at the front of the list is reported as the way back, which relies on
    // switchTrackVersion putting it there. With an empty list or no track the field is null.
    const Value rollback = versions && !versions->empty() ? Value::string(versions->front().id.string())
                                                          : Value::null();
    Value::Object fields{{"track", Value::string(target.trackID)},
                         {"track_id", Value::string(target.trackID)},
                         {"version", Value::string(target.versionID.string())},
                         {"name", d::optionalText(targetName)},
                         {"rollback_version_id", rollback},
                         {"version_count", Value::int_(d::versionCount(*arranger_, target.trackID))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "track:" + target.trackID};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::renameTrackVersion(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_version_detail;
    const d::VersionTarget target = d::versionTarget(*arranger_, params);
    // Runs after the target was resolved, so an unknown track or version is reported before a bad
    // name.
    const std::string name = requiredVersionName(params.string("name"));
    // Has to be worked out before the rename, while the old name can still be read. An unnamed
    // version counts as changed. The same name again still goes to the arranger, and the reply
    // then says false.
    const bool changed = !target.version->name || *target.version->name != name;
    if (!arranger_->renameTrackVersion(target.trackID, target.versionID, name))
        throw AgentAPIError::invalidParams("Cannot rename that version.", "name");
    Value::Object fields{{"track", Value::string(target.trackID)},
                         {"track_id", Value::string(target.trackID)},
                         {"version", Value::string(target.versionID.string())},
                         {"name", Value::string(name)},
                         {"changed", Value::bool_(changed)}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "track:" + target.trackID};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::deleteTrackVersion(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_version_detail;
    const d::VersionTarget target = d::versionTarget(*arranger_, params);
    // Deleting destroys the record that target.version points to, so the name for the reply is
    // copied first.
    const std::optional<std::string> name = target.version->name;
    if (!arranger_->deleteTrackVersion(target.trackID, target.versionID))
        throw AgentAPIError::invalidParams("Cannot delete that version.", "version");
    // The count is read after the deletion, so it no longer includes this version.
    Value::Object fields{{"track", Value::string(target.trackID)},
                         {"track_id", Value::string(target.trackID)},
                         {"version", Value::string(target.versionID.string())},
                         {"name", d::optionalText(name)},
                         {"deleted", Value::bool_(true)},
                         {"version_count", Value::int_(d::versionCount(*arranger_, target.trackID))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "track:" + target.trackID};
}

}  // namespace qarn
