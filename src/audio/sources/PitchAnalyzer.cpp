/*
 * Turns a mono signal into pitch frames and notes, and predicts what the same analysis would give
 * after note edits. analyze() runs the tracker, then the segmenter on its frames, and centres each
 * note on the voiced frames inside it. The trace switch at the end caches an environment variable
 * in one atomic shared by all threads.
 */
#include "audio/sources/PitchAnalyzer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "foundation/AIDebug.h"
#include "platform/Environment.h"
#include "theory/HumPitchTracker.h"
#include "theory/HumSegmenter.h"

namespace qarn {

namespace PitchAnalyzer {

uint8_t roundedMidi(const TunedNote& note) {
    // 69.5 gives 70, and infinities end at 0 or 127. NaN would pass through the clamp, and casting
    // it to an integer is undefined, so it gives 0.
    const double rounded = std::round(note.centerMidi);
    return std::isnan(rounded) ? 0 : static_cast<uint8_t>(std::clamp(rounded, 0.0, 127.0));
}

double Result::voicedRatio() const {
    if (frames.empty()) return 0;
    const auto voiced = std::count_if(frames.begin(), frames.end(), [](const HumFrame& f) { return f.voiced; });
    return double(voiced) / double(frames.size());
}

Result analyze(std::span<const float> mono, double sampleRate, const HumAnalysisConfig& config) {
    Result result;
    result.frames = HumPitchTracker::frames(mono, sampleRate, config);
    const std::vector<HumNoteSegment> segments = HumSegmenter::segments(result.frames, config);
    std::vector<double> values;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const HumNoteSegment& segment = segments[i];
        values.clear();
        for (const HumFrame& frame : result.frames)
            if (frame.voiced && segment.startSec <= frame.timeSec && frame.timeSec <= segment.endSec)
                values.push_back(frame.midi);
        // The segment's own pitch remains only when no voiced frame lies inside it.
        double centre = double(segment.midi);
        if (!values.empty()) {
            std::sort(values.begin(), values.end());
            // With an even count this takes the upper middle value: 60, 61, 62, 63 gives index 2,
            // so 62.
            centre = values[values.size() / 2];
        }
        result.notes.emplace_back(static_cast<int64_t>(i), segment.startSec, segment.endSec, centre);
    }
    return result;
}

Result expectedAnalysis(const std::vector<TunedNote>& notes, const std::vector<HumFrame>& frames) {
    Result result;
    result.frames.reserve(frames.size());
    for (const HumFrame& frame : frames) {
        HumFrame out = frame;
        if (frame.voiced) {
            // The end is excluded here, so a frame on the border of two adjoining notes belongs to
            // the later one; where notes overlap, the first in the list wins.
            const auto note = std::find_if(notes.begin(), notes.end(), [&](const TunedNote& n) {
                return n.startSec <= frame.timeSec && frame.timeSec < n.endSec;
            });
            if (note != notes.end()) {
                if (note->muted) {
                    out.pitchHz = 0;
                    out.midi = 0;
                    out.voiced = false;
                } else if (note->targetSemis != 0) {
                    // Twelve semitones double the frequency: 220 Hz at 57 becomes 440 Hz at 69.
                    out.pitchHz *= std::pow(2.0, double(note->targetSemis) / 12.0);
                    out.midi += double(note->targetSemis);
                }
            }
        }
        result.frames.push_back(out);
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const TunedNote& note = notes[i];
        if (note.muted) continue;
        // The index in the input list is kept, so muting the second of three notes leaves 0 and 2.
        result.notes.emplace_back(static_cast<int64_t>(i), note.startSec, note.endSec,
                                  note.centerMidi + double(note.targetSemis));
    }
    return result;
}

}  // namespace PitchAnalyzer

namespace PitchEditDiag {

namespace {
// -1: not read yet.
std::atomic<int> pitchTraceState{-1};
}  // namespace

bool enabled() {
    int state = pitchTraceState.load(std::memory_order_acquire);
    if (state < 0) {
        const int read = environment::get("QARN_PITCH_TRACE") == std::optional<std::string>("1") ? 1 : 0;
        int expected = -1;
        // If another thread stored its reading first, the exchange fails and puts that value into
        // expected, so both threads return the same answer.
        state = pitchTraceState.compare_exchange_strong(expected, read, std::memory_order_acq_rel) ? read : expected;
    }
    return state == 1;
}

void write(const std::string& message) { AIDebug::log(message); }

void resetForTesting() { pitchTraceState.store(-1, std::memory_order_release); }

}  // namespace PitchEditDiag

}  // namespace qarn
