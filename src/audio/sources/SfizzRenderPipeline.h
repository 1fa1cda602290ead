#pragma once
#include <cstdint>
#include <memory>

#include "audio/mix/GainControl.h"
#include "audio/mix/PanControl.h"
#include "audio/sources/DebugLabelBox.h"
#include "audio/sources/DebugOscillationGuard.h"
#include "audio/sources/EffectChainHolder.h"
#include "audio/sources/SfizzSynth.h"
#include "audio/sources/SpectrumAnalyzerHolder.h"
#include "platform/EventLoop.h"
#include "platform/RenderSlot.h"

namespace qarn {

// The render path of one SFZ back-end: the published instance, then the track's chain, the
// analyser tap, the master gain and the pan, with the oscillation guard watching the peaks. A timer
// on `reportLoop` turns the guard's findings into warnings twice a second; each closed guard window
// refreshes the crash diagnostics' audio heartbeat.
class SfizzRenderPipeline {
public:
    static constexpr double reportDelaySeconds = 1.0;
    static constexpr double reportIntervalSeconds = 0.5;

    // `reportLoop` nullptr: no report timer (the caller flushes).
    SfizzRenderPipeline(double sampleRate, RetireQueue& retireQueue, EventLoop* reportLoop);
    ~SfizzRenderPipeline();
    SfizzRenderPipeline(const SfizzRenderPipeline&) = delete;
    SfizzRenderPipeline& operator=(const SfizzRenderPipeline&) = delete;

    // Render thread; allocates, frees, logs and blocks on nothing beyond short spin locks.
    void render(float* left, float* right, std::int64_t frames) noexcept;
    // Main thread: the guard's report.
    void flushDiagnosticLog();

    double sampleRate() const { return sampleRate_; }

    // Engine thread: what the next block renders (nullptr: silence).
    void publish(std::shared_ptr<SfizzSynth> synth);
    // Any thread; the render thread reaches the instance only through `activeSynth`.
    std::shared_ptr<SfizzSynth> published() const;

    // One value per publication: an instance published, replaced and published again gets a new
    // one, so the retire queue never holds the same object twice (it waits for each entry to be
    // the last reference) and a cached instance is never kept alive by a stale entry.
    struct Published {
        std::shared_ptr<SfizzSynth> synth;
    };
    RenderSlot<const Published> activeSynth;
    EffectChainHolder chainHolder;
    SpectrumAnalyzerHolder analyzerHolder;
    PanControl panControl;
    GainControl masterGain;
    DebugOscillationGuard oscGuard;
    DebugLabelBox debugLabelBox;

private:
    const double sampleRate_;
    // The timer holds the shared flag, not the pipeline, so a firing after destruction does nothing.
    std::shared_ptr<SfizzRenderPipeline*> self_;
    TimerHandle firstReport_;
    std::shared_ptr<TimerHandle> repeatingReport_;
};

}  // namespace qarn
