/*
 * Turns stereo audio into smoothed band levels between 0 and 1 for display. One side feeds frames,
 * which are mixed to mono in a buffer under a lock; the other calls computeSpectrum, which takes
 * the newest window, transforms it, groups it into bands, converts to decibels and smooths over
 * time. When no audio has arrived since the last call, the shown levels fade instead. Only the
 * guarded state is locked, so computeSpectrum and setClock must not run at the same time.
 */
#include "audio/mix/SpectrumAnalyzer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "foundation/MediaClock.h"

namespace qarn {

namespace {

// 20 × log10(1e-9): the level of a band without signal.
constexpr float kSilentBandDb = -180.0f;

// n & (n - 1) clears the lowest set bit, leaving 0 only for powers of two; 1 is excluded.
bool isPowerOfTwo(std::int64_t n) { return n >= 2 && (n & (n - 1)) == 0; }

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer(std::int64_t fftSize, Clock clock)
    : fftSize_(std::max<std::int64_t>(fftSize, 0)), ringCapacity_(2 * fftSize_),
      guarded_(Guarded{false, std::vector<float>(static_cast<std::size_t>(ringCapacity_), 0.0f), 0, 0}),
      clock_(clock ? std::move(clock) : Clock(MediaClock::now)),
      fullScaleRefDb_(static_cast<float>(20.0 * std::log10(static_cast<double>(fftSize_) / 4.0))) {
    // For other sizes no transform exists, and computeSpectrum stops before using it.
    if (isPowerOfTwo(fftSize_)) fftSetup_ = FFT::make(static_cast<std::size_t>(fftSize_));
    const auto n = static_cast<std::size_t>(fftSize_);
    window_.resize(n);
    // The symmetric Hann window in single precision: both ends are 0.
    const float twoPi = 6.2831850f;
    const float span = static_cast<float>(fftSize_ - 1);
    for (std::size_t i = 0; i < n; ++i)
        window_[i] = n > 1 ? (1.0f - std::cos(twoPi * static_cast<float>(i) / span)) * 0.5f : 1.0f;
    bandSmooth_.attackTau = kAttackTau;
    bandSmooth_.releaseTau = kReleaseTau;
    samples_.resize(n);
    real_.resize(n / 2);
    imag_.resize(n / 2);
    magnitudes_.resize(n / 2);
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

bool SpectrumAnalyzer::isActive() const {
    return guarded_.withLock([](const Guarded& g) { return g.isActive; });
}

void SpectrumAnalyzer::setActive(bool active) {
    guarded_.withLock([active](Guarded& g) { g.isActive = active; });
}

void SpectrumAnalyzer::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(MediaClock::now); }

void SpectrumAnalyzer::feed(const float* left, const float* right, std::int64_t frameCount) noexcept {
    const std::int64_t capacity = ringCapacity_;
    guarded_.withLock([&](Guarded& g) {
        if (!g.isActive) return;
        // Counted even when the buffer is full, because the count tells computeSpectrum that audio
        // is still arriving.
        ++g.feedEpoch;
        // Frames that do not fit are dropped: with capacity 4096 and 4000 filled, a feed of 512
        // stores 96.
        const std::int64_t k = std::min(capacity - g.ringWriteIdx, frameCount);
        if (k <= 0) return;
        float* ring = g.ringBuffer.data() + g.ringWriteIdx;
        for (std::int64_t i = 0; i < k; ++i) ring[i] = (left[i] + right[i]) * 0.5f;
        g.ringWriteIdx += k;
    });
}

bool SpectrumAnalyzer::takeWindow() {
    const std::int64_t n = fftSize_;
    float* out = samples_.data();
    return guarded_.withLock([&](Guarded& g) {
        if (!g.isActive || n < 2 || g.ringWriteIdx < n) return false;
        float* ring = g.ringBuffer.data();
        std::copy(ring + (g.ringWriteIdx - n), ring + g.ringWriteIdx, out);
        // With n = 2048 and 3000 samples stored, samples 952 to 2999 are taken, the last 1024 move
        // to the front and writing resumes at 1024. With exactly n stored, the next window starts
        // empty.
        if (g.ringWriteIdx > n) {
            // The newest half window starts the next one.
            std::copy(ring + (g.ringWriteIdx - n / 2), ring + g.ringWriteIdx, ring);
            g.ringWriteIdx = n / 2;
        } else {
            g.ringWriteIdx = 0;
        }
        return true;
    });
}

void SpectrumAnalyzer::computeSpectrum(double sampleRate) {
    const std::int64_t epoch = guarded_.withLock([](const Guarded& g) { return g.feedEpoch; });
    const std::int64_t previous = std::exchange(lastSeenEpoch_, epoch);
    if (epoch == previous) {
        const double now = clock_();
        // The first call without audio has no earlier time to measure from, so it only notes the
        // clock.
        if (!lastComputeAt_) {
            lastComputeAt_ = now;
            return;
        }
        const double dt = std::max(now - *lastComputeAt_, 0.0);
        lastComputeAt_ = now;
        if (dt > 0) {
            // A linear fade from 1 to 0 in 1.2 seconds: 0.3 seconds take off 0.25.
            for (float& value : spectrum_) value = std::max(value - static_cast<float>(dt / 1.2), 0.0f);
        }
        return;
    }
    // Too little audio leaves the spectrum as it was. The clock is not noted here, so the next
    // smoothing step covers the whole wait.
    if (!takeWindow() || !fftSetup_) return;

    const std::size_t n = samples_.size();
    for (std::size_t i = 0; i < n; ++i) samples_[i] *= window_[i];
    fftSetup_->forward(samples_.data(), real_.data(), imag_.data());
    for (std::size_t k = 0; k < n / 2; ++k) magnitudes_[k] = std::sqrt(real_[k] * real_[k] + imag_[k] * imag_[k]);

    std::vector<float> levels = SpectrumLogBinning::bandValues(magnitudes_, fftSize_, sampleRate, {});
    for (float& level : levels) {
        float db = 20.0f * std::log10(std::max(level, 1e-9f));
        // A value that is not finite would stay in the smoothing state for good.
        if (std::isnan(db)) db = kSilentBandDb;
        level = std::clamp(db, kSilentBandDb, FLT_MAX);
    }

    const double now = clock_();
    double dt = 0;
    // The first window, or a clock that ran backwards, counts as no elapsed time.
    if (lastComputeAt_ && now - *lastComputeAt_ >= 0) dt = now - *lastComputeAt_;
    lastComputeAt_ = now;
    const std::vector<float>& smoothed = bandSmooth_.step(levels, dt);

    const float floor = std::max(fullScaleRefDb_ - kDisplayRangeDb, -140.0f);
    spectrum_.resize(smoothed.size());
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
        const float shown = std::min((smoothed[i] - floor) / kDisplayRangeDb, 1.0f);
        // The comparison also sends NaN to 0.
        spectrum_[i] = shown >= 0 ? shown : 0.0f;
    }
}

}  // namespace qarn
