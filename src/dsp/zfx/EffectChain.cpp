/*
 * Runs effect modules in slot order over audio blocks while control calls change the chain.
 * addModule and setBypass edit slots_ and publish a fresh Snapshot through the atomic current_;
 * process loads it, applies queued parameter changes and runs the modules in place in wetBuffer_.
 * Snapshots hold raw pointers to the modules, fades and dry delays owned by slots_, so that state
 * carries over from one snapshot to the next. A replaced snapshot waits in retired_ until the
 * enter and exit counts show that no process call can hold it. Until prepare has sized the
 * buffers, audio can only pass through.
 */
#include "dsp/zfx/EffectChain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/zfx/core/AudioThreadGuard.h"
#include "dsp/zfx/core/DenormalScope.h"
#include "dsp/zfx/modules/SmoothedApply.h"
#include "dsp/zfx/primitives/FloatLanes.h"

namespace qarn::zfx::dsp {

using core::AudioThreadGuard;

// process must have stopped for good by now. Snapshots are taken out of use before slots_ is
// cleared, because their views point at what the slots own.
EffectChain::~EffectChain() {
    const std::unique_ptr<Snapshot> current(current_.exchange(nullptr, std::memory_order_seq_cst));
    retired_.clear();
    slots_.clear();
}

// Starting at full gain lets a slot be heard at once; one that is bypassed then fades to its input
// in runSlots.
void EffectChain::setUpFade(OnePoleSmoother& fade) const {
    fade.setup(static_cast<float>(sampleRate_), 0.01f);
    fade.reset(1.0f);
}

void EffectChain::setUpDryDelay(ChainSlot& slot) const {
    SlotDryDelay& dry = slot.dry;
    dry.maxLatency = slot.module ? std::max(slot.module->maxOutputLatencySamples(), 0) : 0;
    dry.write = 0;
    // With no latency to match, or no usable size yet, no ring is kept and runSlots copies the
    // input directly.
    if (dry.maxLatency == 0 || maxBlockSize_ < 1 || numChannels_ < 1) {
        dry.samples.clear();
        dry.mask = 0;
        return;
    }
    // A power of two lets the mask do the wrapping. The ring must hold the longest delay plus a
    // whole block, since runSlots writes the block before it reads the delayed samples: latency
    // 100 and blocks of 512 need 612, so size becomes 1024 and mask 1023.
    uint32_t size = 8;
    while (size < static_cast<uint32_t>(dry.maxLatency) + static_cast<uint32_t>(maxBlockSize_)) size <<= 1;
    dry.mask = size - 1;
    dry.samples.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(numChannels_), 0.0f);
}

// Must not overlap process, whose delay lines and buffers are replaced here. No new snapshot is
// needed, as the views point at the same fade and delay objects.
void EffectChain::prepare(double sampleRate, int maxBlockSize, int numChannels) {
    sampleRate_ = sampleRate;
    maxBlockSize_ = maxBlockSize;
    numChannels_ = numChannels;
    const ProcessContext context{sampleRate_, maxBlockSize_, numChannels_};
    for (ChainSlot& slot : slots_) {
        if (slot.module) slot.module->prepare(context);
        setUpFade(slot.fade);
        setUpDryDelay(slot);
    }
    // A rate that is no rate would leave every filter meaningless: such a chain passes audio
    // through, as does one too small for the blocks it gets (see process).
    const bool usableRate = std::isfinite(sampleRate) && sampleRate > 0;
    dryBuffer_.prepare(numChannels, usableRate ? maxBlockSize : 0);
    wetBuffer_.prepare(numChannels, usableRate ? maxBlockSize : 0);
}

// The slot is prepared in full before it is published, so the audio thread cannot meet a
// half-built one. Returns the new index, or -1 for a null module, a full chain or a refused
// control call.
int EffectChain::addModule(std::unique_ptr<IEffectModule> module) {
    if (!AudioThreadGuard::instance().allowControl("addModule")) return -1;
    if (!module || slots_.size() >= kMaxSlots) return -1;
    module->prepare({sampleRate_, maxBlockSize_, numChannels_});
    ChainSlot slot;
    slot.module = std::move(module);
    setUpFade(slot.fade);
    setUpDryDelay(slot);
    {
        const std::lock_guard<std::mutex> lock(slotsMutex_);
        slots_.push_back(std::move(slot));
    }
    publishCurrent();
    return static_cast<int>(slots_.size() - 1);
}

void EffectChain::setBypass(unsigned long index, bool bypass) {
    if (!AudioThreadGuard::instance().allowControl("setBypass")) return;
    if (index >= slots_.size()) return;
    // The running snapshot has its own copy of the flag, so the change takes effect through a new
    // one; the shared fade goes on from its present gain.
    slots_[index].bypass = bypass;
    publishCurrent();
}

void EffectChain::setMix(unsigned long index, float mix) {
    if (!AudioThreadGuard::instance().allowControl("setMix")) return;
    if (index >= slots_.size() || !slots_[index].module) return;
    // Not a number would pass the clamp and reach the module.
    if (!std::isfinite(mix)) return;
    slots_[index].module->setMix(std::clamp(mix, 0.0f, 1.0f));
}

