/*
 * Adds, renames and removes timeline markers as undoable edits. Calls that would change nothing
 * return before an undo step is recorded; the others record undo, notify, write through assign and
 * stamp the document. Markers are found by the string form of their ID.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"

namespace qarn {

namespace arranger_markers_detail {

std::optional<size_t> markerIndex(const std::vector<TimelineMarker>& markers, const std::string& id) {
    for (size_t i = 0; i < markers.size(); ++i) {
        if (markers[i].id.string() == id) return i;
    }
    return std::nullopt;
}

}  // namespace arranger_markers_detail

void Arranger::addTimelineMarker(double tick, const std::string& name) {
    // The document file cannot hold an infinite position.
    if (std::isinf(tick) && tick > 0) return;
    const std::string label = "addTimelineMarker(tick:name:)";
    recordUndo(label);
    notifyMutation(label);
    TimelineMarker marker(UUID::random(), tick, name);
    assign([&](Arrangement& a) {
        // Inserts before the first later marker, which keeps a list sorted by tick in order. With
        // markers at 0, 480 and 960, a new one at 480 lands after the existing 480.
        const auto after = std::find_if(a.markers.begin(), a.markers.end(),
                                        [&](const TimelineMarker& m) { return m.tick > marker.tick; });
        a.markers.insert(after, std::move(marker));
    });
    stampModified();
}

void Arranger::renameTimelineMarker(const std::string& id, const std::string& name) {
    const auto index = arranger_markers_detail::markerIndex(arrangement_.markers, id);
    // Renaming to the present name counts as no edit, so it adds no undo step.
    if (!index || arrangement_.markers[*index].name == name) return;
    const std::string label = "renameTimelineMarker(id:name:)";
    recordUndo(label);
    notifyMutation(label);
    assign([&](Arrangement& a) { a.markers[*index].name = name; });
    stampModified();
}

void Arranger::removeTimelineMarker(const std::string& id) {
    const auto index = arranger_markers_detail::markerIndex(arrangement_.markers, id);
    if (!index) return;
    const std::string label = "removeTimelineMarker(id:)";
    recordUndo(label);
    notifyMutation(label);
    assign([&](Arrangement& a) { a.markers.erase(a.markers.begin() + static_cast<std::ptrdiff_t>(*index)); });
    stampModified();
}

}  // namespace qarn
