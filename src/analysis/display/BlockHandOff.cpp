#include "analysis/display/BlockHandOff.h"

#include <algorithm>
#include <bit>

namespace qarn {

namespace {
// Published counts keep 31 bits next to the end mark; released counts are compared on those.
constexpr std::uint32_t handOffIndexMask = 0x7fffffffu;
constexpr std::size_t handOffSlotSkew = 128;  // floats: eight cache lines of 64 bytes
}  // namespace

BlockHandOff::BlockHandOff(std::size_t slots, std::int64_t maxFrames)
    : maxFrames_(std::max<std::int64_t>(maxFrames, 1)) {
    const std::size_t count = std::bit_ceil(std::max<std::size_t>(slots, 2));
    mask_ = std::uint32_t(count - 1);
    wakeBatch_ = std::max<std::uint32_t>(1, std::uint32_t(count / 4));
    slots_.resize(count);
    for (Slot& slot : slots_) slot.name.reserve(64);
    // Slots of a power-of-two size would start on the same cache sets, and the part a short block
    // uses of each would compete for a few of them; eight cache lines more a slot spread them.
    slotStride_ = 2 * std::size_t(maxFrames_) + handOffSlotSkew;
    samples_.reset(new float[count * slotStride_]);
}

void BlockHandOff::push(int stream, const float* left, const float* right, std::int64_t frames, double time,
                        const std::string* name) noexcept {
    std::int64_t offset = 0;
    while (offset < frames) {
        const std::uint32_t head = head_.load(std::memory_order_relaxed);
        const std::uint32_t index = head >> 1;
        for (;;) {
            std::uint32_t tail = tail_.load(std::memory_order_acquire);
            if (((index - tail) & handOffIndexMask) <= mask_) break;
            // Announced before the last look, so that a release either is seen here or sees it.
            producerWaits_.store(true, std::memory_order_seq_cst);
            tail = tail_.load(std::memory_order_seq_cst);
            if (((index - tail) & handOffIndexMask) > mask_) tail_.wait(tail, std::memory_order_acquire);
            producerWaits_.store(false, std::memory_order_relaxed);
        }
        Slot& slot = slots_[index & mask_];
        const std::int64_t take = std::min(frames - offset, maxFrames_);
        float* base = samples_.get() + std::size_t(index & mask_) * slotStride_;
        std::copy_n(left + offset, take, base);
        slot.hasRight = right != nullptr;
        if (right) std::copy_n(right + offset, take, base + take);
        slot.stream = stream;
        slot.frames = take;
        slot.time = time;
        slot.last = offset + take == frames;
        if (stream == unknownStream && name) slot.name.assign(*name);
        head_.store(head + 2, std::memory_order_seq_cst);
        if (consumerWaits_.load(std::memory_order_seq_cst)) {
            const std::uint32_t queued = (index + 1 - tail_.load(std::memory_order_relaxed)) & handOffIndexMask;
            if (queued >= wakeBatch_) head_.notify_one();
        }
        offset += take;
    }
}

void BlockHandOff::close() noexcept {
    head_.fetch_or(closedBit, std::memory_order_release);
    head_.notify_one();
}

bool BlockHandOff::next(Block& out) noexcept {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    std::uint32_t head = head_.load(std::memory_order_acquire);
    while ((head >> 1) == (tail & handOffIndexMask)) {
        if (head & closedBit) return false;
        // Announced before the last look, so that a push either is seen here or sees it.
        consumerWaits_.store(true, std::memory_order_seq_cst);
        head = head_.load(std::memory_order_seq_cst);
        if ((head >> 1) == (tail & handOffIndexMask) && !(head & closedBit))
            head_.wait(head, std::memory_order_acquire);
        consumerWaits_.store(false, std::memory_order_relaxed);
        head = head_.load(std::memory_order_acquire);
    }
    const Slot& slot = slots_[tail & mask_];
    const float* base = samples_.get() + std::size_t(tail & mask_) * slotStride_;
    out.stream = slot.stream;
    out.frames = slot.frames;
    out.left = base;
    out.right = slot.hasRight ? base + slot.frames : nullptr;
    out.time = slot.time;
    out.name = &slot.name;
    out.last = slot.last;
    return true;
}

void BlockHandOff::release() noexcept {
    const std::uint32_t tail = tail_.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (producerWaits_.load(std::memory_order_seq_cst)) {
        const std::uint32_t queued = ((head_.load(std::memory_order_relaxed) >> 1) - tail) & handOffIndexMask;
        if (mask_ + 1 - std::min(queued, mask_ + 1) >= wakeBatch_) tail_.notify_one();
    }
}

}  // namespace qarn
