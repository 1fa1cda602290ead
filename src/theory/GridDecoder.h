#pragma once
// Snaps hummed onsets to a metric grid in one global decision: a Viterbi search over the grid
// positions near each onset, weighing the distance to the position, the metric weakness of the
// position and a rhythm prior on the intervals between consecutive positions. Ticks are 480 per
// quarter note. Pure; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/document/MIDINote.h"
#include "theory/RhythmPrior.h"

namespace qarn {

// The grid step: eighths (240 ticks), sixteenths (120), or a fine grid of 40 ticks that holds
// eighths, sixteenths and both kinds of triplet.
enum class GridPolicy { strictEighth, strictSixteenth, natural };

struct GridDecodedNote {
    double onsetTick = 0;
    double confidence = 0;  // 0...1: how clearly this position beat the onset's other candidates

    bool operator==(const GridDecodedNote&) const = default;
};

namespace GridDecoder {

struct NoteEvent {
    double onsetSec = 0;
    double offsetSec = 0;
    uint8_t midi = 0;
    uint8_t velocity = 0;

    bool operator==(const NoteEvent&) const = default;
};

struct ViterbiResult {
    std::vector<GridDecodedNote> decoded;  // one per onset, in ascending onset order
    double cost = 0;                       // +inf when nothing was decoded
};

double gridStep(GridPolicy policy);

// One decoded note per onset (onsets in any order), ascending; none for no onsets or a tempo
// that is not positive.
std::vector<GridDecodedNote> decode(std::span<const double> onsetTicks, double tempo, int64_t beatsPerBar,
                                    GridPolicy policy, const RhythmPrior& prior, double lambdaMs);
// The total cost of the best path; +inf for no onsets or a tempo that is not positive.
double decodeCost(std::span<const double> onsetTicks, double tempo, int64_t beatsPerBar, GridPolicy policy,
                  const RhythmPrior& prior, double lambdaMs);
ViterbiResult viterbi(std::span<const double> onsetTicks, double tempo, int64_t beatsPerBar, GridPolicy policy,
                      const RhythmPrior& prior, double lambdaMs);

// Notes sorted by start without overlaps, ticks counted from the grid line at the phase (the
// given one, else the cheapest of the phase candidates). Events must be in ascending onset
// order; a tempo that is not positive gives no notes.
std::vector<MIDINote> quantize(std::span<const NoteEvent> events, double tempo, std::optional<double> phaseSec,
                               int64_t beatsPerBar, GridPolicy policy, const RhythmPrior& prior);

// w × (1 − metric strength of the position in the bar).
double beatPenalty(double cand, double barTicks, double w);

// Stable-sorted by start; a note starting before the previous one ends starts at that end and
// keeps its own end where it can (at least 1 tick). No note is dropped.
std::vector<MIDINote> cleanOverlaps(std::vector<MIDINote> notes);

}  // namespace GridDecoder

}  // namespace qarn
