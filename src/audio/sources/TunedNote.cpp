/*
 * Converts a tuned note and the points of its bend curve to JSON and back. Both directions spell
 * the same key names, so a key changed on one side has to change on the other or saved notes stop
 * loading.
 */
#include "audio/sources/TunedNote.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json BendPoint::toJSON() const { return {{"u", u}, {"semis", semis}}; }

BendPoint BendPoint::fromJSON(const JsonReader& r) { return {r.require<double>("u"), r.require<double>("semis")}; }

Json TunedNote::toJSON() const {
    Json points = Json::array();
    for (const auto& p : bend) points.push_back(p.toJSON());
    return {{"index", index},           {"startSec", startSec}, {"endSec", endSec},
            {"centerMidi", centerMidi}, {"targetSemis", targetSemis}, {"muted", muted},
            {"gain", json::fromFloat(gain)}, {"straighten", json::fromFloat(straighten)}, {"bend", std::move(points)}};
}

TunedNote TunedNote::fromJSON(const JsonReader& r) {
    TunedNote n;
    n.index = r.require<int64_t>("index");
    n.startSec = r.require<double>("startSec");
    n.endSec = r.require<double>("endSec");
    n.centerMidi = r.require<double>("centerMidi");
    n.targetSemis = r.require<int64_t>("targetSemis");
    n.muted = r.require<bool>("muted");
    n.gain = r.require<float>("gain");
    n.straighten = r.require<float>("straighten");
    // An absent "bend" is reported as a missing key; toJSON writes an empty array for a note
    // without points, so the key is there even then.
    if (!r.has("bend")) r.fail("bend", "missing key");
    n.bend = r.objects("bend", BendPoint::fromJSON, true);
    return n;
}

}  // namespace qarn
