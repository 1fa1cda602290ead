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
    JsonReader reader(json, path);
    LocalAIEngineSettings settings;
    settings.enabled = reader.require<bool>("enabled");
    settings.modelPath = reader.require<std::string>("modelPath");
    settings.contextSize = reader.require<int64_t>("contextSize");
    settings.contextAuto = reader.require<bool>("contextAuto");
    return settings;
}

}  // namespace qarn
