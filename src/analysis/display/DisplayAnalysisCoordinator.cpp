/*
 * Supplies the mix and per-track matrices of a mixdown request from memory, then disk, then an
 * offline render, and lets callers with the same fingerprint share one render. After two cache
 * checks with a disk load between them, runFlight joins a running flight or starts one on its own
 * thread. The flight posts its result to the main loop, where it is recorded and the waiting
 * callers are woken. A request for another fingerprint cancels the flights before it, as does the
 * last waiter leaving. The flight map and the snapshot have no lock and rely on the main thread;
 * each flight's own lock guards its interest count and cancelled flag.
 */
#include "analysis/display/DisplayAnalysisCoordinator.h"

#include <thread>
#include <utility>

#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/SpectrogramFingerprint.h"
#include "audio/mix/MixdownRendererError.h"
#include "foundation/Logger.h"
#include "platform/MainLoop.h"
#include "platform/SpinLock.h"

namespace qarn {

namespace {

// Guards mixConsumers, which trackMatrices reads to decide whether a new flight should also give
// the mix.
SpinLock mixConsumerLock;
std::int64_t mixConsumers = 0;

// Loads from disk what memory lacks, on a thread of its own (the reads block).
AsyncResult<void> hydrated(std::vector<AnalysisCacheKey> keys) {
    AsyncResult<void> done;
    // The thread is detached and may outlive the caller's frame, so it owns the keys and its own
    // handle to the result it signals.
    std::thread([keys = std::move(keys), done]() mutable {
        TimeFrequencyMatrixCache::shared().hydrate(keys);
        done.set();
    }).detach();
    return done;
}

}  // namespace

// One render and the callers that share it. The map, the render thread and each Interest own it
// jointly, so a flight taken out of the map still delivers its result or error to those waiting.
struct DisplayAnalysisCoordinator::Flight {
    // Main thread: the result once the flight ended, and the callers waiting for it.
    bool finished = false;
    std::optional<Outcome> value;
    std::exception_ptr error;
    std::vector<AsyncResult<void>> waiters;
    // Set before the render thread starts and not changed afterwards, so it is read without the
    // lock.
    bool servesMix = false;
    CancellationToken token;  // aborts the render
    std::mutex lock;
    // Callers that joined and have not dropped. One caller starts the flight (1), another joins
    // (2), the first drops (1), the second drops (0), and that last drop cancels the render.
    std::int64_t interests = 0;
    bool cancelled = false;

    // True when this call cancelled it. The lock is released before the render is told.
    bool cancel() {
        {
            std::lock_guard guard(lock);
            if (cancelled) return false;
            cancelled = true;
        }
        token.cancel();
        return true;
    }
    // Main thread.
    void finish(std::optional<Outcome> outcome, std::exception_ptr failure) {
        // Set before the waiters are woken: a caller that finds the flight still in the map then
        // takes the result without waiting.
        finished = true;
        value = std::move(outcome);
        error = std::move(failure);
        // The list is emptied before the first set(), so a caller resumed right there cannot
        // change the vector being walked.
        for (AsyncResult<void>& waiter : std::exchange(waiters, {})) waiter.set();
    }
    // One more waiter, unless the flight is already cancelled.
    bool join() {
        // Test and increment share one lock, so the last drop cannot cancel the flight between
        // them.
        std::lock_guard guard(lock);
        if (cancelled) return false;
        ++interests;
        return true;
    }
};

// One waiting caller's share in a flight; the flight is cancelled when its last waiter drops.
struct DisplayAnalysisCoordinator::Interest {
    // Does not raise the count; the flight must have been joined already, by join() or by
    // startFlight.
    explicit Interest(std::shared_ptr<Flight> f) : flight(std::move(f)) {}
    std::shared_ptr<Flight> flight;
    std::mutex lock;
    bool dropped = false;

