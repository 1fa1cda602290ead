/*
 * Updates the cached time-frequency matrices after an edit by recomputing only the columns the
 * edit touched. `plan` compares the last snapshot's request with the fresh one and returns either
 * a reason for a full render or the list of changed tracks with the new length. `renderSpanPatch`
 * then renders each changed track solo before and after, splices the differing columns into the
 * cached matrices, and renders the mix as far as those columns need. Cached matrices are found by
 * fingerprint, and a missing old mix or a moved ceiling gain sends the work to `renderFull`. The
 * snapshot returned at the end is the baseline for the next `plan`.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "analysis/display/IncrementalRequestCompare.h"
#include "analysis/display/RenderMatrixAccumulator.h"
#include "analysis/display/SoloRenderDiff.h"
#include "analysis/display/SoloRequestFactory.h"
#include "analysis/display/SpanMath.h"
#include "analysis/display/SpanWindowAccumulator.h"
#include "analysis/display/WaveformDiff.h"
#include "audio/mix/MixdownRendererError.h"
#include "platform/NetworkError.h"

namespace qarn {

namespace {

namespace TFM = TimeFrequencyMatrixAnalyzer;
using Coordinator = DisplayAnalysisCoordinator;

// Whether the track's output or one of its sends feeds a bus that processes it: a change of the
// track then changes that bus's tail beyond the track's own changed samples.
bool reachesProcessingBus(const MixdownRequest& request, const std::string& trackID) {
    // A track without a route entry counts as feeding no bus.
    const auto route = request.trackRoutes.find(trackID);
    if (route == request.trackRoutes.end()) return false;
    std::set<std::string> targets;
    if (route->second.outputBusID) targets.insert(*route->second.outputBusID);
    for (const BusSend& send : route->second.sends) targets.insert(send.busID);
    // The test is only whether a bus's effect list is empty, not how its effects are set. A target
    // ID that matches no bus is ignored.
    for (const MixBus& bus : request.buses)
        if (!bus.effects.empty() && targets.contains(bus.id.string())) return true;
    return false;
}

// Even a song too short for one column gets a bound of 1.
std::int64_t columnBound(std::int64_t frames) { return std::max<std::int64_t>(1, TFM::frameCount(frames)); }

// Both ends are held within 0 and `bound`. With a bound of 4, {-2, 5} becomes {0, 4}, while {6, 9}
// becomes {4, 4}, a span with no columns that callers must test for.
IndexRange clampColumns(IndexRange columns, std::int64_t bound) {
    return {std::min(std::max<std::int64_t>(columns.lower, 0), bound),
            std::min(bound, std::max<std::int64_t>(columns.upper, 0))};
}

// `base`'s first `lo` columns, then `rows`, then `base`'s columns from `hi` on.
TimeFrequencyMatrix splice(const TimeFrequencyMatrix& base, IndexRange columns, std::vector<std::vector<float>> rows,
                           double sampleRate, std::int64_t totalFrames) {
    TimeFrequencyMatrix out;
    out.bandEdges = base.bandEdges;
    out.windowSize = base.windowSize;
    out.hop = base.hop;
    out.sampleRate = sampleRate;
    // The duration comes from the song length passed in, not from the number of columns.
    out.durationSec = double(totalFrames) / sampleRate;
    const std::size_t lo = std::min<std::size_t>(std::size_t(columns.lower), base.frames.size());
    out.frames.assign(base.frames.begin(), base.frames.begin() + std::ptrdiff_t(lo));
    // A base shorter than `lo` (it ended earlier) is padded with silence so columns keep their place.
    while (out.frames.size() < std::size_t(columns.lower))
        out.frames.emplace_back(std::size_t(TFM::bandCount), TFM::noiseFloorDb);
    // The number of rows is not checked here: callers pass one per column of the span, or the
    // columns after it would shift. With 10 base columns, a span of {3, 5} and 2 rows, the result
    // is 3 + 2 + 5 = 10 columns.
    for (auto& row : rows) out.frames.push_back(std::move(row));
    // A base that ends at or before `upper` has nothing left to add, so the result ends with the
    // new rows. With `lower` and `upper` both equal to the base's length, the splice is a plain
    // append.
    if (base.frames.size() > std::size_t(columns.upper))
        out.frames.insert(out.frames.end(), base.frames.begin() + std::ptrdiff_t(columns.upper), base.frames.end());
    return out;
}

// The length is taken from the first plane and applied to both, so the second must be at least as
// long.
TimeFrequencyMatrix wholeAnalysis(const PCMSampleBuffer& buffer, double sampleRate) {
    if (buffer.channelCount() < 2) throw MixdownRendererError::renderFailed("独奏渲染输出缺声道数据");
    const auto& c = buffer.channels;
    return TFM::analyze(c[0].data(), c[1].data(), std::int64_t(c[0].size()), sampleRate);
}

// Shared with the cache, never copied: a patch looks up every track's matrix and copies only
// what it hands out.
using SharedMatrix = std::shared_ptr<const TimeFrequencyMatrix>;

SharedMatrix cachedMatrix(const AnalysisCacheKey& key) {
    return TimeFrequencyMatrixCache::shared().sharedMatrix(key.scope, key.fingerprint);
}

// Null means either that the request has no fingerprint for the track or that the cache holds no
// matrix under it. Callers treat the two alike.
SharedMatrix cachedTrackMatrix(const MixdownRequest& request, const std::string& trackID) {
    const auto fingerprints = PerTrackMatrixEngine::trackFingerprints(request);
    const auto found = fingerprints.find(trackID);
    if (found == fingerprints.end()) return nullptr;
    return cachedMatrix(Coordinator::trackKey(trackID, found->second));
}

SharedMatrix toShared(TimeFrequencyMatrix matrix) {
    return std::make_shared<const TimeFrequencyMatrix>(std::move(matrix));
}

}  // namespace

// Each test guards something the patch path relies on, and the first to fail supplies the reason.
// A `Patch` is returned only when the tests leave content edits on existing tracks and the song
// has not become shorter.
Coordinator::SpanPlan Coordinator::plan(const RenderSnapshot& snapshot, const MixdownRequest& fresh) {
    namespace Compare = IncrementalRequestCompare;
    const MixdownRequest& old = snapshot.request;
    if (!Compare::sameClock(old, fresh)) return FullRender{"时钟变化（tempo 段/拍号——秒域重排）"};
    if (!Compare::sameRenderParams(old, fresh)) return FullRender{"渲染参数变化（采样率/增益/尾长/块长）"};
    if (!Compare::sameMasterEffects(old.masterEffects, fresh.masterEffects))
        return FullRender{"主链变化（非线性/有状态模块使差异传播无界）"};
    // Equal ID sets mean that each changed track exists in both requests, so it can be rendered
    // solo from both.
    if (Compare::trackIDs(old) != Compare::trackIDs(fresh)) return FullRender{"轨集合变化（增删轨）"};
    // `renderSpanPatch` may stop the mix render early and take the peaks after that point from
    // this ledger, so it can't start without one.
    if (snapshot.ledger.isEmpty()) return FullRender{"无峰值账本（上次渲染含 PDC 位移或首算）"};

    const auto oldFingerprints = PerTrackMatrixEngine::trackFingerprints(old);
    std::vector<std::string> changed;
    // A track that had no fingerprint in the old request counts as changed too.
    for (const auto& [id, trackFingerprint] : PerTrackMatrixEngine::trackFingerprints(fresh)) {
        const auto before = oldFingerprints.find(id);
        if (before == oldFingerprints.end() || before->second != trackFingerprint) changed.push_back(id);
    }
    if (changed.empty()) return FullRender{"轨级指纹全同（防御：总指纹不应变化）"};
    for (const std::string& id : changed)
        if (Compare::paramFieldsChanged(old, fresh, id))
            return FullRender{"轨 " + id + " 参数类变更（音量/声像/效果/音色——全曲级影响）"};
    // Solo renders carry no bus: a processed bus's tail would stay stale past the changed span.
    for (const std::string& id : changed)
        if (reachesProcessingBus(old, id) || reachesProcessingBus(fresh, id))
            return FullRender{"轨 " + id + " 送入带效果的总线（总线尾音越出改动跨度——全曲级影响）"};
    // Equal or greater length passes. A shorter song can't be patched because `splice` keeps the
    // base's columns after the span, which would then lie beyond the new end.
    const std::int64_t newTotal = MixdownRenderer::contentTotalFrames(fresh);
    if (newTotal < snapshot.totalFrames) return FullRender{"末尾缩短（矩阵截断语义）"};
    return Patch{std::move(changed), newTotal};
}

// Silent stereo of the given length, with a negative length taken as 0. The peak list gets one
// zero per chunk, rounded up: one frame more than a full chunk gives two entries.
MixdownResult Coordinator::zeroResult(std::int64_t frames, double sampleRate) {
    frames = std::max<std::int64_t>(frames, 0);
    std::vector<float> chunks(std::size_t((frames + PeakLedger::chunkFrames - 1) / PeakLedger::chunkFrames), 0.0f);
    return MixdownResult{
        PCMSampleBuffer({std::vector<float>(std::size_t(frames)), std::vector<float>(std::size_t(frames))}, sampleRate),
        double(frames) / sampleRate,
        0,
        0,
        -70,
        -70,
        0,
        1,
        std::move(chunks),
        {},
        {}};
}

// The audio is collected from the blocks passed to the sink, and the renderer's own return value
// is dropped. In the result only the buffer, sample rate and duration are measured; the level
// fields are fixed fillers and must not be read as measurements.
MixdownResult Coordinator::renderSoloBuffer(const MixdownRequest& request, std::int64_t endFrame,
                                            const RenderFunction& renderer, const CancellationToken& token) {
    // Sized for the whole render before it starts. What the renderer reports for the solo track
    // (or each layer of a layered one) is summed at its own position, so layers add up as in the
    // mix instead of following each other.
    const std::size_t capacity = std::size_t(std::max<std::int64_t>(endFrame, 0));
    std::vector<float> left(capacity), right(capacity);
    std::map<std::string, std::int64_t> positions;
    for (const std::string& id : IncrementalRequestCompare::trackIDs(request)) positions.emplace(id, 0);
    std::int64_t reached = 0;
    const TrackSink sink = [&](const std::string& id, const float* l, const float* r, std::int64_t frames) {
        std::int64_t& at = positions[id];
        // Samples beyond the capacity are dropped, but the position still advances by the full
        // block. With a capacity of 100, a position of 90 and 20 frames, ten samples are added and
        // the position becomes 110, so a later block can't land too early.
        const std::int64_t end = std::min<std::int64_t>(at + frames, std::int64_t(capacity));
        for (std::int64_t i = at; i < end; ++i) {
            left[std::size_t(i)] += l[i - at];
            // A null right channel means a mono block, whose left samples go to both sides.
            right[std::size_t(i)] += (r ? r : l)[i - at];
        }
        at += frames;
        reached = std::max(reached, at);
    };
    try {
        renderer(RenderJob{request, endFrame, std::nullopt, {}, true}, sink, token);
    } catch (const MixdownRendererError& error) {
        // A track with nothing to play becomes silence of the requested length, so it can still be
        // compared with its other version. Every other error goes on to the caller.
        if (error.kind() != MixdownRendererError::Kind::noContent) throw;
        return zeroResult(endFrame, request.sampleRate);
    }
    // The length follows the layer that reached furthest, with at least one frame so that the
    // buffer is never empty.
    const std::size_t n = std::size_t(std::max<std::int64_t>(reached, 1));
    left.resize(n);
    right.resize(n);
    // Moved in: a braced list would copy both planes of the whole song.
    std::vector<PCMSampleBuffer::Plane> planes;
    planes.push_back(std::move(left));
    planes.push_back(std::move(right));
    return MixdownResult{PCMSampleBuffer(std::move(planes), request.sampleRate),
                         double(n) / request.sampleRate,
                         0,
                         0,
                         -70,
                         -70,
                         0,
                         1,
                         {},
                         {},
                         {}};
}

// Looks only in the cache and renders nothing. The caller gets its own copy of the matrix.
std::optional<TimeFrequencyMatrix> Coordinator::trackMatrix(const MixdownRequest& request, const std::string& trackID) {
    if (const SharedMatrix matrix = cachedTrackMatrix(request, trackID)) return *matrix;
    return std::nullopt;
}

// Expects `changed` and `newTotal` as `plan` returned them for this same snapshot; the code below
// relies on the song not being shorter than `snap.totalFrames`.
Coordinator::PathResult Coordinator::renderSpanPatch(const MixdownRequest& request, const std::string& fingerprint,
                                                     const RenderSnapshot& snap,
                                                     const std::vector<std::string>& changed, std::int64_t newTotal,
                                                     const RenderFunction& renderer, const CancellationToken& token) {
    const MixdownRequest& old = snap.request;
    const double sr = request.sampleRate;
    // `L` is the song's column count and decides which tracks still need columns. `C` is the same
    // count but at least 1, and is used for clamping.
    const std::int64_t L = TFM::frameCount(newTotal);
    const std::int64_t C = columnBound(newTotal);
    const auto fallBack = [&] { return renderFull(request, fingerprint, renderer, {}, token); };

    std::map<std::string, std::vector<IndexRange>> trackRanges;
    std::vector<IndexRange> allRanges;
    std::map<std::string, SharedMatrix> patched;
    for (const std::string& id : changed) {
        // The two solos isolate what the edit did to this track. Their differing span picks the
        // columns, and the newer solo supplies the audio for them.
        SoloRenderDiff::Result solos = SoloRenderDiff::render(SoloRequestFactory::make(old, id), snap.totalFrames,
                                                              SoloRequestFactory::make(request, id), newTotal, renderer,
                                                              token);
        const MixdownResult& newSolo = solos.newer;
        // Only the first and last changed samples decide the columns.
        std::vector<IndexRange> ranges;
        if (solos.changed) ranges.push_back(*solos.changed);
        trackRanges[id] = ranges;
        allRanges.insert(allRanges.end(), ranges.begin(), ranges.end());

        const SharedMatrix oldMatrix = cachedTrackMatrix(old, id);
        const std::optional<IndexRange> cols = SpanMath::columnRange(ranges);
        if (!oldMatrix) {
            // Nothing to splice into (the track made no matrix last time): the whole new render,
            // so that column i still covers samples i·hop onwards of the whole song.
            TimeFrequencyMatrix whole = wholeAnalysis(newSolo.buffer, sr);
            if (cols) whole.durationSec = double(newTotal) / sr;
            patched[id] = toShared(std::move(whole));
            continue;
        }
        // The fingerprint changed but no samples differ, so the old matrix still holds and is only
        // stored again under the new fingerprint.
        if (!cols) {
            patched[id] = oldMatrix;
            continue;
        }
        const IndexRange span = clampColumns(*cols, C);
        if (span.isEmpty()) {
            patched[id] = oldMatrix;
            continue;
        }
        patched[id] = toShared(splice(*oldMatrix, span, SpanMath::windowRows(newSolo.buffer, span, sr), sr, newTotal));
    }

    // The ranges were gathered track by track, so they are put in time order before neighbours are
    // merged.
    std::stable_sort(allRanges.begin(), allRanges.end(),
                     [](const IndexRange& a, const IndexRange& b) { return a.lower < b.lower; });
    const std::vector<IndexRange> merged = WaveformDiff::mergeAdjacent(allRanges, 1);
    const std::map<std::string, std::string> newFPs = PerTrackMatrixEngine::trackFingerprints(request);
    const std::optional<IndexRange> mixCols = SpanMath::columnRange(merged);
    TimeFrequencyMatrixCache& cache = TimeFrequencyMatrixCache::shared();

    // Files each changed track's matrix under its new fingerprint. Both exits call this only after
    // their last chance to fall back, so an abandoned patch leaves no track matrices behind.
    const auto storePatchedTracks = [&](Outcome& outcome) {
        for (const auto& [id, matrix] : patched) {
            outcome.perTrack[id] = *matrix;
            if (const auto fp = newFPs.find(id); fp != newFPs.end()) {
                const AnalysisCacheKey key = trackKey(id, fp->second);
                cache.store(matrix, key.scope, key.fingerprint);
            }
        }
    };

    // No track's samples changed, so the mix needs no render: the old mix matrix is stored under
    // the new fingerprint as it is.
    if (!mixCols) {
        const SharedMatrix oldMix = cachedMatrix(mixKey(snap.fingerprint));
        if (!oldMix) return fallBack();
        cache.store(oldMix, mixScope, fingerprint);
        Outcome outcome;
        outcome.mix = *oldMix;
        storePatchedTracks(outcome);
        for (const auto& [id, trackFingerprint] : newFPs)
            if (!patched.contains(id))
                if (const SharedMatrix matrix = cachedMatrix(trackKey(id, trackFingerprint)))
                    outcome.perTrack.emplace(id, *matrix);
        // The old ledger fits only the old length. If the song grew, an empty one is passed on,
        // which makes the next `plan` choose a full render.
        RenderSnapshot next{request, fingerprint, newTotal, newTotal == snap.totalFrames ? snap.ledger : PeakLedger{},
                            snap.ceilingGain};
        return {std::move(outcome), std::move(next)};
    }

    const IndexRange span = clampColumns(*mixCols, C);
    // The last column starts at (upper - 1) * hop and reads a whole window from there. With a hop
    // of 4, a window of 16 and an upper bound of 10, the render must reach 36 + 16 = 52.
    const std::int64_t windowEnd = (span.upper - 1) * TFM::hop + TFM::windowSize;
    const bool longer = snap.totalFrames < newTotal;
    std::int64_t renderEnd = newTotal;
    float hint = 0;
    // A song of unchanged length can stop rendering early. The end is rounded up to a whole ledger
    // chunk, so that the prefix update below replaces complete chunks: 52 with chunks of 20 gives
    // 60. A longer song is rendered to its end, because the old ledger does not cover the added
    // frames and unchanged tracks need their new columns.
    if (!longer) {
        const std::int64_t aligned = (windowEnd + PeakLedger::chunkFrames - 1) / PeakLedger::chunkFrames *
                                     PeakLedger::chunkFrames;
        if (aligned < newTotal) {
            renderEnd = aligned;
            hint = snap.ledger.rawTruePeak(aligned);
        }
    }
    // Last check before the mix render; nothing has been stored yet, so stopping here leaves the
    // cache as it was.
    if (token.isCancelled()) throw CancelledError();

    // Unchanged tracks of a longer song get their new columns from the mix render's track blocks.
    std::map<std::string, std::unique_ptr<SpanWindowAccumulator>> extensions;
    if (longer)
        for (const auto& [id, trackFingerprint] : newFPs) {
            if (std::find(changed.begin(), changed.end(), id) != changed.end()) continue;
            const SharedMatrix base = cachedTrackMatrix(old, id);
            if (!base || base->frameCount() >= L) continue;
            // Collection starts at the first sample of the first missing column: with 10 columns
            // and a hop of 4, at sample 40.
            const std::int64_t start = std::int64_t(base->frameCount()) * TFM::hop;
            extensions[id] = std::make_unique<SpanWindowAccumulator>(sr, start, newTotal - start);
        }
    const TrackSink sink = [&extensions](const std::string& id, const float* left, const float* right,
                                         std::int64_t frames) {
        const auto found = extensions.find(id);
        if (found != extensions.end()) found->second->append(left, right, frames);
    };
    const MixdownResult mixResult = renderer(RenderJob{request, renderEnd, hint, {}, false}, sink, token);

    const SharedMatrix oldMix = cachedMatrix(mixKey(snap.fingerprint));
    if (!oldMix) return fallBack();
    // The old columns carry the old ceiling gain; an edit that moved the song's loudest peak
    // changed it for every column, not only the rendered ones.
    if (mixResult.ceilingGain != snap.ceilingGain) return fallBack();
    const SharedMatrix newMix = span.isEmpty()
                                    ? oldMix
                                    : toShared(splice(*oldMix, span, SpanMath::windowRows(mixResult.buffer, span, sr),
                                                      sr, newTotal));

    // Every render and column has succeeded: only now is anything stored.
    Outcome outcome;
    cache.store(newMix, mixScope, fingerprint);
    outcome.mix = *newMix;
    outcome.mixPatchColumns = span;
    storePatchedTracks(outcome);
    // A changed track whose samples did not differ gets no entry.
    for (const std::string& id : changed)
        if (auto cols = SpanMath::columnRange(trackRanges[id])) outcome.trackPatchColumns[id] = clampColumns(*cols, C);
    for (const auto& [id, trackFingerprint] : newFPs) {
        if (patched.contains(id)) continue;
        const AnalysisCacheKey key = trackKey(id, trackFingerprint);
        SharedMatrix matrix = cachedMatrix(key);
        if (!matrix) continue;
        const auto extension = extensions.find(id);
        // This track's fingerprint did not change, so the matrix found here has the same key as
        // the base that set the extension's start. With 10 columns and `L` at 13, up to 3 new rows
        // are appended, and the longer matrix replaces the shorter one under that key.
        if (extension != extensions.end() && matrix->frameCount() < L) {
            TimeFrequencyMatrix added = extension->second->finish(sr);
            const std::size_t need = std::size_t(L - matrix->frameCount());
            std::vector<std::vector<float>> rows(
                added.frames.begin(), added.frames.begin() + std::ptrdiff_t(std::min(need, added.frames.size())));
            matrix = toShared(
                splice(*matrix, {matrix->frameCount(), matrix->frameCount()}, std::move(rows), sr, newTotal));
            cache.store(matrix, key.scope, key.fingerprint);
        }
        outcome.perTrack.emplace(id, *matrix);
    }

    // A render to the end supplies a complete new ledger. An early stop replaces only the chunks
    // before `renderEnd` and keeps the snapshot's later ones, whose audio the edit did not touch.
    PeakLedger ledger;
    if (renderEnd >= newTotal) {
        ledger = PeakLedger{mixResult.truePeakHistogram, newTotal};
    } else {
        ledger = snap.ledger;
        ledger.updatePrefix(mixResult.truePeakHistogram, renderEnd);
        ledger.totalFrames = newTotal;
    }
    // With master chain latency the ledger is left empty, so the next edit gets a full render.
    if (mixResult.masterChainLatencySamples != 0) ledger = PeakLedger{};
    RenderSnapshot next{request, fingerprint, newTotal, std::move(ledger), mixResult.ceilingGain};
    return {std::move(outcome), std::move(next)};
}

}  // namespace qarn
