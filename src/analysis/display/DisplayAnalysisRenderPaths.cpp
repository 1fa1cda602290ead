#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/display/BlockHandOff.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "analysis/display/IncrementalRequestCompare.h"
#include "analysis/display/RenderMatrixAccumulator.h"
#include "analysis/display/SoloRequestFactory.h"
#include "audio/mix/MixdownRendererError.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/NetworkError.h"
#include "platform/Thread.h"

namespace qarn {

namespace {

namespace TFM = TimeFrequencyMatrixAnalyzer;

// The per-track accumulators of one render, made before it starts so that the sink only appends.
// A stream either takes one track's blocks as they come or sums several tracks' blocks (a layered
// track's layers, everything a solo render reports) block by block before analysing the sum.
class TrackStreams {
public:
    TrackStreams(double sampleRate, std::int64_t capacityFrames, std::int64_t blockFrames)
        : sampleRate_(sampleRate), capacity_(capacityFrames),
          sumCapacity_(std::size_t(std::max<std::int64_t>(blockFrames, 8192))) {}

    void addDirect(const std::string& id) { routes_[id].direct = &stream(id); }

    // `owner`'s stream is the sum of the members' blocks; a member that is not the owner keeps
    // its own stream too.
    void addSummed(const std::string& owner, const std::set<std::string>& members) {
        Stream& sum = stream(owner);
        sum.sumL.resize(sumCapacity_);
        sum.sumR.resize(sumCapacity_);
        for (const std::string& member : members) {
            Route& route = routes_[member];
            route.sum = &sum;
            if (member == owner) route.direct = nullptr;
        }
    }

    // Tracks nobody announced go into this sum (a solo render's whatever it reports).
    void sumUnknownInto(const std::string& owner) { fallback_ = &stream(owner); }

    void deliver(const std::string& id, const float* left, const float* right, std::int64_t frames) {
        if (frames <= 0) return;
        auto found = routes_.find(id);
        if (found == routes_.end()) {
            // Only a track the request did not name; allocating here is the exception.
            Route route;
            if (fallback_) route.sum = fallback_;
            else route.direct = &stream(id);
            found = routes_.emplace(id, route).first;
        }
        Route& route = found->second;
        if (route.direct) {
            route.direct->acc->append(left, right, frames);
            route.direct->delivered = true;
        }
        if (route.sum) addToSum(*route.sum, route.position, left, right ? right : left, frames);
        route.position += frames;
    }

    void finishPending() {
        for (auto& [id, s] : streams_) flushSum(s);
    }

    // Every stream that received a block.
    std::map<std::string, TimeFrequencyMatrix> matrices() const {
        std::map<std::string, TimeFrequencyMatrix> out;
        for (const auto& [id, s] : streams_)
            if (s.delivered) out.emplace(id, s.acc->finish(sampleRate_));
        return out;
    }

    std::optional<TimeFrequencyMatrix> matrix(const std::string& id) const {
        const auto found = streams_.find(id);
        if (found == streams_.end() || !found->second.delivered) return std::nullopt;
        return found->second.acc->finish(sampleRate_);
    }

private:
    struct Stream {
        std::unique_ptr<RenderMatrixAccumulator> acc;
        bool delivered = false;
        std::vector<float> sumL, sumR;
        std::int64_t pendingStart = 0;
        std::int64_t pendingFrames = 0;
    };
    struct Route {
        Stream* direct = nullptr;
        Stream* sum = nullptr;
        std::int64_t position = 0;  // frames this track delivered so far
    };

    Stream& stream(const std::string& id) {
        Stream& s = streams_[id];
        if (!s.acc) s.acc = std::make_unique<RenderMatrixAccumulator>(sampleRate_, capacity_);
        return s;
    }

    static void flushSum(Stream& s) {
        if (s.pendingFrames <= 0) return;
        s.acc->append(s.sumL.data(), s.sumR.data(), s.pendingFrames);
        s.pendingFrames = 0;
    }

