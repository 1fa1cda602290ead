#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentTrackLookup.h"
#include "arranger/Arranger.h"
#include "edit/NoteEditor.h"
#include "edit/StrictNoteFilter.h"

namespace qarn {

namespace agent_note_edit_detail {

using Value = AgentJSONValue;

constexpr size_t maxSelectedNoteIDs = 20000;
constexpr const char* selectionHint = "Provide 'ids' (array) or 'filter' (object) to select notes.";
constexpr const char* emptyFilterMessage = "'filter' is empty or has no recognizable keys (bar/tick/note/vel).";

struct NoteSelection {
    std::optional<NoteEditor::NoteIDs> ids;
    std::optional<NoteEditor::NoteFilter> filter;
    std::vector<std::string> notFoundIDs;
};

// The loose form the note edit operations read; anything but an object reads as an empty one.
nlohmann::json anyObject(const Value* value) {
    if (!value || !value->objectValue()) return nlohmann::json::object();
    return value->toJson();
}

nlohmann::json noteChangesJSON(const Value& changes) {
    nlohmann::json loose = anyObject(&changes);
    // The short key wins when both are given.
    for (const auto& [longKey, shortKey] : {std::pair{"duration", "dur"}, std::pair{"velocity", "vel"}}) {
        const auto found = loose.find(longKey);
        if (found != loose.end() && !loose.contains(shortKey)) loose[shortKey] = *found;
    }
    return loose;
}

// The filter as the assistant's note edits read it too, its refusals in the agent's words.
NoteEditor::NoteFilter strictFilter(const Value& filter) {
    using Kind = NoteEditor::NoteFilterRefusal::Kind;
    auto read = NoteEditor::readStrictNoteFilter(filter.toJson());
    if (auto* built = std::get_if<NoteEditor::NoteFilter>(&read)) return *built;
    const auto& refusal = std::get<NoteEditor::NoteFilterRefusal>(read);
    switch (refusal.kind) {
        case Kind::unknownKey: {
            const bool bound = std::count(refusal.field.begin(), refusal.field.end(), '.') > 1;
            throw AgentAPIError::invalidParams("Unknown key '" + refusal.field + "'; " +
                                                   (bound ? "a bound takes: " : "a filter takes: ") + refusal.takes +
                                                   ".",
                                               refusal.field);
        }
        case Kind::unusableBound:
            throw AgentAPIError::invalidParams("'" + refusal.field +
                                                   "' gives no bound (a number, [min, max], {\"min\", \"max\"} or "
                                                   "a text such as \"2-4\").",
                                               refusal.field);
        case Kind::empty: break;
    }
    throw AgentAPIError::invalidParams(emptyFilterMessage, "filter");
}

// The first of `keys` the filter holds, as a field name.
std::string filterField(const Value& filter, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (const Value* value = filter[key]; value && !value->isNull()) return std::string("filter.") + key;
    return "filter";
}

// Bars and ticks reach no further than anywhere else.
void checkFilterPositions(const NoteEditor::NoteFilter& built, const Value& filter,
                          const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (built.barFrom)
        AgentCommandExecutor::checkPositionBar(*built.barFrom,
                                               filterField(filter, {"bars", "bar", "barFrom", "fromBar"}));
    if (built.barTo)
        AgentCommandExecutor::checkPositionBar(*built.barTo, filterField(filter, {"bars", "bar", "barTo", "toBar"}));
    if (built.tickFrom)
        AgentCommandExecutor::checkPositionTick(*built.tickFrom, timeSignatures,
                                                filterField(filter, {"ticks", "tick", "tickFrom", "fromTick"}));
    if (built.tickTo)
        AgentCommandExecutor::checkPositionTick(*built.tickTo, timeSignatures,
                                                filterField(filter, {"ticks", "tick", "tickTo", "toTick"}));
}

NoteSelection noteSelection(const AgentParams& params, const Track& track,
                            const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (!params.raw || !params.raw->objectValue()) throw AgentAPIError::invalidParams(selectionHint);
    const Value* ids = params.given("ids", Value::Kind::array);
    const Value* filter = params.member("filter");
    const Value::Array* list = ids ? ids->arrayValue() : nullptr;
    if (!list) {
        if (!filter) throw AgentAPIError::invalidParams(selectionHint);
        if (!filter->objectValue()) throw AgentAPIError::invalidParams(emptyFilterMessage, "filter");
        const NoteEditor::NoteFilter built = strictFilter(*filter);
        checkFilterPositions(built, *filter, timeSignatures);
        return {std::nullopt, built, {}};
    }
    if (filter) throw AgentAPIError::invalidParams("Use either 'ids' or 'filter', not both.");
    if (list->size() > maxSelectedNoteIDs)
        throw AgentAPIError::invalidParams("'ids' exceeds 20000 items in one request.", "ids");
    NoteEditor::NoteIDs selected;
    for (size_t i = 0; i < list->size(); ++i) {
        auto text = (*list)[i].stringValue();
        if (!text || text->empty())
            throw AgentAPIError::invalidParams("ids[" + std::to_string(i) + "] must be a string.",
                                               "ids[" + std::to_string(i) + "]");
        selected.insert(std::move(*text));
    }
    // Ticked off against the track's notes, each id written on the stack: no text per note.
    std::set<std::string_view> missing(selected.begin(), selected.end());
    char text[36];
    for (const auto& block : track.blocks)
        for (const auto& note : block.notes) {
            if (missing.empty()) break;
            missing.erase(std::string_view(text, size_t(note.id.write(text) - text)));
        }
    // The set is ordered, so the leftovers come out ascending.
    std::vector<std::string> notFound(missing.begin(), missing.end());
    return {std::move(selected), std::nullopt, std::move(notFound)};
}

Value noteEditPayload(const std::string& trackID, const NoteEditor::EditResult& result,
                      const std::vector<std::string>& notFound) {
    Value::Object fields{{"id", Value::string(trackID)},
                         {"track_id", Value::string(trackID)},
                         {"requested", Value::int_(result.requested)},
                         {"matched", Value::int_(result.matched)},
                         {"changed", Value::int_(result.changed)},
                         {"created_blocks", Value::int_(result.createdBlocks)},
                         {"removed_blocks", Value::int_(result.removedBlocks)},
                         {"not_found", Value::strings(notFound)}};
    if (result.errorMessage) fields.insert_or_assign("error", Value::string(*result.errorMessage));
    return Value::object(std::move(fields));
}

int64_t noteCount(const Track& track) {
    int64_t count = 0;
    for (const auto& block : track.blocks) count += static_cast<int64_t>(block.notes.size());
    return count;
}

// The arranger's refusals keep their own wording and name no field.
void throwIfRefused(const NoteEditor::EditResult& result) {
    if (result.errorMessage) throw AgentAPIError::invalidParams(*result.errorMessage);
}

}  // namespace agent_note_edit_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::clearNotes(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_note_edit_detail;
    const std::string trackID = params.string("track");
    const size_t index = agent_track_lookup::midiTrackIndex(*arranger_, trackID);
    const int64_t before = d::noteCount(arranger_->arrangement().tracks[index]);
    const NoteEditor::EditResult result = arranger_->clearNotes(trackID);
    d::throwIfRefused(result);
    const auto after = arranger_->trackIndex(trackID);
    const int64_t remaining = after ? d::noteCount(arranger_->arrangement().tracks[*after]) : 0;
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"removed_notes", Value::int_(before - remaining)},
                           {"removed_blocks", Value::int_(result.removedBlocks)},
                           {"remaining_notes", Value::int_(remaining)}}),
            "track:" + trackID};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::deleteNotes(const AgentParams& params) {
    namespace d = agent_note_edit_detail;
    const std::string trackID = params.string("track");
    const size_t index = agent_track_lookup::midiTrackIndex(*arranger_, trackID);
    const Track track = arranger_->arrangement().tracks[index];
    const d::NoteSelection selection = d::noteSelection(params, track, arranger_->arrangement().timeSignatures);
    const NoteEditor::EditResult result = arranger_->deleteNotes(trackID, selection.ids, selection.filter);
    d::throwIfRefused(result);
    return {d::noteEditPayload(trackID, result, selection.notFoundIDs), "track:" + trackID};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::updateNotes(const AgentParams& params) {
    namespace d = agent_note_edit_detail;
    const std::string trackID = params.string("track");
    const size_t index = agent_track_lookup::midiTrackIndex(*arranger_, trackID);
    const AgentJSONValue* set = params.member("set");
    if (!set || !set->objectValue()) throw AgentAPIError::invalidParams("'set' must be an object of changes.", "set");
    // Each change is read under its own key first: one of the wrong kind or out of the range that
    // add_notes takes is refused naming it, alone or beside others, rather than dropped or clamped.
    const AgentParams given{*set, "set"};
    for (const char* key : {"tick", "duration", "dur", "note", "velocity", "vel"}) {
        const auto value = aliasInt(given, {key});
        const std::string field = std::string("set.") + key;
        if (!value || std::string_view(key) == "tick") continue;
        if (std::string_view(key) == "duration" || std::string_view(key) == "dur") {
            if (*value < 1) throw AgentAPIError::invalidParams(field + " must be >= 1.", field);
        } else if (*value < 0 || *value > 127) {
            throw AgentAPIError::invalidParams(field + " must be 0\u2026127.", field);
        }
    }
    (void)given.given("lyrics", AgentJSONValue::Kind::string);
    const auto& signatures = arranger_->arrangement().timeSignatures;
    const auto tick = aliasInt(given, {"tick"});
    if (tick) checkPositionTick(static_cast<double>(*tick), signatures, "set.tick");
    // The short key wins, as below.
    if (const auto duration = aliasInt(given, {"dur", "duration"}))
        checkPositionTick(static_cast<double>(tick.value_or(0)) + static_cast<double>(*duration), signatures,
                          given.member("dur") ? "set.dur" : "set.duration");
    const NoteEditor::NoteChanges changes = NoteEditor::NoteChanges::fromJson(d::noteChangesJSON(*set));
    if (changes.isEmpty())
        throw AgentAPIError::invalidParams("'set' must contain at least one of tick/duration/note/velocity/lyrics.",
                                           "set");
    const Track track = arranger_->arrangement().tracks[index];
    const d::NoteSelection selection = d::noteSelection(params, track, signatures);
    const NoteEditor::EditResult result = arranger_->updateNotes(trackID, selection.ids, selection.filter, changes);
    d::throwIfRefused(result);
    return {d::noteEditPayload(trackID, result, selection.notFoundIDs), "track:" + trackID};
}

}  // namespace qarn
