#pragma once
// Look-ups and edits by identifier shared by the layered-track tests.
#include <functional>
#include <string_view>

#include "arranger/Arranger.h"

namespace qarn::testing {

// The first track with that identifier; nullptr when there is none.
inline const Track* trackWithID(const Arrangement& doc, std::string_view id) {
    for (const auto& track : doc.tracks) {
        if (track.id.string() == id) return &track;
    }
    return nullptr;
}
inline const Track* trackWithID(const Arrangement& doc, const UUID& id) { return trackWithID(doc, id.string()); }

// Changes every track with that identifier in one publication, outside the undo history.
inline void editTrack(Arranger& arranger, std::string_view id, const std::function<void(Track&)>& change) {
    Arrangement next = arranger.arrangement();
    for (auto& track : next.tracks) {
        if (track.id.string() == id) change(track);
    }
    arranger.setArrangement(next);
}

}  // namespace qarn::testing
