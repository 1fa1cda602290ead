/*
 * Pairs a preset's summary with its payload in JSON, telling a missing payload key from a null one
 * when reading.
 */
#include "model/catalogue/PresetPackEntry.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json PresetPackEntry::toJson() const { return Json{{"summary", summary.toJson()}, {"payload", payload.toJson()}}; }

PresetPackEntry PresetPackEntry::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    auto summary = r.object("summary",
                            [](const JsonReader& s) { return TrackPresetSummary::fromJson(s.json(), s.path()); });
    const Json* payload = r.find("payload");
    // A null payload is no object and no text either.
    if (!payload) {
        // `find` yields no value for a null as well as for an absent key, so `contains` separates
        // the two: {} is reported as a missing key, {"payload": null} as a coding error.
        if (!r.json().contains("payload")) r.fail("payload", "missing key");
        throw PresetPackPayloadCodingError(r.pathOf("payload"));
    }
    return PresetPackEntry(std::move(summary), PresetPackPayload::fromJson(*payload, r.pathOf("payload")));
}

}  // namespace qarn
