/*
 * Turns edited notes into replacement samples for the stretches they cover, and caches such
 * segments for reuse. renderNoteSegment does the work for one note: it mutes, or shifts pitch and
 * then applies gain, blending both ends back into the source. render lays the segments over a copy
 * of the region, and renderFile wraps that with decoding, writing and peaks. The cache is one
 * store for the whole process behind a mutex, and it checks the full note as well as the key.
 */
#include "audio/sources/PitchShiftRenderer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "foundation/AudioFileFace.h"

namespace qarn {

namespace PitchShiftRenderer {

namespace {

// Seconds × rate truncated toward zero; times beyond any index land before or after every sample.
std::int64_t sampleIndexOf(double seconds, double rate) {
    if (const auto index = AudioFileProcessor::frameIndex(seconds, rate)) return *index;
    // NaN fails the comparison and gives 0. The large value lies beyond any real sample count, so
    // callers bring it back with a min against the region's length.
    return seconds * rate > 0 ? INT64_MAX / 2 : 0;
}

// Blends both ends of `seg` from the unprocessed audio (`orig`, from `lo` on) into the processed.
void crossfadeSegment(std::vector<float>& seg, const std::vector<float>& orig, std::int64_t lo, std::int64_t fade) {
    const auto count = static_cast<std::int64_t>(seg.size());
    if (fade < 1 || count < 2) return;
    // Limiting the blend to half the segment keeps the two ends from overlapping. A segment too
    // short for the full fade therefore stays partly unprocessed up to its middle.
    const std::int64_t n = std::min(fade, count / 2);
    const auto origCount = static_cast<std::int64_t>(orig.size());
    for (std::int64_t i = 0; i < n; ++i) {
        // The weight of the processed sound grows inwards without reaching 0 or 1. With a fade of
        // 3 the weights from the edge are 0.25, 0.5 and 0.75, and the next sample is fully
        // processed.
        const float w = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
        const std::int64_t j = lo + i;
        if (j < origCount) seg[i] = (1 - w) * orig[j] + w * seg[i];
        const std::int64_t k = lo + count - 1 - i;
        if (k < origCount && k != j) seg[count - 1 - i] = (1 - w) * orig[k] + w * seg[count - 1 - i];
    }
}

bool hasVoicedFrameWithin(const std::vector<HumFrame>& frames, const TunedNote& note) {
    // Both ends of the note count as inside. The test uses the note's own times, because the wider
    // range given to the planner may pick up voiced frames of a neighbouring note.
    return std::any_of(frames.begin(), frames.end(), [&](const HumFrame& f) {
        return f.voiced && f.pitchHz > 0 && note.startSec <= f.timeSec && f.timeSec <= note.endSec;
    });
}

}  // namespace

// Ten milliseconds, which is 480 samples at 48000 Hz; the context margin below is 1440.
std::int64_t fadeLength(double sampleRate) { return sampleIndexOf(0.01, sampleRate); }
std::int64_t contextMargin(double sampleRate) { return sampleIndexOf(0.03, sampleRate); }

NoteSegment renderNoteSegment(const AudioFileProcessor::DecodedRegion& region, const std::vector<HumFrame>& frames,
                              const TunedNote& note) {
    const double sr = region.sampleRate;
    const auto& L = region.left;
    const auto& R = region.right;
    const auto count = static_cast<std::int64_t>(L.size());
    const std::int64_t fade = fadeLength(sr);
    const std::int64_t start = sampleIndexOf(note.startSec, sr);
    const std::int64_t end = sampleIndexOf(note.endSec, sr);
    const std::int64_t lo = std::max<std::int64_t>(0, start);
    const std::int64_t hi = std::min(count, end);
    NoteSegment segment;
    if (lo >= hi) {
        // A note without samples in the region gets an empty range at its end, held inside the
        // region. One that lies wholly after a region of 1000 samples gets 1000 to 1000.
        const std::int64_t p = end < 0 ? 0 : std::min(count, end);
        segment.range = {p, p};
        return segment;
    }
    segment.range = {lo, hi};
    segment.left.assign(L.begin() + lo, L.begin() + hi);
    const bool stereo = !R.empty();
    if (stereo) segment.right.assign(R.begin() + lo, R.begin() + hi);
    auto crossfadeBoth = [&] {
        crossfadeSegment(segment.left, L, lo, fade);
        if (stereo) crossfadeSegment(segment.right, R, lo, fade);
    };

    // Muting comes first and returns, so pitch and gain settings have no effect on a muted note.
    // The blend turns the hard cut into a short fade out and back in.
    if (note.muted) {
        std::fill(segment.left.begin(), segment.left.end(), 0.0f);
        std::fill(segment.right.begin(), segment.right.end(), 0.0f);
        crossfadeBoth();
        segment.applied = true;
        return segment;
    }

    // clamp would let NaN through, and since NaN differs from 0 it would also count as an edit and
    // reach the pitch calculation.
    const float s = std::isnan(note.straighten) ? 0.0f : std::clamp(note.straighten, 0.0f, 1.0f);
    if ((note.targetSemis != 0 || s != 0 || !note.bend.empty()) && hasVoicedFrameWithin(frames, note)) {
        const std::int64_t margin = contextMargin(sr);
        // The shift works on a wider stretch than the note, so the pitch marks have context on
        // both sides. Both limits are held inside the region because render requires its range to
        // lie within the source.
        const std::int64_t a = std::max<std::int64_t>(0, lo - margin);
        const std::int64_t b = std::min(hi + margin, count);
        // One plan serves both channels, so left and right share the same marks and stay aligned.
        const auto plan = PitchPSOLA::plan({a, b}, frames, sr, note.centerMidi);
        const PitchPSOLA::Overlay overlay(note.targetSemis, s, note.bend);
        auto shiftInto = [&](const std::vector<float>& source, std::vector<float>& out) {
            const auto shifted = PitchPSOLA::render(plan, source, overlay);
            // The result starts at a, not at the note, so the note's part begins lo - a samples
            // in. With lo at 10000 and a margin of 1440 the offset is 1440; with lo at 500, a is 0
            // and the offset is 500.
            std::copy(shifted.begin() + (lo - a), shifted.begin() + (hi - a), out.begin());
        };
        shiftInto(L, segment.left);
        if (stereo) shiftInto(R, segment.right);
        crossfadeBoth();
        segment.applied = true;
    }

    if (note.gain != 1.0f) {
        for (auto& v : segment.left) v *= note.gain;
        for (auto& v : segment.right) v *= note.gain;
        // Gain also scales the ends, so they are blended with the source again to avoid a jump in
        // level at the borders. After a pitch shift the ends have then been blended twice.
        crossfadeBoth();
        segment.applied = true;
    }
    return segment;
}

Output render(const AudioFileProcessor::DecodedRegion& region, const std::vector<HumFrame>& frames,
              const std::vector<TunedNote>& notes) {
    Output out{region.left, region.right};
    for (const auto& note : notes) {
        // Each note is rendered from the untouched region and not from out, so overlapping notes
        // do not process each other's result; the later note overwrites the earlier one.
        const auto segment = renderNoteSegment(region, frames, note);
        if (!segment.applied || segment.range.count() <= 0) continue;
        std::copy(segment.left.begin(), segment.left.end(), out.left.begin() + segment.range.lowerBound);
        if (!out.right.empty())
            std::copy(segment.right.begin(), segment.right.end(), out.right.begin() + segment.range.lowerBound);
    }
    return out;
}

AudioFileProcessor::Result renderFile(const std::filesystem::path& source, const std::vector<HumFrame>& frames,
                                      const std::vector<TunedNote>& notes, const std::filesystem::path& projectRoot,
                                      const std::string& tag) {
    auto region = AudioFileProcessor::decodeRegion(source, 0, 0);
    const bool edited = std::any_of(notes.begin(), notes.end(), [](const TunedNote& n) { return n.hasOverlay(); });
    // Without an edited note the decoded channels are moved instead of copied. After that only the
    // sample rate of region may still be used.
    Output out = edited ? render(region, frames, notes) : Output{std::move(region.left), std::move(region.right)};
    std::vector<std::vector<float>> channels;
    channels.push_back(std::move(out.left));
    if (!out.right.empty()) channels.push_back(std::move(out.right));
    const PCMSampleBuffer buffer(std::move(channels), region.sampleRate);
    const auto url = AudioFileProcessor::writeProcessedFile(
        buffer, AudioFileProcessor::processedOutputURL(source, tag, projectRoot));
    AudioFileProcessor::Result result;
    result.url = url;
    result.durationSec = static_cast<double>(buffer.frameCount()) / region.sampleRate;
    result.peaks = WaveformExtractor::peaks(buffer, WaveformExtractor::defaultBuckets, false);
    return result;
}

}  // namespace PitchShiftRenderer

namespace PitchSegmentCache {

namespace {

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
        std::size_t h = std::hash<UUID>{}(key.clipID);
        // Multiplying before each xor makes the result depend on the order of the fields. Every
        // field used here must hash alike for keys that compare equal, or lookups would miss.
        h = h * 1000003u ^ std::hash<std::int64_t>{}(key.noteIndex);
        // 0.0 and -0.0 compare equal, so they must hash alike.
        h = h * 1000003u ^ std::hash<double>{}(key.sampleRate == 0 ? 0.0 : key.sampleRate);
        h = h * 1000003u ^ std::hash<std::string>{}(key.source);
        return h;
    }
};

struct Store {
    std::mutex lock;
    std::unordered_map<Key, Entry, KeyHash> entries;
};

Store& shared() {
    // The store is never deleted, so its mutex and map remain usable for code that still runs
    // while the process shuts down.
    static Store* store = new Store;
    return *store;
}

}  // namespace

