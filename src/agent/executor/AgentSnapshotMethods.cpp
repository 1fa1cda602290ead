/*
 * Serves four agent requests on the open project's snapshots: save, list, restore and delete. Each
 * first obtains the project folder and refuses when there is none; restore and delete then parse
 * the id and look it up in the store before acting on it. Storage goes through AlternateTakeStore,
 * while the arranger supplies the arrangement to save and performs the restore. Save and delete
 * post a notification once the store has changed. Failures leave as AgentAPIError, and the three
 * that can change something return their fields with the undo state added.
 */
#include <algorithm>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentMethodSupport.h"
#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "model/document/RecordName.h"
#include "platform/NotificationCenter.h"
#include "platform/Unicode.h"
#include "storage/AlternateTakeStore.h"

namespace qarn {

namespace agent_snapshot_detail {

using Value = AgentJSONValue;

// Counted by unicode::characterCount, not in bytes. The refusal in saveSnapshot spells out 120 as
// text, so both must change together.
constexpr size_t maxSnapshotNameCharacters = 120;
constexpr const char* noProjectMessage = "No project is open \u2014 create or open a project before using snapshots.";

// The open project's folder, or the refusal every snapshot method gives without one.
std::filesystem::path requireOpen(const std::optional<std::filesystem::path>& root) {
    if (!root) throw AgentAPIError::appState(noProjectMessage);
    return *root;
}

// Checks only the form of the id: malformed text is an invalid parameter, while a well-formed id
// that no take has passes here and is refused as not found by knownSnapshot.
UUID snapshotID(const AgentParams& params) {
    const std::string text = params.string("snapshot");
    if (auto id = UUID::fromString(text)) return *id;
    throw AgentAPIError::invalidParams("'snapshot' must be a version id (UUID string).", "snapshot");
}

// Returns a copy, because the list it searches ends with this call; deleteSnapshot can therefore
// still report the name after the take is gone.
AlternateTake knownSnapshot(const UUID& id, const std::filesystem::path& root) {
    const auto takes = AlternateTakeStore::listTakes(root);
    const auto found = std::find_if(takes.begin(), takes.end(), [&](const AlternateTake& t) { return t.id == id; });
    if (found == takes.end()) throw AgentAPIError::notFound("Unknown snapshot id '" + id.string() + "'.");
    return *found;
}

// Deletion posts the same takeSavedNotification as saving, so an observer cannot conclude from it
// that the id still exists.
void announceSnapshot(const UUID& id) {
    NotificationCenter::defaultCenter().post(AlternateTakeStore::takeSavedNotification,
                                             UserInfo{{"object", id.string()}});
}

}  // namespace agent_snapshot_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::saveSnapshot(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_snapshot_detail;
    const std::filesystem::path root = d::requireOpen(openProjectRoot());
    std::optional<std::string> name = params.optionalString("name");
    if (name) {
        *name = RecordName::withoutControls(*name);
        // A name with nothing left after cleaning counts as not given: the take is saved with an
        // empty name rather than refused.
        if (name->empty()) name.reset();
    }
    // Measured after cleaning, so removed characters do not count: 120 remaining characters pass,
    // 121 are refused.
    if (name && unicode::characterCount(*name) > d::maxSnapshotNameCharacters)
        throw AgentAPIError::invalidParams("'name' exceeds 120 characters.", "name");
    // One line, cleaned as a name is and bounded the same way: refused above the limit.
    std::string summary = RecordName::withoutControls(params.optionalString("summary").value_or(""));
    if (unicode::characterCount(summary) > AlternateTake::maxSummaryCharacters)
        throw AgentAPIError::invalidParams(
            "'summary' exceeds " + std::to_string(AlternateTake::maxSummaryCharacters) + " characters.", "summary");

