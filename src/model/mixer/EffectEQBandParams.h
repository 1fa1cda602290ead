#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "model/mixer/EQCurveModel.h"
#include "model/mixer/EffectParamMap.h"
#include "model/mixer/EffectSlot.h"

namespace qarn {

// The equaliser's sixteen bands as the flat parameters of its slot: "band<i>_freq", "_gain", "_q",
// "_enabled" and "_type", band index i counting from 0.
struct EffectEQBandParams {
    using Write = std::pair<std::string, float>;

    // Freq, gain, q, enabled and type keys of band `index`.
    static std::array<std::string, 5> keys(int index);

    // Band `index` of the slot's parameters (whatever the slot's kind). Frequency, gain and Q take
    // an automated value first; the enabled flag and the type never do.
    static EQCurveModel::Band band(int index, const EffectSlot& slot, const EffectParamMap& automated = {});
    static std::array<EQCurveModel::Band, 16> bands(const EffectSlot& slot, const EffectParamMap& automated = {});

    // The writes that make `current` describe `band`, in key order freq, gain, q, enabled, type,
    // each only when it differs.
    static std::vector<Write> diff(int index, const EQCurveModel::Band& band, const EffectParamMap& current);

    // Setting a band's type above 0 switches the band back on when its enabled entry is below 0.5.
    static std::vector<Write> autoEnablePayload(const std::string& key, float value,
                                                const EffectParamMap& currentParams);

    static std::string displayFreq(float hz);  // "16kHz", "1.5kHz", "31Hz"
    static std::string displayGain(float db);  // "+3.0dB", "-2.5dB"
    static std::string displayQ(float q);      // "0.7"
    // The localised one-line summary of "eq.bandSummary" ({n}, {type}, {freq}, {gain}, {q}).
    static std::string summary(int index, const EQCurveModel::Band& band);

    // Defaults of a key the slot lacks.
    static float defaultFreq(int index);
    static constexpr float defaultGain = 0;
    static constexpr float defaultQ = 0.7f;
    // A stored type number as a band type: truncated toward zero; a number that names no type, or
    // one that is not finite or beyond a 64-bit whole number, reads as off.
    static EQCurveModel::BandType typeFromStored(float value);
};

}  // namespace qarn
