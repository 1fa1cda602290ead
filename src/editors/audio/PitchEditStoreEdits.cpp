// Corrections on the analysed notes: targets, level, straightening, bends, mute, reset, removal.
#include <algorithm>
#include <cmath>

#include "audio/sources/ScaleSnap.h"
#include "editors/audio/PitchEditStore.h"

namespace qarn {

namespace {

// Both ends of a note are kept free of bend points: a position asked for at 0 is stored as 0.02,
// one at 1.2 as 0.98.
constexpr double minBendU = 0.02;
constexpr double maxBendU = 0.98;

int64_t clampTarget(int64_t semis) {
    return std::clamp(semis, -PitchEditStore::maxTargetSemis, PitchEditStore::maxTargetSemis);
}

// NaN reads as the lower bound, so nothing unbounded reaches a note.
double clampReal(double value, double low, double high) {
    // NaN fails this comparison, so the negated form catches it. Testing value < low instead would
    // let NaN through, and std::min would return it.
    if (!(value >= low)) return low;
    return std::min(value, high);
}

// Keeps points ascending by u; points with equal u stay in the order they had in the vector.
void sortBend(std::vector<BendPoint>& bend) {
    std::stable_sort(bend.begin(), bend.end(), [](const BendPoint& a, const BendPoint& b) { return a.u < b.u; });
}

}  // namespace

// Sets each target from its starting value, so repeated calls during one drag do not add up. Rows
// count downward: from a base of 3, two rows down gives 1 and two rows up gives 5. No undo step is
// recorded here; the caller does that before its first call.
void PitchEditStore::dragTargets(const IndexSet& indices, int64_t deltaRows,
                                 const std::map<int64_t, int64_t>& baseTargets) {
    if (deltaRows == 0 || indices.empty() || notes_.empty()) return;
    objectWillChange.send();
    for (int64_t i : indices) {
        if (!isValid(i)) continue;
        const auto base = baseTargets.find(i);
        // A note with no recorded start is left as it is.
        if (base == baseTargets.end()) continue;
        // Both are within ±12 in practice; bounded first so wild inputs cannot overflow.
        const int64_t wanted = std::clamp<int64_t>(base->second, -1000, 1000) -
                               std::clamp<int64_t>(deltaRows, -1000, 1000);
        notes_[static_cast<std::size_t>(i)].targetSemis = clampTarget(wanted);
    }
}

// Works from the current target, unlike dragTargets, so successive nudges add up, each with its
// own undo step.
void PitchEditStore::nudgeTargets(const IndexSet& indices, int64_t deltaSemis) {
    if (indices.empty() || deltaSemis == 0) return;
    pushUndo();
    objectWillChange.send();
    // Step and old target are each bounded to ±1000 before the addition, so the sum stays within
    // ±2000 and cannot overflow before clampTarget narrows it.
    const int64_t step = std::clamp<int64_t>(deltaSemis, -1000, 1000);
    for (int64_t i : indices) {
        if (!isValid(i)) continue;
        TunedNote& note = notes_[static_cast<std::size_t>(i)];
        note.targetSemis = clampTarget(std::clamp<int64_t>(note.targetSemis, -1000, 1000) + step);
    }
}

// Covers the whole list whatever is selected, and replaces earlier targets instead of adding to
// them.
void PitchEditStore::snapToKey() {
    pushUndo();
    std::vector<double> centres;
    centres.reserve(notes_.size());
    for (const TunedNote& note : notes_) centres.push_back(note.centerMidi);
    const std::vector<int64_t> offsets = ScaleSnap::snapOffsets(centres, static_cast<int>(key_), isMajor_);
    objectWillChange.send();
    // Bounded by both sizes: should fewer offsets come back than notes, the remaining notes keep
    // their targets.
    for (std::size_t i = 0; i < notes_.size() && i < offsets.size(); ++i) notes_[i].targetSemis = offsets[i];
}

// With push false a drag can apply many levels under the one undo step it has already recorded.
void PitchEditStore::setSegmentGain(float gain, const IndexSet& indices, bool push) {
    if (indices.empty()) return;
    // std::clamp hands NaN back unchanged, so NaN has to be tested first.
    const float level = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, maxSegmentGain);
    if (push) pushUndo();
    objectWillChange.send();
    for (int64_t i : indices) {
        if (isValid(i)) notes_[static_cast<std::size_t>(i)].gain = level;
    }
}

void PitchEditStore::setSegmentStraighten(float amount, const IndexSet& indices, bool push) {
    if (indices.empty()) return;
    const float value = std::isnan(amount) ? 0.0f : std::clamp(amount, 0.0f, 1.0f);
    if (push) pushUndo();
    objectWillChange.send();
    for (int64_t i : indices) {
        if (isValid(i)) notes_[static_cast<std::size_t>(i)].straighten = value;
    }
}

