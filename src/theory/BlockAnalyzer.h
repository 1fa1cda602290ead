#pragma once
// Infers a block's annotation from its notes: density, register, loudness, overlap, onset
// regularity and melodic step mapped through fixed thresholds; the track's sound name decides the
// role of drums and basses. Pure; any thread.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/document/BlockAnnotation.h"
#include "model/document/MIDINote.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

struct AnalyzerConfig {
    double densitySparse = 2.0;     // notes per bar below: sparse
    double densityDense = 4.0;      // notes per bar above: dense
    double rangeLow = 48.0;         // mean note below: low
    double rangeHigh = 72.0;        // mean note above: high; also the melody-role floor
    double velocitySoft = 60.0;     // mean velocity below: soft
    double velocityStrong = 90.0;   // mean velocity above: strong
    double sustainedBeats = 2.0;    // mean length in quarters from which notes count as long
    double sustainedDensity = 3.0;  // long notes at or below this many per bar: sustained
    double uniformityRatio = 0.35;  // onset-interval variation above: syncopated
    double melodyStep = 4.0;        // mean step from which irregular lines are melody
    double arpeggioStepMax = 6.0;   // mean step from which regular lines are melody, not arpeggio

    static const AnalyzerConfig& defaults();
    bool operator==(const AnalyzerConfig&) const = default;
};

namespace BlockAnalyzer {

// Nothing only for no notes; otherwise inferred, with density, range and dynamics always present.
std::optional<BlockAnnotation> analyze(std::span<const MIDINote> notes,
                                       const std::vector<TimeSignatureSlot>& timeSignatures,
                                       const std::optional<std::string>& soundName,
                                       const AnalyzerConfig& config = AnalyzerConfig::defaults());

// In start order (stable): a note starting before the previous one ends.
bool hasOverlap(std::span<const MIDINote> notes);
// The grid nearest the mean positive onset interval, or syncopated when the intervals vary too
// much; nothing for fewer than two notes or no positive interval.
std::optional<BlockAnnotation::Groove> groove(std::span<const MIDINote> notes,
                                              const AnalyzerConfig& config = AnalyzerConfig::defaults());
// Mean absolute pitch step between consecutive notes in start order; 0 for fewer than two.
double averageStep(std::span<const MIDINote> notes);

}  // namespace BlockAnalyzer

}  // namespace qarn
