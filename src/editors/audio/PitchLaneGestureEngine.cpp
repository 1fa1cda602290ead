/*
 * Converts pointer positions into store edits by way of a single anchor, a variant whose active
 * alternative says what is being dragged. A begin operation replaces the anchor or, when it finds
 * nothing to drag, empties it, so an earlier gesture cannot carry on. drag picks the branch for
 * the active alternative and derives the new value from the recorded start. The pushed flag inside
 * the anchor is set with the undo step, which is why the store is told not to push its own.
 */
#include "editors/audio/PitchLaneGestureEngine.h"

#include <algorithm>
#include <cmath>

#include "audio/sources/PitchPSOLA.h"
#include "platform/Numeric.h"

namespace qarn {

namespace {

// Looks up by list position and gives null when out of range. The pointer leads into the store's
// own list, so use it before the store is edited.
const PitchEditStore::TunedNote* noteAt(const PitchEditStore& store, int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(store.notes().size())) return nullptr;
    return &store.notes()[static_cast<std::size_t>(index)];
}

// The gain or straightening a vertical move asks for: base + travel / pixels, in 32 bits, kept
// within 0...upper (a value not above 0 becomes 0).
float levelFromTravel(float base, double startY, double y, double pixels, float upper) {
    // y grows downward, so moving up raises the value: base 1.0, startY 200, y 150 and 100 pixels
    // per unit give 1.5.
    const float value = base + static_cast<float>((startY - y) / pixels);
    // NaN also fails this test and becomes 0.
    if (!(value > 0)) return 0;
    return value > upper ? upper : value;
}

}  // namespace

void PitchLaneGestureEngine::beginTargets(const PitchEditStore& store, double y) {
    if (store.selectedIndices().empty()) {
        anchor_.reset();
        return;
    }
    Targets targets{store.selectedIndices(), {}, false, y};
    for (int64_t i : targets.indices) {
        // A selected index without a note gets no base, and dragTargets then skips it.
        if (const auto* note = noteAt(store, i)) targets.baseTargets[i] = note->targetSemis;
    }
    anchor_ = std::move(targets);
}

// Needs no starting value, because drag passes the pointer's time straight to setBoundary.
void PitchLaneGestureEngine::beginBoundary(int64_t index, PitchEditStore::BoundaryEdge edge) {
    anchor_ = Boundary{index, edge, false};
}

void PitchLaneGestureEngine::beginBend(const PitchEditStore& store, int64_t index, double u, double startY) {
    double base = 0;
    const auto& notes = store.notes();
    // Searches by the note's index field, not by list position as noteAt does.
    const auto found = std::find_if(notes.begin(), notes.end(),
                                    [index](const PitchEditStore::TunedNote& n) { return n.index == index; });
    // Starting from the curve's height at u keeps the note from jumping when grabbed. With a curve
    // at 0.5 and 10 pixels per semitone, 20 pixels up asks for 2.5.
    if (found != notes.end()) base = PitchPSOLA::bendAt(PitchPSOLA::Overlay(0, 0, found->bend), u);
    anchor_ = Bend{index, u, base, startY, false};
}

void PitchLaneGestureEngine::beginBendMove(const PitchEditStore& store, int64_t index, int64_t pointIndex, double u,
                                           double startY) {
    const auto* note = noteAt(store, index);
    if (!note || pointIndex < 0 || pointIndex >= static_cast<int64_t>(note->bend.size())) {
        anchor_.reset();
        return;
    }
    const BendPoint& point = note->bend[static_cast<std::size_t>(pointIndex)];
    // Keeps both the point's own place and the place where the pointer took hold, so a point
    // grabbed slightly off centre does not jump to the pointer.
    anchor_ = BendMove{index, pointIndex, point.u, point.semis, u, startY, false};
}

void PitchLaneGestureEngine::beginGain(const PitchEditStore& store, int64_t index, double startY) {
    if (const auto* note = noteAt(store, index)) anchor_ = Gain{index, note->gain, startY, false};
    else anchor_.reset();
}

void PitchLaneGestureEngine::beginStraighten(const PitchEditStore& store, int64_t index, double startY) {
    if (const auto* note = noteAt(store, index)) anchor_ = Straighten{index, note->straighten, startY, false};
    else anchor_.reset();
}

