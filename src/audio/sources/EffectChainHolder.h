#pragma once
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "audio/mix/ZFXProcessor.h"
#include "audio/mix/ZfxEngine.h"
#include "platform/RenderSlot.h"

namespace qarn {

// How a sound source receives its effect chain on the engine thread and runs it on the render
// thread. The chain's owner (as a rule the track's ZFXProcessor) keeps the chain alive; a block's
// lease keeps the owner alive, and a replaced owner is released on the retire queue's loop, never
// on the render thread.
class EffectChainHolder {
    struct State {
        zfx_chain* chain = nullptr;
        std::shared_ptr<const void> owner;
        // The owner when it is a processor, which runs whole blocks itself once it hosts plug-ins.
        const ZFXProcessor* processor = nullptr;
    };

public:
    // One block's hold on the chain and its owner. Dropping it is real-time safe: the holder or the
    // retire queue always keeps a reference of its own.
    class ChainLease {
    public:
        ChainLease() = default;
        zfx_chain* ptr() const { return state_ ? state_->chain : nullptr; }
        const std::shared_ptr<const void>& owner() const;
        // The owner when it is an effect processor.
        const ZFXProcessor* processor() const { return state_ ? state_->processor : nullptr; }

        // Runs the chain over `frames` frames in place: through the owner when it is a processor
        // with hosted segments, else the chain itself in slices of at most 512 frames; a block
        // without a chain passes unchanged.
        void apply(float* left, float* right, std::int64_t frames,
                   const ZfxEngine& engine = ZfxEngine::real()) const noexcept;

    private:
        friend class EffectChainHolder;
        explicit ChainLease(std::shared_ptr<const State> state) : state_(std::move(state)) {}
        std::shared_ptr<const State> state_;
    };

    explicit EffectChainHolder(RetireQueue& retireQueue = RetireQueue::shared()) : slot_(retireQueue) {}

    // Engine thread. Without an owner, the caller keeps the chain alive while it may be rendered.
    void setEffectChain(zfx_chain* chain) { replace(chain, nullptr, nullptr); }
    template <class Owner> void setEffectChain(zfx_chain* chain, std::shared_ptr<Owner> owner) {
        const ZFXProcessor* processor = nullptr;
        if constexpr (std::is_base_of_v<ZFXProcessor, std::remove_const_t<Owner>>) processor = owner.get();
        replace(chain, std::shared_ptr<const void>(std::move(owner)), processor);
    }

    // Render thread: a reference to the current chain and owner, copied under a spin lock.
    ChainLease lease() const noexcept { return ChainLease(slot_.load()); }

private:
    void replace(zfx_chain* chain, std::shared_ptr<const void> owner, const ZFXProcessor* processor);

    RenderSlot<const State> slot_;
};

using ChainLease = EffectChainHolder::ChainLease;

}  // namespace qarn
