#pragma once
#include <cstdint>
#include <vector>

#include "dsp/zfx/core/AudioBlock.h"

namespace qarn::zfx::core {

// Channels of float samples in one contiguous array, channel after channel, with the array of
// channel pointers into it. Sized on the control side; the audio side only reads and writes samples.
class OwnedBuffer {
public:
    // The same shape again only zeroes the samples; another shape reallocates (zeroed). Negative
    // counts are taken as 0.
    void prepare(int32_t numChannels, int32_t numSamples);

    int32_t numChannels() const { return numChannels_; }
    int32_t numSamples() const { return numSamples_; }
    float* const* channels() const { return pointers_.data(); }
    float* channel(int32_t index) const { return pointers_[static_cast<std::size_t>(index)]; }
    // All channels, `numSamples` (at most the prepared count) each.
    AudioBlock block(int32_t numSamples) const { return {pointers_.data(), numChannels_, numSamples}; }

private:
    std::vector<float> samples_;
    std::vector<float*> pointers_;
    int32_t numChannels_ = 0;
    int32_t numSamples_ = 0;
};

}  // namespace qarn::zfx::core
