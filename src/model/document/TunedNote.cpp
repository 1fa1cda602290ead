/*
 * Converts analysed vocal notes and their bend points to JSON and back. Every field is written and
 * every field is required on reading, so an incomplete note is refused instead of being filled
 * with defaults.
 */
#include "model/document/TunedNote.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json BendPoint::toJson() const { return {{"u", u}, {"semis", semis}}; }

BendPoint BendPoint::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return {r.require<double>("u"), r.require<double>("semis")};
}

Json TunedNote::toJson() const {
    // A note without bends still writes an empty array, because fromJson insists on the key.
    Json points = Json::array();
    for (const auto& p : bend) points.push_back(p.toJson());
    return {{"index", index},
            {"startSec", startSec},
            {"endSec", endSec},
            {"centerMidi", centerMidi},
            {"targetSemis", targetSemis},
            {"muted", muted},
            {"gain", json::fromFloat(gain)},
            {"straighten", json::fromFloat(straighten)},
            {"bend", std::move(points)}};
}

TunedNote TunedNote::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TunedNote n;
    n.index = r.require<int64_t>("index");
    n.startSec = r.require<double>("startSec");
    n.endSec = r.require<double>("endSec");
    n.centerMidi = r.require<double>("centerMidi");
    n.targetSemis = r.require<int64_t>("targetSemis");
    n.muted = r.require<bool>("muted");
    n.gain = r.require<float>("gain");
    n.straighten = r.require<float>("straighten");
    // Checked separately so that a missing key is an error while an empty list is accepted as a
    // note without bends.
    if (!r.has("bend")) r.fail("bend", "missing key");
    n.bend = r.listOf("bend", BendPoint::fromJson, true);
    return n;
}

}  // namespace qarn
