/*
 * Builds one chat-completions service entry and converts it to and from JSON. Construction from
 * parts normalises the endpoint, while read() uses a second constructor that leaves it as stored.
 * Since toJson() omits the key, an entry that had one compares unequal to its copy read back.
 */
#include "model/settings/AICloudProvider.h"

#include <nlohmann/json.hpp>

#include "platform/Unicode.h"

namespace qarn {

namespace {
constexpr std::string_view completionsSuffix = "/chat/completions";
}

AICloudProvider::AICloudProvider(std::string id, std::string name, std::string endpoint, std::string apiKey,
                                 std::string model, std::vector<std::string> availableModels)
    : name(std::move(name)), endpoint(normalizeEndpoint(endpoint)), apiKey(std::move(apiKey)), model(std::move(model)),
      availableModels(std::move(availableModels)), id_(std::move(id)) {}

std::string AICloudProvider::normalizeEndpoint(std::string_view endpoint) {
    std::string text = unicode::trimmed(endpoint);
    // Returns before the suffix is added, so an unset endpoint remains recognisable as empty.
    if (text.empty()) return text;
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Slashes must be gone by now: "host/v1/chat/completions/" would otherwise fail this test and
    // get the suffix twice. "host/v1/" becomes "host/v1/chat/completions".
    if (!text.ends_with(completionsSuffix)) text += completionsSuffix;
    return text;
}

Json AICloudProvider::toJson() const {
    Json json = Json::object();
    json["id"] = id_;
    json["name"] = name;
    json["endpoint"] = endpoint;
    json["model"] = model;
    json["availableModels"] = availableModels;
    return json;
}

AICloudProvider AICloudProvider::fromJson(const Json& json, const std::string& path) {
    return read(JsonReader(json, path));
}

AICloudProvider AICloudProvider::read(const JsonReader& reader) {
    // The Verbatim tag selects the constructor that skips normalizeEndpoint().
    AICloudProvider provider(Verbatim{}, reader.require<std::string>("id"));
    provider.name = reader.require<std::string>("name");
    provider.endpoint = reader.require<std::string>("endpoint");
    provider.model = reader.require<std::string>("model");
    provider.availableModels = reader.list<std::string>("availableModels");
    return provider;
}

}  // namespace qarn
