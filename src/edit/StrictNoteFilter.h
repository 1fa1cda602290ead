#pragma once
// The strict reading of a note filter that every author's request goes through: the assistant's
// updateNotes/deleteNotes and the agent's update_notes/delete_notes select by the same rules.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "edit/NoteFilter.h"

namespace qarn::NoteEditor {

// Why a filter was not taken, and the key it names ("filter.bar.max").
struct NoteFilterRefusal {
    enum class Kind {
        unknownKey,     // a key the filter does not read; `takes` lists the ones it does
        unusableBound,  // a value that gives no bound (true, "abc", [0, 1, 2], {})
        empty,          // no key at all; `field` is the filter itself
    };
    Kind kind = Kind::empty;
    std::string field;
    std::string takes;  // "bar, bars, …" for an unknown key

    bool operator==(const NoteFilterRefusal&) const = default;
};

// Reads `filter` (the object given under "filter"; `at` names it in refusals) as
// `NoteFilter::fromJson` does, with [min, max] pairs read as {"min", "max"}, but refuses instead of
// widening the selection: a key the filter does not read, a value under one of its keys that gives
// no bound (true and false included, also as one end of a range), and a filter of no key. Null
// counts as not given.
std::variant<NoteFilter, NoteFilterRefusal> readStrictNoteFilter(const Json& filter, const std::string& at = "filter");

}  // namespace qarn::NoteEditor
