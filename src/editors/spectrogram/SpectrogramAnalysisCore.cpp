/*
 * Carries a spectrogram analysis from request to display. A refresh passes the debounce scheduler,
 * beginAnalysis() fingerprints the audio and stops if that audio is already shown or under way,
 * and deliver() awaits the matrix and commits it. pendingAudioFP_ names the audio being waited for
 * and lastAudioFP_ the audio whose finished matrix was landed; a result counts only while its
 * fingerprint is still the pending one. Callbacks and coroutines hold the core weakly, so
 * releasing it ends their effect.
 */
#include "editors/spectrogram/SpectrogramAnalysisCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/SpectrogramFingerprint.h"
#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"

namespace qarn {

namespace {

// The pointer must not be null, since rethrowing a null one is undefined. deliver() asks only when
// there is no delivery, and then its catch has filled the error.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// Gives a job with nothing to do a task that can still be awaited.
Task<void> nothing() { co_return; }

// Runs `fn` on the main loop after `seconds` of the task clock.
void afterSeconds(double seconds, std::function<void()> fn) {
    (void)TaskClock::current().schedule(seconds, [fn = std::move(fn)]() mutable { MainLoop::post(std::move(fn)); });
}

}  // namespace

std::string_view displayStateName(SpectrogramDisplayState state) {
    switch (state) {
        case SpectrogramDisplayState::empty: return "empty";
        case SpectrogramDisplayState::analyzing: return "analyzing";
        case SpectrogramDisplayState::ready: return "ready";
    }
    // Reached only by a value outside the enumerators.
    return "empty";
}

SpectrogramAnalysisCore::SpectrogramAnalysisCore() : scheduler_(AnalysisDebounceScheduler::make(idleIntervalNanos)) {}

std::shared_ptr<SpectrogramAnalysisCore> SpectrogramAnalysisCore::make() {
    // The provider is set after construction because it needs a weak pointer to the shared core. A
    // strong one would form a cycle, as the core owns the provider.
    std::shared_ptr<SpectrogramAnalysisCore> core(new SpectrogramAnalysisCore());
    std::weak_ptr<SpectrogramAnalysisCore> weak = core;
    core->matrixProvider = [weak](MixdownRequest request, std::string fingerprint, CancellationToken token) {
        // Partial matrices arrive on an analysis thread: hop to the main loop.
        DisplayAnalysisCoordinator::ProgressColumns progress = [weak, fingerprint](const TimeFrequencyMatrix& matrix,
                                                                                   IndexRange) {
            // The matrix is captured by value, since the reference may be gone by the time the
            // main loop runs this.
            MainLoop::post([weak, fingerprint, matrix] {
                if (auto self = weak.lock()) self->applyProgressColumns(matrix, fingerprint);
            });
        };
        return DisplayAnalysisCoordinator::shared().mixMatrixDelivery(std::move(request), std::move(fingerprint),
                                                                      std::move(progress), std::move(token));
    };
    return core;
}

AnalysisRefreshGate& SpectrogramAnalysisCore::gate() {
    // Built on first use, because weak_from_this() yields an empty pointer inside the constructor.
    if (!gate_) {
        std::weak_ptr<SpectrogramAnalysisCore> weak = weak_from_this();
        gate_ = std::make_unique<AnalysisRefreshGate>(
            [weak] {
                auto self = weak.lock();
                // The handle outlives a finished task until the next cancellation, so this can
                // answer true with nothing running. The replay that follows then stops at the
                // fingerprint check if the audio is unchanged.
                return self && self->scheduler_->task().has_value();
            },
            [weak] {
                if (auto self = weak.lock()) self->scheduler_->cancelInFlight();
            },
            [weak] {
                if (auto self = weak.lock()) self->scheduleRefresh();
            });
    }
    return *gate_;
}

void SpectrogramAnalysisCore::diagnostics(const std::string& message) const {
    const char* flag = std::getenv("QARN_SPEC_DIAG");
    if (!flag || std::strcmp(flag, "1") != 0) return;
    std::printf("[spectrogram] %s state=%s\n", message.c_str(), std::string(displayStateName(state_)).c_str());
    // Flushed so the line shows up at once even when the output is piped.
    std::fflush(stdout);
}

void SpectrogramAnalysisCore::setState(SpectrogramDisplayState state) {
    if (state == state_) return;
    // Stored before the callback, which can then read the new state.
    state_ = state;
    onStateChange();
    redraw();
}

void SpectrogramAnalysisCore::replaceMatrix(std::optional<TimeFrequencyMatrix> matrix) {
    // An equal matrix stops here, so onMatrixLanded() runs only for a real change.
    if (matrix == lastMatrix_) return;
    lastMatrix_ = std::move(matrix);
    diagnostics(lastMatrix_ ? "set frames=" + std::to_string(lastMatrix_->frameCount()) +
                                  " dur=" + formatSeconds(lastMatrix_->durationSec)
                            : std::string("set nil"));
    onMatrixLanded();
}

void SpectrogramAnalysisCore::scheduleRefresh() {
    if (!enabled_) return;
    if (isPlaying()) {
        // Nothing is queued during playback; the gate calls back into this method when it stops.
        gate().setPendingWhilePlaying();
        return;
    }
    std::weak_ptr<SpectrogramAnalysisCore> weak = weak_from_this();
    // beginAnalysis() runs when the wait ends, so the job sees the arrangement as it is then, not
    // as it was when requested. The lambda is no coroutine itself: it returns the task of
    // deliver(), whose by-value parameters live in its own frame and do not depend on these
    // captures.
    scheduler_->schedule([weak](CancellationToken token) -> Task<void> {
        auto self = weak.lock();
        if (!self) return nothing();
        std::optional<BegunAnalysis> begun = self->beginAnalysis();
        if (!begun) return nothing();
        return deliver(weak, std::move(*begun), std::move(token));
    });
}

std::optional<MixdownRequest> SpectrogramAnalysisCore::buildRequest() {
    const std::optional<Context> context = contextProvider();
    if (!context || !context->arranger) return std::nullopt;
    MixdownRequest request = context->arranger->makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f,
                                                                   context->projectRoot);
    // beginAnalysis() builds its request the same way. Keep the two alike, or forceReanalyze()
    // could invalidate a different entry from the one the next analysis looks up.
    request.loudnessStats = false;
    return request;
}