    // The token's lock is released before the flight's, and the flight's before the render is told.
    void drop() {
        {
            std::lock_guard guard(lock);
            // drop can come from the caller's token and again from the end of runFlight. Without
            // this flag one caller would take 2 off the count and could cancel a render that
            // another still waits for.
            if (dropped) return;
            dropped = true;
        }
        bool cancel = false;
        {
            std::lock_guard guard(flight->lock);
            flight->interests = std::max<std::int64_t>(flight->interests - 1, 0);
            if (flight->interests == 0 && !flight->cancelled) {
                flight->cancelled = true;
                cancel = true;
            }
        }
        if (cancel) flight->token.cancel();
    }
};

DisplayAnalysisCoordinator::DisplayAnalysisCoordinator() : renderer_(offlineRenderer()) {}

DisplayAnalysisCoordinator& DisplayAnalysisCoordinator::shared() {
    // Never freed, because detached render threads and posted results keep a pointer to it.
    static DisplayAnalysisCoordinator* coordinator = new DisplayAnalysisCoordinator();
    return *coordinator;
}

void DisplayAnalysisCoordinator::resetForTesting() {
    for (auto& [fingerprint, flight] : flights_) flight->cancel();
    flights_.clear();
    snapshot_.reset();
    lastOutcome_.reset();
    // A flight copies the renderer when it starts, so the new one applies only to later flights.
    renderer_ = offlineRenderer();
}

std::vector<AnalysisCacheKey> DisplayAnalysisCoordinator::CacheKeys::all() const {
    std::vector<AnalysisCacheKey> keys{mix};
    for (const auto& [id, key] : tracks) keys.push_back(key);
    return keys;
}

DisplayAnalysisCoordinator::CacheKeys DisplayAnalysisCoordinator::cacheKeys(const std::string& fingerprint,
                                                                            const MixdownRequest& request) {
    // The mix key depends on the fingerprint of the whole request, a track key on that track's
    // own, so tracks whose fingerprint is unchanged keep their keys when another one is edited.
    CacheKeys keys{mixKey(fingerprint), {}};
    for (const auto& [id, trackFingerprint] : PerTrackMatrixEngine::trackFingerprints(request))
        keys.tracks.emplace_back(id, trackKey(id, trackFingerprint));
    return keys;
}

std::optional<TimeFrequencyMatrix> DisplayAnalysisCoordinator::mixIfAllCached(const CacheKeys& keys) {
    TimeFrequencyMatrixCache& cache = TimeFrequencyMatrixCache::shared();
    // A cached mix does not count while a track is missing; the caller then goes on to disk or a
    // render. With no tracks the mix entry alone decides.
    for (const auto& [id, key] : keys.tracks)
        if (!cache.sharedMatrix(key.scope, key.fingerprint)) return std::nullopt;
    return cache.matrix(keys.mix.scope, keys.mix.fingerprint);
}

std::optional<DisplayAnalysisCoordinator::Outcome> DisplayAnalysisCoordinator::tracksIfAllCached(
    const CacheKeys& keys) {
    TimeFrequencyMatrixCache& cache = TimeFrequencyMatrixCache::shared();
    // Every entry found before any is copied: a miss costs no copies.
    std::vector<std::shared_ptr<const TimeFrequencyMatrix>> found;
    // The mix entry is not looked at here, and a request without tracks gives an empty outcome,
    // not a miss.
    found.reserve(keys.tracks.size());
    for (const auto& [id, key] : keys.tracks) {
        found.push_back(cache.sharedMatrix(key.scope, key.fingerprint));
        if (!found.back()) return std::nullopt;
    }
    Outcome outcome;
    for (std::size_t i = 0; i < found.size(); ++i) outcome.perTrack.emplace(keys.tracks[i].first, *found[i]);
    return outcome;
}

Task<DisplayAnalysisCoordinator::MatrixDelivery> DisplayAnalysisCoordinator::mixMatrixDelivery(
    MixdownRequest request, std::string fingerprint, ProgressColumns onProgressColumns, CancellationToken caller) {
    const CacheKeys keys = cacheKeys(fingerprint, request);
    if (auto matrix = mixIfAllCached(keys)) co_return MatrixDelivery{std::move(*matrix), std::nullopt};
    const AsyncResult<void> loading = hydrated(keys.all());
    co_await loading;
    if (auto matrix = mixIfAllCached(keys)) co_return MatrixDelivery{std::move(*matrix), std::nullopt};
    // Asks for a flight that serves the mix, so a missing mix below means a broken invariant and
    // not an ordinary miss.
    Outcome outcome = co_await runFlight(std::move(request), fingerprint, true, std::move(onProgressColumns), caller);
    if (!outcome.mix) throw MixdownRendererError::renderFailed("合一飞行未产出主混矩阵（内部不变量破坏）");
    co_return MatrixDelivery{std::move(*outcome.mix), outcome.mixPatchColumns};
}

Task<TimeFrequencyMatrix> DisplayAnalysisCoordinator::mixMatrix(MixdownRequest request, std::string fingerprint,
                                                                CancellationToken caller) {
    MatrixDelivery delivery = co_await mixMatrixDelivery(std::move(request), std::move(fingerprint), {}, caller);
    co_return std::move(delivery.matrix);
}

Task<std::map<std::string, TimeFrequencyMatrix>> DisplayAnalysisCoordinator::trackMatrices(MixdownRequest request,
                                                                                           CancellationToken caller) {
    // Should equal the fingerprint passed to mixMatrixDelivery for the same request; if they
    // differed, the two calls would cancel each other's flights instead of sharing one.
    const std::string fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    const CacheKeys keys = cacheKeys(fingerprint, request);
    if (auto outcome = tracksIfAllCached(keys)) co_return std::move(outcome->perTrack);
    const AsyncResult<void> loading = hydrated(keys.all());
    co_await loading;
    if (auto outcome = tracksIfAllCached(keys)) co_return std::move(outcome->perTrack);
    // While a mix consumer is registered the flight renders the mix too, so a mix request that
    // follows can join it instead of replacing it.
    Outcome outcome = co_await runFlight(std::move(request), fingerprint, mixConsumerCount() > 0, {}, caller);
    co_return std::move(outcome.perTrack);
}

void DisplayAnalysisCoordinator::invalidate(const MixdownRequest& request, const std::string& fingerprint) {
    TimeFrequencyMatrixCache::shared().remove(cacheKeys(fingerprint, request).all());
}

Task<DisplayAnalysisCoordinator::Outcome> DisplayAnalysisCoordinator::runFlight(MixdownRequest request,
                                                                                std::string fingerprint, bool wantsMix,
                                                                                ProgressColumns onProgressColumns,
                                                                                CancellationToken caller) {
    // From here to the wait nothing suspends, so no other main-thread caller sees the map half
    // updated.
    for (auto it = flights_.begin(); it != flights_.end();) {
        if (it->first == fingerprint) {
            ++it;
            continue;
        }
        // Key and flight are copied out first, since erase destroys the map's own.
        const std::string old = it->first;
        const std::shared_ptr<Flight> superseded = it->second;
        it = flights_.erase(it);
        if (superseded->cancel())
            Logger::debug("[显示分析] 在途渲染被新指纹取代，中止（旧 " + old.substr(0, 12) + "…）");
    }

    std::shared_ptr<Flight> flight;
    if (const auto existing = flights_.find(fingerprint); existing != flights_.end()) {
        const std::shared_ptr<Flight> running = existing->second;
        // A tracks request may join either kind of flight, a mix request only one that serves the
        // mix. join() fails for a flight that is cancelled but still mapped; that one is erased
        // and a new one started.
        if (!wantsMix || running->servesMix) {
            if (running->join()) flight = running;
            else flights_.erase(existing);
        } else {
            // A tracks-only flight cannot give the mix: replace it by one that does.
            running->cancel();
            flights_.erase(existing);
        }
    }
    // Only a flight started here gets the progress callback; a caller that joined a running one
    // receives just the final result.
    if (!flight) flight = startFlight(request, fingerprint, wantsMix, onProgressColumns);

    const auto interest = std::make_shared<Interest>(flight);
    CancellationToken::Registration registration = caller.onCancel([interest] { interest->drop(); });
    std::optional<Outcome> value;
    std::exception_ptr error;
    // finish() also runs on the main thread, so it cannot slip in between this test and adding the
    // waiter, which would leave the caller waiting for good.
    if (!flight->finished) {
        AsyncResult<void> ended;
        flight->waiters.push_back(ended);
        co_await ended;
    }
    // Copied, not moved, because other waiters read the same value.
    value = flight->value;
    error = flight->error;
    registration.remove();
    finishFlight(fingerprint, flight);
    // After a normal end the last drop still cancels the token, when the render has nothing left
    // to abort.
    interest->drop();
    // Must come before the dereference: a failed flight has no value.
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
}

std::shared_ptr<DisplayAnalysisCoordinator::Flight> DisplayAnalysisCoordinator::startFlight(
    const MixdownRequest& request, const std::string& fingerprint, bool servesMix,
    const ProgressColumns& onProgressColumns) {
    auto flight = std::make_shared<Flight>();
    flight->servesMix = servesMix;
    flights_[fingerprint] = flight;
    // Counts the starting caller, so runFlight does not join a flight it has just started.
    flight->join();
    // Snapshot and renderer are copied here, on the main thread, so replacing the members during
    // the render does not affect this flight.
    std::thread([this, flight, request, fingerprint, snapshot = snapshot_, renderer = renderer_, onProgressColumns]() {
        try {
            PathResult result;
            // Without a snapshot even a tracks-only flight renders in full. With one, a
            // tracks-only flight renders the tracks alone, and a mix flight follows the plan:
            // patch the changed spans or render everything again.
            if (!snapshot) {
                result = renderFull(request, fingerprint, renderer, onProgressColumns, flight->token);
            } else if (!flight->servesMix) {
                result = renderSoloTracks(request, fingerprint, renderer, flight->token);
            } else {
                const SpanPlan chosen = plan(*snapshot, request);
                if (const auto* patch = std::get_if<Patch>(&chosen)) {
                    result = renderSpanPatch(request, fingerprint, *snapshot, patch->changed, patch->newTotal, renderer,
                                             flight->token);
                } else {
                    Logger::debug("[显示分析] 整曲重渲：" + std::get<FullRender>(chosen).reason);
                    result = renderFull(request, fingerprint, renderer, onProgressColumns, flight->token);
                }
            }
            // Recorded on the main thread, then handed to the waiters.
            MainLoop::post([this, flight, result = std::move(result)]() mutable {
                // A path that returns no snapshot leaves the former one in place. The outcome is
                // copied to lastOutcome_ first, because finish() takes it by move.
                if (result.second) snapshot_ = std::move(result.second);
                lastOutcome_ = result.first;
                flight->finish(std::move(result.first), nullptr);
            });
        } catch (...) {
            // A failed render, a cancelled one that throws included, changes neither snapshot_ nor
            // lastOutcome_.
            MainLoop::post([flight, error = std::current_exception()] { flight->finish(std::nullopt, error); });
        }
    }).detach();
    return flight;
}

std::int64_t DisplayAnalysisCoordinator::interestCountForTesting(const std::string& fingerprint) const {
    const auto found = flights_.find(fingerprint);
    if (found == flights_.end()) return 0;
    std::lock_guard guard(found->second->lock);
    return found->second->interests;
}

void DisplayAnalysisCoordinator::finishFlight(const std::string& fingerprint, const std::shared_ptr<Flight>& flight) {
    const auto found = flights_.find(fingerprint);
    // The entry may by now hold a newer flight for the same fingerprint, such as a mix flight that
    // replaced a tracks-only one; comparing pointers keeps an old waiter from erasing it.
    if (found != flights_.end() && found->second == flight) flights_.erase(found);
}

void DisplayAnalysisCoordinator::addMixConsumer() {
    std::lock_guard guard(mixConsumerLock);
    ++mixConsumers;
}

void DisplayAnalysisCoordinator::removeMixConsumer() {
    std::lock_guard guard(mixConsumerLock);
    // Held at 0, so a removal without a matching add cannot cancel out a later add.
    mixConsumers = std::max<std::int64_t>(mixConsumers - 1, 0);
}

std::int64_t DisplayAnalysisCoordinator::mixConsumerCount() {
    std::lock_guard guard(mixConsumerLock);
    return mixConsumers;
}

void DisplayAnalysisCoordinator::MixConsumerSlot::update(bool showing) {
    // Acts only on a change: update(true) twice adds one consumer, and the next update(false)
    // takes it off.
    if (showing && !registered) {
        addMixConsumer();
        registered = true;
    } else if (!showing && registered) {
        removeMixConsumer();
        registered = false;
    }
}

void DisplayAnalysisCoordinator::MixConsumerSlot::teardown() const {
    // registered stays set, as the method is const, so this must be the last call on the slot.
    if (registered) removeMixConsumer();
}

}  // namespace qarn
