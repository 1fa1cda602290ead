#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentTrackLookup.h"
#include "arranger/Arranger.h"
#include "edit/NoteEditor.h"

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

nlohmann::json noteFilterJSON(const Value& filter) {
    nlohmann::json loose = anyObject(&filter);
    for (const char* key : {"bar", "tick", "note", "vel"}) {
        const auto found = loose.find(key);
        if (found != loose.end() && found->is_array() && found->size() == 2)
            *found = nlohmann::json{{"min", (*found)[0]}, {"max", (*found)[1]}};
    }
    return loose;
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

// The keys a note filter reads a bound from; a value under one of them that gives no bound would
// pass for an absent one and widen the selection.
constexpr const char* noteFilterKeys[] = {"bar",     "bars",     "barFrom",  "fromBar",  "barTo",   "toBar", "tick",
                                          "ticks",   "tickFrom", "fromTick", "tickTo",   "toTick",  "note",  "noteFrom",
                                          "noteLow", "noteMin",  "noteTo",   "noteHigh", "noteMax", "vel",   "velFrom",
                                          "velLow",  "velMin",   "velTo",    "velHigh",  "velMax"};
constexpr const char* noteFilterBoundKeys[] = {"min", "from", "low", "max", "to", "high"};

AgentAPIError unusableFilterBound(const std::string& field) {
    return AgentAPIError::invalidParams(
        "'" + field + "' gives no bound (a number, [min, max], {\"min\", \"max\"} or a text such as \"2-4\").", field);
}

std::string joinedKeys(const auto& keys) {
    std::string text;
    for (const char* key : keys) text += (text.empty() ? "" : ", ") + std::string(key);
    return text;
}

bool knownKey(const auto& keys, const std::string& key) {
    return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

// A key the filter does not read would be dropped without a word, and the selection would be
// wider than asked: a misspelt pitch bound beside a bar range would select every pitch. A filter
// of no key it reads keeps its own refusal. Null counts as not given.
void checkFilterKeys(const nlohmann::json& loose) {
    const auto known = [](const auto& keys, const std::string& key) { return knownKey(keys, key); };
    const auto items = loose.items();
    if (std::none_of(items.begin(), items.end(),
                     [&](const auto& item) { return !item.value().is_null() && known(noteFilterKeys, item.key()); }))
        return;
    for (const auto& [key, value] : loose.items()) {
        if (value.is_null()) continue;
        const std::string field = "filter." + key;
        if (!known(noteFilterKeys, key))
            throw AgentAPIError::invalidParams(
                "Unknown key '" + field + "'; a filter takes: " + joinedKeys(noteFilterKeys) + ".", field);
        if (!value.is_object()) continue;
        for (const auto& [bound, given] : value.items())
            if (!given.is_null() && !known(noteFilterBoundKeys, bound))
                throw AgentAPIError::invalidParams("Unknown key '" + field + "." + bound +
                                                       "'; a bound takes: " + joinedKeys(noteFilterBoundKeys) + ".",
                                                   field + "." + bound);
    }
}

// Each bound alone must make a filter: one the filter cannot read is refused, naming its key. The
// filter's own reading takes true and false as 1 and 0; a parameter does not, also not as one end
// of a range (`[0, true]` reads as `{"min": 0, "max": true}` by now).
void checkFilterBounds(const nlohmann::json& loose) {
    const auto reads = [](const char* key, const nlohmann::json& value) {
        if (value.is_boolean()) return false;
        if (value.is_array())
            for (const auto& element : value)
                if (element.is_boolean()) return false;
        return NoteEditor::NoteFilter::fromJson(nlohmann::json{{key, value}}).has_value();
    };
    for (const char* key : noteFilterKeys) {
        const auto found = loose.find(key);
        if (found == loose.end() || found->is_null()) continue;
        const std::string field = std::string("filter.") + key;
        if (!found->is_object()) {
            if (!reads(key, *found)) throw unusableFilterBound(field);
            continue;
        }
        bool any = false;
        for (const char* bound : noteFilterBoundKeys) {
            const auto given = found->find(bound);
            if (given == found->end() || given->is_null()) continue;
            if (given->is_boolean() || !reads(key, nlohmann::json{{bound, *given}}))
                throw unusableFilterBound(field + "." + bound);
            any = true;
        }
        if (!any) throw unusableFilterBound(field);
    }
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
        // A bound it cannot read is named before the filter counts as empty without it.
        const nlohmann::json loose = noteFilterJSON(*filter);
        checkFilterKeys(loose);
        checkFilterBounds(loose);
        auto built = NoteEditor::NoteFilter::fromJson(loose);
        if (!built) throw AgentAPIError::invalidParams(emptyFilterMessage, "filter");
        checkFilterPositions(*built, *filter, timeSignatures);
        return {std::nullopt, std::move(built), {}};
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
    // A change under a key nothing reads would be dropped, and the call would answer as if made
    // (a set of no key it reads keeps its own refusal below).
    constexpr const char* changeKeys[] = {"tick", "duration", "dur", "note", "velocity", "vel", "lyrics"};
    const AgentJSONValue::Object& members = *set->objectValue();
    if (std::any_of(members.begin(), members.end(), [&](const auto& member) {
            return !member.second.isNull() && d::knownKey(changeKeys, member.first);
        }))
        for (const auto& [key, value] : members)
            if (!value.isNull() && !d::knownKey(changeKeys, key))
                throw AgentAPIError::invalidParams(
                    "Unknown key 'set." + key + "'; 'set' takes: " + d::joinedKeys(changeKeys) + ".", "set." + key);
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
