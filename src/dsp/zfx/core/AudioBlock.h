#pragma once
#include <cstdint>

namespace qarn::zfx::core {

// A non-owning view of `numChannels` channels of `numSamples` samples each.
struct AudioBlock {
    float* const* channels = nullptr;
    int32_t numChannels = 0;
    int32_t numSamples = 0;
};

}  // namespace qarn::zfx::core
