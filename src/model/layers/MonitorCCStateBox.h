#pragma once
// The last value of every controller, which note scripts may read during live play. No lock:
// one thread at a time uses a box.
#include <array>
#include <cstdint>

namespace qarn {

class MonitorCCStateBox {
public:
    // Controllers of 128 or more are ignored.
    void update(std::uint8_t controller, std::uint8_t value) noexcept {
        if (controller < 128) values_[controller] = value;
    }
    void reset() noexcept { values_.fill(0); }
    std::array<std::uint8_t, 128> values() const { return values_; }

private:
    std::array<std::uint8_t, 128> values_{};
};

}  // namespace qarn
