#pragma once
// The audio editor's view-independent computations: levels, zooming a time window around an
// anchor, slider scales, keeping the pitch lane centred, the pitch range to show, the pitch
// analysis of a clip's audible region and corrected notes as MIDI notes. Pure; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "audio/sources/PitchAnalyzer.h"
#include "edit/NoteInput.h"
#include "foundation/PCMSampleBuffer.h"
#include "model/document/TempoSlot.h"

namespace qarn::AudioEditorMath {

inline constexpr double gainRangeDbLower = -12;
inline constexpr double gainRangeDbUpper = 12;
inline constexpr double maxPxPerSec = 4000;

struct Window {
    double lower = 0;
    double span = 0;
    bool operator==(const Window&) const = default;
};

double dbToLinear(double db);
// Silence reads -120 dB.
double linearToDb(double linear);

// Zooms the window [lower, lower + span) of material `full` seconds long by `factor` (above 1
// zooms in), keeping the time `anchorOffsetSec` into the window in place; none when the span would
// not change.
std::optional<Window> scaledWindow(double full, double lower, double span, double factor, double minSpan,
                                   double anchorOffsetSec);

double logFraction(double value, double min, double max);
double logValue(double fraction, double min, double max);
double linearFraction(double value, double min, double max);
double linearValue(double fraction, double min, double max);

// The top pitch that keeps the lane's middle pitch in place when the row height changes.
double anchoredTopMidi(double oldTop, double oldRowHeight, double newRowHeight, double laneH);

// The pitch lane's range: 48...72 without notes, else two semitones around the centres, within
// 24...96.
std::pair<uint8_t, uint8_t> pitchMidiRange(const std::vector<PitchAnalyzer::TunedNote>& notes);

// The editor's pitch analysis of the audible region (mean of the first two channels); none for a
// buffer without rate or channels, or an empty region. Runs a whole analysis: keep it off the
// main thread.
std::optional<PitchAnalyzer::Result> analyzeAudibleRegion(const PCMSampleBuffer& buffer, double trimStart,
                                                          double trimLength);
// The same on the shared worker pool; `completion` runs on the main loop.
void analyzeAudibleRegionAsync(PCMSampleBuffer buffer, double trimStart, double trimLength,
                               std::function<void(std::optional<PitchAnalyzer::Result>)> completion);

// The unmuted notes as MIDI notes at 480 ticks per quarter, velocity 80. Note times count from
// the start of the clip's audible region, which is where the clip starts on the timeline
// (`clipStartTick`), so `trimStart` moves nothing here; positions and lengths are converted
// through the tempo map from the song's start.
std::vector<NoteEditor::NoteInput> midiInputs(const std::vector<PitchAnalyzer::TunedNote>& notes, double clipStartTick,
                                              double trimStart, const std::vector<TempoSlot>& tempoSlots);

}  // namespace qarn::AudioEditorMath