    void addToSum(Stream& s, std::int64_t start, const float* left, const float* right, std::int64_t frames) {
        // Every track of a block reports the same frames; a block that starts elsewhere is the next.
        if (s.pendingFrames > 0 && start != s.pendingStart) flushSum(s);
        s.delivered = true;
        if (std::size_t(frames) > sumCapacity_) {
            flushSum(s);
            s.acc->append(left, right, frames);
            return;
        }
        if (s.pendingFrames == 0) {
            std::copy_n(left, frames, s.sumL.data());
            std::copy_n(right, frames, s.sumR.data());
            s.pendingStart = start;
            s.pendingFrames = frames;
            return;
        }
        const std::int64_t both = std::min(frames, s.pendingFrames);
        for (std::int64_t i = 0; i < both; ++i) {
            s.sumL[std::size_t(i)] += left[i];
            s.sumR[std::size_t(i)] += right[i];
        }
        if (frames > both) {
            std::copy_n(left + both, frames - both, s.sumL.data() + both);
            std::copy_n(right + both, frames - both, s.sumR.data() + both);
            s.pendingFrames = frames;
        }
    }

    double sampleRate_;
    std::int64_t capacity_;
    std::size_t sumCapacity_;
    std::map<std::string, Stream> streams_;
    std::map<std::string, Route> routes_;
    Stream* fallback_ = nullptr;
};

// Analyses one render's blocks on a thread of its own. The render thread only copies each block
// into the hand-off; the accumulators, the progress gate and the progress call run here, in the
// order the blocks were rendered, so the matrices equal those of analysing on the render thread.
class AnalysisWorker {
public:
    // Stream 0 is the mix; the named tracks follow in `names` order. `endsBlock` is false for
    // every part of a master block but its last.
    using MixBlock =
        std::function<void(const float* left, const float* right, std::int64_t frames, double time, bool endsBlock)>;

    AnalysisWorker(TrackStreams& streams, std::vector<std::string> names, MixBlock onMix, std::int64_t blockFrames)
        : streams_(streams), names_(std::move(names)), onMix_(std::move(onMix)),
          handOff_(slotsFor(names_.size()), std::max<std::int64_t>(blockFrames, 4096)) {
        for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], int(i) + 1);
        thread_ = std::thread([this] { run(); });
    }
    AnalysisWorker(const AnalysisWorker&) = delete;
    AnalysisWorker& operator=(const AnalysisWorker&) = delete;
    ~AnalysisWorker() { stop(); }

    // The stream number of track `id` on this worker, `BlockHandOff::unknownStream` for a track
    // it was not given.
    int streamOf(const std::string& id) const {
        const auto found = index_.find(id);
        return found == index_.end() ? BlockHandOff::unknownStream : found->second;
    }

    // Render thread.
    void track(const std::string& id, const float* left, const float* right, std::int64_t frames) noexcept {
        track(streamOf(id), id, left, right, frames);
    }
    void track(int stream, const std::string& id, const float* left, const float* right, std::int64_t frames) noexcept {
        handOff_.push(stream, left, right, frames, 0, &id);
    }
    void mix(const float* left, const float* right, std::int64_t frames, double time) noexcept {
        handOff_.push(0, left, right, frames, time);
    }

