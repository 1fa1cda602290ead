/*
 * Turns pitch frames into notes that each carry one rounded MIDI pitch. The voiced pitches are
 * median-smoothed first, then a single pass grows a run of frames and closes it on a pitch jump,
 * on a long enough gap or at the end of the input. Closing yields a segment or drops a run that is
 * too short, and the next voiced frame then starts afresh.
 */
#include "theory/HumSegmenter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qarn::HumSegmenter {

namespace segmenterDetail {

// The element at count / 2 of the sorted values: the upper of the two middle values when even.
double upperMedian(std::vector<double> values) {
    // `values` must not be empty, or `middle` has nothing to point at. It is taken by value
    // because nth_element reorders it.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct Run {
    std::vector<double> members;
    double sum = 0;
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last voiced frame
};

}  // namespace segmenterDetail

std::vector<HumFrame> medianFiltered(const std::vector<HumFrame>& frames, int64_t window) {
    if (window < 3) return frames;
    std::vector<std::size_t> voiced;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].voiced) voiced.push_back(i);
    if (static_cast<int64_t>(voiced.size()) < window) return frames;
    const auto half = static_cast<std::size_t>(window / 2);
    std::vector<HumFrame> out = frames;
    std::vector<double> around;
    for (std::size_t p = 0; p < voiced.size(); ++p) {
        // Positions count voiced frames, so the window reaches across gaps, and it shrinks at both
        // ends. A window of 4 gives a half of 2 and so up to five values. Reading from `frames`
        // keeps smoothed values out of later medians.
        const std::size_t lo = p >= half ? p - half : 0;
        const std::size_t hi = std::min(p + half, voiced.size() - 1);
        around.clear();
        for (std::size_t q = lo; q <= hi; ++q) around.push_back(frames[voiced[q]].midi);
        out[voiced[p]].midi = segmenterDetail::upperMedian(around);
    }
    return out;
}

std::vector<HumNoteSegment> segments(const std::vector<HumFrame>& frames, const HumAnalysisConfig& config) {
    using segmenterDetail::Run;
    if (frames.size() < 2) return {};
    const double gapStep = std::max(frames[1].timeSec - frames[0].timeSec, 0.001);
    const std::vector<HumFrame> filtered = medianFiltered(frames, config.medianFilterSize);

    std::vector<HumNoteSegment> out;
    auto close = [&](Run& run) {
        if (run.members.empty()) return;
        double midi = std::round(segmenterDetail::upperMedian(run.members));
        // NaN passes through clamp, and converting it to an integer is undefined, so it is caught
        // first.
        midi = std::isnan(midi) ? 0 : std::clamp(midi, 0.0, 127.0);
        HumNoteSegment segment;
        segment.midi = static_cast<uint8_t>(midi);
        segment.startSec = std::max(0.0, filtered[run.start].timeSec);
        segment.endSec = filtered[run.end - 1].timeSec;
        if (config.minNoteMs / 1000 <= segment.endSec - segment.startSec) {
            float sum = 0;
            // Unvoiced frames bridged inside the run count towards the level too.
            for (std::size_t k = run.start; k < run.end; ++k) sum += filtered[k].rms;
            segment.avgRms = sum / static_cast<float>(run.end - run.start);
            out.push_back(segment);
        }
        run = Run{};
    };

    Run run;
    int64_t gap = 0;
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        const HumFrame& frame = filtered[i];
        if (frame.voiced) {
            const double m = frame.midi;
            // Written as a negated `<=` so that a NaN also splits the run. With a mean of 60.2 and
            // a limit of 0.8, a pitch of 61.1 starts a new one.
            if (!run.members.empty() &&
                !(std::fabs(m - run.sum / double(run.members.size())) <= config.pitchChangeSemis))
                close(run);
            if (run.members.empty()) run.start = i;
            run.members.push_back(m);
            run.sum += m;
            run.end = i + 1;
            gap = 0;
        } else if (!run.members.empty()) {
            ++gap;
            // With frames 10 ms apart and a 25 ms limit, the third unvoiced frame in a row closes
            // the run.
            if (gapStep * double(gap) >= config.minGapMs / 1000) close(run);
        }
    }
    close(run);
    return out;
}

}  // namespace qarn::HumSegmenter
