/*
 * Finds the shift in whole semitones that brings a pitch into a major or minor key. The scale is
 * held as a twelve-bit mask of pitch classes, which both the set listing and the snapping test
 * against.
 */
#include "audio/sources/ScaleSnap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace qarn::ScaleSnap {

namespace scaleDetail {

constexpr std::array<int, 7> majorIntervals = {0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> minorIntervals = {0, 2, 3, 5, 7, 8, 10};

// The remainder of a negative number is negative in C++, hence the second step: -1 becomes 11.
int pitchClassOf(int64_t note) { return static_cast<int>(((note % 12) + 12) % 12); }

// Bit c set for pitch class c.
unsigned classMask(int key, bool isMajor) {
    unsigned mask = 0;
    // Widening before the addition keeps a key near the int limit from overflowing.
    for (int interval : isMajor ? majorIntervals : minorIntervals) mask |= 1u << pitchClassOf(int64_t(key) + interval);
    return mask;
}

}  // namespace scaleDetail

std::set<int> pitchClasses(int key, bool isMajor) {
    std::set<int> out;
    const unsigned mask = scaleDetail::classMask(key, isMajor);
    for (int c = 0; c < 12; ++c)
        if (mask & (1u << c)) out.insert(c);
    return out;
}

int64_t snapOffset(double centerMidi, int key, bool isMajor) {
    using scaleDetail::pitchClassOf;
    if (!std::isfinite(centerMidi)) return 0;
    // The clamp keeps the conversion within the integer range. Halves round away from zero, so
    // 60.5 becomes 61.
    const auto n = static_cast<int64_t>(std::round(std::clamp(centerMidi, -1e15, 1e15)));
    const unsigned mask = scaleDetail::classMask(key, isMajor);
    auto inScale = [mask](int64_t note) { return (mask & (1u << pitchClassOf(note))) != 0; };
    if (inScale(n)) return 0;
    int64_t best = 0;
    int64_t bestDistance = 7;
    for (int64_t d = -6; d <= 6; ++d) {
        // The strict comparison lets the lower neighbour win a tie: in key 0 major, 61 has 60 and
        // 62 equally near and gets -1. Gaps in both scales are at most two semitones, so the
        // result is 0 or -1.
        if (inScale(n + d) && std::llabs(d) < bestDistance) {
            best = d;
            bestDistance = std::llabs(d);
        }
    }
    return best;
}

std::vector<int64_t> snapOffsets(const std::vector<double>& centerMidis, int key, bool isMajor) {
    std::vector<int64_t> out;
    out.reserve(centerMidis.size());
    for (double centre : centerMidis) out.push_back(snapOffset(centre, key, isMajor));
    return out;
}

}  // namespace qarn::ScaleSnap
