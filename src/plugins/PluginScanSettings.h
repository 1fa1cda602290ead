#pragma once
// The user's extra VST3 folders, kept in "plugin-scan-settings.json" beside the plug-in catalogue.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

using Json = nlohmann::json;

struct PluginScanSettings {
    static constexpr const char* fileName = "plugin-scan-settings.json";

    std::vector<std::string> customVST3Roots;

    // {"customVST3Roots": [...]}; the key is required when reading. Throws JsonError.
    Json toJson() const;
    static PluginScanSettings fromJson(const Json& json, const std::string& path = {});
    // The file's content and back; decode throws JsonError.
    std::string encode() const;
    static PluginScanSettings decode(std::string_view bytes);

    // The folders as they are stored: one trailing "/" taken off each, empty ones dropped, order and
    // repeats kept.
    static std::vector<std::string> normalizedRoots(const std::vector<std::string>& roots);
    // Why a folder cannot be added, or nothing. The scanner receives its folders joined by ":", so
    // a folder whose path holds one would arrive as two.
    static std::optional<std::string> refusal(std::string_view root);

    bool operator==(const PluginScanSettings&) const = default;
};

}  // namespace qarn
