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
    // This object is set up by hand: a key left out takes its default rather than failing the
    // whole settings file.
    JsonReader reader(json, path);
    const VocalSynthSettings base;
    VocalSynthSettings settings;
    settings.enabled = reader.get<bool>("enabled", base.enabled);
    settings.pythonPath = reader.get<std::string>("pythonPath", base.pythonPath);
    settings.voicebankPath = reader.get<std::string>("voicebankPath", base.voicebankPath);
    settings.steps = reader.get<int64_t>("steps", base.steps);
    return settings;
}

}  // namespace qarn
