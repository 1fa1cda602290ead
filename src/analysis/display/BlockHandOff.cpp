#include "analysis/display/BlockHandOff.h"

#include <algorithm>
#include <bit>

namespace qarn {

namespace {
// Published counts keep 31 bits next to the end mark; released counts are compared on those.
constexpr std::uint32_t handOffIndexMask = 0x7fffffffu;
}  // namespace

BlockHandOff::BlockHandOff(std::size_t slots, std::int64_t maxFrames)
    : maxFrames_(std::max<std::int64_t>(maxFrames, 1)) {
    const std::size_t count = std::bit_ceil(std::max<std::size_t>(slots, 2));
    mask_ = std::uint32_t(count - 1);
    slots_.resize(count);
    for (Slot& slot : slots_) slot.name.reserve(64);
    samples_.resize(count * 2 * std::size_t(maxFrames_));
}

void BlockHandOff::push(int stream, const float* left, const float* right, std::int64_t frames, double time,
                        const std::string* name) noexcept {
    std::int64_t offset = 0;
    while (offset < frames) {
        const std::uint32_t head = head_.load(std::memory_order_relaxed);
        const std::uint32_t index = head >> 1;
        for (;;) {
            const std::uint32_t tail = tail_.load(std::memory_order_acquire);
            if (((index - tail) & handOffIndexMask) <= mask_) break;
            tail_.wait(tail, std::memory_order_acquire);
        }
        Slot& slot = slots_[index & mask_];
        const std::int64_t take = std::min(frames - offset, maxFrames_);
        float* base = samples_.data() + std::size_t(index & mask_) * 2 * std::size_t(maxFrames_);
        std::copy_n(left + offset, take, base);
        slot.hasRight = right != nullptr;
        if (right) std::copy_n(right + offset, take, base + maxFrames_);
        slot.stream = stream;
        slot.frames = take;
        slot.time = time;
        if (stream == unknownStream && name) slot.name.assign(*name);
        head_.store(head + 2, std::memory_order_release);
        head_.notify_one();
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
        head_.wait(head, std::memory_order_acquire);
        head = head_.load(std::memory_order_acquire);
    }
    const Slot& slot = slots_[tail & mask_];
    const float* base = samples_.data() + std::size_t(tail & mask_) * 2 * std::size_t(maxFrames_);
    out.stream = slot.stream;
    out.frames = slot.frames;
    out.left = base;
    out.right = slot.hasRight ? base + maxFrames_ : nullptr;
    out.time = slot.time;
    out.name = &slot.name;
    return true;
}

void BlockHandOff::release() noexcept {
    tail_.fetch_add(1, std::memory_order_release);
    tail_.notify_one();
}

}  // namespace qarn
