/*
 * Builds, reads, writes and compares the preset of one sound layer, in which an absent optional
 * value is distinct from a stored one. Envelope times, velocity curve and key tilt go through the
 * same normalising functions in the constructor and in fromJson, so both routes obey the same
 * limits. Glide numbers are limited in fromJson only; the constructor keeps them as passed. toJson
 * writes the fields as they stand and leaves out the absent ones.
 */
#include "model/catalogue/LayerPreset.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

namespace {

// A NaN fails both tests and would come back unchanged, so callers rule out non-finite values
// first. Using <= for the lower limit turns -0.0 into plain 0 when low is 0.
double clampTo(double value, double low, double high) {
    if (value <= low) return low;
    if (value > high) return high;
    return value;
}

// A finite value clamped, a non-finite one replaced; absent stays absent.
std::optional<double> clampedOr(std::optional<double> value, double low, double high, double nonFinite) {
    if (!value) return std::nullopt;
    // Infinity is replaced as well, not clamped to the upper limit.
    if (!std::isfinite(*value)) return nonFinite;
    return clampTo(*value, low, high);
}

// Reads an enum leniently: a missing key, a value that is no string or an unknown name gives
// nothing, so one odd entry does not stop the preset from loading. The type test must come before
// get_ref, which throws on a value of another type.
template <class E> std::optional<E> tolerantEnum(const JsonReader& r, std::string_view key) {
    const Json* v = r.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return fromString<E>(v->get_ref<const std::string&>());
}

}  // namespace

// Inside the initialisers the bare names mean the parameters, so the normalising functions see the
// raw arguments. The limits of 2000 ms for attack and 5000 ms for release are repeated in fromJson
// and have to change in both places.
LayerPreset::LayerPreset(std::string name, std::string soundID, float volumeDb, float panPos,
                         std::vector<EffectSlot> effects, std::optional<LayerFilter> filter,
                         std::optional<std::string> script, std::optional<std::string> ccScript,
                         std::optional<bool> glideEnabled, std::optional<double> glideTimeMs,
                         std::optional<bool> glideTimeAdaptive, std::optional<double> glideTimePerSemitoneMs,
                         std::optional<GlideCurve> glideCurve, std::optional<double> glideRangeSemitones,
                         std::optional<GlideSamplePolicy> glideSamplePolicy, std::optional<double> soundAttackMs,
                         std::optional<double> soundReleaseMs, std::optional<bool> reverseSound,
                         std::optional<std::vector<uint8_t>> velocityCurve, std::optional<double> velocityKeyTilt)
    : name(std::move(name)), soundID(std::move(soundID)), volumeDb(volumeDb), panPos(panPos),
      effects(std::move(effects)), filter(std::move(filter)), script(std::move(script)), ccScript(std::move(ccScript)),
      glideEnabled(glideEnabled), glideTimeMs(glideTimeMs), glideTimeAdaptive(glideTimeAdaptive),
      glideTimePerSemitoneMs(glideTimePerSemitoneMs), glideCurve(glideCurve), glideRangeSemitones(glideRangeSemitones),
      glideSamplePolicy(glideSamplePolicy), soundAttackMs(normalizedEnvelopeTime(soundAttackMs, 2000)),
      soundReleaseMs(normalizedEnvelopeTime(soundReleaseMs, 5000)), reverseSound(reverseSound),
      velocityCurve(normalizedPresetCurve(velocityCurve)), velocityKeyTilt(normalizedKeyTilt(velocityKeyTilt)) {}

// The result has three forms: absent for no curve or one of the wrong length, an empty list for
// the identity curve, and otherwise 127 values within 1...127, where entry i belongs to the value
// i + 1.
std::optional<std::vector<uint8_t>> LayerPreset::normalizedPresetCurve(
    const std::optional<std::vector<uint8_t>>& curve) {
    if (!curve) return std::nullopt;
    if (curve->empty()) return std::vector<uint8_t>{};
    if (curve->size() != 127) return std::nullopt;
    std::vector<uint8_t> out(127);
    bool identity = true;
    for (size_t i = 0; i < 127; ++i) {
        // Clamping comes before the identity test, so 0, 2, 3, ... 127 becomes 1, 2, 3, ... 127
        // and is reduced to the empty list.
        out[i] = std::clamp<uint8_t>((*curve)[i], 1, 127);
        if (out[i] != i + 1) identity = false;
    }
    // Giving the identity curve a single form lets two presets compare equal whether it was
    // spelled out or left empty.
    if (identity) return std::vector<uint8_t>{};
    return out;
}

std::optional<double> LayerPreset::normalizedEnvelopeTime(std::optional<double> ms, double upper) {
    // A non-finite time becomes absent, whereas a non-finite key tilt becomes 0.
    if (!ms || !std::isfinite(*ms)) return std::nullopt;
    // Rounded to whole milliseconds, then clamped: 12.5 gives 13, -3 gives 0, and 2400 with an
    // upper limit of 2000 gives 2000.
    return clampTo(std::round(*ms), 0, upper);
}

std::optional<double> LayerPreset::normalizedKeyTilt(std::optional<double> tilt) { return clampedOr(tilt, -1, 1, 0); }

