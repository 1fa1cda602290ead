/*
 * Runs the chain from samples to quantised notes: frames, segments, refined onsets, note events,
 * grid. Onsets decide when notes begin, while segments supply their pitch and usually their end,
 * so one segment can feed several notes. A stage that leaves nothing to work on ends the take with
 * an empty transcription.
 */
#include "theory/MelodyFront.h"

#include <algorithm>
#include <cmath>

#include "theory/HumPitchTracker.h"
#include "theory/HumSegmenter.h"
#include "theory/OnsetRefiner.h"

namespace qarn::MelodyFront {

namespace frontDetail {

// Segments may begin up to 20 ms after an onset that belongs to them.
constexpr double segmentLead = 0.02;

// The first match wins, so an onset in the lead of one segment that still lies within the previous
// one goes to the previous one.
const HumNoteSegment* segmentHolding(std::span<const HumNoteSegment> segments, double onset) {
    for (const HumNoteSegment& s : segments)
        if (s.startSec - segmentLead <= onset && onset <= s.endSec) return &s;
    return nullptr;
}

}  // namespace frontDetail

float rmsGrowth(std::span<const HumFrame> frames) {
    std::vector<float> levels;
    for (const HumFrame& f : frames)
        if (f.voiced) levels.push_back(f.rms);
    if (levels.empty()) return 1;
    // Ten voiced frames give n = 3 and compare frames 0 to 2 with 7 to 9; a single frame is
    // compared with itself and gives 1.
    const std::size_t n = levels.size() < 3 ? 1 : levels.size() / 3;
    float first = 0, last = 0;
    for (std::size_t k = 0; k < n; ++k) {
        first += levels[k];
        last += levels[levels.size() - n + k];
    }
    first /= float(n);
    last /= float(n);
    // A nearly silent start would blow the ratio up, so it reports no growth instead.
    return first > 0.0005f ? last / first : 1.0f;
}

std::vector<GridDecoder::NoteEvent> noteEvents(std::span<const OnsetRefiner::RefinedOnset> onsets,
                                               std::span<const HumNoteSegment> segments, uint8_t velocity) {
    std::vector<GridDecoder::NoteEvent> events;
    for (const OnsetRefiner::RefinedOnset& refined : onsets) {
        const double onset = refined.timeSec;
        const HumNoteSegment* holding = frontDetail::segmentHolding(segments, onset);
        const HumNoteSegment* pitchSource = holding;
        if (!pitchSource) {
            // Relies on the segments being in time order, so that the first one starting at or
            // after the onset is also the nearest. An onset with none left has no pitch and is
            // dropped.
            const auto later = std::find_if(segments.begin(), segments.end(),
                                            [&](const HumNoteSegment& s) { return onset <= s.startSec; });
            if (later == segments.end()) continue;
            pitchSource = &*later;
        }
        double offset = holding ? holding->endSec : onset + 0.1;
        // The 10 ms margin skips the onset itself and near duplicates, which would otherwise cut
        // the note to almost nothing.
        const auto next = std::find_if(onsets.begin(), onsets.end(),
                                       [&](const OnsetRefiner::RefinedOnset& o) { return o.timeSec > onset + 0.01; });
        if (next != onsets.end()) offset = std::min(offset, next->timeSec);
        // Applied last, so the minimum length beats the next onset: with onsets at 1.00 and 1.02 s
        // the first note ends at 1.03 s and overlaps the second.
        offset = std::max(offset, onset + 0.03);
        events.push_back({onset, offset, pitchSource->midi, velocity});
    }
    return events;
}

HumTranscription transcribe(std::span<const float> samples, double sampleRate, double tempo, int64_t beatsPerBar,
                            GridPolicy policy, const HumAnalysisConfig& config) {
    // `!(tempo > 0)` also turns away NaN, which `tempo <= 0` would let through.
    if (samples.empty() || !(tempo > 0) || !std::isfinite(tempo)) return HumTranscription::empty();
    const std::vector<HumFrame> frames = HumPitchTracker::frames(samples, sampleRate, config);
    std::vector<HumNoteSegment> segments = HumSegmenter::segments(frames, config);
    if (segments.empty()) return HumTranscription::empty();
    const auto onsets = OnsetRefiner::refine(segments, samples, sampleRate, config);

    const auto events = noteEvents(onsets, segments, config.defaultVelocity);
    if (events.empty()) return HumTranscription::empty();

    HumTranscription out;
    out.notes = GridDecoder::quantize(events, tempo, std::nullopt, beatsPerBar, policy, RulePrior());
    out.durationSec = segments.front().endSec;
    for (const HumNoteSegment& s : segments) out.durationSec = std::max(out.durationSec, s.endSec);
    // Moved only here, because the duration loop above still reads the segments.
    out.segments = std::move(segments);
    out.totalFrames = static_cast<int64_t>(frames.size());
    for (const HumFrame& f : frames) {
        out.voicedFrames += f.voiced ? 1 : 0;
        out.maxFrameRms = std::max(out.maxFrameRms, f.rms);
    }
    out.rmsGrowth = rmsGrowth(frames);
    return out;
}

}  // namespace qarn::MelodyFront
