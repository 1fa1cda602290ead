#pragma once

namespace qarn::zfx::dsp {

// A one-pole, one-zero high-pass with its corner at 20 Hz.
struct DcBlocker {
    float r = 0.995f;
    float xPrev = 0.0f;
    float yPrev = 0.0f;

    void prepare(float sampleRate) {
        r = 1.0f - 125.66371f / sampleRate;
        xPrev = yPrev = 0.0f;
    }
    float process(float x) {
        const float y = x - xPrev + r * yPrev;
        xPrev = x;
        yPrev = y;
        return y;
    }
};

}  // namespace qarn::zfx::dsp
