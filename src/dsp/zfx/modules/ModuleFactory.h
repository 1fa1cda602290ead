#pragma once
#include <memory>

#include "dsp/zfx/modules/IEffectModule.h"

namespace qarn::zfx::dsp {

// A new module with its defaults for one of the thirteen type names ("Gain", "EQ", "Compressor",
// "Limiter", "OptoCompressor", "Delay", "Reverb", "Distortion", "Chorus", "Flanger", "Phaser",
// "Tremolo", "StereoWiden"), compared exactly; null for any other name and a null name.
std::unique_ptr<IEffectModule> createModule(const char* typeName);

}  // namespace qarn::zfx::dsp
