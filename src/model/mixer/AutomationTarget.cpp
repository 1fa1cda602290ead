/*
 * Gives the choice of what a lane drives its value range, text key, JSON form and hash. The active
 * variant case decides each of these, and JSON stores the case as the single key around its
 * payload. Equality and hashing both go by the canonical text of a parameter key, so they have to
 * change together.
 */
#include "model/mixer/AutomationTarget.h"

#include <nlohmann/json.hpp>

#include <array>

#include "model/mixer/MixerJson.h"
#include "model/mixer/TextRules.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// In the order of the variant's cases: toJson indexes this with value.index() and fromJson
// switches on the position, so a reordered entry would write or read one target as another.
constexpr std::array<const char*, 4> kCaseKeys{"volume", "pan", "effectParam", "effectMix"};

}  // namespace

bool AutomationTarget::EffectParam::operator==(const EffectParam& other) const {
    return slotID == other.slotID && text_rules::canonicallyEqual(key, other.key);
}

AutomationValueDomain AutomationTarget::valueDomain() const {
    return std::holds_alternative<Volume>(value) ? AutomationValueDomain::volumeDb
                                                 : AutomationValueDomain::normalized01;
}

std::string AutomationTarget::automationKey() const {
    if (std::holds_alternative<Volume>(value)) return "volume";
    if (std::holds_alternative<Pan>(value)) return "pan";
    if (const auto* p = std::get_if<EffectParam>(&value)) return "fx:" + p->slotID.string() + ":" + p->key;
    return "fxmix:" + std::get<EffectMix>(value).slotID.string();
}

Json AutomationTarget::toJson() const {
    // Stays empty for volume and pan, which gives {"volume": {}}.
    Json inner = Json::object();
    if (const auto* p = std::get_if<EffectParam>(&value)) {
        inner["slotID"] = p->slotID.string();
        inner["key"] = p->key;
    } else if (const auto* m = std::get_if<EffectMix>(&value)) {
        inner["slotID"] = m->slotID.string();
    }
    Json j = Json::object();
    j[kCaseKeys[value.index()]] = std::move(inner);
    return j;
}

AutomationTarget AutomationTarget::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    int found = -1;
    int count = 0;
    // Other keys are ignored; with none or several of these four the target is not determined, and
    // the check below throws.
    for (size_t i = 0; i < kCaseKeys.size(); ++i) {
        if (json.contains(kCaseKeys[i])) {
            found = static_cast<int>(i);
            ++count;
        }
    }
    if (count != 1) throw JsonError(path, "Invalid number of keys found, expected one.");
    const char* caseKey = kCaseKeys[static_cast<size_t>(found)];
    const Json& innerJson = json[caseKey];
    // Checked for volume and pan as well, although nothing inside their object is read.
    if (!innerJson.is_object()) r.fail(caseKey, "expected an object");
    const JsonReader inner(innerJson, r.pathOf(caseKey));
    switch (found) {
        case 0: return volume();
        case 1: return pan();
        case 2: {
            const UUID slot = mixer_json::requireUUID(inner, "slotID");
            return effectParam(slot, inner.require<std::string>("key"));
        }
        default: return effectMix(mixer_json::requireUUID(inner, "slotID"));
    }
}

}  // namespace qarn

size_t std::hash<qarn::AutomationTarget>::operator()(const qarn::AutomationTarget& target) const noexcept {
    size_t h = target.discriminator();
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (const auto* p = std::get_if<qarn::AutomationTarget::EffectParam>(&target.value)) {
        mix(std::hash<qarn::UUID>{}(p->slotID));
        // Equal keys may be spelled differently and equal targets must hash alike, so the
        // canonical form is hashed, not the raw text.
        mix(std::hash<std::string>{}(qarn::text_rules::canonicalForm(p->key)));
    } else if (const auto* m = std::get_if<qarn::AutomationTarget::EffectMix>(&target.value)) {
        mix(std::hash<qarn::UUID>{}(m->slotID));
    }
    return h;
}