IEffectModule* EffectChain::moduleAt(unsigned long index) {
    if (!AudioThreadGuard::instance().allowControl("moduleAt")) return nullptr;
    const std::lock_guard<std::mutex> lock(slotsMutex_);
    return index < slots_.size() ? slots_[index].module.get() : nullptr;
}

void EffectChain::pushParam(unsigned long index, const char* key, float value) {
    if (!key) return;
    IEffectModule* module = moduleAt(index);
    if (!module) return;
    const std::size_t keyLength = std::strlen(key);
    for (const ParamDescriptor& descriptor : module->params()) {
        // Lengths are compared first, so memcmp stays within both texts and a mere prefix does not
        // match.
        if (descriptor.key.size() != keyLength || std::memcmp(descriptor.key.data(), key, keyLength) != 0) continue;
        if ((descriptor.id & 0xFFFFu) == 0xFFFFu) return;
        // A value that is not a number would pass the module's clamp and poison its state for good.
        if (!std::isfinite(value)) return;
        core::ParamChange change;
        change.kind = core::ParamChange::SetParam;
        change.slot = static_cast<uint16_t>(index);
        change.paramId = static_cast<uint16_t>(descriptor.id);
        change.value = value;
        enqueue(change);
        return;
    }
}

// Made for one writer and one reader. One cell stays free to tell a full ring from an empty one,
// so kRingSize - 1 changes fit and a further one is refused with false. The release store makes
// the cell's content visible before the new index.
bool EffectChain::enqueue(const core::ParamChange& change) {
    const uint64_t write = ringWrite_.load(std::memory_order_relaxed);
    const uint64_t next = (write + 1) % kRingSize;
    if (next == ringRead_.load(std::memory_order_acquire)) return false;
    ring_[write] = change;
    ringWrite_.store(next, std::memory_order_release);
    return true;
}

int32_t EffectChain::outputLatencySamples() const {
    const Snapshot* snapshot = current_.load(std::memory_order_seq_cst);
    if (!snapshot) return 0;
    int32_t total = 0;
    for (const Snapshot::SlotView& view : snapshot->slots) {
        // Bypassed slots count too, since their dry signal is delayed to match: latencies of 64
        // and 128 give 192 with or without bypass.
        if (view.module) total += view.module->outputLatencySamples();
    }
    return total;
}

void EffectChain::publishCurrent() {
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->slots.reserve(slots_.size());
    for (ChainSlot& slot : slots_) snapshot->slots.push_back({slot.module.get(), slot.bypass, &slot.fade, &slot.dry});
    publishSnapshot(std::move(snapshot));
}

void EffectChain::publishSnapshot(std::unique_ptr<Snapshot> snapshot) {
    retired_.reserve(retired_.size() + 1);  // nothing may fail between the exchange and the append
    Snapshot* old = current_.exchange(snapshot.release(), std::memory_order_seq_cst);
    if (!old) return;
    // Read after the exchange: a call that enters later loads the new snapshot, so only calls
    // already begun can hold an older one.
    const uint64_t enter = audioEnter_.load(std::memory_order_seq_cst);
    const uint64_t exit = audioExit_.load(std::memory_order_seq_cst);
    // Kept while a process call that began before the replacement may still hold it: no call has
    // finished since, and one is under way.
    std::erase_if(retired_, [&](const RetiredSnap& r) { return !(exit <= r.exitEpoch && enter != exit); });
    // Added after the purge, so it outlives this call. Stored with an exit count of 7, it is kept
    // while enter is 8 and exit 7, and freed by a later publish that sees exit at 8.
    retired_.push_back({std::unique_ptr<Snapshot>(old), audioExit_.load(std::memory_order_seq_cst)});
}

void EffectChain::copyBlock(const core::AudioBlock& in, core::AudioBlock& out) {
    const int32_t channels = std::min(in.numChannels, out.numChannels);
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (count < 1) return;
    for (int32_t c = 0; c < channels; ++c) {
        // Processing in place needs no copy; memmove also allows buffers that partly overlap.
        if (in.channels[c] == out.channels[c]) continue;
        std::memmove(out.channels[c], in.channels[c], static_cast<std::size_t>(count) * sizeof(float));
    }
}

void EffectChain::drainParamChanges(Snapshot& snapshot) {
    uint64_t read = ringRead_.load(std::memory_order_relaxed);
    const uint64_t write = ringWrite_.load(std::memory_order_acquire);
    while (read != write) {
        const core::ParamChange change = ring_[read];
        // A change for a slot this snapshot lacks stays queued, and those behind it wait too,
        // which keeps their order until a longer snapshot arrives.
        if (change.kind <= core::ParamChange::SetMix && change.slot >= snapshot.slots.size()) break;
        read = (read + 1) % kRingSize;
        ringRead_.store(read, std::memory_order_release);
        applyParamChange(snapshot, change);
    }
}

