#pragma once
#include <cstdint>
#include <memory>

#include "audio/mix/SpectrumAnalyzer.h"
#include "platform/RenderSlot.h"

namespace qarn {

// How a sound source receives its spectrum analyser on the engine thread and feeds it on the
// render thread. A replaced analyser is released on the retire queue's loop.
class SpectrumAnalyzerHolder {
public:
    explicit SpectrumAnalyzerHolder(RetireQueue& retireQueue = RetireQueue::shared()) : slot_(retireQueue) {}

    // Engine thread; nullptr removes the analyser.
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) { slot_.store(std::move(analyzer)); }
    // Any thread: the analyser with a reference of the caller's own.
    std::shared_ptr<SpectrumAnalyzer> analyzer() const noexcept { return slot_.load(); }

    // Render thread: hands the block after the effect chain to the analyser, if one is set and
    // active (it checks that under its own lock).
    void feed(const float* left, const float* right, std::int64_t frames) const noexcept {
        if (const auto current = slot_.load()) current->feed(left, right, frames);
    }

private:
    RenderSlot<SpectrumAnalyzer> slot_;
};

}  // namespace qarn
