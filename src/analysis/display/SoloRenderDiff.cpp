#include "analysis/display/SoloRenderDiff.h"

#include <algorithm>
#include <set>
#include <string>

#include "analysis/display/IncrementalRequestCompare.h"
#include "analysis/display/PeakLedger.h"
#include "analysis/display/WaveformDiff.h"
#include "audio/mix/MixdownRendererError.h"
#include "platform/HugePages.h"
#include "platform/NetworkError.h"

namespace qarn::SoloRenderDiff {

namespace {

using Coordinator = DisplayAnalysisCoordinator;

// The first and last differing sample seen so far.
struct Span {
    std::int64_t first = -1;
    std::int64_t end = 0;

    void add(std::int64_t from, std::int64_t to) {
        if (to <= from) return;
        first = first < 0 ? from : std::min(first, from);
        end = std::max(end, to);
    }
    std::optional<IndexRange> range() const {
        if (first < 0) return std::nullopt;
        return IndexRange{first, end};
    }
};

// One render's blocks of the solo track as a single stream. Tracks report their blocks at their
// own positions: a render that reports another track as well is not for this stream.
struct Stream {
    const std::string& track;
    bool mixed = false;
    std::int64_t at = 0;

    // The position of this block, or -1 when another track reported it.
    std::int64_t take(const std::string& id, std::int64_t frames) {
        if (id != track) {
            mixed = true;
            return -1;
        }
        const std::int64_t start = at;
        at += frames;
        return start;
    }
};

Result twoBuffers(const MixdownRequest& olderSolo, std::int64_t olderEnd, const MixdownRequest& newerSolo,
                  std::int64_t newerEnd, const Coordinator::RenderFunction& renderer, const CancellationToken& token) {
    if (token.isCancelled()) throw CancelledError();
    const MixdownResult older = Coordinator::renderSoloBuffer(olderSolo, olderEnd, renderer, token);
    if (token.isCancelled()) throw CancelledError();
    MixdownResult newer = Coordinator::renderSoloBuffer(newerSolo, newerEnd, renderer, token);
    const std::optional<IndexRange> changed = bounds(WaveformDiff::changedSampleRanges(older.buffer, newer.buffer));
    return {std::move(newer), changed};
}

MixdownResult captured(std::vector<float> left, std::vector<float> right, double sampleRate) {
    const double seconds = double(left.size()) / sampleRate;
    std::vector<PCMSampleBuffer::Plane> planes;
    planes.push_back(std::move(left));
    planes.push_back(std::move(right));
    return MixdownResult{
        PCMSampleBuffer(std::move(planes), sampleRate), seconds, 0, 0, -70, -70, 0, 1, {}, {}, std::nullopt};
}

// A silent plane of a whole song: advised before its first touch, so that filling it takes a few
// faults of huge pages instead of one for every 4 KiB.
std::vector<float> silentPlane(std::int64_t frames) {
    std::vector<float> plane;
    plane.reserve(std::size_t(frames));
    adviseHugePages(plane.data(), std::size_t(frames) * sizeof(float));
    plane.resize(std::size_t(frames), 0.0f);
    return plane;
}

bool isNoContent(const MixdownRendererError& error) { return error.kind() == MixdownRendererError::Kind::noContent; }

}  // namespace

std::optional<IndexRange> bounds(const std::vector<IndexRange>& ranges) {
    Span span;
    for (const IndexRange& range : ranges) span.add(range.lower, range.upper);
    return span.range();
}

Result render(const MixdownRequest& olderSolo, std::int64_t olderEnd, const MixdownRequest& newerSolo,
              std::int64_t newerEnd, const Coordinator::RenderFunction& renderer, const CancellationToken& token) {
    // Layers sum at their own positions: a solo of anything but one track, the same before and
    // after, is compared the plain way.
    const std::set<std::string> tracks = IncrementalRequestCompare::trackIDs(olderSolo);
    if (tracks.size() != 1 || IncrementalRequestCompare::trackIDs(newerSolo) != tracks)
        return twoBuffers(olderSolo, olderEnd, newerSolo, newerEnd, renderer, token);
    const std::string& track = *tracks.begin();

    const std::int64_t olderCap = std::max<std::int64_t>(olderEnd, 0);
    const std::int64_t newerCap = std::max<std::int64_t>(newerEnd, 0);
    const std::int64_t capacity = std::max(olderCap, newerCap);
    std::vector<float> left = silentPlane(capacity), right = silentPlane(capacity);

    // Before the edit: captured up to its own end; what lies past it stays silent.
    if (token.isCancelled()) throw CancelledError();
    Stream older{track};
    std::int64_t olderLength = 0;
    try {
        const Coordinator::TrackSink sink = [&](const std::string& id, const float* l, const float* r,
                                                std::int64_t frames) {
            const std::int64_t at = older.take(id, frames);
            if (at < 0) return;
            const float* rr = r ? r : l;
            for (std::int64_t i = at, end = std::min(at + frames, olderCap); i < end; ++i) {
                left[std::size_t(i)] += l[i - at];
                right[std::size_t(i)] += rr[i - at];
            }
        };
        renderer(Coordinator::RenderJob{olderSolo, olderEnd, std::nullopt, {}, true}, sink, token);
        olderLength = std::max<std::int64_t>(older.at, 1);
    } catch (const MixdownRendererError& error) {
        if (!isNoContent(error)) throw;
        std::fill_n(left.begin(), std::min(older.at, olderCap), 0.0f);
        std::fill_n(right.begin(), std::min(older.at, olderCap), 0.0f);
        older.mixed = false;
        older.at = 0;
        olderLength = olderCap;
    }
    if (older.mixed) return twoBuffers(olderSolo, olderEnd, newerSolo, newerEnd, renderer, token);

    // After the edit: each sample is compared with the one before it replaces.
    if (token.isCancelled()) throw CancelledError();
    Stream newer{track};
    Span span;
    const Coordinator::TrackSink sink = [&](const std::string& id, const float* l, const float* r,
                                            std::int64_t frames) {
        const std::int64_t at = newer.take(id, frames);
        if (at < 0) return;
        const float* rr = r ? r : l;
        const std::int64_t end = std::min(at + frames, newerCap);
        for (std::int64_t i = at; i < end; ++i) {
            // As summed into a silent plane.
            const float nl = 0.0f + l[i - at];
            const float nr = 0.0f + rr[i - at];
            float& ol = left[std::size_t(i)];
            float& orr = right[std::size_t(i)];
            if (i < olderLength && (ol != nl || orr != nr)) span.add(i, i + 1);
            ol = nl;
            orr = nr;
        }
    };
    bool silent = false;
    try {
        renderer(Coordinator::RenderJob{newerSolo, newerEnd, std::nullopt, {}, true}, sink, token);
    } catch (const MixdownRendererError& error) {
        if (!isNoContent(error)) throw;
        // Blocks that came before the error have replaced the earlier render.
        if (newer.at > 0) return twoBuffers(olderSolo, olderEnd, newerSolo, newerEnd, renderer, token);
        silent = true;
    }
    if (newer.mixed) return twoBuffers(olderSolo, olderEnd, newerSolo, newerEnd, renderer, token);

    const std::int64_t newerLength = silent ? newerCap : std::max<std::int64_t>(newer.at, 1);
    const std::int64_t streamed = std::min(newer.at, newerCap);
    // Past what the render delivered the later planes are silent.
    for (std::int64_t i = streamed, end = std::min(olderLength, newerLength); i < end; ++i)
        if (i < capacity && (left[std::size_t(i)] != 0.0f || right[std::size_t(i)] != 0.0f)) span.add(i, i + 1);
    if (newerLength > olderLength) span.add(olderLength, newerLength);
    const std::int64_t keep = std::min(newerLength, capacity);
    if (streamed < keep) {
        std::fill(left.begin() + std::ptrdiff_t(streamed), left.begin() + std::ptrdiff_t(keep), 0.0f);
        std::fill(right.begin() + std::ptrdiff_t(streamed), right.begin() + std::ptrdiff_t(keep), 0.0f);
    }
    left.resize(std::size_t(newerLength));
    right.resize(std::size_t(newerLength));

    Result result{captured(std::move(left), std::move(right), newerSolo.sampleRate), span.range()};
    if (silent)
        result.newer.truePeakHistogram.assign(
            std::size_t((newerLength + PeakLedger::chunkFrames - 1) / PeakLedger::chunkFrames), 0.0f);
    return result;
}

}  // namespace qarn::SoloRenderDiff
