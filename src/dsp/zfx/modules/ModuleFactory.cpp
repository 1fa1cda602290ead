#include "dsp/zfx/modules/ModuleFactory.h"

#include <cstring>

#include "dsp/zfx/modules/ChorusModule.h"
#include "dsp/zfx/modules/CompressorModule.h"
#include "dsp/zfx/modules/DelayModule.h"
#include "dsp/zfx/modules/DistortionModule.h"
#include "dsp/zfx/modules/EQModule.h"
#include "dsp/zfx/modules/FlangerModule.h"
#include "dsp/zfx/modules/GainModule.h"
#include "dsp/zfx/modules/LimiterModule.h"
#include "dsp/zfx/modules/OptoCompressorModule.h"
#include "dsp/zfx/modules/StereoWidenModule.h"
#include "dsp/zfx/modules/TremoloModule.h"

namespace qarn::zfx::dsp {
namespace {

template <class Module> std::unique_ptr<IEffectModule> zfxMakeModule() { return std::make_unique<Module>(); }

struct ZfxFactoryRow {
    const char* typeName;
    std::unique_ptr<IEffectModule> (*make)();  // null until the module exists
};

constexpr ZfxFactoryRow kZfxFactoryRows[] = {
    {"Gain", &zfxMakeModule<GainModule>},
    {"EQ", &zfxMakeModule<EQModule>},
    {"Compressor", &zfxMakeModule<CompressorModule>},
    {"Limiter", &zfxMakeModule<LimiterModule>},
    {"OptoCompressor", &zfxMakeModule<OptoCompressorModule>},
    {"Delay", &zfxMakeModule<DelayModule>},
    {"Reverb", nullptr},
    {"Distortion", &zfxMakeModule<DistortionModule>},
    {"Chorus", &zfxMakeModule<ChorusModule>},
    {"Flanger", &zfxMakeModule<FlangerModule>},
    {"Phaser", nullptr},
    {"Tremolo", &zfxMakeModule<TremoloModule>},
    {"StereoWiden", &zfxMakeModule<StereoWidenModule>},
};

}  // namespace

std::unique_ptr<IEffectModule> createModule(const char* typeName) {
    if (!typeName) return nullptr;
    for (const ZfxFactoryRow& row : kZfxFactoryRows) {
        if (std::strcmp(row.typeName, typeName) == 0) return row.make ? row.make() : nullptr;
    }
    return nullptr;
}

}  // namespace qarn::zfx::dsp