    // After the render: waits until every block is analysed; rethrows what the analysis threw.
    void finish() {
        stop();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    // Sixteen blocks a stream: the render thread wakes a waiting analysis thread once a quarter of
    // the queue is full, so a longer queue means fewer wakes (system calls on the render thread).
    static std::size_t slotsFor(std::size_t tracks) { return std::min<std::size_t>((tracks + 1) * 16, 512); }

    void stop() {
        if (!thread_.joinable()) return;
        handOff_.close();
        thread_.join();
    }

    void run() {
        BlockHandOff::Block block;
        while (handOff_.next(block)) {
            try {
                if (!error_) {
                    if (block.stream == 0) onMix_(block.left, block.right, block.frames, block.time, block.last);
                    else if (block.stream > 0)
                        streams_.deliver(names_[std::size_t(block.stream - 1)], block.left, block.right, block.frames);
                    else streams_.deliver(*block.name, block.left, block.right, block.frames);
                }
            } catch (...) {
                // Keep draining, so the render never waits for a slot that is not coming.
                error_ = std::current_exception();
            }
            handOff_.release();
        }
    }

    TrackStreams& streams_;
    std::vector<std::string> names_;
    MixBlock onMix_;
    std::map<std::string, int> index_;
    std::exception_ptr error_;
    BlockHandOff handOff_;
    std::thread thread_;
};

// Analysis threads for `streams` streams: one per stream up to half the machine's cores (the
// render has threads of its own), at least one and at most eight.
std::size_t analysisThreads(std::size_t streams) {
    const std::size_t cores = usableCores();
    return std::clamp<std::size_t>(std::min(streams, cores / 2), 1, 8);
}

// The streamed mix is taken before the master ceiling; the written mix and every later patched
// column are after it. Bring the streamed matrix to the written level.
void applyCeilingGain(TimeFrequencyMatrix& matrix, float gain) {
    if (!std::isfinite(gain) || gain <= 0 || gain == 1.0f) return;
    const double offset = 20.0 * std::log10(double(gain));
    for (auto& column : matrix.frames)
        for (float& value : column) value = std::max(TFM::noiseFloorDb, float(double(value) + offset));
}

TimeFrequencyMatrix silentMatrix(std::int64_t totalFrames, double sampleRate) {
    TimeFrequencyMatrix matrix = RenderMatrixAccumulator::standardMatrix(sampleRate, double(totalFrames) / sampleRate);
    matrix.frames.assign(std::size_t(TFM::frameCount(totalFrames)),
                         std::vector<float>(TFM::bandCount, TFM::noiseFloorDb));
    return matrix;
}

std::int64_t firstChannelLength(const MixdownResult& result) {
    return std::int64_t(result.buffer.channels.empty() ? 0 : result.buffer.channels[0].size());
}

}  // namespace

AnalysisCacheKey DisplayAnalysisCoordinator::mixKey(const std::string& fingerprint) { return {mixScope, fingerprint}; }

AnalysisCacheKey DisplayAnalysisCoordinator::trackKey(const std::string& trackID, const std::string& trackFingerprint) {
    return {PerTrackMatrixEngine::cacheScope, trackID + "#" + trackFingerprint};
}

