#pragma once
// A hosted plug-in instrument as a track's sound source. Plug-in hosting provides the instances;
// renders only borrow them through PluginInstrumentRegistry.
#include "audio/sources/SamplerBackend.h"

namespace qarn {

class ExternalInstrumentBackend : public SamplerBackend {};

}  // namespace qarn
