/*
 * Does the audio editor's arithmetic for levels, zoom and slider scales, and turns a clip's
 * samples into pitch notes and then into MIDI notes. The functions share no state, so the scale
 * and window helpers can be called in any order. Analysis copies the trimmed samples into one mono
 * buffer for PitchAnalyzer, and the async form wraps the same call in a worker job that posts its
 * result to the main loop. MIDI conversion adds note times to the clip start in seconds and only
 * then goes to ticks. Many guards are written as a negated comparison so that NaN takes the
 * fallback branch.
 */
#include "editors/audio/AudioEditorMath.h"

#include <algorithm>
#include <cmath>

#include "model/document/AppConstants.h"
#include "platform/MainLoop.h"
#include "platform/WorkerPool.h"

namespace qarn::AudioEditorMath {

namespace {

constexpr double ticksPerQuarter = 480;

// A rounded, finite tick count limited to lower...2^32 - 1.
uint32_t tickCount(double ticks, double lower) {
    const double rounded = std::round(ticks);
    // NaN fails the comparison, so it returns the lower limit here and never reaches the integer
    // cast.
    if (!(rounded >= lower)) return static_cast<uint32_t>(lower);
    // Capped before the cast because converting a double outside the target's range is undefined
    // behaviour.
    return static_cast<uint32_t>(std::min(rounded, 4294967295.0));
}

}  // namespace

double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

double linearToDb(double linear) { return 20.0 * std::log10(std::max(linear, 1e-6)); }

// With full 100, lower 10, span 20, factor 2 and anchor 5, the new span is 10 and the new lower is
// 10 + 5 - 5 * 10 / 20 = 12.5. Time 15 then lies 2.5 into 10, a quarter of the way in, as it did
// before.
std::optional<Window> scaledWindow(double full, double lower, double span, double factor, double minSpan,
                                   double anchorOffsetSec) {
    double newSpan = span / factor;
    if (newSpan < minSpan) newSpan = minSpan;
    // Applied after the minimum, so material shorter than minSpan is shown whole.
    if (newSpan > full) newSpan = full;
    // Tested on the limited span, so zooming further at either limit reports no change.
    if (std::fabs(newSpan - span) <= 1e-9) return std::nullopt;
    double newLower = lower + anchorOffsetSec - anchorOffsetSec * newSpan / span;
    if (!(newLower > 0)) newLower = 0;
    const double latest = std::max(full - newSpan, 0.0);
    if (newLower > latest) newLower = latest;
    return Window{newLower, newSpan};
}

// Equal ratios take equal distances: 200 between 20 and 20000 gives a third.
double logFraction(double value, double min, double max) {
    if (!(min > 0 && min < max && value > 0)) return 0;
    return std::clamp((std::log(value) - std::log(min)) / (std::log(max) - std::log(min)), 0.0, 1.0);
}

// Inverse of logFraction inside the range; a fraction of 0.5 between 20 and 20000 gives about 632,
// the geometric mean.
double logValue(double fraction, double min, double max) {
    if (!(min > 0 && min < max)) return min;
    const double f = std::clamp(fraction, 0.0, 1.0);
    return std::exp(std::log(min) + f * (std::log(max) - std::log(min)));
}

double linearFraction(double value, double min, double max) {
    if (!(min < max)) return 1;
    return std::clamp((value - min) / (max - min), 0.0, 1.0);
}

double linearValue(double fraction, double min, double max) {
    if (!(min < max)) return min;
    return min + (max - min) * std::clamp(fraction, 0.0, 1.0);
}

// Half the lane's height in rows is the distance from the top pitch to the middle one. With top
// 80, lane 200 and rows growing from 10 to 20, the result is 80 - 10 + 5 = 75, and the middle
// stays at 70.
double anchoredTopMidi(double oldTop, double oldRowHeight, double newRowHeight, double laneH) {
    if (!(laneH > 0 && oldRowHeight > 0 && newRowHeight > 0)) return oldTop;
    return oldTop - (laneH / 2) / oldRowHeight + (laneH / 2) / newRowHeight;
}

// Centres from 60.4 to 63.2 give 58...66: rounded outward first, then widened by two.
std::pair<uint8_t, uint8_t> pitchMidiRange(const std::vector<PitchAnalyzer::TunedNote>& notes) {
    if (notes.empty()) return {48, 72};
    double lowest = notes.front().centerMidi;
    double highest = notes.front().centerMidi;
    for (const auto& note : notes) {
        lowest = std::min(lowest, note.centerMidi);
        highest = std::max(highest, note.centerMidi);
    }
    // NaN centres fall to the bounds.
    const double lower = std::floor(lowest) - 2 >= 24 ? std::floor(lowest) - 2 : 24;
    const double upper = std::ceil(highest) + 2 <= 96 ? std::ceil(highest) + 2 : 96;
    // Notes all above 98 would put the lower bound over the upper: show the upper bound alone.
    const double low = std::min(lower, upper);
    return {static_cast<uint8_t>(std::min(low, 96.0)), static_cast<uint8_t>(std::max(upper, 24.0))};
}

std::optional<PitchAnalyzer::Result> analyzeAudibleRegion(const PCMSampleBuffer& buffer, double trimStart,
                                                          double trimLength) {
    const double rate = buffer.sampleRate();
    if (!(rate > 0) || buffer.channelCount() == 0) return std::nullopt;
    const auto frames = static_cast<double>(buffer.channels.front().size());
    // A start past the end clamps to the frame count, which leaves no frames and ends in none
    // below.
    const double first = std::clamp(std::trunc(trimStart * rate), 0.0, frames);  // NaN stays NaN
    if (std::isnan(first)) return std::nullopt;
    double count = frames - first;
    // A trim length of zero or less means the rest of the buffer.
    if (trimLength > 0) count = std::min(count, std::trunc(trimLength * rate));
    if (!(count > 0)) return std::nullopt;

    const auto begin = static_cast<std::size_t>(first);
    const auto length = static_cast<std::size_t>(count);
    const auto& left = buffer.channels[0];
    std::vector<float> mono(left.begin() + static_cast<std::ptrdiff_t>(begin),
                            left.begin() + static_cast<std::ptrdiff_t>(begin + length));
    if (buffer.channelCount() > 1) {
        const auto& right = buffer.channels[1];
        for (std::size_t i = 0; i < length; ++i) {
            // The first channel sets the length; a shorter second channel counts as silence past
            // its end.
            const float other = begin + i < right.size() ? right[begin + i] : 0.0f;
            mono[i] = (mono[i] + other) * 0.5f;
        }
    }
    return PitchAnalyzer::analyze(mono, rate, PitchAnalyzer::editorConfig);
}

void analyzeAudibleRegionAsync(PCMSampleBuffer buffer, double trimStart, double trimLength,
                               std::function<void(std::optional<PitchAnalyzer::Result>)> completion) {
    // The job owns the samples and the completion, so the caller may return at once. It is mutable
    // because moving out of const captures would copy them instead.
    auto job = [buffer = std::move(buffer), trimStart, trimLength, completion = std::move(completion)]() mutable {
        auto result = analyzeAudibleRegion(buffer, trimStart, trimLength);
        MainLoop::post([result = std::move(result), completion = std::move(completion)]() mutable {
            if (completion) completion(std::move(result));
        });
    };
    WorkerPool::shared().submit(std::move(job));
}

std::vector<NoteEditor::NoteInput> midiInputs(const std::vector<PitchAnalyzer::TunedNote>& notes, double clipStartTick,
                                              double /*trimStart*/, const std::vector<TempoSlot>& tempoSlots) {
    std::vector<NoteEditor::NoteInput> inputs;
    // The tempo map runs from the song's start, so the clip start becomes seconds first and note
    // offsets are added there.
    const double clipStartSec = AppConstants::tickToSec(clipStartTick, tempoSlots, ticksPerQuarter);
    for (const auto& note : notes) {
        if (note.muted) continue;
        // The centre is rounded before the correction is added: 60.4 with a target of 2 becomes
        // 62.
        const double pitch = std::clamp(std::round(note.centerMidi) + static_cast<double>(note.targetSemis), 0.0,
                                        127.0);
        const double startSec = clipStartSec + std::max(note.startSec, 0.0);
        const double endSec = startSec + std::max(note.endSec - note.startSec, 0.05);
        const double startTick = AppConstants::secToTick(startSec, tempoSlots, ticksPerQuarter);
        // Start and end are converted separately, so a tempo change inside the note counts in its
        // length.
        const double endTick = AppConstants::secToTick(endSec, tempoSlots, ticksPerQuarter);
        // Lengths are at least 60 ticks, an eighth of a quarter note. At 120 beats per minute the
        // 0.05 s minimum is 48 ticks and is raised to 60. A NaN centre passes through clamp and is
        // stored as pitch 0.
        inputs.emplace_back(tickCount(startTick, 0), tickCount(endTick - startTick, 60),
                            static_cast<uint8_t>(std::isnan(pitch) ? 0.0 : pitch), 80);
    }
    return inputs;
}

}  // namespace qarn::AudioEditorMath
