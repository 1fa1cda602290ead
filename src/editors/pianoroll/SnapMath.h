#pragma once
// Rounding positions to a grid step, and the crossing snap that holds a dragged position until
// the pointer crosses a grid line. Pure; callable from any thread.
#include <cstdint>

namespace qarn::SnapMath {

// Nearest multiple of `step`, halves away from zero; `tick` itself when step <= 0.
double snappedRound(double tick, double step);
// The multiple of `step` at or before `tick`; `tick` itself when step <= 0.
double snappedFloor(double tick, double step);
// Nearest multiple of `step`, halfway ticks going up; `tick` itself when step is 0. Saturates at
// the top of the tick range.
uint32_t snappedRound(uint32_t tick, uint32_t step);
// `current` carries the last snapped position from one pointer event of a drag to the next; it
// moves only to the grid line the pointer has crossed. Returns the new position (never below 0).
double crossingSnap(double tick, double step, double& current);

}  // namespace qarn::SnapMath
