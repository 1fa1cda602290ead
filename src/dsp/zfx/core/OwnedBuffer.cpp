/*
 * Allocates or clears the sample array and rebuilds the table of channel pointers into it.
 */
#include "dsp/zfx/core/OwnedBuffer.h"

#include <algorithm>

namespace qarn::zfx::core {

void OwnedBuffer::prepare(int32_t numChannels, int32_t numSamples) {
    numChannels = std::max(numChannels, 0);
    numSamples = std::max(numSamples, 0);
    if (numChannels == numChannels_ && numSamples == numSamples_) {
        std::fill(samples_.begin(), samples_.end(), 0.0f);
        return;
    }
    const auto channelCount = static_cast<std::size_t>(numChannels);
    const auto sampleCount = static_cast<std::size_t>(numSamples);
    // Both arrays are built before a member changes, so a failed allocation leaves the old buffer
    // usable. Moving a vector keeps its storage, so the pointers computed below stay valid in
    // samples_.
    std::vector<float> samples(channelCount * sampleCount, 0.0f);
    std::vector<float*> pointers(channelCount);
    for (std::size_t c = 0; c < channelCount; ++c) pointers[c] = samples.data() + c * sampleCount;
    samples_ = std::move(samples);
    pointers_ = std::move(pointers);
    numChannels_ = numChannels;
    numSamples_ = numSamples;
}

}  // namespace qarn::zfx::core
