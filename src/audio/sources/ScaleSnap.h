#pragma once
// How many semitones move a pitch centre onto the nearest note of a major or natural-minor scale.
#include <cstdint>
#include <set>
#include <vector>

namespace qarn::ScaleSnap {

// (key + interval) mod 12 over the scale's intervals; `key` is the tonic's pitch class.
std::set<int> pitchClasses(int key, bool isMajor);

// 0 when the rounded centre is in the scale, else the nearest move within ±6 (the lower on ties).
int64_t snapOffset(double centerMidi, int key, bool isMajor);
std::vector<int64_t> snapOffsets(const std::vector<double>& centerMidis, int key, bool isMajor);

}  // namespace qarn::ScaleSnap