    const Arrangement& current = arranger_->arrangement();
    // Only the latest take is compared. Saving states A, B, then A again stores three takes, while
    // A twice in a row stores one. On a match the request's name and summary are dropped, and the
    // answer describes the existing take.
    if (const auto latest = AlternateTakeStore::latestArrangement(root); latest && *latest == current) {
        const auto takes = AlternateTakeStore::listTakes(root);
        // The list is read separately from the latest arrangement, so it may be empty here;
        // calling back() on it would then be undefined, hence the nulls. The last entry is taken
        // as the latest.
        Value::Object fields{{"id", takes.empty() ? Value::null() : Value::string(takes.back().id.string())},
                             {"name", takes.empty() ? Value::null() : Value::string(takes.back().name)},
                             {"skipped", Value::bool_(true)},
                             {"reason", Value::string("identical_to_latest")},
                             {"snapshot_count", Value::int_(static_cast<int64_t>(takes.size()))}};
        return {agent_executor_detail::withUndoState(std::move(fields), *this), std::string("snapshot:duplicate")};
    }
    AlternateTake take;
    take.id = UUID::random();
    take.name = name.value_or("");
    take.createdAt = clock_();
    take.origin = AlternateTake::TakeOrigin::manual;
    take.summary = std::move(summary);
    try {
        // Must succeed before the announcement below: a throw becomes an I/O failure and observers
        // hear nothing.
        AlternateTakeStore::capture(current, root, take);
    } catch (const std::exception& error) {
        Logger::error("[Takes] 快照捕获失败: " + describeError(error));
        throw AgentAPIError::ioFailure(std::string("Snapshot capture failed: ") + error.what());
    }
    d::announceSnapshot(take.id);
    // The count is read from the store again after the capture, so it takes in the new take.
    Value::Object fields{
        {"id", Value::string(take.id.string())},
        {"name", Value::string(take.name)},
        {"origin", Value::string(toString(take.origin))},
        {"created_at", Value::string(take.createdAt.iso8601())},
        {"skipped", Value::bool_(false)},
        {"snapshot_count", Value::int_(static_cast<int64_t>(AlternateTakeStore::listTakes(root).size()))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "snapshot:" + take.id.string()};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::listSnapshots() const {
    using Value = AgentJSONValue;
    namespace d = agent_snapshot_detail;
    const std::filesystem::path root = d::requireOpen(openProjectRoot());
    const auto takes = AlternateTakeStore::listTakes(root);
    Value::Array snapshots;
    for (const auto& take : takes)
        snapshots.push_back(Value::object({{"id", Value::string(take.id.string())},
                                           {"name", Value::string(take.name)},
                                           {"origin", Value::string(toString(take.origin))},
                                           {"created_at", Value::string(take.createdAt.iso8601())},
                                           {"summary", Value::string(take.summary)}}));
    // Nothing changes here, so the outcome carries no "snapshot:" label and no undo state.
    return {Value::object({{"snapshots", Value::array(std::move(snapshots))},
                           {"count", Value::int_(static_cast<int64_t>(takes.size()))},
                           {"project_root", Value::string(root.string())}}),
            std::nullopt};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::restoreSnapshot(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_snapshot_detail;
    const std::filesystem::path root = d::requireOpen(openProjectRoot());
    const UUID id = d::snapshotID(params);
    // Looking the id up first keeps two failures apart: an unknown id is not found, so a false
    // from the restore below can be reported as a load failure.
    const AlternateTake take = d::knownSnapshot(id, root);
    if (!arranger_->restoreTakeSnapshot(id, root))
        throw AgentAPIError::ioFailure("Snapshot '" + id.string() + "' could not be loaded (file missing or corrupt).");
    // Read after the restore, so the track counts describe the restored arrangement, not the one
    // it replaced.
    const Arrangement& now = arranger_->arrangement();
    Value::Object fields{{"id", Value::string(id.string())},
                         {"name", Value::string(take.name)},
                         {"restored", Value::bool_(true)},
                         {"track_count", Value::int_(static_cast<int64_t>(now.tracks.size()))},
                         {"audio_track_count", Value::int_(static_cast<int64_t>(now.audioTracks.size()))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "snapshot:" + id.string()};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::deleteSnapshot(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_snapshot_detail;
    const std::filesystem::path root = d::requireOpen(openProjectRoot());
    const UUID id = d::snapshotID(params);
    // Fetched before the deletion, since the answer needs the name and the store no longer lists
    // the take afterwards.
    const AlternateTake take = d::knownSnapshot(id, root);
    try {
        AlternateTakeStore::deleteTake(id, root);
    } catch (const std::exception& error) {
        throw AgentAPIError::ioFailure("Cannot delete snapshot '" + id.string() + "': " + error.what());
    }
    d::announceSnapshot(id);
    // Counted after the deletion: with three takes before, the answer says 2.
    Value::Object fields{
        {"id", Value::string(id.string())},
        {"name", Value::string(take.name)},
        {"deleted", Value::bool_(true)},
        {"snapshot_count", Value::int_(static_cast<int64_t>(AlternateTakeStore::listTakes(root).size()))}};
    return {agent_executor_detail::withUndoState(std::move(fields), *this), "snapshot:" + id.string()};
}

}  // namespace qarn
