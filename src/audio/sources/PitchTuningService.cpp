/*
 * Measures how far each note lies from its nearest semitone and from the scale, words those
 * measurements as a report, and applies whole-list corrections. The measuring and the correcting
 * both take their scale offsets from ScaleSnap, so the report and tuneToScale agree for the same
 * notes and key. The corrections work on their own copy of the list and return it; no state is
 * kept between calls.
 */
#include "audio/sources/PitchTuningService.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/sources/PitchAnalyzer.h"
#include "audio/sources/ScaleSnap.h"

namespace qarn::PitchTuningService {

namespace tuningDetail {

// NaN is caught first because clamp would pass it through.
float unitAmount(double value) { return std::isnan(value) ? 0.0f : static_cast<float>(std::clamp(value, 0.0, 1.0)); }

// The list must not be empty, or m - 1 wraps around; deviations checks this before calling. An
// even count averages the middle pair: 1, 3, 5, 9 gives 4.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

// index + 1 as text; stored indexes may be any 64-bit value.
std::string ordinal(int64_t index) {
    // Adding 1 to the largest value would overflow, so its successor is written out.
    if (index == INT64_MAX) return "9223372036854775808";
    return std::to_string(index + 1);
}

}  // namespace tuningDetail

// Exactly 20 cents passes, and the sign plays no part.
bool NoteDeviation::needsCorrection() const { return std::fabs(deviationCents) > correctionThresholdCents; }

std::vector<NoteDeviation> deviations(const std::vector<TunedNote>& notes, const std::vector<HumFrame>& frames, int key,
                                      bool isMajor) {
    std::vector<NoteDeviation> out;
    out.reserve(notes.size());
    std::vector<double> cents;
    for (const TunedNote& note : notes) {
        const double reference = double(PitchAnalyzer::roundedMidi(note));
        // One buffer is reused for each note, so it must be emptied here or earlier notes' frames
        // would enter this median.
        cents.clear();
        for (const HumFrame& frame : frames)
            if (frame.voiced && note.startSec <= frame.timeSec && frame.timeSec <= note.endSec)
                cents.push_back((frame.midi - reference) * 100);
        // For a note rounded to 60 with voiced frames at 60.25, 60.5 and 60.75, the deviation is
        // 50. The snap offset is computed separately from the centre pitch.
        out.push_back({note.index, note.centerMidi, ScaleSnap::snapOffset(note.centerMidi, key, isMajor),
                       cents.empty() ? 0.0 : tuningDetail::median(cents)});
    }
    return out;
}

std::vector<TunedNote> tuneToScale(std::vector<TunedNote> notes, int key, bool isMajor, double strength) {
    const float amount = tuningDetail::unitAmount(strength);
    for (TunedNote& note : notes) {
        // Replaces any earlier target, and a note already in the scale gets 0. The offset depends
        // on centerMidi, which stays unchanged, so repeating the call with the same arguments
        // gives the same result.
        note.targetSemis = ScaleSnap::snapOffset(note.centerMidi, key, isMajor);
        note.straighten = amount;
    }
    return notes;
}

std::vector<TunedNote> straighten(std::vector<TunedNote> notes, double amount) {
    const float value = tuningDetail::unitAmount(amount);
    for (TunedNote& note : notes) note.straighten = value;
    return notes;
}

std::string reportText(const std::vector<NoteDeviation>& deviations, const std::string& keyName) {
    if (deviations.empty()) return "音频中未检出人声音符段";
    std::vector<std::string> lines;
    lines.push_back("共检出 " + std::to_string(deviations.size()) + " 个音符段，调性 " + keyName);

    const NoteDeviation* largest = nullptr;
    std::size_t flagged = 0;
    for (const NoteDeviation& d : deviations) {
        if (!d.needsCorrection()) continue;
        ++flagged;
        // The strict comparison keeps the first of equally large deviations. The pointer refers
        // into the caller's list.
        if (!largest || std::fabs(d.deviationCents) > std::fabs(largest->deviationCents)) largest = &d;
    }
    if (largest) {
        // Cents of a pitch measure stay far inside the integer range; the clamp only guards.
        const auto cents = static_cast<long long>(std::trunc(std::clamp(largest->deviationCents, -1e15, 1e15)));
        lines.push_back(std::to_string(flagged) + " 个音需修（最大偏差 " + std::to_string(cents) + " 音分，第 " +
                        tuningDetail::ordinal(largest->index) + " 音）");
    } else {
        lines.push_back("各段音高偏差均在 ±20 音分内，无需修正");
    }

    std::string outside;
    int listed = 0;
    for (const NoteDeviation& d : deviations) {
        // At most five notes outside the scale are named; further ones are left out without a
        // mark.
        if (d.snapOffset == 0 || listed == 5) continue;
        if (listed++) outside += "、";
        // The sign becomes a word and the number is printed without it: index 2 with offset -1
        // reads 第3音低1半音.
        outside += "第" + tuningDetail::ordinal(d.index) + "音" + (d.snapOffset > 0 ? "高" : "低") +
                   std::to_string(d.snapOffset > 0 ? d.snapOffset : -d.snapOffset) + "半音";
    }
    if (listed) lines.push_back("调外音：" + outside + "（tuneToScale 可吸附）");

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "；";
        text += lines[i];
    }
    return text;
}

}  // namespace qarn::PitchTuningService
