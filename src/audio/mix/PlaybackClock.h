#pragma once
#include <cstdint>

#include "foundation/LockedBox.h"

namespace qarn {

// The playback position in samples on the ever-increasing render axis: the control side seeks it,
// the render side's dispatch reads and advances it once per block.
class PlaybackClock {
public:
    void seek(std::uint64_t toSample) noexcept {
        box.withLock([toSample](std::uint64_t& position) { position = toSample; });
    }
    // Moves the position read as `from` to `to`, keeping the frames the render side advanced since.
    void rebase(std::uint64_t from, std::uint64_t to) noexcept {
        box.withLock([from, to](std::uint64_t& position) { position = to + (position > from ? position - from : 0); });
    }
    std::uint64_t position() noexcept {
        return box.withLock([](std::uint64_t position) { return position; });
    }
    // Render thread: the position before the block, after which the clock stands `frames` later.
    std::uint64_t advance(std::uint64_t frames) noexcept {
        return box.withLock([frames](std::uint64_t& position) {
            const std::uint64_t start = position;
            position += frames;
            return start;
        });
    }

    LockedBox<std::uint64_t> box{0};
};

}  // namespace qarn