void EffectChain::applyParamChange(Snapshot& snapshot, const core::ParamChange& change) {
    if (change.slot >= snapshot.slots.size()) return;
    Snapshot::SlotView& view = snapshot.slots[change.slot];
    if (!view.module) return;
    switch (change.kind) {
        case core::ParamChange::SetParam: view.module->setParameter(change.paramId, change.value); break;
        case core::ParamChange::SetBypass: view.bypass = change.intValue != 0; break;
        case core::ParamChange::SetMix:
            if (std::isfinite(change.value)) view.module->setMix(std::clamp(change.value, 0.0f, 1.0f));
            break;
        default: break;
    }
}

// A bypassed module still runs and only its output is blended away, so its state follows the audio
// and bypass can end without a cold start.
void EffectChain::runSlots(Snapshot& snapshot, const core::AudioBlock& work, int32_t channels,
                           const core::AudioBlock* sidechain) {
    const int32_t count = work.numSamples;
    for (Snapshot::SlotView& view : snapshot.slots) {
        if (!view.module) continue;
        OnePoleSmoother& fade = *view.fade;
        fade.target = view.bypass ? 0.0f : 1.0f;
        // A fade resting at full gain stays there and never mixes the input back in.
        const bool fading = !(fade.current == 1.0f && fade.target == 1.0f);
        SlotDryDelay& delay = *view.dry;
        if (!delay.samples.empty()) {
            // Kept up to date while the module runs at full gain, so a fade starts from history.
            const uint32_t size = delay.mask + 1;
            const auto latency = static_cast<uint32_t>(
                std::clamp(view.module->outputLatencySamples(), 0, delay.maxLatency));
            for (int32_t c = 0; c < channels; ++c) {
                float* ring = delay.samples.data() + static_cast<std::size_t>(c) * size;
                const float* input = work.channels[c];
                for (int32_t j = 0; j < count; ++j)
                    ring[(delay.write + static_cast<uint32_t>(j)) & delay.mask] = input[j];
                if (!fading) continue;
                float* dry = dryBuffer_.channel(c);
                // The subtraction may wrap below zero, and the mask brings it back into the ring:
                // write 10, latency 100 and mask 1023 give index 934.
                for (int32_t j = 0; j < count; ++j)
                    dry[j] = ring[(delay.write + static_cast<uint32_t>(j) - latency) & delay.mask];
            }
            // Moved only after the channel loop, because all channels share one write position.
            delay.write = (delay.write + static_cast<uint32_t>(count)) & delay.mask;
        } else if (fading) {
            for (int32_t c = 0; c < channels; ++c) {
                std::memcpy(dryBuffer_.channel(c), work.channels[c], static_cast<std::size_t>(count) * sizeof(float));
            }
        }
        // Output names the same memory as work, so the module may overwrite its input; the dry
        // copy had to be taken before.
        core::AudioBlock output = work;
        view.module->process(work, output, sidechain);
        if (!fading) continue;
        zfxApplySmoothed(fade, count, [&](int32_t from, int32_t to, float gain) {
            // At full gain the wet signal is already the result.
            if (!(gain < 1.0f)) return;
            for (int32_t c = 0; c < channels; ++c) {
                const float* dry = dryBuffer_.channel(c);
                float* wet = work.channels[c];
                int32_t i = from;
                // Blends from dry to wet: dry 0.2, wet 0.6 and gain 0.25 give 0.3. Of ten samples,
                // eight go through the lanes and the last two singly.
                for (; i + 4 <= to; i += 4) {
                    const FloatLanes d = loadLanes(dry + i);
                    storeLanes(wet + i, d + gain * (loadLanes(wet + i) - d));
                }
                for (; i < to; ++i) wet[i] = dry[i] + gain * (wet[i] - dry[i]);
            }
        });
    }
}

void EffectChain::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) {
    AudioThreadGuard::registerAudioThread();
    const core::DenormalScope flushDenormals;
    // Counted before the snapshot is loaded and matched by audioExit_ after its last use, so
    // publishSnapshot sees the call as under way for as long as it holds the pointer.
    audioEnter_.fetch_add(1, std::memory_order_seq_cst);
    Snapshot* snapshot = current_.load(std::memory_order_seq_cst);
    if (!snapshot || snapshot->slots.empty()) {
        copyBlock(in, out);
    } else {
        drainParamChanges(*snapshot);
        const int32_t channels = in.numChannels;
        const int32_t count = in.numSamples;
        if (channels < 0 || count < 1 || channels > wetBuffer_.numChannels() || count > wetBuffer_.numSamples()) {
            // More than the chain was prepared for: passed through rather than overrun.
            copyBlock(in, out);
        } else {
            for (int32_t c = 0; c < channels; ++c) {
                std::memcpy(wetBuffer_.channel(c), in.channels[c], static_cast<std::size_t>(count) * sizeof(float));
            }
            const core::AudioBlock work = wetBuffer_.block(count);
            runSlots(*snapshot, work, channels, sidechain);
            const int32_t outChannels = std::min(out.numChannels, wetBuffer_.numChannels());
            for (int32_t c = 0; c < outChannels; ++c) {
                std::memcpy(out.channels[c], work.channels[c], static_cast<std::size_t>(count) * sizeof(float));
            }
        }
    }
    audioExit_.fetch_add(1, std::memory_order_release);
}

}  // namespace qarn::zfx::dsp