bool PitchLaneGestureEngine::drag(PitchEditStore& store, double y, double sec, double semitoneHeight) {
    if (!anchor_) return false;

    if (auto* targets = std::get_if<Targets>(&*anchor_)) {
        // Travel is rounded to whole rows: 14 pixels at a height of 10 is one row. A result that
        // gives no integer is refused.
        const std::optional<int64_t> rows = int64FromWhole(std::round((y - targets->y) / semitoneHeight));
        if (!rows || *rows == 0) return false;
        if (!targets->pushed) {
            store.pushUndo();
            targets->pushed = true;
        }
        store.dragTargets(targets->indices, *rows, targets->baseTargets);
        return true;
    }

    if (auto* boundary = std::get_if<Boundary>(&*anchor_)) {
        // Whether the edit is accepted is known only after setBoundary has run, so the notes are
        // copied beforehand. A refused movement then leaves no undo step.
        PitchEditStore::NoteList before = store.notes();
        if (!store.setBoundary(boundary->index, boundary->edge, sec, false)) return false;
        if (!boundary->pushed) {
            store.pushUndoSnapshot(std::move(before));
            boundary->pushed = true;
        }
        return true;
    }

    if (auto* bend = std::get_if<Bend>(&*anchor_)) {
        if (!bend->pushed) {
            store.pushUndo();
            bend->pushed = true;
        }
        // u stays where the gesture began; only vertical travel counts. The height is not bounded
        // here, setBendPoint does that.
        store.setBendPoint(bend->index, bend->u, bend->baseSemis + (bend->startY - y) / semitoneHeight, false);
        return true;
    }

    if (auto* gain = std::get_if<Gain>(&*anchor_)) {
        const auto* note = noteAt(store, gain->index);
        if (!note) return false;
        const float level = levelFromTravel(gain->baseGain, gain->startY, y, gainPixelsPerUnit,
                                            PitchEditStore::maxSegmentGain);
        // Compared with the note's present gain, not the anchor's. One pixel is 0.01, so this
        // drops repeats, such as movement beyond a limit.
        if (std::fabs(level - note->gain) <= 0.0005f) return false;
        if (!gain->pushed) {
            store.pushUndo();
            gain->pushed = true;
        }
        store.setSegmentGain(level, {gain->index}, false);
        return true;
    }

    if (auto* straighten = std::get_if<Straighten>(&*anchor_)) {
        const auto* note = noteAt(store, straighten->index);
        if (!note) return false;
        const float value = levelFromTravel(straighten->base, straighten->startY, y, straightenPixelsFullRange, 1.0f);
        // 80 pixels span the full range, so 20 pixels up adds 0.25 and one pixel 0.0125, well
        // above this threshold.
        if (std::fabs(value - note->straighten) <= 0.002f) return false;
        if (!straighten->pushed) {
            store.pushUndo();
            straighten->pushed = true;
        }
        store.setSegmentStraighten(value, {straighten->index}, false);
        return true;
    }

    // The five other alternatives have returned by now, so std::get cannot throw.
    auto& move = std::get<BendMove>(*anchor_);
    const auto* note = noteAt(store, move.index);
    // The grabbed point can be gone (an undo during the gesture): nothing to move.
    if (!note || move.pointIndex >= static_cast<int64_t>(note->bend.size())) return false;
    // The lower bound keeps the division below defined for a note of zero length.
    const double length = std::max(note->endSec - note->startSec, 1e-6);
    // For a note from 1 s to 3 s, sec 2 is position 0.5; grabbed at 0.45 with the point at 0.40,
    // the point goes to 0.45. The bounds equal the store's, so pushing against an end reads as no
    // change.
    const double u = std::clamp((sec - note->startSec) / length - move.startU + move.baseU, 0.02, 0.98);
    const double semis = move.baseSemis + (move.startY - y) / semitoneHeight;
    const BendPoint& current = note->bend[static_cast<std::size_t>(move.pointIndex)];
    // Both coordinates must be nearly unchanged to skip the edit.
    if (std::fabs(u - current.u) <= 0.0001 && std::fabs(semis - current.semis) <= 0.001) return false;
    if (!move.pushed) {
        store.pushUndo();
        move.pushed = true;
    }
    store.moveBendPoint(move.index, move.pointIndex, u, semis);
    return true;
}

}  // namespace qarn
