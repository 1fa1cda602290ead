/*
 * Each setter stores the state of its own source, and sync() combines the three and compares the
 * result with lastChainDown_, so repeated or overlapping presses send nothing.
 */
#include "midi/SustainArbiter.h"

namespace qarn {

SustainArbiter& SustainArbiter::shared() {
    static SustainArbiter* instance = new SustainArbiter();  // lives to the end of the process
    return *instance;
}

void SustainArbiter::resetForTesting() {
    emit = nullptr;
    testEmitted = nullptr;
    padDown_ = autoPedalDown_ = hardwareDown_ = lastChainDown_ = false;
}

void SustainArbiter::setPad(bool down) {
    if (down == padDown_) return;
    padDown_ = down;
    sync();
}

void SustainArbiter::setAutoPedal(bool down) {
    if (down == autoPedalDown_) return;
    autoPedalDown_ = down;
    sync();
}

void SustainArbiter::hardwareSustain(std::uint8_t value) {
    const bool down = value >= 64;
    hardwareDown_ = down;
    lastChainDown_ = down;  // the instrument has just received this from the hardware
    // If the pad still holds the pedal when the hardware lets go, lastChainDown_ is now false but
    // the wanted state is true, so sync() sends 127 to press it again.
    if (!down && (padDown_ || autoPedalDown_)) sync();
}

void SustainArbiter::sync() {
    const bool wanted = padDown_ || autoPedalDown_ || hardwareDown_;
    if (wanted == lastChainDown_) return;
    lastChainDown_ = wanted;
    const std::uint8_t value = wanted ? 127 : 0;
    if (emit) emit(sustainController, value);
    if (testEmitted) testEmitted(value);
}

}  // namespace qarn
