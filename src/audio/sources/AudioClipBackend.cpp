/*
 * Mixes placed clip buffers into stereo blocks and runs the result through effects, analyser and
 * pan. Control calls never edit what the render side reads: each builds an immutable `Timeline`
 * holding clips, loop, restart count and clock origin, and swaps it into `timeline_`.
 * `renderQuantum` loads that value once per block, works out its position from it, and lets
 * `mixClips` add the overlapping samples. Lists go through `prepared` before they are published,
 * because the mixing relies on their order and on the lengths it has fixed.
 */
#include "audio/sources/AudioClipBackend.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/sources/EqualPowerPan.h"

namespace qarn {

// The first timeline carries restart count 0, the same as `restartsSeen_`, so the first block
// starts at sample 0 without seeing a restart. It has no loop and no clock origin until a later
// call publishes them.
AudioClipBackend::AudioClipBackend(double sampleRate, std::vector<TimelineClip> timeline, zfx_chain* effectChain,
                                   std::shared_ptr<SpectrumAnalyzer> analyzer,
                                   std::shared_ptr<const ZFXProcessor> chainOwner, RetireQueue& retireQueue)
    : sampleRate_(sampleRate), chainHolder_(retireQueue), analyzerHolder_(retireQueue),
      timeline_(std::make_shared<const Timeline>(Timeline{prepared(std::move(timeline)), 0, nullptr, std::nullopt}),
                retireQueue) {
    if (chainOwner) chainHolder_.setEffectChain(effectChain, std::move(chainOwner));
    else chainHolder_.setEffectChain(effectChain);
    analyzerHolder_.setAnalyzer(std::move(analyzer));
}

// The pointer already includes `sharedFrom`, so callers index from the clip's own first frame.
// Null comes back only for a shared clip without planes; `prepared` gives such a clip zero frames,
// so nothing is read through it.
const float* AudioClipBackend::TimelineClip::leftSamples() const noexcept {
    if (!shared) return left.data();
    return shared->empty() ? nullptr : (*shared)[0].data() + sharedFrom;
}

const float* AudioClipBackend::TimelineClip::rightSamples() const noexcept {
    if (!shared) return right.data();
    if (shared->empty()) return nullptr;
    return (shared->size() > 1 ? (*shared)[1] : (*shared)[0]).data() + sharedFrom;
}

// Makes every clip safe to index by `frameCount` on both sides, so that the render loop needs no
// bounds checks of its own.
std::shared_ptr<const std::vector<AudioClipBackend::TimelineClip>> AudioClipBackend::prepared(
    std::vector<TimelineClip> timeline) {
    for (TimelineClip& clip : timeline) {
        if (clip.shared) {
            const auto& planes = *clip.shared;
            std::int64_t held = 0;
            if (!planes.empty()) {
                held = static_cast<std::int64_t>(planes[0].size());
                // With two planes the shorter one sets the limit, since both sides are read over
                // the same range.
                if (planes.size() > 1) held = std::min(held, static_cast<std::int64_t>(planes[1].size()));
            }
            // The start is clamped first because the room left for frames depends on it. With 1000
            // frames held, a range from 900 of 300 frames becomes 900 and 100; a start of 1200
            // becomes 1000 with 0 frames.
            clip.sharedFrom = std::clamp<std::int64_t>(clip.sharedFrom, 0, held);
            clip.sharedFrames = std::clamp<std::int64_t>(clip.sharedFrames, 0, held - clip.sharedFrom);
            continue;
        }
        if (clip.right.size() == clip.left.size()) continue;
        if (clip.right.empty()) clip.right = clip.left;
        else clip.right.resize(clip.left.size(), 0.0f);
    }
    // `mixClips` stops at the first clip that starts after the block, which is only right for a
    // list sorted by start.
    std::stable_sort(timeline.begin(), timeline.end(),
                     [](const TimelineClip& a, const TimelineClip& b) { return a.startSample < b.startSample; });
    return std::make_shared<const std::vector<TimelineClip>>(std::move(timeline));
}

std::shared_ptr<const AudioClipBackend::PreparedLoop> AudioClipBackend::preparedLoop(std::optional<Loop> loop) {
    // The length is the divisor when `renderQuantum` folds positions into a pass, so a length
    // below 1 must never be published.
    if (!loop || loop->length < 1) return nullptr;
    return std::make_shared<const PreparedLoop>(
        PreparedLoop{std::max<std::int64_t>(loop->wrapAt, 0), loop->length, prepared(std::move(loop->clips))});
}

// Null `clips` keeps the current list, which is how `requestRestart` works. Loop and origin are
// carried over, so the lock has to span the load and the store, or a concurrent update could be
// lost.
void AudioClipBackend::publish(std::shared_ptr<const std::vector<TimelineClip>> clips, bool restart) {
    std::lock_guard guard(controlLock_);
    const auto current = timeline_.load();
    timeline_.store(std::make_shared<const Timeline>(Timeline{clips ? std::move(clips) : current->clips,
                                                              current->restarts + (restart ? 1 : 0), current->loop,
                                                              current->origin}));
}

// Unlike the overload above, this one replaces the loop too: a null `loop` removes the current
// one. Only the origin is carried over.
void AudioClipBackend::publish(std::shared_ptr<const std::vector<TimelineClip>> clips,
                               std::shared_ptr<const PreparedLoop> loop, bool restart) {
    std::lock_guard guard(controlLock_);
    const auto current = timeline_.load();
    timeline_.store(std::make_shared<const Timeline>(
        Timeline{std::move(clips), current->restarts + (restart ? 1 : 0), std::move(loop), current->origin}));
}

void AudioClipBackend::followClock(const std::atomic<std::uint64_t>* blockStart) {
    // Only the bare pointer is kept, so the clock must outlive the rendering. The release store
    // pairs with the acquire load in `renderQuantum`.
    clock_.store(blockStart, std::memory_order_release);
}

void AudioClipBackend::setClockOrigin(std::int64_t originSample) {
    std::lock_guard guard(controlLock_);
    const auto current = timeline_.load();
    timeline_.store(
        std::make_shared<const Timeline>(Timeline{current->clips, current->restarts, current->loop, originSample}));
}

void AudioClipBackend::restartWithTimeline(std::vector<TimelineClip> timeline, std::optional<Loop> loop,
                                           std::int64_t originSample) {
    // Copying, sorting and clamping happen before the lock is taken, so it is held only for the
    // swap.
    auto clips = prepared(std::move(timeline));
    auto prepared = preparedLoop(std::move(loop));
    std::lock_guard guard(controlLock_);
    const auto current = timeline_.load();
    timeline_.store(std::make_shared<const Timeline>(
        Timeline{std::move(clips), current->restarts + 1, std::move(prepared), originSample}));
}

// A loop published earlier stays in force here; passing an empty optional to the other overload
// drops it.
void AudioClipBackend::updateTimeline(std::vector<TimelineClip> timeline) {
    publish(prepared(std::move(timeline)), false);
}

void AudioClipBackend::updateTimeline(std::vector<TimelineClip> timeline, std::optional<Loop> loop) {
    publish(prepared(std::move(timeline)), preparedLoop(std::move(loop)), false);
}

void AudioClipBackend::restartWithTimeline(std::vector<TimelineClip> timeline, std::optional<Loop> loop) {
    publish(prepared(std::move(timeline)), preparedLoop(std::move(loop)), true);
}

void AudioClipBackend::requestRestart() { publish(nullptr, true); }

void AudioClipBackend::restartWithTimeline(std::vector<TimelineClip> timeline) {
    publish(prepared(std::move(timeline)), true);
}

float AudioClipBackend::pan() const {
    return pan_.withLock([](float& p) { return p; });
}

std::shared_ptr<const std::vector<AudioClipBackend::TimelineClip>> AudioClipBackend::timeline() const {
    return timeline_.load()->clips;
}

SamplerBackend::LoadResult AudioClipBackend::loadSound(const Sound&, const URLResolver&) { return {}; }

void AudioClipBackend::setPan(float pan) {
    // `std::clamp` would let a NaN through, since its comparisons with NaN are false, and the NaN
    // would then reach the pan gains.
    if (std::isnan(pan)) return;
    const float clamped = std::clamp(pan, 0.0f, 1.0f);
    pan_.withLock([&](float& p) { p = clamped; });
}

void AudioClipBackend::allNotesOff() { halted_.store(true, std::memory_order_release); }

void AudioClipBackend::setEffectChain(zfx_chain* chain) { chainHolder_.setEffectChain(chain); }

void AudioClipBackend::setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) {
    chainHolder_.setEffectChain(chain, std::move(owner));
}

