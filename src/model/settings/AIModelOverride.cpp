/*
 * Converts model overrides to and from JSON so that absence survives the round trip: an unset
 * field leaves out its key, and a missing key reads back as unset.
 */
#include "model/settings/AIModelOverride.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json AIModelOverride::toJson() const {
    Json json = Json::object();
    if (contextWindow) json["contextWindow"] = *contextWindow;
    if (maxOutputTokens) json["maxOutputTokens"] = *maxOutputTokens;
    // Tests presence, not the value, so an explicit false is still written.
    if (supportsImage) json["supportsImage"] = *supportsImage;
    return json;
}

AIModelOverride AIModelOverride::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    AIModelOverride value;
    value.contextWindow = reader.optional<int64_t>("contextWindow");
    value.maxOutputTokens = reader.optional<int64_t>("maxOutputTokens");
    value.supportsImage = reader.optional<bool>("supportsImage");
    return value;
}

}  // namespace qarn
