#include "edit/StrictNoteFilter.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

namespace qarn::NoteEditor {

namespace {

// The keys a note filter reads a bound from, and the keys of a bound given as an object.
constexpr const char* filterKeys[] = {"bar",     "bars",     "barFrom",  "fromBar",  "barTo",   "toBar", "tick",
                                      "ticks",   "tickFrom", "fromTick", "tickTo",   "toTick",  "note",  "noteFrom",
                                      "noteLow", "noteMin",  "noteTo",   "noteHigh", "noteMax", "vel",   "velFrom",
                                      "velLow",  "velMin",   "velTo",    "velHigh",  "velMax"};
constexpr const char* boundKeys[] = {"min", "from", "low", "max", "to", "high"};

std::string joined(const auto& keys) {
    std::string text;
    for (const char* key : keys) text += (text.empty() ? "" : ", ") + std::string(key);
    return text;
}

bool listed(const auto& keys, const std::string& key) {
    return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

// Whether `value` alone under `key` gives a bound. The filter's own reading takes true and false as
// 1 and 0; a request does not.
bool givesBound(const char* key, const Json& value) {
    if (value.is_boolean()) return false;
    if (value.is_array())
        for (const auto& element : value)
            if (element.is_boolean()) return false;
    return NoteFilter::fromJson(Json{{key, value}}).has_value();
}

}  // namespace

std::variant<NoteFilter, NoteFilterRefusal> readStrictNoteFilter(const Json& filter, const std::string& at) {
    using Kind = NoteFilterRefusal::Kind;
    Json loose = filter.is_object() ? filter : Json::object();
    for (const char* key : {"bar", "tick", "note", "vel"}) {
        const auto found = loose.find(key);
        if (found != loose.end() && found->is_array() && found->size() == 2)
            *found = Json{{"min", (*found)[0]}, {"max", (*found)[1]}};
    }
    // A key the filter does not read would be dropped without a word, and the selection would be
    // wider than asked: a misspelt pitch bound beside a bar range would select every pitch.
    for (const auto& [key, value] : loose.items()) {
        if (value.is_null()) continue;
        const std::string field = at + "." + key;
        if (!listed(filterKeys, key)) return NoteFilterRefusal{Kind::unknownKey, field, joined(filterKeys)};
        if (!value.is_object()) continue;
        for (const auto& [bound, given] : value.items())
            if (!given.is_null() && !listed(boundKeys, bound))
                return NoteFilterRefusal{Kind::unknownKey, field + "." + bound, joined(boundKeys)};
    }
    // Each bound alone must make a filter, or it would pass for an absent one.
    for (const char* key : filterKeys) {
        const auto found = loose.find(key);
        if (found == loose.end() || found->is_null()) continue;
        const std::string field = at + "." + key;
        if (!found->is_object()) {
            if (!givesBound(key, *found)) return NoteFilterRefusal{Kind::unusableBound, field, {}};
            continue;
        }
        bool any = false;
        for (const char* bound : boundKeys) {
            const auto given = found->find(bound);
            if (given == found->end() || given->is_null()) continue;
            if (given->is_boolean() || !givesBound(key, Json{{bound, *given}}))
                return NoteFilterRefusal{Kind::unusableBound, field + "." + bound, {}};
            any = true;
        }
        if (!any) return NoteFilterRefusal{Kind::unusableBound, field, {}};
    }
    if (auto built = NoteFilter::fromJson(loose)) return *built;
    return NoteFilterRefusal{Kind::empty, at, {}};
}

}  // namespace qarn::NoteEditor
