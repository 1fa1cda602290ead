/*
 * Implements an effect slot, which is a built-in effect, a hosted external one or a retired one,
 * together with its mix and enabled state. The kind decides where parameters live: a built-in uses
 * the slot's own map, an external effect the map inside its reference, and a retired effect has
 * none to read or set. paramValue and withParam hide that difference. The JSON functions write the
 * kind as an object keyed by its form and read it back by trying the forms in turn.
 */
#include "model/mixer/EffectSlot.h"

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "model/mixer/EffectParamDef.h"
#include "model/mixer/MixerJson.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// An equaliser gets all 80 entries this way, while the constructors that take a map keep it
// exactly as given.
EffectParamMap factoryParams(EffectType type) {
    EffectParamMap params;
    for (const EffectParamDef& def : EffectParamDef::defaults(type)) params[def.key] = def.defaultValue;
    return params;
}

// Wraps a payload as {"_0": payload}, the shape kindFromJson expects under "builtin" and
// "external".
Json unlabelledPayload(Json payload) {
    Json j = Json::object();
    j["_0"] = std::move(payload);
    return j;
}

}  // namespace

EffectSlot::EffectSlot(EffectType type) : kind(Builtin{type}), params(factoryParams(type)), mix(factoryMix(type)) {}

EffectSlot::EffectSlot(EffectType type, EffectParamMap params_, float mix_)
    : kind(Builtin{type}), params(std::move(params_)), mix(mix_) {}

EffectSlot::EffectSlot(Kind kind_, EffectParamMap params_, float mix_)
    : kind(std::move(kind_)), params(std::move(params_)), mix(mix_) {}

EffectSlot::EffectSlot(UUID id_, Kind kind_, bool isEnabled_, EffectParamMap params_, float mix_)
    : id(id_), kind(std::move(kind_)), isEnabled(isEnabled_), params(std::move(params_)), mix(mix_) {}

// Reverb starts at 30% mix and the other types at full.
float EffectSlot::factoryMix(EffectType type) { return type == EffectType::reverb ? 0.3f : 1.0f; }

std::optional<EffectType> EffectSlot::builtinType() const {
    if (const auto* b = std::get_if<Builtin>(&kind)) return b->type;
    return std::nullopt;
}

// The pointer leads into this slot's kind, so it ends with the slot or when the kind is replaced.
const ExternalEffectRef* EffectSlot::externalRef() const {
    if (const auto* e = std::get_if<External>(&kind)) return &e->ref;
    return nullptr;
}

bool EffectSlot::isExternal() const { return std::holds_alternative<External>(kind); }
bool EffectSlot::isRetiredCustom() const { return std::holds_alternative<RetiredCustom>(kind); }

bool EffectSlot::supportsMix() const {
    // The namespace is needed because the member of the same name hides the free function;
    // displayName below has the same need.
    if (const auto* b = std::get_if<Builtin>(&kind)) return qarn::supportsMix(b->type);
    return isExternal();
}

std::string EffectSlot::displayName() const {
    if (const auto* b = std::get_if<Builtin>(&kind)) return std::string(qarn::displayName(b->type));
    if (const auto* e = std::get_if<External>(&kind)) return e->ref.displayName;
    return L10n::shared().t("fx.retiredEffect");
}

float EffectSlot::paramValue(std::string_view key, float fallback) const {
    const EffectParamMap* map = nullptr;
    if (std::holds_alternative<Builtin>(kind)) map = &params;
    if (const auto* e = std::get_if<External>(&kind)) map = &e->ref.params;
    // Still null for a retired effect, which therefore answers with the fallback for any key.
    if (!map) return fallback;
    auto it = map->find(std::string(key));
    return it == map->end() ? fallback : it->second;
}

// The copy keeps the slot's identifier. The value is stored without clamping, and an unknown key
// is added; a retired effect comes back unchanged.
EffectSlot EffectSlot::withParam(const std::string& key, float value) const {
    EffectSlot copy = *this;
    if (std::holds_alternative<Builtin>(copy.kind)) copy.params[key] = value;
    if (auto* e = std::get_if<External>(&copy.kind)) e->ref.params[key] = value;
    return copy;
}

Json EffectSlot::kindToJson(const Kind& kind) {
    Json j = Json::object();
    if (const auto* b = std::get_if<Builtin>(&kind)) {
        j["builtin"] = unlabelledPayload(std::string(toString(b->type)));
    } else if (const auto* e = std::get_if<External>(&kind)) {
        j["external"] = unlabelledPayload(e->ref.toJson());
    } else {
        // The key alone carries the meaning; its value is null and is not looked at when reading.
        j["retiredCustom"] = nullptr;
    }
    return j;
}

EffectSlot::Kind EffectSlot::kindFromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    // A payload that does not decode falls through to the next form: a type name written by a
    // newer version still opens when the same object carries another readable form.
    if (const Json* builtin = r.find("builtin")) {
        try {
            const JsonReader payload(*builtin, r.pathOf("builtin"));
            // An unknown type name gives no value rather than an error, so it also moves on to the
            // next form.
            if (auto type = fromString<EffectType>(payload.require<std::string>("_0"))) return Builtin{*type};
        } catch (const JsonError&) {}
    }
    if (const Json* external = r.find("external")) {
        try {
            const JsonReader payload(*external, r.pathOf("external"));
            return External{ExternalEffectRef::fromJson(payload.require<Json>("_0"), payload.pathOf("_0"))};
        } catch (const JsonError&) {}
    }
    // Older files stored retired effects as "custom" with a payload that is no longer read.
    if (json.contains("custom") || json.contains("retiredCustom")) return RetiredCustom{};
    // Reached when no form was readable, including when "builtin" is present but its type is
    // unknown and no other form follows.
    throw JsonError(path, "EffectSlot.Kind 缺少 builtin/external/retiredCustom 键");
}

Json EffectSlot::toJson() const {
    Json j = Json::object();
    j["id"] = id.string();
    j["kind"] = kindToJson(kind);
    // Written for all kinds; an external effect's live values are inside "kind" instead.
    j["params"] = effect_param_map::toJson(params);
    j["mix"] = json::fromFloat(mix);
    j["enabled"] = isEnabled;
    return j;
}

// All five keys are required, and the first failure ends the read with no slot made. Values are
// kept as read, without EffectParamDef::sanitized.
EffectSlot EffectSlot::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    const UUID id = mixer_json::requireUUID(r, "id");
    Kind kind = kindFromJson(r.require<Json>("kind"), r.pathOf("kind"));
    EffectParamMap params = effect_param_map::fromJson(r.require<Json>("params"), r.pathOf("params"));
    const float mix = r.require<float>("mix");
    const bool enabled = r.require<bool>("enabled");
    return EffectSlot(id, std::move(kind), enabled, std::move(params), mix);
}

}  // namespace qarn
