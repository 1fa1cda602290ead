#pragma once
// Hummed-melody transcription: pitch tracker, segmenter, onset refiner and grid decoder with the
// rule prior, from a mono take to quantised notes and figures describing the take. Pure and
// callable from any thread; run it off the main thread, since the pitch tracker costs about
// frameSize / 2 × sampleRate / minPitchHz multiply-adds per frame.
#include <cstdint>
#include <span>
#include <vector>

#include "theory/GridDecoder.h"
#include "theory/HumAnalysis.h"
#include "theory/OnsetRefiner.h"

namespace qarn::MelodyFront {

// Ticks count from the grid line of the chosen phase. Empty for no samples, a tempo that is not
// positive, or a take in which nothing voiced lasts long enough to make a note.
HumTranscription transcribe(std::span<const float> samples, double sampleRate, double tempo, int64_t beatsPerBar,
                            GridPolicy policy, const HumAnalysisConfig& config);

// The steps of `transcribe` between refinement and quantisation. One event per onset that has a
// segment holding it (from 20 ms before its start to its end) or a segment after it, pitched by
// that segment, ending at the holding segment's end (else 100 ms on) or the next onset more than
// 10 ms later, whichever comes first, and lasting at least 30 ms.
std::vector<GridDecoder::NoteEvent> noteEvents(std::span<const OnsetRefiner::RefinedOnset> onsets,
                                               std::span<const HumNoteSegment> segments, uint8_t velocity);
// The mean level of the last third of the voiced frames over that of the first third (of one
// frame each with fewer than three); 1 when the first is 0.0005 or quieter.
float rmsGrowth(std::span<const HumFrame> frames);

}  // namespace qarn::MelodyFront
