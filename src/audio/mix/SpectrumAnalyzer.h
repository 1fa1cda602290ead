#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/mix/SpectrumBallistics.h"
#include "audio/mix/SpectrumLogBinning.h"
#include "foundation/LockedBox.h"
#include "platform/FFT.h"

namespace qarn {

// The live spectrum of a track, a monitor channel or the master: 200 values from 0 to 1 on a
// logarithmic axis from 20 Hz to 20 kHz, smoothed with fast attack and slow release. The render
// thread feeds it every block; samples are kept only once it is active (the first spectrum request
// activates it). `computeSpectrum`, `setActive` and `spectrum` belong to one control thread.
class SpectrumAnalyzer {
public:
    using Clock = std::function<double()>;

    static constexpr double kAttackTau = 0.05;
    static constexpr double kReleaseTau = 0.8;
    // The display shows this many decibels below the full-scale reference.
    static constexpr float kDisplayRangeDb = 60;

    // `fftSize` is a power of two (the mix uses 8192); with another size nothing is ever analysed.
    // The clock gives seconds; the media clock by default.
    explicit SpectrumAnalyzer(std::int64_t fftSize, Clock clock = {});
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;
    ~SpectrumAnalyzer();

    bool isActive() const;
    void setActive(bool active);

    // Render thread: stores the mono mix of one block while active; what does not fit the ring is
    // dropped. No allocation; one short spin-locked copy.
    void feed(const float* left, const float* right, std::int64_t frameCount) noexcept;

    // Analyses the newest window when samples arrived since the last call, else lets the display
    // fall (a full-height band reaches 0 in 1.2 s).
    void computeSpectrum(double sampleRate);
    const std::vector<float>& spectrum() const { return spectrum_; }

    std::int64_t fftSize() const { return fftSize_; }
    // 20 × log10(n / 4): the band level shown as 1.
    float fullScaleRefDb() const { return fullScaleRefDb_; }
    void setClock(Clock clock);

private:
    struct Guarded {
        bool isActive = false;
        std::vector<float> ringBuffer;
        std::int64_t ringWriteIdx = 0;
        std::int64_t feedEpoch = 0;
    };

    bool takeWindow();

    std::int64_t fftSize_;
    std::int64_t ringCapacity_;
    mutable LockedBox<Guarded> guarded_;
    std::unique_ptr<FFT> fftSetup_;
    std::vector<float> window_;
    Clock clock_;
    SpectrumBallistics bandSmooth_;
    std::optional<double> lastComputeAt_;
    float fullScaleRefDb_;
    std::int64_t lastSeenEpoch_ = -1;
    std::vector<float> spectrum_;
    // Work buffers of the analysis, made once.
    FFTFloats samples_, real_, imag_;
    std::vector<float> magnitudes_;
};

}  // namespace qarn