DisplayAnalysisCoordinator::PathResult DisplayAnalysisCoordinator::renderFull(
    const MixdownRequest& request, const std::string& fingerprint, const RenderFunction& renderer,
    const ProgressColumns& onProgressColumns, const CancellationToken& token, const std::function<double()>& clock) {
    const std::map<std::string, std::string> trackFingerprints = PerTrackMatrixEngine::trackFingerprints(request);
    const double sampleRate = request.sampleRate;
    const std::int64_t expectedFrames = MixdownRenderer::contentTotalFrames(request);

    // Tracks spread over several analysis threads, so that the analysis keeps up with the render.
    // A stream's blocks all go to one thread in render order, so each matrix is the one a single
    // thread makes; a layered track's layers share its thread, as their sum is made block by block.
    std::set<std::string> directIDs = IncrementalRequestCompare::trackIDs(request);
    std::vector<std::set<std::string>> groups;
    for (const auto& [parent, layers] : request.aggregateLayers) {
        if (layers.empty()) continue;
        std::set<std::string> members(layers.begin(), layers.end());
        members.insert(parent);
        groups.push_back(std::move(members));
    }
    // Groups that share a member are one unit.
    for (std::size_t i = 0; i < groups.size(); ++i)
        for (std::size_t j = i + 1; j < groups.size();) {
            if (std::any_of(groups[j].begin(), groups[j].end(),
                            [&](const std::string& id) { return groups[i].contains(id); })) {
                groups[i].insert(groups[j].begin(), groups[j].end());
                groups.erase(groups.begin() + std::ptrdiff_t(j));
                j = i + 1;
            } else {
                ++j;
            }
        }
    struct Unit {
        std::vector<std::string> direct;
        std::set<std::string> group;
    };
    std::vector<Unit> units;
    for (const std::set<std::string>& group : groups) {
        Unit unit;
        for (const std::string& id : group)
            if (directIDs.erase(id) > 0) unit.direct.push_back(id);
        unit.group = group;
        units.push_back(std::move(unit));
    }
    for (const std::string& id : directIDs) units.push_back(Unit{{id}, {}});

    const std::size_t shardCount = analysisThreads(units.size() + (onProgressColumns ? 1 : 0));
    std::vector<std::unique_ptr<TrackStreams>> shards;
    std::vector<std::vector<std::string>> shardNames(shardCount);
    for (std::size_t s = 0; s < shardCount; ++s)
        shards.push_back(std::make_unique<TrackStreams>(sampleRate, expectedFrames, request.blockSize));
    // The mix, when streamed, takes the first thread; tracks start on the next.
    std::size_t nextShard = onProgressColumns && shardCount > 1 ? 1 : 0;
    for (const Unit& unit : units) {
        const std::size_t s = nextShard;
        nextShard = (nextShard + 1) % shardCount;
        for (const std::string& id : unit.direct) shards[s]->addDirect(id);
        shardNames[s].insert(shardNames[s].end(), unit.direct.begin(), unit.direct.end());
        if (unit.group.empty()) continue;
        // The group's owner is each of its aggregates' parent.
        for (const auto& [parent, layers] : request.aggregateLayers) {
            if (layers.empty() || !unit.group.contains(parent)) continue;
            std::set<std::string> members(layers.begin(), layers.end());
            members.insert(parent);
            shards[s]->addSummed(parent, members);
        }
        for (const std::string& id : unit.group)
            if (std::find(unit.direct.begin(), unit.direct.end(), id) == unit.direct.end()) shardNames[s].push_back(id);
    }

    std::unique_ptr<RenderMatrixAccumulator> mixAcc;
    TimeFrequencyMatrix progressMatrix;
    std::int64_t committedCols = 0;
    double lastCommitAt = 0;
    const std::function<double()> now = clock ? clock : [] { return MonotonicClock::seconds(); };
    AnalysisWorker::MixBlock onMix;
    if (onProgressColumns) {
        mixAcc = std::make_unique<RenderMatrixAccumulator>(sampleRate, expectedFrames);
        // On the analysis thread, gated by the time the block left the render.
        onMix = [&](const float* left, const float* right, std::int64_t frames, double time, bool endsBlock) {
            mixAcc->append(left, right, frames);
            // The gate looks at whole master blocks, however the hand-off divided them.
            if (!endsBlock) return;
            const std::int64_t cols = mixAcc->completedColumns();
            if (cols - committedCols < progressColumns) return;
            if ((time - lastCommitAt) * 1000 < progressIntervalMs) return;
            committedCols = cols;
            lastCommitAt = time;
            // The caller's view of the whole matrix so far; at most ten times a second. Kept between
            // calls and only extended, so a call costs its new columns, not the whole matrix.
            mixAcc->extendSnapshot(progressMatrix, sampleRate);
            onProgressColumns(progressMatrix, IndexRange{0, cols});
        };
    }
    std::vector<std::unique_ptr<AnalysisWorker>> workers;
    std::map<std::string, AnalysisWorker*> route;
    for (std::size_t s = 0; s < shardCount; ++s) {
        workers.push_back(std::make_unique<AnalysisWorker>(
            *shards[s], shardNames[s], s == 0 ? onMix : AnalysisWorker::MixBlock(), request.blockSize));
        for (const std::string& id : shardNames[s]) route.emplace(id, workers.back().get());
    }
    AnalysisWorker& first = *workers.front();
    MixSink mixSink;
    if (onProgressColumns)
        mixSink = [&first, &now](const float* left, const float* right, std::int64_t frames) {
            first.mix(left, right, frames, now());
        };
    // The render reports its tracks in the same order every block. The table below takes that
    // order (a track found elsewhere is swapped to where the next one is expected), so a track is
    // found with one comparison of identifiers where two map lookups took several. It is made
    // whole here, so the render thread never allocates; a track nobody announced goes to the first
    // thread, which gives it a stream of its own.
    struct Destination {
        const std::string* id;
        AnalysisWorker* worker;
        int stream;
    };
    std::vector<Destination> destinations;
    destinations.reserve(route.size());
    for (const auto& [id, worker] : route) destinations.push_back({&id, worker, worker->streamOf(id)});
    std::size_t nextDestination = 0;
    const TrackSink sink = [&destinations, &nextDestination, &first](const std::string& id, const float* left,
                                                                     const float* right, std::int64_t frames) {
        const std::size_t count = destinations.size();
        for (std::size_t tried = 0; tried < count; ++tried) {
            const std::size_t at = (nextDestination + tried) % count;
            if (*destinations[at].id != id) continue;
            std::swap(destinations[at], destinations[nextDestination]);
            const Destination& d = destinations[nextDestination];
            nextDestination = nextDestination + 1 == count ? 0 : nextDestination + 1;
            d.worker->track(d.stream, id, left, right, frames);
            return;
        }
        first.track(id, left, right, frames);
    };

    const MixdownResult result = renderer(RenderJob{request, std::nullopt, std::nullopt, mixSink, false}, sink, token);
    for (const auto& worker : workers) worker->finish();

    TimeFrequencyMatrix mix;
    if (mixAcc && mixAcc->completedColumns() > 0) {
        mixAcc->extendSnapshot(progressMatrix, sampleRate);
        mix = std::move(progressMatrix);
        applyCeilingGain(mix, result.ceilingGain);
    } else {
        if (result.buffer.channelCount() < 2) throw MixdownRendererError::renderFailed("渲染输出缺声道数据");
        const auto& channels = result.buffer.channels;
        mix = TFM::analyze(channels[0].data(), channels[1].data(), std::int64_t(channels[0].size()), sampleRate);
    }

    // Each shard's matrices, and the copies the cache keeps, are made on a thread of their own:
    // made one after another once the render has ended, they would add to its time.
    using Shared = std::shared_ptr<const TimeFrequencyMatrix>;
    struct Finished {
        std::map<std::string, TimeFrequencyMatrix> matrices;
        std::map<std::string, Shared> kept;
        std::exception_ptr error;
    };
    std::vector<Finished> finished(shards.size());
    Shared keptMix;
    std::exception_ptr mixError;
    {
        std::vector<std::thread> finishing;
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (std::thread& thread : threads)
                    if (thread.joinable()) thread.join();
            }
        } joiner{finishing};
        finishing.emplace_back([&] {
            try {
                keptMix = std::make_shared<const TimeFrequencyMatrix>(mix);
            } catch (...) {
                mixError = std::current_exception();
            }
        });
        for (std::size_t s = 0; s < shards.size(); ++s)
            finishing.emplace_back([&, s] {
                Finished& done = finished[s];
                try {
                    shards[s]->finishPending();
                    done.matrices = shards[s]->matrices();
                    for (const auto& [id, matrix] : done.matrices)
                        if (trackFingerprints.contains(id))
                            done.kept.emplace(id, std::make_shared<const TimeFrequencyMatrix>(matrix));
                } catch (...) {
                    done.error = std::current_exception();
                }
            });
    }
    if (mixError) std::rethrow_exception(mixError);
    for (const Finished& done : finished)
        if (done.error) std::rethrow_exception(done.error);
    std::map<std::string, TimeFrequencyMatrix> perTrack;
    std::map<std::string, Shared> kept;
    for (Finished& done : finished) {
        perTrack.merge(done.matrices);
        kept.merge(done.kept);
    }

    TimeFrequencyMatrixCache& cache = TimeFrequencyMatrixCache::shared();
    cache.store(std::move(keptMix), mixScope, fingerprint);
    for (auto& [id, matrix] : kept) {
        const AnalysisCacheKey key = trackKey(id, trackFingerprints.at(id));
        cache.store(std::move(matrix), key.scope, key.fingerprint);
    }

    RenderSnapshot snapshot;
    snapshot.request = request;
    snapshot.fingerprint = fingerprint;
    snapshot.totalFrames = firstChannelLength(result);
    // A master chain with latency shifts the chunks: no usable ledger.
    if (result.masterChainLatencySamples == 0)
        snapshot.ledger = PeakLedger{result.truePeakHistogram, snapshot.totalFrames};
    snapshot.ceilingGain = result.ceilingGain;

    Outcome outcome;
    outcome.mix = std::move(mix);
    outcome.perTrack = std::move(perTrack);
    return {std::move(outcome), std::move(snapshot)};
}

