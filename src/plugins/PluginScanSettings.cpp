/*
 * Turns the custom folder list into JSON text and back, and cleans or refuses folders before they
 * are stored. Writing goes from encode through toJson, reading from decode through fromJson, so
 * both sides must agree on the one key.
 */
#include "plugins/PluginScanSettings.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json PluginScanSettings::toJson() const { return Json{{"customVST3Roots", customVST3Roots}}; }

PluginScanSettings PluginScanSettings::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    return PluginScanSettings{reader.list<std::string>("customVST3Roots", true)};
}

std::string PluginScanSettings::encode() const { return json::write(toJson()); }

PluginScanSettings PluginScanSettings::decode(std::string_view bytes) { return fromJson(json::parse(bytes)); }

std::vector<std::string> PluginScanSettings::normalizedRoots(const std::vector<std::string>& roots) {
    std::vector<std::string> normalized;
    normalized.reserve(roots.size());
    for (std::string root : roots) {
        // Only one slash goes: "/a/b//" is kept as "/a/b/", while "/" becomes empty and is dropped
        // by the next check.
        if (!root.empty() && root.back() == '/') root.pop_back();
        if (!root.empty()) normalized.push_back(std::move(root));
    }
    return normalized;
}

std::optional<std::string> PluginScanSettings::refusal(std::string_view root) {
    if (root.find(':') == std::string_view::npos) return std::nullopt;
    return "VST3 文件夹的路径不能含有“:”：" + std::string(root);
}

}  // namespace qarn
