// The render loop: the engine's one render source in the audio session, the hop that carries each
// block's results to the main thread, and the watchdog that heals an output that stalls in play.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/devices/AudioSession.h"
#include "audio/devices/MonitorInputBox.h"
#include "audio/devices/SampleRateAuthority.h"
#include "audio/mix/RealtimeLoudnessMeter.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "foundation/Logger.h"
#include "platform/EventLoop.h"

namespace qarn {

// Host time of the slice the render thread last started. It is static, so all engine instances
// share one clock, and healTick reads a value that stays the same between ticks as a stalled
// output.
std::atomic<std::uint64_t> PlaybackEngine::renderCycleClock{0};

MainHop::MainHop(EventLoop& loop, std::function<void(std::uint32_t)> handler) : handler_(std::move(handler)) {
    // Non-blocking, so the read in drain cannot hang the event loop when the counter is zero. If
    // creation fails, no source is registered and raise only collects bits.
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ >= 0) source_ = loop.addReadSource(fd_, [this] { drain(); });
}

MainHop::~MainHop() {
    // The source goes before the descriptor is closed; otherwise the loop could still be watching
    // a closed number, or one the system has handed out again.
    source_.remove();
    if (fd_ >= 0) ::close(fd_);
}

void MainHop::raise(std::uint32_t bits) noexcept {
    // Only the raise that takes the mask from zero to non-zero writes to the descriptor; later
    // ones merge into it. Raising levels, then levels with rate, before a drain costs one write
    // and gives one handler call with both bits.
    if (pending_.fetch_or(bits, std::memory_order_acq_rel) != 0 || fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void MainHop::drain() {
    std::uint64_t count = 0;
    // The counter is emptied before the bits are taken. In the reverse order, a raise landing
    // between the two would lose its wake-up to this read, and its bits would stay set, so later
    // raises would skip the write too.
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
    const std::uint32_t bits = pending_.exchange(0, std::memory_order_acq_rel);
    if (bits) handler_(bits);
}

bool PlaybackEngine::installMixLoop() {
    if (debugFailInstallMixLoop) return false;
    if (mixLoopInstalled_) return true;
    AudioSession& audio = session();
    const AudioSessionState state = audio.ensureActive(true);
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(state.sampleRate > 0)) {
        Logger::error("[TD-684.3R] AudioSession 激活失败——混音循环无法安装: " +
                      audio.lastNotice.get().value_or(std::string()));
        return false;
    }
    // The rate authority is made before the render thread can reach it: installing the render
    // source is what publishes it there.
    applyReportedRate(state.sampleRate, false);
    // The callbacks hold only a weak reference to this box. Once box_ is released the lock fails,
    // and the render source writes silence instead of calling into the engine.
    box_ = std::make_shared<PlaybackEngine*>(this);
    std::weak_ptr<PlaybackEngine*> weak = box_;
    audio.setRenderSource([weak](float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) {
        if (auto held = weak.lock()) return (*held)->renderMixBlock(planes, channels, frames, hostTime);
        fillSilence(planes, channels, frames);
        return std::int32_t{0};
    });
    if (!monitorInputHandle_) {
        MonitorInputBox* input = monitorInputBox_.get();
        std::weak_ptr<PlaybackEngine*> inputWeak = box_;
        monitorInputHandle_ = audio.addInputConsumer(
            [inputWeak, input](const float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
                if (auto held = inputWeak.lock()) input->write(planes, channels, frames);
            });
    }
    mixLoopInstalled_ = true;
    reconcileMonitorBackendSampleRate();
    rtBlockStats_.reset();
    if (authority_) authority_->resetProbe();
    startHealWatchdog();
    rebuildMixSnapshot();
    Logger::info("[TD-684.3R] 自有混音循环已安装：sr=" + std::to_string(std::llround(state.sampleRate)) +
                 " buffer=" + std::to_string(state.bufferFrames) + " 聚合=" + (state.isAggregate ? "true" : "false"));
    return true;
}

void PlaybackEngine::fillSilence(float* const* planes, int channels, std::uint32_t frames) noexcept {
    for (int c = 0; c < channels; ++c)
        if (planes[c]) std::memset(planes[c], 0, sizeof(float) * frames);
}

std::int32_t PlaybackEngine::renderMixBlock(float* const* planes, int channels, std::uint32_t frames,
                                            std::uint64_t hostTime) noexcept {
    // A capacity of zero must not reach the loop below, since offset would never advance.
    if (frames < 1 || mixCore_->capacity() < 1) {
        fillSilence(planes, channels, frames);
        return 0;
    }
    // Counted once for the whole device block, before slicing, with the block's own host time.
    if (authority_) authority_->accumulate(frames, hostTime);
    // A device block above the mix capacity is mixed in slices, each with its own host time.
    const double nanosPerFrame = 1e9 / currentRenderSampleRate();
    const auto capacity = static_cast<std::uint32_t>(mixCore_->capacity());
    for (std::uint32_t offset = 0; offset < frames; offset += capacity) {
        const std::uint32_t n = std::min(capacity, frames - offset);
        // With capacity 512, a 1200-frame block at 48000 Hz becomes slices of 512, 512 and 176
        // frames, starting 0, 10666667 and 21333333 ns after hostTime.
        const auto sliceTime = hostTime + static_cast<std::uint64_t>(std::llround(offset * nanosPerFrame));
        renderSlice(planes, channels, offset, n, sliceTime);
    }
    return 0;
}

void PlaybackEngine::renderSlice(float* const* planes, int channels, std::uint32_t offset, std::uint32_t n,
                                 std::uint64_t hostTime) noexcept {
    const double t0 = now();
    renderCycleClock.store(hostTime, std::memory_order_relaxed);
    // Replaced values stay alive through the retire queue, so this never drops a last reference.
    blockValues_ = renderValues_->load();
    const SampleDispatchHub::BlockRange range = hub_->beginBlock(static_cast<double>(hostTime), n);
    blockStartSample_.store(range.start, std::memory_order_relaxed);
    const MixCore::RenderResult result = mixCore_->renderQuantum(n, {range.start, range.end});
    levelScratch_.write(result);
    std::uint32_t bits = MainHop::levels;
    if (authority_) {
        if (const std::optional<double> measured = authority_->takePendingMeasurement()) {
            // The measured rate is stored before its bit is raised, so a handler that sees the bit
            // also finds the value.
            pendingRate_.store(*measured, std::memory_order_release);
            bits |= MainHop::rate;
        }
    }
    const double t1 = now();
    // Relaxed order is enough here because these stores precede raise, whose atomic update makes
    // them visible to the drain that takes the bits.
    lastBlockFrames_.store(n, std::memory_order_relaxed);
    renderedBlocks_.fetch_add(1, std::memory_order_release);
    lastHopAt_.store(t1, std::memory_order_relaxed);
    hop_->raise(bits);
    for (int c = 0; c < channels; ++c) {
        if (!planes[c]) continue;
        // Even channels get the left sum and odd ones the right, so four channels carry L R L R
        // and a single one only L. The offset applies to the destination alone, as each slice's
        // sums start at index zero.
        std::memcpy(planes[c] + offset, (c % 2 == 0) ? mixCore_->sumL() : mixCore_->sumR(), sizeof(float) * n);
    }
    // The budget is the slice's own playing time: 512 frames at 48000 Hz allow about 10.67 ms.
    const double budgetMs = n / currentRenderSampleRate() * 1000.0;
    rtBlockStats_.note((now() - t0) * 1000.0, budgetMs);
}

// Raises merge, so one run may stand for several blocks and reads the frame count and time of the
// latest one. Levels are published on each run, while loudness waits until loudnessPublishInterval
// has passed.
void PlaybackEngine::runLevelHop() {
    publishLevelScratch(masterLevelKey);
    if (loudnessMeter_->sessionActive()) {
        const double t = now();
        if (t - loudnessPublishedAt_ >= loudnessPublishInterval) {
            loudnessPublishedAt_ = t;
            loudnessMeter_->publishNow(false, false);
        }
    }
    const double budgetMs = lastBlockFrames_.load(std::memory_order_relaxed) / currentRenderSampleRate() * 1000.0;
    noteRTStatsFrame(budgetMs, lastHopAt_.load(std::memory_order_relaxed));
}

void PlaybackEngine::startHealWatchdog() {
    if (healWatchdogTimer_.isPending()) return;
    // The timer callback tests this token before touching the engine, so a tick that outlives it
    // does nothing.
    std::weak_ptr<int> alive = alive_;
    healWatchdogTimer_ = services_.loop->repeat(healPeriodSeconds, [this, alive] {
        if (!alive.expired()) healTick();
    });
}

// Asks for one heal per stall. Two successive ticks must both find playback on and the clock
// unchanged, so a start just before a tick is not taken for a stall. If the clock sticks at 900,
// the first tick records it, the second requests a heal and disarms, and the third does nothing;
// any movement of the clock arms it again.
void PlaybackEngine::healTick() {
    const std::uint64_t c = renderCycleClock.load(std::memory_order_relaxed);
    const bool playingNow = mixLoopInstalled_ && isPlaying();
    if (c != healLastClock_) healArmed_ = true;
    if (playingNow && healWasPlaying_ && c == healLastClock_ && healArmed_) {
        healArmed_ = false;
        std::weak_ptr<int> alive = alive_;
        // Posted so that the heal runs after this tick has returned; the token is tested again
        // because the engine may go away in between.
        services_.loop->post([this, alive] {
            if (!alive.expired()) session().healStalledPlayback(true, 1000.0, 500.0);
        });
        ++healRequests_;
        healWasPlaying_ = true;
    } else {
        healWasPlaying_ = playingNow;
    }
    healLastClock_ = c;
}

}  // namespace qarn
