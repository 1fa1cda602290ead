#pragma once
#include <cstdint>
#include <vector>

namespace qarn::zfx::dsp {

// The smallest of the last `window` values pushed, in amortised constant time and without
// allocating once prepared: a ring of the candidates, ascending from the oldest, each with the
// number of the push that brought it.
class SlidingMinimum {
public:
    // Room for windows of up to `maxWindow` values (at least 1), emptied. Allocates: control side only.
    void prepare(uint32_t maxWindow);
    void clear() { head_ = tail_ = 0; }
    // Limited to 1 ... the prepared size. The values already pushed stay.
    void setWindow(uint32_t window) { window_ = window < 1 ? 1 : window > capacity_ ? capacity_ : window; }
    uint32_t window() const { return window_; }

    // Adds a value and returns the smallest of the window that ends with it.
    float push(float value) {
        ++count_;
        while (tail_ != head_ && !(values_[(tail_ - 1) & mask_] < value)) --tail_;
        values_[tail_ & mask_] = value;
        stamps_[tail_ & mask_] = count_;
        ++tail_;
        while (count_ - stamps_[head_ & mask_] >= window_) ++head_;
        return values_[head_ & mask_];
    }

private:
    std::vector<float> values_ = std::vector<float>(1, 0.0f);
    std::vector<uint64_t> stamps_ = std::vector<uint64_t>(1, 0);
    uint32_t mask_ = 0;
    uint32_t capacity_ = 1;
    uint32_t window_ = 1;
    uint32_t head_ = 0, tail_ = 0;  // counters; the ring index is the counter & mask
    uint64_t count_ = 0;
};

}  // namespace qarn::zfx::dsp
