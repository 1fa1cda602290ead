/*
 * Converts between decibels and linear amplitude, with floors so that silence gives finite values.
 */
#include "dsp/zfx/primitives/Decibels.h"

#include <cmath>

namespace qarn::zfx::dsp {

float dbToGain(float db) { return db <= -120.0f ? 0.0f : std::pow(10.0f, db * 0.05f); }

float gainToDb(float gain) { return gain > 1e-12f ? 20.0f * std::log10(gain) : -200.0f; }

}  // namespace qarn::zfx::dsp
