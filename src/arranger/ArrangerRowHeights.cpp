/*
 * Reads, sets and scales the stored heights of MIDI track, audio track, bus and master rows. An
 * identifier is first resolved to a row kind, and heightField then maps kind and identifier to the
 * one field that holds the height. New values pass through TrackRowHeightPolicy::clamp before they
 * are stored, and stampModified and notifyMutation run only if a stored value really changed.
 * Nothing here calls recordUndo.
 */
#include <cmath>

#include "arranger/Arranger.h"

namespace qarn {

namespace row_height_detail {

template <class Rows> auto* findRow(Rows& rows, std::string_view rowID) {
    for (auto& row : rows) {
        if (row.id.string() == rowID) return &row;
    }
    // The null result is cast to the element pointer type because the deduced return type must be
    // the same in both return statements; for a const list that is a pointer to const.
    return static_cast<decltype(&rows[0])>(nullptr);
}

// Points at the row's height field in `a`; nullptr when the row is not there.
template <class Doc> auto* heightField(Doc& a, TrackRowHeightKind kind, std::string_view rowID) {
    using Field = decltype(&a.masterRowHeight);
    // Field points to const when the document is const, so the same lookup serves reads of
    // arrangement_ and writes inside assign.
    switch (kind) {
        case TrackRowHeightKind::midiTrack:
            if (auto* track = findRow(a.tracks, rowID)) return Field(&track->height);
            return Field(nullptr);
        case TrackRowHeightKind::audioTrack:
            if (auto* track = findRow(a.audioTracks, rowID)) return Field(&track->height);
            return Field(nullptr);
        case TrackRowHeightKind::fxBus:
            if (auto* bus = findRow(a.buses, rowID)) return Field(&bus->height);
            return Field(nullptr);
        case TrackRowHeightKind::master: return Field(&a.masterRowHeight);
    }
    return Field(nullptr);
}

}  // namespace row_height_detail

std::optional<TrackRowHeightKind> Arranger::rowHeightKind(std::string_view rowID) const {
    // The kinds are tried in a fixed order and the first match wins; an identifier found nowhere
    // gives no kind, which makes the adjust and reset calls do nothing.
    if (trackIndex(rowID)) return TrackRowHeightKind::midiTrack;
    if (audioTrackIndex(rowID)) return TrackRowHeightKind::audioTrack;
    if (row_height_detail::findRow(arrangement_.buses, rowID)) return TrackRowHeightKind::fxBus;
    if (rowID == masterRowID) return TrackRowHeightKind::master;
    return std::nullopt;
}

std::optional<double> Arranger::storedHeight(TrackRowHeightKind kind, std::string_view rowID) const {
    const auto* field = row_height_detail::heightField(arrangement_, kind, rowID);
    if (!field) return std::nullopt;
    return *field;
}

std::optional<double> Arranger::resolvedRowHeight(std::string_view rowID, const RowHeightFallback& fallback) const {
    auto kind = rowHeightKind(rowID);
    if (!kind) return std::nullopt;
    return TrackRowHeightPolicy::resolvedHeight(storedHeight(*kind, rowID), *kind, fallback(*kind));
}

void Arranger::setRowHeight(std::string_view rowID, TrackRowHeightKind kind, double height) {
    const double clamped = TrackRowHeightPolicy::clamp(kind, height);
    const auto* field = row_height_detail::heightField(arrangement_, kind, rowID);
    // The clamped value is compared, so a request beyond a limit the row already sits at counts as
    // no change.
    if (!field || *field == clamped) return;
    // An own copy of the text keeps the second lookup independent of whatever storage the view
    // points into while assign runs.
    const std::string id(rowID);
    assign([&](Arrangement& a) { *row_height_detail::heightField(a, kind, id) = clamped; });
    stampModified();
    notifyMutation("setRowHeight(rowID:kind:to:)");
}

void Arranger::adjustRowHeight(std::string_view rowID, double delta, const RowHeightFallback& fallback) {
    auto kind = rowHeightKind(rowID);
    if (!kind) return;
    // This holds a value because the same rowHeightKind lookup has just succeeded. The delta is
    // added to the resolved height, which may differ from the stored one.
    const double current = *resolvedRowHeight(rowID, fallback);
    setRowHeight(rowID, *kind, current + delta);
}

void Arranger::resetRowHeight(std::string_view rowID) {
    auto kind = rowHeightKind(rowID);
    if (!kind) return;
    setRowHeight(rowID, *kind, TrackRowHeightPolicy::defaultHeight(*kind));
}

void Arranger::scaleAllRowHeights(double factor) {
    bool changed = false;
    auto scale = [&](TrackRowHeightKind kind, const std::string& rowID) {
        auto stored = storedHeight(kind, rowID);
        if (!stored) return;
        // Rounding comes before clamping: a stored 45 scaled by 1.5 gives 67.5, then 68, and that
        // is held to the limits of its kind.
        const double next = TrackRowHeightPolicy::clamp(kind, std::round(factor * *stored));
        if (next == *stored) return;
        assign([&](Arrangement& a) { *row_height_detail::heightField(a, kind, rowID) = next; });
        changed = true;
    };
    // The loops go by index and read arrangement_ afresh at each step, so no iterator is held
    // across the assign inside scale.
    for (size_t i = 0; i < arrangement_.tracks.size(); ++i) {
        scale(TrackRowHeightKind::midiTrack, arrangement_.tracks[i].id.string());
    }
    for (size_t i = 0; i < arrangement_.audioTracks.size(); ++i) {
        scale(TrackRowHeightKind::audioTrack, arrangement_.audioTracks[i].id.string());
    }
    for (size_t i = 0; i < arrangement_.buses.size(); ++i) {
        scale(TrackRowHeightKind::fxBus, arrangement_.buses[i].id.string());
    }
    scale(TrackRowHeightKind::master, masterRowID);
    // However many rows changed, there is one stamp and one notification.
    if (!changed) return;
    stampModified();
    notifyMutation("scaleAllRowHeights(by:)");
}

}  // namespace qarn