// Decides whether an analysis is needed and marks it as pending. An empty result means there is
// nothing to run; otherwise the caller must pass the result to deliver(), which clears the mark.
std::optional<SpectrogramAnalysisCore::BegunAnalysis> SpectrogramAnalysisCore::beginAnalysis() {
    if (!enabled_) return std::nullopt;
    const std::optional<Context> context = contextProvider();
    if (!context || !context->arranger) return std::nullopt;
    const Arrangement& arrangement = context->arranger->arrangement();
    if (arrangement.tracks.empty() && arrangement.audioTracks.empty()) {
        // Already blank, so the callbacks are not fired again.
        if (state_ == SpectrogramDisplayState::empty && !lastMatrix_) return std::nullopt;
        setState(SpectrogramDisplayState::empty);
        replaceMatrix(std::nullopt);
        lastAudioFP_.reset();
        return std::nullopt;
    }
    MixdownRequest request = context->arranger->makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f,
                                                                   context->projectRoot);
    request.loudnessStats = false;
    std::string fingerprint;
    try {
        fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    } catch (...) {
        Logger::info("[频谱图] 指纹编码失败，跳过本轮刷新：" + describe(std::current_exception()));
        // The picture on screen and its fingerprint stay as they were.
        return std::nullopt;
    }
    // An unset fingerprint never equals a string, so the first analysis always gets past this.
    if (lastAudioFP_ == fingerprint || pendingAudioFP_ == fingerprint) return std::nullopt;
    // Read now because it decides the fade later: the first picture fades in, while one that
    // replaces another appears at once.
    const bool hadContent = lastAudioFP_.has_value();
    // Set before the state change, so a refresh started from its callback finds this audio already
    // under way.
    pendingAudioFP_ = fingerprint;
    setState(SpectrogramDisplayState::analyzing);
    return BegunAnalysis{std::move(request), std::move(fingerprint), hadContent};
}

Task<void> SpectrogramAnalysisCore::deliver(std::weak_ptr<SpectrogramAnalysisCore> weak, BegunAnalysis begun,
                                            CancellationToken token) {
    std::shared_ptr<SpectrogramAnalysisCore> self = weak.lock();
    if (!self) co_return;
    ++self->analysisRunCount_;
    // Copied because the core may be released, or its provider replaced, during the wait.
    const MatrixProvider provider = self->matrixProvider;
    self.reset();  // a released core is not kept alive by its delivery
    std::optional<MatrixDelivery> delivery;
    std::exception_ptr error;
    try {
        delivery = co_await provider(begun.request, begun.fingerprint, token);
    } catch (...) {
        error = std::current_exception();
    }
    // Time has passed since the await, so the core has to be looked up again and may be gone.
    self = weak.lock();
    if (!self) co_return;
    // Only the analysis the view still waits for may change it: an older one that finishes late
    // must not replace a newer matrix nor name audio that is gone.
    const bool current = self->pendingAudioFP_ == begun.fingerprint;
    // A matrix that arrives after cancellation is not used and falls through to the cancellation
    // branch.
    if (delivery && !token.isCancelled()) {
        if (!current) co_return;
        // Matrix and fingerprint are in place before the state turns ready, so the state callback
        // sees a consistent core.
        self->replaceMatrix(std::move(delivery->matrix));
        self->lastAudioFP_ = begun.fingerprint;
        self->pendingAudioFP_.reset();
        self->setState(SpectrogramDisplayState::ready);
        if (!begun.hadContent) self->fadeStart_ = TaskClock::current().now();
        else self->fadeStart_.reset();
        self->redraw();
        if (self->fadeStart_) self->startFadeSteps();
        co_return;
    }
    // Cancellation is not a failure: the state and picture stay, and only the pending mark goes,
    // so the same audio can be requested again. Checking delivery first keeps a null error out of
    // isCancellation().
    if (delivery || isCancellation(error)) {
        if (current) self->pendingAudioFP_.reset();
        co_return;
    }
    // Logged even for a superseded analysis, though only the current one may blank the view.
    Logger::info("[频谱图] 分析失败：" + describe(error));
    if (!current) co_return;
    self->pendingAudioFP_.reset();
    // Forgetting the shown audio lets the next refresh of the same audio run instead of stopping
    // at the fingerprint check.
    self->lastAudioFP_.reset();
    self->setState(SpectrogramDisplayState::empty);
    self->replaceMatrix(std::nullopt);
}

