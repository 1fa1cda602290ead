#pragma once
// Moving a position toward the grid by a strength. Pure; callable from any thread.

namespace qarn::Quantize {

// `tick` moved toward the nearest multiple of `grid` (halves away from zero) by `strength`,
// clamped to 0...1 (0 leaves it, 1 puts it on the line); unchanged when grid <= 0.
double quantized(double tick, double grid, double strength);

}  // namespace qarn::Quantize
