#pragma once
#include <cstdint>

namespace qarn::zfx::dsp {

// In the order of the built-in effect types of the mixer model.
enum class ModuleType : int32_t {
    Gain = 0,
    EQ,
    Compressor,
    Limiter,
    OptoCompressor,
    Reverb,
    Delay,
    Chorus,
    Flanger,
    StereoWiden,
    Distortion,
    Phaser,
    Tremolo,
};

}  // namespace qarn::zfx::dsp