Json LayerPreset::toJson() const {
    // The effect list is written even when empty, as [] and not as null.
    Json fx = Json::array();
    for (const auto& slot : effects) fx.push_back(slot.toJson());
    Json out{{"name", name},
             {"soundID", soundID},
             {"volumeDb", json::fromFloat(volumeDb)},
             {"panPos", json::fromFloat(panPos)},
             {"effects", std::move(fx)}};
    if (filter) out["filter"] = filter->toJson();
    catalogue_json::putOptional(out, "script", script);
    catalogue_json::putOptional(out, "ccScript", ccScript);
    catalogue_json::putOptional(out, "glideEnabled", glideEnabled);
    catalogue_json::putOptional(out, "glideTimeMs", glideTimeMs);
    catalogue_json::putOptional(out, "glideTimeAdaptive", glideTimeAdaptive);
    catalogue_json::putOptional(out, "glideTimePerSemitoneMs", glideTimePerSemitoneMs);
    if (glideCurve) out["glideCurve"] = std::string(toString(*glideCurve));
    catalogue_json::putOptional(out, "glideRangeSemitones", glideRangeSemitones);
    if (glideSamplePolicy) out["glideSamplePolicy"] = std::string(toString(*glideSamplePolicy));
    catalogue_json::putOptional(out, "soundAttackMs", soundAttackMs);
    catalogue_json::putOptional(out, "soundReleaseMs", soundReleaseMs);
    catalogue_json::putOptional(out, "reverseSound", reverseSound);
    // An empty curve is written as [], which keeps the identity curve apart from an absent one
    // when the preset is read back.
    if (velocityCurve) {
        Json curve = Json::array();
        for (uint8_t v : *velocityCurve) curve.push_back(v);
        out["velocityCurve"] = std::move(curve);
    }
    catalogue_json::putOptional(out, "velocityKeyTilt", velocityKeyTilt);
    return out;
}

LayerPreset LayerPreset::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    LayerPreset l;
    l.name = r.get<std::string>("name", "");
    // The four basic values have defaults, so a preset without them still loads, as a nameless
    // "gm-0" layer with volume and pan at 0.
    l.soundID = r.get<std::string>("soundID", "gm-0");
    l.volumeDb = r.get<float>("volumeDb", 0.0f);
    l.panPos = r.get<float>("panPos", 0.0f);
    l.effects = r.objects("effects", [](const JsonReader& e) { return EffectSlot::fromJson(e.json(), e.path()); });
    if (const Json* f = r.find("filter")) l.filter = LayerFilter::fromJson(*f, r.pathOf("filter"));
    l.script = r.optional<std::string>("script");
    l.ccScript = r.optional<std::string>("ccScript");
    l.glideEnabled = r.optional<bool>("glideEnabled");
    // Non-finite glide values fall back to the track's defaults.
    l.glideTimeMs = clampedOr(r.optional<double>("glideTimeMs"), 0, 2000, 80);
    l.glideTimeAdaptive = r.optional<bool>("glideTimeAdaptive");
    // A stored 1 is raised to 2 and 100 is lowered to 60, but a missing key stays absent and does
    // not become 12.
    l.glideTimePerSemitoneMs = clampedOr(r.optional<double>("glideTimePerSemitoneMs"), 2, 60, 12);
    l.glideCurve = tolerantEnum<GlideCurve>(r, "glideCurve");
    l.glideRangeSemitones = clampedOr(r.optional<double>("glideRangeSemitones"), 1, 24, 12);
    l.glideSamplePolicy = tolerantEnum<GlideSamplePolicy>(r, "glideSamplePolicy");
    l.soundAttackMs = normalizedEnvelopeTime(r.optional<double>("soundAttackMs"), 2000);
    l.soundReleaseMs = normalizedEnvelopeTime(r.optional<double>("soundReleaseMs"), 5000);
    l.reverseSound = r.optional<bool>("reverseSound");
    // The key is tested first because an empty list would mean the identity curve, while a missing
    // key must leave the curve absent.
    if (r.has("velocityCurve")) l.velocityCurve = normalizedPresetCurve(r.list<uint8_t>("velocityCurve"));
    l.velocityKeyTilt = normalizedKeyTilt(r.optional<double>("velocityKeyTilt"));
    return l;
}

// Texts compare by canonical equivalence and numbers exactly. An absent value differs from a
// present one even when that equals a fallback: no glideTimeMs is not the same as 80. A new field
// has to be added here as well as in toJson and fromJson, or presets that differ in it would count
// as equal.
bool LayerPreset::operator==(const LayerPreset& o) const {
    using catalogue_text::equal;
    return equal(name, o.name) && equal(soundID, o.soundID) && volumeDb == o.volumeDb && panPos == o.panPos &&
           effects == o.effects && filter == o.filter && equal(script, o.script) && equal(ccScript, o.ccScript) &&
           glideEnabled == o.glideEnabled && glideTimeMs == o.glideTimeMs && glideTimeAdaptive == o.glideTimeAdaptive &&
           glideTimePerSemitoneMs == o.glideTimePerSemitoneMs && glideCurve == o.glideCurve &&
           glideRangeSemitones == o.glideRangeSemitones && glideSamplePolicy == o.glideSamplePolicy &&
           soundAttackMs == o.soundAttackMs && soundReleaseMs == o.soundReleaseMs && reverseSound == o.reverseSound &&
           velocityCurve == o.velocityCurve && velocityKeyTilt == o.velocityKeyTilt;
}

}  // namespace qarn
