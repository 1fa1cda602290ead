/*
 * Turns a type name into a newly built effect module by searching a constant table that pairs
 * names with maker functions. The caller owns the result, which starts in the state its default
 * constructor leaves. Building allocates, so it does not belong on the audio thread.
 */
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
#include "dsp/zfx/modules/PhaserModule.h"
#include "dsp/zfx/modules/ReverbFDNModule.h"
#include "dsp/zfx/modules/StereoWidenModule.h"
#include "dsp/zfx/modules/TremoloModule.h"

namespace qarn::zfx::dsp {
namespace {

// Returns the base pointer for every Module, so that all instantiations share the one function
// type the table stores.
template <class Module> std::unique_ptr<IEffectModule> zfxMakeModule() { return std::make_unique<Module>(); }

struct ZfxFactoryRow {
    const char* typeName;
    std::unique_ptr<IEffectModule> (*make)();
};

constexpr ZfxFactoryRow kZfxFactoryRows[] = {
    {"Gain", &zfxMakeModule<GainModule>},
    {"EQ", &zfxMakeModule<EQModule>},
    {"Compressor", &zfxMakeModule<CompressorModule>},
    {"Limiter", &zfxMakeModule<LimiterModule>},
    {"OptoCompressor", &zfxMakeModule<OptoCompressorModule>},
    {"Delay", &zfxMakeModule<DelayModule>},
    {"Reverb", &zfxMakeModule<ReverbFDNModule>},
    {"Distortion", &zfxMakeModule<DistortionModule>},
    {"Chorus", &zfxMakeModule<ChorusModule>},
    {"Flanger", &zfxMakeModule<FlangerModule>},
    {"Phaser", &zfxMakeModule<PhaserModule>},
    {"Tremolo", &zfxMakeModule<TremoloModule>},
    {"StereoWiden", &zfxMakeModule<StereoWidenModule>},
};

}  // namespace

// The match is exact and case-sensitive: "EQ" builds an EQModule, while "eq", like a null name,
// gives nullptr, so callers must check the result.
std::unique_ptr<IEffectModule> createModule(const char* typeName) {
    if (!typeName) return nullptr;
    for (const ZfxFactoryRow& row : kZfxFactoryRows) {
        if (std::strcmp(row.typeName, typeName) == 0) return row.make();
    }
    return nullptr;
}

}  // namespace qarn::zfx::dsp