// Skips the debounce and the playback check, and finishes only when the delivery has. Its token
// belongs to no one else, so cancelling the scheduler does not reach it.
Task<void> SpectrogramAnalysisCore::refresh() {
    std::optional<BegunAnalysis> begun = beginAnalysis();
    if (!begun) co_return;
    co_await deliver(weak_from_this(), std::move(*begun), CancellationToken());
}

// Returns true once the analysis is started, not when it is done. Like refresh() it runs outside
// the scheduler, so a newer analysis displaces it through the pending fingerprint rather than by
// cancellation.
bool SpectrogramAnalysisCore::kickRefreshSync() {
    std::optional<BegunAnalysis> begun = beginAnalysis();
    if (!begun) return false;
    (void)spawnOnMain(deliver(weak_from_this(), std::move(*begun), CancellationToken()), CancellationToken());
    return true;
}

void SpectrogramAnalysisCore::forceReanalyze() {
    if (!enabled_) return;
    const std::optional<MixdownRequest> request = buildRequest();
    if (!request) return;
    std::string fingerprint;
    try {
        fingerprint = SpectrogramFingerprint::audioFingerprint(*request);
    } catch (...) {
        Logger::info("[频谱图] 手动重算：指纹编码失败，忽略");
        return;
    }
    // Caches go before the restart, or the new run could be served the old matrix.
    invalidateCaches(*request, fingerprint);
    // Both fingerprints must be forgotten, since beginAnalysis() would otherwise see unchanged
    // audio and refuse.
    lastAudioFP_.reset();
    pendingAudioFP_.reset();
    scheduler_->cancelInFlight();
    // During playback the recalculation is left to the gate, which replays it on stop.
    if (isPlaying()) gate().setPendingWhilePlaying();
    else kickRefreshSync();
}

void SpectrogramAnalysisCore::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!enabled) {
        scheduler_->cancelInFlight();
        setState(SpectrogramDisplayState::empty);
        replaceMatrix(std::nullopt);
        // Without this, enabling again with unchanged audio would leave the view blank.
        lastAudioFP_.reset();
        fadeStart_.reset();
        return;
    }
    if (contextProvider()) scheduleRefresh();
}

void SpectrogramAnalysisCore::resetForRebind() {
    // The fingerprint goes together with the matrix it names, so the same audio is not taken for
    // already shown.
    lastAudioFP_.reset();
    replaceMatrix(std::nullopt);
    setState(SpectrogramDisplayState::empty);
}

void SpectrogramAnalysisCore::notePlaybackStateChanged(bool playing) { gate().notePlaybackStateChanged(playing); }

void SpectrogramAnalysisCore::noteVisibilityChanged(bool visible) { gate().noteVisibilityChanged(visible); }

void SpectrogramAnalysisCore::applyProgressColumns(const TimeFrequencyMatrix& partial, const std::string& fingerprint) {
    // Partial columns are posted and can arrive late: after the final matrix, for audio no longer
    // waited for, or once playback has begun. Such ones are dropped.
    if (state_ != SpectrogramDisplayState::analyzing || pendingAudioFP_ != fingerprint || isPlaying()) return;
    diagnostics("progressive frames=" + std::to_string(partial.frameCount()) +
                " dur=" + formatSeconds(partial.durationSec));
    // lastAudioFP_ is left alone, because a partial matrix must not make the audio count as
    // finished.
    replaceMatrix(partial);
    redraw();
}

// Opacity for a time from the task clock, which also stamped fadeStart_. Halfway through
// fadeSeconds it is 0.5, and without a fade it is 1.
double SpectrogramAnalysisCore::fadeAlpha(double now) {
    if (!fadeStart_) return 1;
    const double x = (now - *fadeStart_) / fadeSeconds;
    // Ends the fade, so later calls return 1 directly.
    if (x >= 1) fadeStart_.reset();
    return std::clamp(x, 0.0, 1.0);
}

void SpectrogramAnalysisCore::startFadeSteps() {
    std::weak_ptr<SpectrogramAnalysisCore> weak = weak_from_this();
    // A few timed redraws stand in for a continuous animation; fadeAlpha() works from the clock,
    // so a late step still shows the right level.
    for (const double at : {0.1, 0.2, 0.34})
        afterSeconds(at, [weak] {
            auto self = weak.lock();
            // A step that fires after the view has left the ready state draws nothing.
            if (self && self->state_ == SpectrogramDisplayState::ready) self->redraw();
        });
}

}  // namespace qarn