// Moves the closest existing point when it is near enough, otherwise inserts a new one. A NaN
// height becomes -maxBendSemis and a NaN position 0.02.
void PitchEditStore::setBendPoint(int64_t index, double u, double semis, bool push) {
    if (!isValid(index)) return;
    if (push) pushUndo();
    const double bendSemis = clampReal(semis, -maxBendSemis, maxBendSemis);
    const double position = clampReal(u, minBendU, maxBendU);
    objectWillChange.send();
    std::vector<BendPoint>& bend = notes_[static_cast<std::size_t>(index)].bend;
    // bend.size() stands for "none found yet", which makes the loop accept the first point at
    // whatever distance. On a tie the earlier point wins.
    std::size_t nearest = bend.size();
    double nearestDistance = 0;
    for (std::size_t k = 0; k < bend.size(); ++k) {
        const double distance = std::fabs(bend[k].u - position);
        if (nearest == bend.size() || distance < nearestDistance) {
            nearest = k;
            nearestDistance = distance;
        }
    }
    // A drag that calls again with the same u finds its own point at distance 0 and rewrites it,
    // so one gesture does not leave a trail of points.
    if (nearest < bend.size() && nearestDistance <= bendMergeRadius) {
        bend[nearest].u = position;
        bend[nearest].semis = bendSemis;
        return;
    }
    bend.push_back(BendPoint{position, bendSemis});
    sortBend(bend);
}

// Records no undo step; the caller does so before the first move of a gesture.
void PitchEditStore::moveBendPoint(int64_t index, int64_t pointIndex, double u, double semis) {
    if (!isValid(index)) return;
    std::vector<BendPoint>& bend = notes_[static_cast<std::size_t>(index)].bend;
    if (pointIndex < 0 || pointIndex >= static_cast<int64_t>(bend.size())) return;
    objectWillChange.send();
    bend[static_cast<std::size_t>(pointIndex)].u = clampReal(u, minBendU, maxBendU);
    bend[static_cast<std::size_t>(pointIndex)].semis = clampReal(semis, -maxBendSemis, maxBendSemis);
    sortBend(bend);
}

void PitchEditStore::clearBend(int64_t index) {
    // With no bend to clear there is neither an undo step nor a notification.
    if (!isValid(index) || notes_[static_cast<std::size_t>(index)].bend.empty()) return;
    pushUndo();
    objectWillChange.send();
    notes_[static_cast<std::size_t>(index)].bend.clear();
}

// Puts back the neutral values: no shift, no straightening, no bend, gain 1, unmuted. A note
// without corrections is skipped before the undo step.
void PitchEditStore::resetSegment(int64_t index) {
    if (!isValid(index) || !notes_[static_cast<std::size_t>(index)].hasOverlay()) return;
    pushUndo();
    objectWillChange.send();
    TunedNote& note = notes_[static_cast<std::size_t>(index)];
    note.targetSemis = 0;
    note.straighten = 0;
    note.bend.clear();
    note.gain = 1;
    note.muted = false;
}

void PitchEditStore::toggleMute(const IndexSet& indices) {
    if (indices.empty()) return;
    pushUndo();
    // Decided before the loop below changes the flags. A mixed selection is muted as a whole; only
    // a fully muted one is unmuted. An index without a note counts as not muted.
    const bool allMuted = std::all_of(indices.begin(), indices.end(), [this](int64_t i) {
        return isValid(i) && notes_[static_cast<std::size_t>(i)].muted;
    });
    objectWillChange.send();
    for (int64_t i : indices) {
        if (isValid(i)) notes_[static_cast<std::size_t>(i)].muted = !allMuted;
    }
}

// Undo is recorded first because the kept notes are moved out of the old list.
void PitchEditStore::remove(const IndexSet& indices) {
    if (indices.empty()) return;
    pushUndo();
    objectWillChange.send();
    NoteList kept;
    kept.reserve(notes_.size());
    for (std::size_t i = 0; i < notes_.size(); ++i) {
        // The indices are positions in the old list, so survivors are gathered into a new one;
        // erasing in place would shift the later positions. Removing {1, 3} from five notes keeps
        // 0, 2 and 4, now at positions 0, 1 and 2.
        if (!indices.contains(static_cast<int64_t>(i))) kept.push_back(std::move(notes_[i]));
    }
    notes_ = std::move(kept);
    // The selection held old positions, which may now belong to other notes or to none. reindex
    // runs last, on the shortened list.
    selectedIndices_.clear();
    reindex();
}

}  // namespace qarn
