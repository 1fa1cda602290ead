#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "model/catalogue/OfficialContentKind.h"
#include "model/catalogue/OfficialContentPayload.h"
#include "model/catalogue/OfficialContentTemplateMeta.h"

namespace qarn {

using Json = nlohmann::json;

// One entry of the official content catalogue, as sent by the service and kept in the mirror.
struct OfficialContentItem {
    std::string id;
    OfficialContentKind kind = OfficialContentKind::trackPreset;
    int64_t revision = 1;
    int64_t seq = 0;
    bool deleted = false;
    std::optional<std::string> updatedAt;
    std::optional<OfficialContentPayload> payload;
    std::optional<OfficialContentTemplateMeta> meta;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::optional<int64_t> sizeBytes;

    OfficialContentItem(std::string id, OfficialContentKind kind, int64_t revision, int64_t seq, bool deleted,
                        std::optional<std::string> updatedAt = std::nullopt,
                        std::optional<OfficialContentPayload> payload = std::nullopt,
                        std::optional<OfficialContentTemplateMeta> meta = std::nullopt,
                        std::optional<std::string> url = std::nullopt, std::optional<std::string> sha256 = std::nullopt,
                        std::optional<int64_t> sizeBytes = std::nullopt);

    const std::optional<OfficialContentTemplateMeta>& templateMeta() const { return meta; }
    // The track-preset content; nothing for a preset set or without payload.
    std::optional<OfficialPresetPayload> presetPayload() const;

    // "id" and "kind" required; the kind decides whether "payload" or "meta" is read.
    Json toJson() const;
    static OfficialContentItem fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialContentItem& other) const;
};

}  // namespace qarn
