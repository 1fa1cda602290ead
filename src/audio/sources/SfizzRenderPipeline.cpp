/*
 * Renders one back-end's audio in blocks and reports on its peaks from a timer. Control threads
 * replace the instance, chain and analyser through holders that retire the old ones, and the
 * render thread picks up the current ones in each block. Gain and pan are read once per block,
 * after the peaks and the analyser tap, so neither affects what the guard or the spectrum sees.
 */
#include "audio/sources/SfizzRenderPipeline.h"

#include <algorithm>
#include <cmath>

#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/sources/EqualPowerPan.h"
#include "platform/MonotonicClock.h"

namespace qarn {
namespace {

float blockPeak(const float* left, const float* right, std::int64_t frames) noexcept {
    float peak = 0;
    for (std::int64_t i = 0; i < frames; ++i) {
        // A NaN compares false and never raises the peak.
        const float l = std::fabs(left[i]);
        const float r = std::fabs(right[i]);
        if (l > peak) peak = l;
        if (r > peak) peak = r;
    }
    return peak;
}

}  // namespace

SfizzRenderPipeline::SfizzRenderPipeline(double sampleRate, RetireQueue& retireQueue, EventLoop* reportLoop)
    : activeSynth(retireQueue), chainHolder(retireQueue), analyzerHolder(retireQueue), debugLabelBox(retireQueue),
      sampleRate_(sampleRate), self_(std::make_shared<SfizzRenderPipeline*>(this)),
      repeatingReport_(std::make_shared<TimerHandle>()) {
    if (!reportLoop) return;
    const std::weak_ptr<SfizzRenderPipeline*> weak = self_;
    const std::weak_ptr<TimerHandle> repeating = repeatingReport_;
    // The repeating timer is created inside the first callback, so its handle sits in a shared box
    // that both the callback and the destructor can reach. The weak references let a late callback
    // find the pipeline gone and return.
    firstReport_ = reportLoop->postAfter(reportDelaySeconds, [weak, repeating, reportLoop] {
        const auto self = weak.lock();
        const auto handle = repeating.lock();
        if (!self || !handle) return;
        (*self)->flushDiagnosticLog();
        *handle = reportLoop->repeat(reportIntervalSeconds, [weak] {
            if (const auto pipeline = weak.lock()) (*pipeline)->flushDiagnosticLog();
        });
    });
}

SfizzRenderPipeline::~SfizzRenderPipeline() {
    firstReport_.cancel();
    repeatingReport_->cancel();
}

void SfizzRenderPipeline::publish(std::shared_ptr<SfizzSynth> synth) {
    // A null instance is stored as an empty slot, not as a wrapper around null. Readers rely on
    // this: a non-null publication has a usable `synth`.
    activeSynth.store(synth ? std::make_shared<const Published>(Published{std::move(synth)}) : nullptr);
}

std::shared_ptr<SfizzSynth> SfizzRenderPipeline::published() const {
    const auto current = activeSynth.load();
    return current ? current->synth : nullptr;
}

void SfizzRenderPipeline::flushDiagnosticLog() { oscGuard.report(debugLabelBox); }

void SfizzRenderPipeline::render(float* left, float* right, std::int64_t frames) noexcept {
    if (frames < 1) return;
    // One lease covers the whole block, so the chain is chosen before the synth renders.
    const auto lease = chainHolder.lease();
    {
        const auto current = activeSynth.load();
        if (current) {
            current->synth->render(left, right, frames);
        } else {
            // Silence is written instead of returning early, because the buffers may hold old data
            // and the chain still has to run, for instance to let an effect's tail fade.
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
        }
    }
    // Peaks before and after the chain let the guard compare what the chain received with what it
    // put out.
    const float inputPeak = blockPeak(left, right, frames);
    lease.apply(left, right, frames);
    const float outputPeak = blockPeak(left, right, frames);
    if (oscGuard.update(outputPeak, inputPeak, MonotonicClock::seconds())) {
        // Read afresh, so it may already be a newer publication than the one rendered above; -1
        // voices stands for no instance.
        const auto current = activeSynth.load();
        const SfizzSynth* synth = current ? current->synth.get() : nullptr;
        PlaybackCrashDiagnostics::audioHeartbeat(synth, synth ? synth->activeVoices() : -1);
    }
    analyzerHolder.feed(left, right, frames);
    const float gain = masterGain.value();
    if (gain != 1.0f) {
        for (std::int64_t i = 0; i < frames; ++i) {
            left[i] *= gain;
            right[i] *= gain;
        }
    }
    EqualPowerPan::at(panControl.value()).apply(left, right, frames);
}

}  // namespace qarn
