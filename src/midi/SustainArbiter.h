#pragma once
#include <cstdint>
#include <functional>

namespace qarn {

// Merges the three holders of the live instrument's sustain pedal (the trackpad pad, the auto
// pedal of musical typing, the hardware pedal) into one state, and sends controller 64 only when
// the state the instrument last received has to change. The hardware pedal's own messages reach
// the instrument by their own route; the arbiter only learns their value, so that it neither
// repeats them nor lets a hardware release cut off a sustain another source still holds.
// Not locked: every call and callback runs on one thread.
class SustainArbiter {
public:
    static constexpr std::uint8_t sustainController = 64;

    static SustainArbiter& shared();
    // Every source up, nothing sent, no callbacks.
    void resetForTesting();

    // Sends one controller message (number, value) to the live instrument.
    std::function<void(std::uint8_t controller, std::uint8_t value)> emit;
    // Sees the value of every message the arbiter decides to send, also without `emit`.
    std::function<void(std::uint8_t value)> testEmitted;

    void setPad(bool down);
    void setAutoPedal(bool down);
    // A sustain value that arrived from hardware input; 64 and above is down.
    void hardwareSustain(std::uint8_t value);

private:
    SustainArbiter() = default;
    void sync();

    bool padDown_ = false;
    bool autoPedalDown_ = false;
    bool hardwareDown_ = false;
    bool lastChainDown_ = false;
};

}  // namespace qarn
