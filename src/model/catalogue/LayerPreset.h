#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/document/GlideSamplePolicy.h"
#include "model/layers/LayerFilter.h"
#include "model/mixer/EffectSlot.h"

namespace qarn {

using Json = nlohmann::json;

// One layer of a track preset: what a layer track needs. A present optional field is a setting
// the layer applies; an absent one leaves the track's own setting alone.
struct LayerPreset {
    std::string name;
    std::string soundID = "gm-0";
    float volumeDb = 0;
    float panPos = 0;  // -100 ... 100
    std::vector<EffectSlot> effects;
    std::optional<LayerFilter> filter;
    std::optional<std::string> script;
    std::optional<std::string> ccScript;
    std::optional<bool> glideEnabled;
    std::optional<double> glideTimeMs;
    std::optional<bool> glideTimeAdaptive;
    std::optional<double> glideTimePerSemitoneMs;
    std::optional<GlideCurve> glideCurve;
    std::optional<double> glideRangeSemitones;
    std::optional<GlideSamplePolicy> glideSamplePolicy;
    std::optional<double> soundAttackMs;   // whole milliseconds, 0 ... 2000
    std::optional<double> soundReleaseMs;  // whole milliseconds, 0 ... 5000
    std::optional<bool> reverseSound;
    // Absent: no curve; empty: the identity; else 127 entries 1...127 other than the identity.
    std::optional<std::vector<uint8_t>> velocityCurve;
    std::optional<double> velocityKeyTilt;  // -1 ... 1

    LayerPreset() = default;
    // The curve, the envelope times and the tilt are normalised; the rest stored as given.
    LayerPreset(std::string name, std::string soundID, float volumeDb, float panPos, std::vector<EffectSlot> effects,
                std::optional<LayerFilter> filter, std::optional<std::string> script,
                std::optional<std::string> ccScript, std::optional<bool> glideEnabled,
                std::optional<double> glideTimeMs, std::optional<bool> glideTimeAdaptive,
                std::optional<double> glideTimePerSemitoneMs, std::optional<GlideCurve> glideCurve,
                std::optional<double> glideRangeSemitones, std::optional<GlideSamplePolicy> glideSamplePolicy,
                std::optional<double> soundAttackMs, std::optional<double> soundReleaseMs,
                std::optional<bool> reverseSound, std::optional<std::vector<uint8_t>> velocityCurve,
                std::optional<double> velocityKeyTilt);

    // Absent stays absent, empty stays empty (the identity), a length other than 127 is absent;
    // entries clamp to 1...127 and the identity becomes empty.
    static std::optional<std::vector<uint8_t>> normalizedPresetCurve(const std::optional<std::vector<uint8_t>>& curve);
    // Rounded (halves away from zero) and clamped to 0...upper; not finite gives absent.
    static std::optional<double> normalizedEnvelopeTime(std::optional<double> ms, double upper);
    // Clamped to -1...1; not finite gives 0.
    static std::optional<double> normalizedKeyTilt(std::optional<double> tilt);

    // Every key lenient; glide values clamped, unknown glide curve or policy texts absent.
    Json toJson() const;
    static LayerPreset fromJson(const Json& json, const std::string& path = {});

    bool operator==(const LayerPreset& other) const;
};

}  // namespace qarn
