#pragma once
// The lap clock of a loop take: reports each loop end the playback clock has passed, once.
#include <cstdint>
#include <functional>

#include "audio/playback/LoopRecordMath.h"

namespace qarn {

class LoopLapTracker {
public:
    LoopLapTracker(LoopRecordMath snapshot, std::function<std::uint64_t()> now,
                   std::function<void(std::int64_t lap, std::uint64_t boundary)> onLapClosed)
        : snapshot_(snapshot), now_(std::move(now)), onLapClosed_(std::move(onLapClosed)) {}

    // Closes every lap whose end lies at or before the clock; the call for lap k reports the end of
    // lap k - 1. Several laps close at once when polls were late.
    void poll() {
        if (!snapshot_.isValid() || !now_) return;
        const std::uint64_t length = snapshot_.loopLength();
        while (nextLap_ > 0) {
            const std::uint64_t boundary = snapshot_.loopEndSample + static_cast<std::uint64_t>(nextLap_ - 1) * length;
            if (now_() < boundary) return;
            const std::int64_t lap = nextLap_++;
            if (onLapClosed_) onLapClosed_(lap, boundary);
        }
    }
    std::int64_t nextLap() const { return nextLap_; }
    const LoopRecordMath& snapshot() const { return snapshot_; }

private:
    LoopRecordMath snapshot_;
    std::function<std::uint64_t()> now_;
    std::function<void(std::int64_t, std::uint64_t)> onLapClosed_;
    std::int64_t nextLap_ = 1;
};

}  // namespace qarn
