#pragma once
// Pitch-synchronous overlap-add: one note of a voice re-pitched without changing its length.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model/document/TunedNote.h"
#include "theory/HumAnalysis.h"

namespace qarn::PitchPSOLA {

using BendPoint = qarn::BendPoint;

// Half-open range of sample indices.
struct SampleRange {
    int64_t lowerBound = 0;
    int64_t upperBound = 0;
    int64_t count() const { return upperBound - lowerBound; }
    bool operator==(const SampleRange&) const = default;
};

// The edit of one note.
struct Overlay {
    int64_t targetSemis = 0;
    float straighten = 0;  // 0...1
    std::vector<BendPoint> bend;

    Overlay() = default;
    // `straighten` is clamped into 0...1.
    Overlay(int64_t targetSemis, float straighten, std::vector<BendPoint> bend);

    bool isIdentity() const { return targetSemis == 0 && straighten == 0.0f && bend.empty(); }
    bool operator==(const Overlay&) const = default;
};

struct Anchor {
    int64_t pos = 0;
    double hz = 0;
    bool operator==(const Anchor&) const = default;
};

struct Plan {
    SampleRange range;
    double sampleRate = 0;
    double centerMidi = 0;
    std::vector<int64_t> marks;   // strictly ascending
    std::vector<Anchor> anchors;  // sorted by position

    // Linear between anchors, held beyond the ends; 0 without anchors.
    double f0Hz(double position) const;
    // Minus infinity without anchors.
    double f0Midi(double position) const;
    // The lower bound without marks; equal distances go to the later mark.
    int64_t nearestMark(double position) const;
};

// Anchors from the voiced frames at or inside the range, marks one period apart through the
// voiced runs (continuing across unvoiced gaps).
Plan plan(SampleRange range, const std::vector<HumFrame>& frames, double sampleRate, double centerMidi);

// Exactly `range.count()` samples; the range must lie inside `source`. Without anchors or marks
// the source samples are returned unchanged.
std::vector<float> render(const Plan& plan, std::span<const float> source, const Overlay& overlay);

// The bend curve at u (0 at the ends and outside them), the points taken in order of `u`.
double bendAt(const Overlay& overlay, double u);

// Target pitch at u: bend + transposition + centre + (1 - straighten) × (source - centre).
std::function<double(double)> targetMidi(const Overlay& overlay, double centerMidi,
                                         std::function<double(double)> srcMidiAt);

}  // namespace qarn::PitchPSOLA
