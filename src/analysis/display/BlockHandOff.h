#pragma once
// Carries rendered blocks from the render thread to one analysis thread, in order. Every slot is
// made before the render: pushing copies the samples into a free slot, allocates nothing and
// takes no lock. A full queue makes the render wait (on an atomic, not a mutex) until the analysis
// frees a slot, so a slow analysis slows the render down rather than losing audio. A side that
// waits is woken once a quarter of the queue is ready for it, not for every block: each wake is
// a system call, and on the render thread one per block costs more than the copy.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class BlockHandOff {
public:
    struct Block {
        int stream = 0;  // the producer's stream number; `unknownStream` carries `name`
        std::int64_t frames = 0;
        const float* left = nullptr;
        const float* right = nullptr;  // null when the producer gave none
        double time = 0;               // the producer's clock when the block was pushed
        const std::string* name = nullptr;
        bool last = true;  // the end of what one push carried (a longer push comes in several parts)
    };
    static constexpr int unknownStream = -1;

    // `slots` is rounded up to a power of two; a pushed block longer than `maxFrames` takes
    // several slots.
    BlockHandOff(std::size_t slots, std::int64_t maxFrames);
    BlockHandOff(const BlockHandOff&) = delete;
    BlockHandOff& operator=(const BlockHandOff&) = delete;

    // Producer. `name` is copied only for `unknownStream` (without allocating up to 64 bytes).
    void push(int stream, const float* left, const float* right, std::int64_t frames, double time,
              const std::string* name = nullptr) noexcept;
    // Producer: no more blocks; the consumer drains what is queued and then sees the end.
    void close() noexcept;

    // Consumer: waits for the oldest block; false once closed and drained. The block stays valid
    // until `release`.
    bool next(Block& out) noexcept;
    void release() noexcept;

private:
    struct Slot {
        int stream = 0;
        std::int64_t frames = 0;
        bool hasRight = false;
        double time = 0;
        std::string name;
        bool last = true;
    };
    static constexpr std::uint32_t closedBit = 1u;

    std::uint32_t mask_ = 0;
    std::int64_t maxFrames_ = 0;
    std::vector<Slot> slots_;
    // Slot i: left at i·slotStride, right just after the block's left samples. Uninitialised: the
    // queue is sized for blocks longer than most renders deliver, and zeroing it would touch
    // every page up front.
    std::unique_ptr<float[]> samples_;
    std::size_t slotStride_ = 0;
    // Blocks published, shifted left by one; the low bit marks the end.
    alignas(64) std::atomic<std::uint32_t> head_{0};
    alignas(64) std::atomic<std::uint32_t> tail_{0};  // blocks released
    alignas(64) std::atomic<bool> consumerWaits_{false};
    alignas(64) std::atomic<bool> producerWaits_{false};
    std::uint32_t wakeBatch_ = 1;  // blocks queued (or slots freed) that wake the waiting side
};

}  // namespace qarn
