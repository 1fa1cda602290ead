/*
 * Keeps stereo frames in two parallel rings that share one read index and one frame count; the
 * write position is derived from both. Writing drops the oldest frames to make room and then
 * appends, while reading copies and advances. Both hold the same spin lock throughout, so neither
 * sees indices that disagree with the samples.
 */
#include "audio/devices/MonitorInputBox.h"

#include <algorithm>
#include <mutex>

namespace qarn {

MonitorInputBox::MonitorInputBox(int capacity)
    : capacity_(std::max(capacity, 1)), left_(static_cast<std::size_t>(capacity_), 0.0f),
      right_(static_cast<std::size_t>(capacity_), 0.0f) {}

void MonitorInputBox::write(const float* const* planes, int channels, std::uint32_t frameCount) noexcept {
    if (!planes || channels < 1 || !planes[0] || frameCount < 1) return;
    const float* leftSource = planes[0];
    const float* rightSource = channels > 1 && planes[1] ? planes[1] : planes[0];
    // Only the newest `capacity_` frames of a longer block can stay.
    std::uint32_t skip = frameCount > static_cast<std::uint32_t>(capacity_) ? frameCount - capacity_ : 0;
    // At most the capacity after the skip, so the overflow below can't exceed the frames waiting.
    int n = static_cast<int>(frameCount - skip);
    std::lock_guard guard(lock_);
    int overflow = frames_ + n - capacity_;
    // With capacity 8, read index 0, 6 frames waiting and 4 arriving, 2 are dropped: the read
    // index becomes 2, writing starts at 6, 2 frames go to the end and 2 wrap to the start.
    if (overflow > 0) {
        readIndex_ = (readIndex_ + overflow) % capacity_;
        frames_ -= overflow;
    }
    int writeIndex = (readIndex_ + frames_) % capacity_;
    int first = std::min(n, capacity_ - writeIndex);
    std::copy_n(leftSource + skip, first, left_.data() + writeIndex);
    std::copy_n(rightSource + skip, first, right_.data() + writeIndex);
    std::copy_n(leftSource + skip + first, n - first, left_.data());
    std::copy_n(rightSource + skip + first, n - first, right_.data());
    frames_ += n;
}

void MonitorInputBox::copyOut(float* destination, const std::vector<float>& ring, int start, int count) const noexcept {
    // A null destination skips only that side; the caller still consumes its frames.
    if (!destination) return;
    int first = std::min(count, capacity_ - start);
    std::copy_n(ring.data() + start, first, destination);
    std::copy_n(ring.data(), count - first, destination + first);
}

int MonitorInputBox::read(float* toLeft, float* toRight, int maxFrames) noexcept {
    std::lock_guard guard(lock_);
    int n = std::min(maxFrames, frames_);
    if (n <= 0) return 0;
    copyOut(toLeft, left_, readIndex_, n);
    copyOut(toRight, right_, readIndex_, n);
    readIndex_ = (readIndex_ + n) % capacity_;
    frames_ -= n;
    return n;
}

int MonitorInputBox::available() const noexcept {
    std::lock_guard guard(lock_);
    return frames_;
}

}  // namespace qarn
