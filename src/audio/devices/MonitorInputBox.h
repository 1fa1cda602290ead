#pragma once
// Live input on its way from the input callback to the render callback, for monitoring: a small
// ring of stereo frames. Reading consumes, so input that stops gives silence rather than the last
// block again, and blocks of unequal length between the two callbacks neither repeat nor skip.
#include <cstdint>
#include <vector>

#include "platform/SpinLock.h"

namespace qarn {

class MonitorInputBox {
public:
    // `capacity` frames per channel, fixed; at least 1.
    explicit MonitorInputBox(int capacity);
    MonitorInputBox(const MonitorInputBox&) = delete;
    MonitorInputBox& operator=(const MonitorInputBox&) = delete;

    int capacity() const { return capacity_; }

    // Input callback. Appends `frameCount` frames of the first two planes (a single plane feeds
    // both sides); when the ring is full the oldest frames give way. A missing first plane writes
    // nothing.
    void write(const float* const* planes, int channels, std::uint32_t frameCount) noexcept;
    // Render callback. Moves up to `maxFrames` of the oldest frames into the two destinations and
    // returns how many; what it returns is gone from the ring.
    int read(float* toLeft, float* toRight, int maxFrames) noexcept;
    // Frames waiting to be read.
    int available() const noexcept;

private:
    void copyOut(float* destination, const std::vector<float>& ring, int start, int count) const noexcept;

    int capacity_;
    std::vector<float> left_;
    std::vector<float> right_;
    mutable SpinLock lock_;
    int readIndex_ = 0;
    int frames_ = 0;
};

}  // namespace qarn