DisplayAnalysisCoordinator::PathResult DisplayAnalysisCoordinator::renderSoloTracks(const MixdownRequest& request,
                                                                                    const std::string&,
                                                                                    const RenderFunction& renderer,
                                                                                    const CancellationToken& token) {
    const std::map<std::string, std::string> trackFingerprints = PerTrackMatrixEngine::trackFingerprints(request);
    TimeFrequencyMatrixCache& cache = TimeFrequencyMatrixCache::shared();
    Outcome outcome;
    std::vector<std::string> missing;
    for (const auto& [id, trackFingerprint] : trackFingerprints) {
        const AnalysisCacheKey key = trackKey(id, trackFingerprint);
        if (auto matrix = cache.matrix(key.scope, key.fingerprint)) outcome.perTrack.emplace(id, std::move(*matrix));
        else missing.push_back(id);
    }
    if (missing.empty()) return {std::move(outcome), std::nullopt};

    const std::int64_t total = MixdownRenderer::contentTotalFrames(request);
    const double sampleRate = request.sampleRate;
    std::sort(missing.begin(), missing.end());
    for (const std::string& id : missing) {
        if (token.isCancelled()) throw CancelledError();
        const MixdownRequest solo = SoloRequestFactory::make(request, id);
        const AnalysisCacheKey key = trackKey(id, trackFingerprints.at(id));

        // Whatever the render reports (the track, or a layered track's layers) sums into one.
        TrackStreams streams(sampleRate, total, solo.blockSize);
        std::set<std::string> members = IncrementalRequestCompare::trackIDs(solo);
        members.insert(id);
        streams.addSummed(id, members);
        streams.sumUnknownInto(id);
        AnalysisWorker worker(streams, std::vector<std::string>(members.begin(), members.end()), {}, solo.blockSize);
        const TrackSink sink = [&worker](const std::string& reporter, const float* left, const float* right,
                                         std::int64_t frames) { worker.track(reporter, left, right, frames); };

        std::optional<MixdownResult> result;
        try {
            result = renderer(RenderJob{solo, total, std::nullopt, {}, false}, sink, token);
            worker.finish();
        } catch (const MixdownRendererError& error) {
            if (error.kind() != MixdownRendererError::Kind::noContent) throw;
            TimeFrequencyMatrix silent = silentMatrix(total, sampleRate);
            cache.store(silent, key.scope, key.fingerprint);
            outcome.perTrack.insert_or_assign(id, std::move(silent));
            continue;
        }
        streams.finishPending();
        if (auto matrix = streams.matrix(id)) {
            cache.store(*matrix, key.scope, key.fingerprint);
            outcome.perTrack.insert_or_assign(id, std::move(*matrix));
        } else {
            // Nothing arrived: a placeholder of the render's length, never cached.
            TimeFrequencyMatrix empty = silentMatrix(0, sampleRate);
            empty.durationSec = double(firstChannelLength(*result)) / sampleRate;
            outcome.perTrack.insert_or_assign(id, std::move(empty));
        }
    }
    return {std::move(outcome), std::nullopt};
}

