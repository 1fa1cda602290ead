#pragma once
#include <array>
#include <cstdint>

namespace qarn::zfx::dsp {

// A whole-sample delay of at most kMaxDelay samples in fixed storage, for keeping a dry branch in
// time with a path that runs through an oversampler.
class ShortDelay {
public:
    static constexpr int32_t kMaxDelay = 15;
    void clear() {
        buffer_.fill(0.0f);
        index_ = 0;
    }
    // Limited to 0 ... kMaxDelay; the stored samples stay.
    void setDelay(int32_t samples) { delay_ = samples < 0 ? 0 : samples > kMaxDelay ? kMaxDelay : samples; }
    int32_t delay() const { return delay_; }
    float process(float x) {
        buffer_[index_] = x;
        const float y = buffer_[(index_ - static_cast<uint32_t>(delay_)) & kMask];
        index_ = (index_ + 1) & kMask;
        return y;
    }

private:
    static constexpr uint32_t kMask = 15;
    std::array<float, 16> buffer_{};
    uint32_t index_ = 0;
    int32_t delay_ = 0;
};

}  // namespace qarn::zfx::dsp
