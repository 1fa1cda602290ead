#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

// One chat-completions service the user set up with a key of their own. The key lives in memory
// and in the credential store, never in JSON.
class AICloudProvider {
public:
    // The endpoint goes through normalizeEndpoint(); everything else is stored as given.
    AICloudProvider(std::string id, std::string name, std::string endpoint, std::string apiKey, std::string model,
                    std::vector<std::string> availableModels);

    // Trimmed of white space and line breaks; empty stays empty; trailing "/" removed; then
    // "/chat/completions" appended unless the text already ends with it.
    static std::string normalizeEndpoint(std::string_view endpoint);

    const std::string& id() const { return id_; }

    std::string name;
    std::string endpoint;
    std::string apiKey;
    std::string model;
    std::vector<std::string> availableModels;

    // "id", "name", "endpoint" (as stored), "model", "availableModels"; never the key.
    Json toJson() const;
    // The four first keys required, "availableModels" optional; the endpoint is taken verbatim and
    // the key is empty.
    static AICloudProvider fromJson(const Json& json, const std::string& path = {});
    static AICloudProvider read(const JsonReader& reader);

    friend bool operator==(const AICloudProvider&, const AICloudProvider&) = default;

private:
    struct Verbatim {};
    AICloudProvider(Verbatim, std::string id) : id_(std::move(id)) {}

    std::string id_;
};

}  // namespace qarn