DisplayAnalysisCoordinator::RenderFunction DisplayAnalysisCoordinator::offlineRenderer() {
    return [](const RenderJob& job, const TrackSink& perTrack, const CancellationToken& token) -> MixdownResult {
        struct Wait {
            std::mutex lock;
            std::condition_variable arrived;
            std::optional<MixdownRenderer::Outcome> outcome;
        };
        const auto wait = std::make_shared<Wait>();
        const auto start = [&] {
            MixdownRenderer::renderPerTrackAsync(
                job.request, MixdownRenderer::RenderPriority::utility, job.totalFramesOverride, job.ceilingTruePeakHint,
                perTrack, job.mixSink, {},
                [wait](MixdownRenderer::Outcome outcome) {
                    std::lock_guard guard(wait->lock);
                    wait->outcome = std::move(outcome);
                    wait->arrived.notify_all();
                },
                token, job.tracksOnly);
        };
        const auto done = [&wait] {
            std::lock_guard guard(wait->lock);
            return wait->outcome.has_value();
        };
        if (MainLoop::isMainThread()) {
            start();
            while (!done()) MainLoop::shared().runUntil(done, 3600);
        } else {
            MainLoop::invoke(start);
            std::unique_lock guard(wait->lock);
            wait->arrived.wait(guard, [&wait] { return wait->outcome.has_value(); });
        }
        std::lock_guard guard(wait->lock);
        if (auto* error = std::get_if<std::exception_ptr>(&*wait->outcome)) std::rethrow_exception(*error);
        return std::get<MixdownResult>(std::move(*wait->outcome));
    };
}

}  // namespace qarn
