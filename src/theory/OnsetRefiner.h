#pragma once
// Hummed-note onsets from a fine loudness envelope: each segment's onset moved back to where the
// level rose towards its plateau, plus re-attacks where the level dips and rises again inside a
// segment. Pure; any thread.
#include <optional>
#include <span>
#include <vector>

#include "theory/HumAnalysis.h"

namespace qarn::OnsetRefiner {

struct RefinedOnset {
    double timeSec = 0;  // latency compensation subtracted; may be negative
    bool isReAttack = false;

    bool operator==(const RefinedOnset&) const = default;
};

struct EnvelopePoint {
    double t = 0;  // seconds: the end of the window
    float rms = 0;

    bool operator==(const EnvelopePoint&) const = default;
};

// Ascending by time and at least `minNoteMs` apart; none for no segments, no samples or a sample
// rate that is not positive.
std::vector<RefinedOnset> refine(std::span<const HumNoteSegment> segments, std::span<const float> samples,
                                 double sampleRate, const HumAnalysisConfig& config);

// A trailing RMS over `windowMs` about every millisecond (a hop of at least 8 samples).
std::vector<EnvelopePoint> rmsEnvelope(std::span<const float> samples, double sampleRate, double windowMs);

// The upper median of the envelope inside the segment; nothing when no point falls inside.
std::optional<float> segPlateauRms(std::span<const EnvelopePoint> env, const HumNoteSegment& segment);

// The first point from the range's valley on that rises `riseFraction` of the way from the valley
// to the plateau (the range's peak when none is given), and at least to `floor`.
std::optional<double> attackPoint(std::span<const EnvelopePoint> env, double lo, double hi, float floor,
                                  float riseFraction, std::optional<float> plateauRms);

}  // namespace qarn::OnsetRefiner
