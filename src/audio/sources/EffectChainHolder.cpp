/*
 * Publishes an effect chain, its owner and its processor as one immutable state, which a lease
 * then applies to stereo blocks.
 */
#include "audio/sources/EffectChainHolder.h"

namespace qarn {

namespace {
// At namespace scope, so no first use on the render thread runs a guarded initialisation.
const std::shared_ptr<const void> noChainOwner;
}  // namespace

const std::shared_ptr<const void>& EffectChainHolder::ChainLease::owner() const {
    return state_ ? state_->owner : noChainOwner;
}

void EffectChainHolder::ChainLease::apply(float* left, float* right, std::int64_t frames,
                                          const ZfxEngine& engine) const noexcept {
    if (!state_ || frames < 1) return;
    // A processor with external segments handles the whole block itself; otherwise the engine runs
    // the chain.
    if (state_->processor && state_->processor->hasExternalSegments()) {
        state_->processor->process(left, right, frames);
        return;
    }
    engine.processInSlices(state_->chain, left, right, frames);
}

void EffectChainHolder::replace(zfx_chain* chain, std::shared_ptr<const void> owner, const ZFXProcessor* processor) {
    // Stored as one object, so a reader cannot pair a new chain with an old owner.
    slot_.store(std::make_shared<const State>(State{chain, std::move(owner), processor}));
}

}  // namespace qarn
