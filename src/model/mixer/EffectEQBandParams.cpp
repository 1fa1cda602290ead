/*
 * Translates between the flat parameter map of an equaliser slot and EQCurveModel::Band values,
 * and turns band values into text. Reading goes through band, which tries automation, then the
 * stored entry, then a default. diff reads the current map by the same rules for missing keys and
 * returns the entries to change, leaving the map itself untouched for the caller to update.
 */
#include "model/mixer/EffectEQBandParams.h"

#include <cmath>
#include <cstdio>

#include "foundation/L10n.h"
#include "model/mixer/EffectParamDef.h"

namespace qarn {
namespace {

using BandType = EQCurveModel::BandType;

// Null means the key is missing, which keeps a stored 0 distinct from no entry. The pointer leads
// into the map, so it must not be kept past a change to it.
const float* entry(const EffectParamMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

float valueOr(const EffectParamMap& automated, const EffectParamMap& stored, const std::string& key, float fallback) {
    if (const float* v = entry(automated, key)) return *v;
    if (const float* v = entry(stored, key)) return *v;
    return fallback;
}

// A missing entry counts as on, matching the default of 1 in the parameter table; NaN fails the
// comparison and reads as off.
bool enabledFrom(const EffectParamMap& map, const std::string& key) {
    const float* v = entry(map, key);
    return v == nullptr || *v > 0.5f;
}

BandType typeFrom(const EffectParamMap& map, const std::string& key) {
    const float* v = entry(map, key);
    return EffectEQBandParams::typeFromStored(v ? *v : 0.0f);
}

std::string format(const char* pattern, double value) {
    // The largest finite float has 39 digits before the point, so 64 bytes hold the result of each
    // pattern used here.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

// band and diff pick keys by position, so this order must stay in step with both.
std::array<std::string, 5> EffectEQBandParams::keys(int index) {
    const std::string prefix = "band" + std::to_string(index);
    return {prefix + "_freq", prefix + "_gain", prefix + "_q", prefix + "_enabled", prefix + "_type"};
}

float EffectEQBandParams::defaultFreq(int index) {
    if (index < 0 || index >= static_cast<int>(EffectParamDef::eqDefaultFreqs.size())) return 1000;
    return EffectParamDef::eqDefaultFreqs[static_cast<size_t>(index)];
}

BandType EffectEQBandParams::typeFromStored(float value) {
    // 2^63 and beyond cannot be a 64-bit whole number; NaN fails both comparisons.
    if (!(value > -9.2233720368547758e18f && value < 9.2233720368547758e18f)) return BandType::off;
    // The range check must come first because casting an out-of-range float to an integer is
    // undefined. 2.9 becomes 2, a low shelf; 7 names no type and becomes off.
    return EQCurveModel::bandType(static_cast<std::int64_t>(value)).value_or(BandType::off);
}

EQCurveModel::Band EffectEQBandParams::band(int index, const EffectSlot& slot, const EffectParamMap& automated) {
    const auto k = keys(index);
    EQCurveModel::Band b;
    b.freq = valueOr(automated, slot.params, k[0], defaultFreq(index));
    b.gain = valueOr(automated, slot.params, k[1], defaultGain);
    b.q = valueOr(automated, slot.params, k[2], defaultQ);
    b.isEnabled = enabledFrom(slot.params, k[3]);
    b.type = typeFrom(slot.params, k[4]);
    return b;
}

std::array<EQCurveModel::Band, 16> EffectEQBandParams::bands(const EffectSlot& slot, const EffectParamMap& automated) {
    std::array<EQCurveModel::Band, 16> out;
    for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = band(i, slot, automated);
    return out;
}

std::vector<EffectEQBandParams::Write> EffectEQBandParams::diff(int index, const EQCurveModel::Band& band,
                                                                const EffectParamMap& current) {
    const auto k = keys(index);
    const EffectParamMap none;
    std::vector<Write> writes;
    // Missing entries compare as their defaults, so an empty map gains entries only for what
    // departs from them. Band 0 at 31 Hz, +3 dB, Q 0.7, enabled, bell against an empty map gives
    // "band0_gain" 3 and "band0_type" 1.
    if (band.freq != valueOr(none, current, k[0], defaultFreq(index))) writes.emplace_back(k[0], band.freq);
    if (band.gain != valueOr(none, current, k[1], defaultGain)) writes.emplace_back(k[1], band.gain);
    if (band.q != valueOr(none, current, k[2], defaultQ)) writes.emplace_back(k[2], band.q);
    if (band.isEnabled != enabledFrom(current, k[3])) writes.emplace_back(k[3], band.isEnabled ? 1.0f : 0.0f);
    if (band.type != typeFrom(current, k[4])) writes.emplace_back(k[4], static_cast<float>(band.type));
    return writes;
}

std::vector<EffectEQBandParams::Write> EffectEQBandParams::autoEnablePayload(const std::string& key, float value,
                                                                             const EffectParamMap& currentParams) {
    static constexpr std::string_view suffix = "_type";
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
    // Written as a negation so that NaN is turned away along with 0 and negative values.
    if (!(value > 0)) return {};
    const std::string enabledKey = key.substr(0, key.size() - suffix.size()) + "_enabled";
    const float* enabled = entry(currentParams, enabledKey);
    // With "band3_type" set to 1 and "band3_enabled" stored as 0, this returns "band3_enabled" 1.
    // A missing flag needs no write because it already reads as on.
    if (enabled && *enabled < 0.5f) return {{enabledKey, 1.0f}};
    return {};
}

std::string EffectEQBandParams::displayFreq(float hz) {
    if (hz >= 1000) {
        std::string text = format("%.1f", static_cast<double>(hz / 1000.0f));
        // Stripping follows rounding, so 15960 Hz becomes "16.0" and then "16kHz".
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
        return text + "kHz";
    }
    return format("%.0fHz", hz);
}

std::string EffectEQBandParams::displayGain(float db) { return format("%+.1fdB", db); }

std::string EffectEQBandParams::displayQ(float q) { return format("%.1f", q); }

std::string EffectEQBandParams::summary(int index, const EQCurveModel::Band& band) {
    return L10n::shared().t("eq.bandSummary", L10n::Values{{"n", std::to_string(index + 1)},
                                                           {"type", std::string(EQCurveModel::displayName(band.type))},
                                                           {"freq", displayFreq(band.freq)},
                                                           {"gain", displayGain(band.gain)},
                                                           {"q", displayQ(band.q)}});
}

}  // namespace qarn
