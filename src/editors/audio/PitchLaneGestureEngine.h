#pragma once
// Pointer drags in the pitch lane as edits of a PitchEditStore. A gesture begins with one of the
// begin operations, which records what is dragged and the values it started from (the anchor);
// every movement computes from the anchor, never from the previous movement; each gesture records
// one undo step, at its first movement that edits the store. Main thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "editors/audio/PitchEditStore.h"

namespace qarn {

class PitchLaneGestureEngine {
public:
    static constexpr double gainPixelsPerUnit = 100;
    static constexpr double straightenPixelsFullRange = 80;

    struct Targets {
        std::set<int64_t> indices;
        std::map<int64_t, int64_t> baseTargets;
        bool pushed = false;
        double y = 0;
    };
    struct Boundary {
        int64_t index = 0;
        PitchEditStore::BoundaryEdge edge = PitchEditStore::BoundaryEdge::start;
        bool pushed = false;
    };
    struct Bend {
        int64_t index = 0;
        double u = 0;
        double baseSemis = 0;
        double startY = 0;
        bool pushed = false;
    };
    struct Gain {
        int64_t index = 0;
        float baseGain = 1;
        double startY = 0;
        bool pushed = false;
    };
    struct BendMove {
        int64_t index = 0;
        int64_t pointIndex = 0;
        double baseU = 0;
        double baseSemis = 0;
        double startU = 0;
        double startY = 0;
        bool pushed = false;
    };
    struct Straighten {
        int64_t index = 0;
        float base = 0;
        double startY = 0;
        bool pushed = false;
    };
    using Anchor = std::variant<Targets, Boundary, Bend, Gain, BendMove, Straighten>;

    const std::optional<Anchor>& anchor() const { return anchor_; }

    // No anchor when nothing is selected.
    void beginTargets(const PitchEditStore& store, double y);
    // Unchecked: a drag of a position that has no note is refused by the store.
    void beginBoundary(int64_t index, PitchEditStore::BoundaryEdge edge);
    // The base is the note's current bend at `u` (0 when no note has that index).
    void beginBend(const PitchEditStore& store, int64_t index, double u, double startY);
    // No anchor when the note or the point does not exist.
    void beginBendMove(const PitchEditStore& store, int64_t index, int64_t pointIndex, double u, double startY);
    void beginGain(const PitchEditStore& store, int64_t index, double startY);
    void beginStraighten(const PitchEditStore& store, int64_t index, double startY);

    // `y` grows downward; `sec` is on the notes' time axis; `semitoneHeight` is positive and finite.
    // True when the store was edited (a bend drag answers true whenever anchored).
    bool drag(PitchEditStore& store, double y, double sec, double semitoneHeight);

    void clearAnchor() { anchor_.reset(); }
    void end() { anchor_.reset(); }

private:
    std::optional<Anchor> anchor_;
};

}  // namespace qarn
