/*
 * Carries the sample rate and block layout handed to a module's prepare.
 */
#pragma once
#include <cstdint>

namespace qarn::zfx::dsp {

struct ProcessContext {
    double sampleRate = 44100.0;
    int32_t maxBlockSize = 512;
    int32_t numChannels = 2;
};

}  // namespace qarn::zfx::dsp