std::optional<PitchShiftRenderer::NoteSegment> lookup(const Key& key, const TunedNote& note) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    const auto it = s.entries.find(key);
    // The key holds only the note's index, so an edited note finds the entry of its former state.
    // The full comparison makes that a miss, and the next store under the key replaces it. A hit
    // returns a copy, so the caller needs no lock.
    if (it == s.entries.end() || !(it->second.note == note)) return std::nullopt;
    return it->second.segment;
}

void store(const Key& key, const TunedNote& note, PitchShiftRenderer::NoteSegment segment) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    // A full cache is emptied as a whole instead of evicting single entries. The test comes before
    // the insert, so it also applies when the key is already present.
    if (s.entries.size() >= capacity) s.entries.clear();
    s.entries.insert_or_assign(key, Entry{note, std::move(segment)});
}

std::optional<PitchShiftRenderer::NoteSegment> segment(
    const UUID& clipID, const TunedNote& note, double sampleRate, const std::string& source,
    const std::function<std::optional<PitchShiftRenderer::NoteSegment>()>& render) {
    const Key key{clipID, note.index, sampleRate, source};
    if (auto hit = lookup(key, note)) return hit;
    // Rendering runs without the lock, so a slow render does not block other users. Two threads
    // that miss together may both render, and the later store wins. An empty result is not stored,
    // so the next call renders again.
    auto rendered = render();
    if (rendered) store(key, note, *rendered);
    return rendered;
}

void clear(const UUID& clipID) {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    // Removes the clip's entries for all notes, sample rates and sources.
    std::erase_if(s.entries, [&](const auto& entry) { return entry.first.clipID == clipID; });
}

void clearAll() {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    s.entries.clear();
}

std::size_t count() {
    auto& s = shared();
    std::lock_guard guard(s.lock);
    return s.entries.size();
}

}  // namespace PitchSegmentCache

}  // namespace qarn
