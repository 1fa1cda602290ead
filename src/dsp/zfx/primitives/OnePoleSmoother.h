#pragma once

namespace qarn::zfx::dsp {

// Moves `current` toward `target` by a fixed fraction per step: a time constant in seconds.
struct OnePoleSmoother {
    float sampleRate = 44100.0f;
    float coeff = 0.0f;
    float current = 0.0f;
    float target = 0.0f;

    // Records the rate and sets `coeff` for `seconds`, limited to at most 0.99999.
    void setup(float sampleRate, float seconds);
    void reset(float value) { current = target = value; }

    // Once the remaining distance is too small for a step to change `current` in single precision
    // (about 1 / (1 - coeff) units in the last place), the step lands on the target instead of
    // stopping short of it for good.
    float step() {
        const float next = target + coeff * (current - target);
        current = next == current ? target : next;
        return current;
    }
    // At the target: steps change nothing until the target changes.
    bool atRest() const { return current == target; }
};

}  // namespace qarn::zfx::dsp
