/*
 * Gathers one rendered segment per edited note that overlaps the buffer, from the cache or freshly
 * rendered, then copies them over the planes in note order. The copying starts only after the last
 * render, so every note is rendered from unprocessed audio. Rendering works in buffer-local time,
 * while segment ranges and cache entries count frames on the analysis axis, which lets a cached
 * segment serve buffers that start at other offsets.
 */
#include "audio/sources/PitchTimelineBake.h"

#include <algorithm>
#include <cmath>

#include "audio/sources/PitchShiftRenderer.h"

namespace qarn::PitchTimelineBake {

namespace {

bool anyEdited(const std::vector<TunedNote>& notes) {
    return std::any_of(notes.begin(), notes.end(), [](const TunedNote& note) { return note.hasOverlay(); });
}

// Writes the segments' samples of one channel over its window; the frames written.
std::int64_t writePass(const std::vector<PitchShiftRenderer::NoteSegment>& segments, std::vector<float>& channel,
                       std::int64_t off, std::int64_t windowLength, bool right) {
    std::int64_t written = 0;
    for (const auto& segment : segments) {
        const auto& samples = right ? segment.right : segment.left;
        if (samples.empty()) continue;
        // Intersects the segment with the window on the analysis axis. With off 1000, a window of
        // 500 and a range of 900 to 1100, samples 100 to 199 land in channel frames 0 to 99.
        const std::int64_t lo = std::max(segment.range.lowerBound, off);
        const std::int64_t hi = std::min(segment.range.upperBound, off + windowLength);
        if (lo >= hi) continue;
        // A segment holding fewer samples than its range needs is skipped whole, which keeps the
        // copy from reading past its end.
        if (static_cast<std::int64_t>(samples.size()) < hi - segment.range.lowerBound) continue;
        std::copy(samples.begin() + (lo - segment.range.lowerBound), samples.begin() + (hi - segment.range.lowerBound),
                  channel.begin() + (lo - off));
        // Frames covered by two overlapping segments count twice.
        written += hi - lo;
    }
    return written;
}

}  // namespace

bool Input::hasEdits() const { return anyEdited(notes); }

Counts apply(const UUID& clipID, const std::vector<HumFrame>& frames, const std::vector<TunedNote>& notes,
             std::vector<std::vector<float>>& planes, double sampleRate, double regionOffsetSec,
             const std::string& source) {
    // The negated comparison also refuses a NaN rate.
    if (planes.empty() || !(sampleRate > 0) || !anyEdited(notes) || planes[0].empty()) return {};
    const auto offset = AudioFileProcessor::frameIndex(regionOffsetSec, sampleRate);
    if (!offset) return {};
    const std::int64_t off = *offset;
    const auto n = static_cast<std::int64_t>(planes[0].size());

    std::vector<HumFrame> shiftedFrames;
    if (regionOffsetSec != 0) {
        shiftedFrames = frames;
        for (auto& frame : shiftedFrames) frame.timeSec -= regionOffsetSec;
    }
    const auto& localFrames = regionOffsetSec != 0 ? shiftedFrames : frames;
    const double duration = static_cast<double>(n) / sampleRate;
    const std::int64_t margin = PitchShiftRenderer::contextMargin(sampleRate);

    std::optional<AudioFileProcessor::DecodedRegion> region;
    std::vector<PitchShiftRenderer::NoteSegment> gathered;
    for (const auto& note : notes) {
        if (!note.hasOverlay()) continue;
        const double s = note.startSec - regionOffsetSec;
        const double e = note.endSec - regionOffsetSec;
        // Times must be finite and the note must overlap the buffer: one ending exactly at 0 or
        // starting exactly at the duration is left out.
        if (!std::isfinite(s) || !std::isfinite(e) || !(s < e) || !(e > 0) || !(s < duration)) continue;
        const PitchSegmentCache::Key key{clipID, note.index, sampleRate, source};
        if (auto hit = PitchSegmentCache::lookup(key, note)) {
            gathered.push_back(std::move(*hit));
            continue;
        }
        // The planes are copied only on the first cache miss, so a bake served wholly from the
        // cache makes no copy.
        if (!region) {
            region.emplace();
            region->left = planes[0];
            if (planes.size() >= 2) region->right = planes[1];
            region->sampleRate = sampleRate;
        }
        TunedNote local = note;
        local.startSec = s;
        local.endSec = e;
        auto segment = PitchShiftRenderer::renderNoteSegment(*region, localFrames, local);
        if (!segment.applied || segment.left.empty()) continue;
        // Back from buffer-local frames to the analysis axis, as the cache and writePass expect.
        segment.range.lowerBound += off;
        segment.range.upperBound += off;
        // A note the buffer holds only part of (with its context) renders differently from the
        // whole note: such a segment serves this bake only.
        const std::int64_t start = AudioFileProcessor::frameIndex(s, sampleRate).value_or(0);
        const std::int64_t end = AudioFileProcessor::frameIndex(e, sampleRate).value_or(0);
        // At 48000 Hz the margin is 1440 frames, so with a positive offset a note starting at
        // frame 1000 lacks part of its leading context and is not stored.
        const bool cutShort = start < 0 || end > n || (off > 0 && start - margin < 0);
        if (!cutShort) PitchSegmentCache::store(key, note, segment);
        gathered.push_back(std::move(segment));
    }
    if (gathered.empty()) return {};

    std::int64_t written = writePass(gathered, planes[0], off, n, false);
    std::int64_t divisor = 1;
    if (planes.size() >= 2) {
        // The right plane may be shorter than the left, so its window ends at its own length.
        const auto rightLength = std::min(static_cast<std::int64_t>(planes[1].size()), n);
        written += writePass(gathered, planes[1], off, rightLength, true);
        divisor = 2;
    }
    return {static_cast<std::int64_t>(gathered.size()), written / divisor};
}

}  // namespace qarn::PitchTimelineBake
