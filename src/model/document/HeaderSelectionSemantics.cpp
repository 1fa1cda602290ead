/*
 * Works out the next track selection, focus and anchor after a click or a removal. The functions
 * change none of their inputs: each returns a new selection with the anchor to pass to the next
 * call. Shift is tried first, then cmd, then the plain click.
 */
#include "model/document/HeaderSelectionSemantics.h"

#include <algorithm>

namespace qarn::HeaderSelectionSemantics {

namespace {

std::optional<std::string> anyMember(const std::set<std::string>& ids) {
    if (ids.empty()) return std::nullopt;
    // The set is sorted, so this is the smallest identifier, not the topmost track.
    return *ids.begin();
}

// Removes a member; a focus on it moves to a remaining member.
HeaderTrackSelection without(const std::string& trackID, const HeaderTrackSelection& selection) {
    HeaderTrackSelection next = selection;
    next.ids.erase(trackID);
    if (next.focus == trackID) next.focus = anyMember(next.ids);
    return next;
}

}  // namespace

Result apply(const std::string& trackID, bool cmdHeld, bool shiftHeld, const std::vector<std::string>& groupMembers,
             const std::vector<std::string>& orderedTrackIDs, const HeaderTrackSelection& selection,
             const std::optional<std::string>& anchor) {
    if (shiftHeld) {
        // The focus stands in as pivot when there is no anchor.
        std::optional<std::string> pivot = anchor ? anchor : selection.focus;
        auto pivotAt = pivot ? std::find(orderedTrackIDs.begin(), orderedTrackIDs.end(), *pivot)
                             : orderedTrackIDs.end();
        auto clickedAt = std::find(orderedTrackIDs.begin(), orderedTrackIDs.end(), trackID);
        // A clicked track outside the list cannot span a range; it falls through to the other rules.
        if (pivotAt != orderedTrackIDs.end() && clickedAt != orderedTrackIDs.end()) {
            auto [low, high] = std::minmax(pivotAt, clickedAt);
            // The end of a set's range is exclusive, hence high + 1. With a, b, c, d in order,
            // pivot d and a click on b, the result is b, c, d with focus on b.
            HeaderTrackSelection next{std::set<std::string>(low, high + 1), trackID};
            // The anchor stays put, so further shift-clicks measure from the same pivot.
            return {next, anchor};
        }
    }
    if (cmdHeld) {
        if (selection.ids.count(trackID)) return {without(trackID, selection), trackID};
        HeaderTrackSelection next = selection;
        next.ids.insert(trackID);
        next.focus = trackID;
        return {next, trackID};
    }
    HeaderTrackSelection next;
    if (groupMembers.size() > 1) next.ids.insert(groupMembers.begin(), groupMembers.end());
    else next.ids.insert(trackID);
    next.focus = trackID;
    return {next, trackID};
}

Result single(const std::optional<std::string>& trackID) {
    HeaderTrackSelection next;
    if (trackID) next.ids.insert(*trackID);
    // No track clears the selection, focus and anchor together.
    next.focus = trackID;
    return {next, trackID};
}

Result removing(const std::string& trackID, const HeaderTrackSelection& selection,
                const std::optional<std::string>& anchor) {
    if (!selection.ids.count(trackID)) return {selection, anchor};
    HeaderTrackSelection next = without(trackID, selection);
    // An anchor on the removed track moves to the focus that remains, or to nothing once the
    // selection is empty.
    if (anchor == trackID) return {next, next.focus};
    return {next, anchor};
}

}  // namespace qarn::HeaderSelectionSemantics
