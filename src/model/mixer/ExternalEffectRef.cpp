/*
 * Converts a hosted plug-in reference to and from JSON and compares two of them. Parameter values
 * are delegated to effect_param_map, and the saved state travels as Base64 text.
 */
#include "model/mixer/ExternalEffectRef.h"

#include <nlohmann/json.hpp>

#include "model/mixer/EffectParamMap.h"
#include "model/mixer/TextRules.h"
#include "platform/Base64.h"
#include "platform/Json.h"

namespace qarn {

Json ExternalEffectRef::toJson() const {
    Json j = Json::object();
    j["format"] = std::string(toString(format));
    j["fingerprint"] = fingerprint;
    j["params"] = effect_param_map::toJson(params);
    // Tests presence, not size, so an empty state is still written and stays distinct from no
    // state.
    if (stateBlob) j["stateBlob"] = Base64::encode(*stateBlob);
    j["pluginVersion"] = pluginVersion;
    j["displayName"] = displayName;
    j["manufacturerName"] = manufacturerName;
    return j;
}

ExternalEffectRef ExternalEffectRef::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    ExternalEffectRef ref;
    ref.format = r.requireEnum<PluginFormat>("format", fromString<PluginFormat>);
    ref.fingerprint = r.require<std::string>("fingerprint");
    // Passing the nested path along lets a problem inside the parameters be located from the
    // document's root.
    ref.params = effect_param_map::fromJson(r.require<Json>("params"), r.pathOf("params"));
    if (auto blob = r.optional<std::string>("stateBlob")) {
        ref.stateBlob = Base64::decode(*blob);
        // Undecodable text is reported as a failure, since an empty optional would otherwise look
        // like a plug-in that had no saved state.
        if (!ref.stateBlob) r.fail("stateBlob", "invalid Base64 data");
    }
    ref.pluginVersion = r.require<std::string>("pluginVersion");
    ref.displayName = r.require<std::string>("displayName");
    ref.manufacturerName = r.require<std::string>("manufacturerName");
    return ref;
}

// Text fields go through canonicallyEqual instead of a plain string comparison; the state is
// compared byte for byte.
bool ExternalEffectRef::operator==(const ExternalEffectRef& other) const {
    using text_rules::canonicallyEqual;
    return format == other.format && canonicallyEqual(fingerprint, other.fingerprint) && params == other.params &&
           stateBlob == other.stateBlob && canonicallyEqual(pluginVersion, other.pluginVersion) &&
           canonicallyEqual(displayName, other.displayName) &&
           canonicallyEqual(manufacturerName, other.manufacturerName);
}

}  // namespace qarn
