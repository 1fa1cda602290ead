/*
 * Fills the call table with the engine's functions, positionally, in the order ZfxEngine declares
 * its pointers.
 */
#include "audio/mix/ZfxEngine.h"

namespace qarn {

const ZfxEngine& ZfxEngine::real() {
    static constexpr ZfxEngine engine{
        zfx_chain_create,  zfx_chain_destroy,    zfx_chain_add_module, zfx_chain_set_bypass,
        zfx_chain_set_mix, zfx_chain_push_param, zfx_chain_process,
    };
    return engine;
}

}  // namespace qarn