void AudioClipBackend::setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) {
    analyzerHolder_.setAnalyzer(std::move(analyzer));
}

// Adds to the output rather than overwriting it, so overlapping clips sum and the caller must
// clear the buffers first.
void AudioClipBackend::mixClips(const std::vector<TimelineClip>& clips, std::int64_t from, std::int64_t frames,
                                float* left, float* right) noexcept {
    const std::int64_t blockEnd = from + frames;
    for (const TimelineClip& clip : clips) {
        const std::int64_t start = clip.startSample;
        const std::int64_t length = clip.frameCount();
        // The end saturates at the largest 64-bit value, as `start + length` could overflow for a
        // clip placed very far out.
        const std::int64_t end = start > std::numeric_limits<std::int64_t>::max() - length
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : start + length;
        // A finished clip is skipped, not a reason to stop: the list is ordered by start, and a
        // later clip may still be sounding.
        if (end <= from) continue;
        if (start >= blockEnd) break;
        // For a clip at 100 of 50 frames and a block from 120 of 64, `lo` is 120 and `hi` is 150:
        // 30 samples are read from clip frame 20 and land at output index 0.
        const std::int64_t lo = std::max(start, from);
        const std::int64_t hi = std::min(end, blockEnd);
        const float* srcLeft = clip.leftSamples() + (lo - start);
        const float* srcRight = clip.rightSamples() + (lo - start);
        float* dstLeft = left + (lo - from);
        float* dstRight = right + (lo - from);
        for (std::int64_t i = 0; i < hi - lo; ++i) {
            dstLeft[i] += srcLeft[i];
            dstRight[i] += srcRight[i];
        }
    }
}

