#pragma once

namespace qarn::zfx::dsp {

// 0 at or below -120 dB, else 10^(dB/20).
float dbToGain(float db);
// 20·log10(gain) above 1e-12, else -200.
float gainToDb(float gain);

}  // namespace qarn::zfx::dsp
