#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "dsp/zfx/core/AudioBlock.h"
#include "dsp/zfx/core/OwnedBuffer.h"
#include "dsp/zfx/core/ParamChange.h"
#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// One slot of a chain: the module, its bypass flag and the bypass fade. Slots are only ever
// appended and never move, because published snapshots point at their fade states.
// The recent input of a module that reports latency, so that while it is bypassed its input is
// mixed back in delayed by that latency and the chain's reported latency holds in both states.
struct SlotDryDelay {
    std::vector<float> samples;  // channel after channel, `mask + 1` each; empty for no latency
    uint32_t mask = 0;
    uint32_t write = 0;
    int32_t maxLatency = 0;
};

struct ChainSlot {
    std::unique_ptr<IEffectModule> module;
    bool bypass = false;
    OnePoleSmoother fade;
    SlotDryDelay dry;
};

// An ordered list of effect modules that processes blocks in place on one audio thread while one
// control thread appends modules, bypasses them, sets their mix and queues parameter changes.
//
// The audio side takes no lock and allocates nothing: it reads an immutable snapshot of the slot
// list with one atomic load and drains a fixed single-producer single-consumer ring of parameter
// changes at the top of every block. It counts its entries into and exits from process, so the
// control side can tell when a replaced snapshot can no longer be in use and free it.
class alignas(64) EffectChain {
public:
    struct Snapshot {
        struct SlotView {
            IEffectModule* module = nullptr;
            bool bypass = false;
            OnePoleSmoother* fade = nullptr;  // updated in place by the audio thread
            SlotDryDelay* dry = nullptr;      // likewise
        };
        std::vector<SlotView> slots;
    };

    static constexpr std::size_t kRingSize = 1024;
    // The most slots a chain holds: ring entries address a slot in 16 bits.
    static constexpr std::size_t kMaxSlots = 65536;

    EffectChain() = default;
    ~EffectChain();
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;

    // Control side. Records the shape, re-prepares every module, restarts the bypass fades and
    // sizes the scratch buffers. Publishes nothing.
    void prepare(double sampleRate, int maxBlockSize, int numChannels);
    double sampleRate() const { return sampleRate_; }
    int32_t maxBlockSize() const { return maxBlockSize_; }
    int32_t numChannels() const { return numChannels_; }

    // Control side. Prepares and appends the module and publishes; the new slot's index, or -1 on
    // an audio thread, for a null module, or when the chain is full.
    int addModule(std::unique_ptr<IEffectModule> module);
    void setBypass(unsigned long index, bool bypass);
    // Clamped to 0 ... 1 and handed to the module at once; a value that is not finite is ignored.
    void setMix(unsigned long index, float mix);
    // Null for an index beyond the slots, and on an audio thread.
    IEffectModule* moduleAt(unsigned long index);
    // Queues a parameter change by key for the next block. Ignored for an unknown slot or key, an
    // id of 0xFFFF, a value that is not finite, on an audio thread, and when the ring is full.
    void pushParam(unsigned long index, const char* key, float value);
    // Sum over the published snapshot, bypassed modules included.
    int32_t outputLatencySamples() const;

    // Audio side: one block in place or from `in` to `out`. A block with more channels or samples
    // than prepared passes through unchanged.
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain);

protected:
    void publishCurrent();
    void publishSnapshot(std::unique_ptr<Snapshot> snapshot);
    static void copyBlock(const core::AudioBlock& in, core::AudioBlock& out);
    // Applies pending ring entries in order. An entry for a slot `snapshot` does not list yet (a
    // module added after the block loaded it) stays queued, with everything behind it, for the
    // next block.
    void drainParamChanges(Snapshot& snapshot);
    void applyParamChange(Snapshot& snapshot, const core::ParamChange& change);
    const Snapshot* loadCurrent() const { return current_.load(std::memory_order_seq_cst); }
    std::size_t retiredCount() const { return retired_.size(); }
    bool enqueue(const core::ParamChange& change);

private:
    struct RetiredSnap {
        std::unique_ptr<Snapshot> snap;
        uint64_t exitEpoch = 0;
    };

    void setUpFade(OnePoleSmoother& fade) const;
    void setUpDryDelay(ChainSlot& slot) const;
    void runSlots(Snapshot& snapshot, const core::AudioBlock& work, int32_t channels,
                  const core::AudioBlock* sidechain);

    double sampleRate_ = 44100.0;
    int32_t maxBlockSize_ = 512;
    int32_t numChannels_ = 2;
    std::deque<ChainSlot> slots_;
    std::mutex slotsMutex_;
    std::atomic<Snapshot*> current_{nullptr};
    std::vector<RetiredSnap> retired_;
    std::atomic<uint64_t> audioEnter_{0};
    std::atomic<uint64_t> audioExit_{0};
    core::OwnedBuffer dryBuffer_;
    core::OwnedBuffer wetBuffer_;
    std::array<core::ParamChange, kRingSize> ring_{};
    alignas(64) std::atomic<uint64_t> ringWrite_{0};
    alignas(64) std::atomic<uint64_t> ringRead_{0};
};

}  // namespace qarn::zfx::dsp
