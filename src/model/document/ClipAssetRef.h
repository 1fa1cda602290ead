#pragma once
#include <string>

#include "platform/Json.h"

namespace qarn {

// The audio file a clip plays: a project asset by identifier, or an outside file by absolute path.
struct ClipAssetRef {
    enum class Kind { project, external };

    Kind kind = Kind::project;
    std::string value;  // asset identifier or absolute path

    static ClipAssetRef project(std::string assetID) { return {Kind::project, std::move(assetID)}; }
    static ClipAssetRef external(std::string absolutePath) { return {Kind::external, std::move(absolutePath)}; }

    // "p:<asset id>" or "e:<path>".
    std::string storageDescription() const { return (kind == Kind::project ? "p:" : "e:") + value; }

    Json toJson() const;
    static ClipAssetRef fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ClipAssetRef&) const = default;
};

}  // namespace qarn

template <> struct std::hash<qarn::ClipAssetRef> {
    size_t operator()(const qarn::ClipAssetRef& ref) const noexcept {
        return std::hash<std::string>{}(ref.value) * 31 + static_cast<size_t>(ref.kind);
    }
};
