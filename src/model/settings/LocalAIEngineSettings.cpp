#include "model/settings/LocalAIEngineSettings.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json LocalAIEngineSettings::toJson() const {
    Json json = Json::object();
    json["enabled"] = enabled;
    json["modelPath"] = modelPath;
    json["contextSize"] = contextSize;
    json["contextAuto"] = contextAuto;
    return json;
}

LocalAIEngineSettings LocalAIEngineSettings::fromJson(const Json& json, const std::string& path) {
    // A key left out of a hand edit takes its default rather than failing the whole settings file.
    JsonReader reader(json, path);
    const LocalAIEngineSettings base;
    LocalAIEngineSettings settings;
    settings.enabled = reader.get<bool>("enabled", base.enabled);
    settings.modelPath = reader.get<std::string>("modelPath", base.modelPath);
    settings.contextSize = reader.get<int64_t>("contextSize", base.contextSize);
    settings.contextAuto = reader.get<bool>("contextAuto", base.contextAuto);
    return settings;
}

}  // namespace qarn
