/*
 * Packs a preset's summary and playable content with a schema version into one JSON object, and
 * reads it back by handing each part to its own decoder.
 */
#include "model/catalogue/OfficialPresetPayload.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json OfficialPresetPayload::toJson() const {
    return Json{{"schemaVersion", schemaVersion}, {"summary", summary.toJson()}, {"payload", payload.toJson()}};
}

OfficialPresetPayload OfficialPresetPayload::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // The type has no default constructor, so all parts are decoded into locals first.
    int64_t schemaVersion = r.get<int64_t>("schemaVersion", 1);
    auto summary = r.object("summary",
                            [](const JsonReader& s) { return TrackPresetSummary::fromJson(s.json(), s.path()); });
    auto payload = r.object("payload", [](const JsonReader& p) { return PresetPayload::fromJson(p.json(), p.path()); });
    return OfficialPresetPayload(schemaVersion, std::move(summary), std::move(payload));
}

}  // namespace qarn