std::string AudioClipBackend::debugLabel() const {
    std::lock_guard guard(controlLock_);
    return debugLabel_;
}

void AudioClipBackend::setDebugLabel(std::string label) {
    std::lock_guard guard(controlLock_);
    debugLabel_ = std::move(label);
}

void AudioClipBackend::renderQuantum(float* left, float* right, std::int64_t frames) {
    const auto lease = chainHolder_.lease();
    // Read once, so a halt that arrives during a block takes effect at the next one.
    const bool halted = halted_.load(std::memory_order_acquire);
    frames = std::max<std::int64_t>(frames, 0);
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);

    if (!halted) {
        // The list and the restart count come in one value: a seek's new list always starts at 0.
        const auto timeline = timeline_.load();
        // Counts are compared for difference only, so several restarts requested between two
        // blocks lead to a single jump to 0.
        if (timeline->restarts != restartsSeen_) {
            restartsSeen_ = timeline->restarts;
            position_ = 0;
        }
        // With both a clock and an origin, the position is derived anew for each block and
        // overrides the running count and the reset above. Clock 48000 with origin 47000 gives
        // 1000; an origin still ahead gives a negative position.
        if (const auto* clock = clock_.load(std::memory_order_acquire); clock && timeline->origin)
            position_ = static_cast<std::int64_t>(clock->load(std::memory_order_relaxed)) - *timeline->origin;
        const std::int64_t blockStart = position_;
        const std::int64_t blockEnd = blockStart + frames;
        const PreparedLoop* loop = timeline->loop.get();
        // A block that ends exactly at the wrap still belongs wholly to the first pass.
        if (!loop || blockEnd <= loop->wrapAt) {
            mixClips(*timeline->clips, blockStart, frames, left, right);
        } else {
            // The first pass up to the wrap, then the loop's span folded over as many passes as
            // the block covers.
            std::int64_t at = blockStart;
            // With wrap 1000, length 400 and a block of 512 from 900, the pieces are 100 samples
            // of the first pass, a full pass of 400, then 12 samples of the next, written at
            // offsets 0, 100 and 500.
            while (at < blockEnd) {
                const std::int64_t offset = at - blockStart;
                if (at < loop->wrapAt) {
                    const std::int64_t n = loop->wrapAt - at;
                    mixClips(*timeline->clips, at, n, left + offset, right + offset);
                    at += n;
                    continue;
                }
                // `at` has reached the wrap here, so the remainder is never negative. Cutting each
                // piece at the pass end also cuts clips that would ring past it.
                const std::int64_t inPass = (at - loop->wrapAt) % loop->length;
                const std::int64_t n = std::min(blockEnd - at, loop->length - inPass);
                mixClips(*loop->clips, inPass, n, left + offset, right + offset);
                at += n;
            }
        }
        position_ = blockEnd;
        // `timeline` is never the last reference: the slot or the retire queue holds one.
    }

    // This order lets the analyser see the signal after the effects but before the pan. It also
    // runs when halted, on the silence filled in above.
    lease.apply(left, right, frames);
    analyzerHolder_.feed(left, right, frames);
    EqualPowerPan::at(pan_.withLock([](float& p) { return p; })).apply(left, right, frames);
}

}  // namespace qarn
