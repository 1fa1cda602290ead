#include "model/settings/VocalSynthSettings.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json VocalSynthSettings::toJson() const {
    Json json = Json::object();
    json["enabled"] = enabled;
    json["pythonPath"] = pythonPath;
    json["voicebankPath"] = voicebankPath;
    json["steps"] = steps;
    return json;
}

VocalSynthSettings VocalSynthSettings::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    VocalSynthSettings settings;
    settings.enabled = reader.require<bool>("enabled");
    settings.pythonPath = reader.require<std::string>("pythonPath");
    settings.voicebankPath = reader.require<std::string>("voicebankPath");
    settings.steps = reader.require<int64_t>("steps");
    return settings;
}

}  // namespace qarn
