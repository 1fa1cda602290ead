// Time spans of the analysed notes: moving one edge, splitting a note, gluing it to the next.
#include <algorithm>
#include <cmath>
#include <limits>

#include "editors/audio/PitchEditStore.h"

namespace qarn {

namespace {

// A new note for a span: index and centre given, no corrections yet.
TunedNote freshNote(int64_t index, double start, double end, double centre) {
    return TunedNote(index, start, end, centre);
}

}  // namespace

// Returns a replacement and leaves the list untouched, so the caller can announce the change
// before storing it. The centre is measured again over the new span, keeping the old one where no
// frame is voiced. Bend points are copied as they are; their u is relative to the span, so the
// curve stretches with the note.
PitchEditStore::TunedNote PitchEditStore::boundaryNote(const TunedNote& note, std::optional<double> startSec,
                                                       std::optional<double> endSec) const {
    const double start = startSec.value_or(note.startSec);
    const double end = endSec.value_or(note.endSec);
    TunedNote rebuilt = freshNote(note.index, start, end, centerMidi(start, end, note.centerMidi));
    rebuilt.targetSemis = note.targetSemis;
    rebuilt.muted = note.muted;
    rebuilt.gain = note.gain;
    rebuilt.straighten = note.straighten;
    rebuilt.bend = note.bend;
    return rebuilt;
}

bool PitchEditStore::setBoundary(int64_t index, BoundaryEdge edge, double sec, bool push) {
    if (!isValid(index) || !std::isfinite(sec)) return false;
    const auto position = static_cast<std::size_t>(index);
    const TunedNote& note = notes_[position];
    // The neighbours fence the edge in; the first note is bounded by time 0 and the last has no
    // bound on its right.
    const double previousEnd = position > 0 ? notes_[position - 1].endSec : 0.0;
    const double nextStart = position + 1 < notes_.size() ? notes_[position + 1].startSec
                                                          : std::numeric_limits<double>::infinity();
    bool accepted = false;
    if (edge == BoundaryEdge::end) {
        // For a note from 1.0 to 2.0 whose successor starts at 2.5, the end may go from 1.06 to
        // 2.5; without a successor it may reach 4.0. An unchanged value is refused, so it leaves
        // no undo step.
        accepted = sec >= std::max(previousEnd, note.startSec + minSegmentSec) &&
                   sec <= std::min(note.endSec + maxBoundaryShiftSec, nextStart) && sec != note.endSec;
    } else {
        // The mirror case: with the previous note ending at 0.4, the start of that note may go
        // from 0.4 to 1.94.
        accepted = sec >= std::max(previousEnd, note.startSec - maxBoundaryShiftSec) &&
                   sec <= std::min(nextStart, note.endSec - minSegmentSec) && sec != note.startSec;
    }
    if (!accepted) return false;
    if (push) pushUndo();
    // Built before the slot is overwritten, because `note` refers to that very slot.
    TunedNote moved = edge == BoundaryEdge::end ? boundaryNote(note, std::nullopt, sec)
                                                : boundaryNote(note, sec, std::nullopt);
    objectWillChange.send();
    notes_[position] = std::move(moved);
    return true;
}

bool PitchEditStore::splitNote(int64_t index, double atSec) {
    if (!isValid(index)) return false;
    const auto position = static_cast<std::size_t>(index);
    const TunedNote old = notes_[position];
    // Both parts must be longer than minSegmentSec, so a note of 0.12 s or less cannot be split.
    // NaN fails the test too.
    if (!(old.startSec + minSegmentSec < atSec && atSec < old.endSec - minSegmentSec)) return false;
    // Comes after the refusals, so a rejected split records nothing.
    pushUndo();

    TunedNote left = freshNote(old.index, old.startSec, atSec, centerMidi(old.startSec, atSec, old.centerMidi));
    TunedNote right = freshNote(old.index + 1, atSec, old.endSec, centerMidi(atSec, old.endSec, old.centerMidi));
    for (TunedNote* part : {&left, &right}) {
        part->targetSemis = old.targetSemis;
        part->muted = old.muted;
        part->gain = old.gain;
        part->straighten = old.straighten;
    }
    std::vector<BendPoint> points = old.bend;
    std::stable_sort(points.begin(), points.end(), [](const BendPoint& a, const BendPoint& b) { return a.u < b.u; });
    // Cutting 1.0 to 3.0 at 1.5 gives 0.25. A point at u 0.1 lands at 0.4 of the left part and one
    // at 0.625 at 0.5 of the right; a point exactly on the cut opens the right part at 0.
    const double fraction = (atSec - old.startSec) / std::max(old.endSec - old.startSec, 1e-9);
    for (const BendPoint& point : points) {
        if (point.u < fraction) left.bend.push_back({fraction > 0 ? point.u / fraction : 0.0, point.semis});
        else right.bend.push_back({fraction < 1 ? (point.u - fraction) / (1 - fraction) : 0.0, point.semis});
    }

    objectWillChange.send();
    notes_[position] = std::move(left);
    notes_.insert(notes_.begin() + static_cast<std::ptrdiff_t>(position) + 1, std::move(right));
    // The insertion shifted the later notes by one, so their stored indices have to be renewed.
    reindex();
    // The left part stays selected, and older indices that now point at other notes are discarded.
    selectedIndices_ = {index};
    return true;
}

bool PitchEditStore::glueNote(int64_t index) {
    if (!isValid(index) || !isValid(index + 1)) return false;
    const auto position = static_cast<std::size_t>(index);
    const TunedNote a = notes_[position];
    const TunedNote b = notes_[position + 1];
    // Overlapping notes give a negative gap and may be glued.
    if (b.startSec - a.endSec > glueMaxGapSec) return false;
    pushUndo();

    // The joined span includes the gap, so voiced frames there count towards the centre.
    TunedNote joined = freshNote(a.index, a.startSec, b.endSec, centerMidi(a.startSec, b.endSec, a.centerMidi));
    joined.targetSemis = a.targetSemis;
    joined.straighten = a.straighten;
    // One muted part mutes the whole. Target and straighten come from the first note, and the gain
    // goes back to 1.
    joined.muted = a.muted || b.muted;
    joined.gain = 1.0f;
    // The tiny minimum keeps the division by the total away from zero.
    const double da = std::max(a.endSec - a.startSec, 1e-9);
    const double db = std::max(b.endSec - b.startSec, 1e-9);
    const double total = da + db;
    // Each part keeps its share of the joined note by its own length; the gap does not count, and
    // the list keeps A's points before B's as they were.
    for (const BendPoint& point : a.bend) joined.bend.push_back({point.u * da / total, point.semis});
    // With A lasting 1 s and B 3 s, a point at 0.5 of A moves to 0.125 and one at 0.5 of B to 0.25
    // + 0.375 = 0.625.
    for (const BendPoint& point : b.bend) joined.bend.push_back({da / total + point.u * db / total, point.semis});

    objectWillChange.send();
    notes_[position] = std::move(joined);
    notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(position) + 1);
    reindex();
    selectedIndices_ = {index};
    return true;
}

}  // namespace qarn
