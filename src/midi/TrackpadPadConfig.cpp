/*
 * Gives the pad's zones, axis functions and whole configuration their text and JSON forms. The
 * configuration's toJson and fromJson hand each axis to the axis function's own pair, and `axis`
 * decides between a stored value and a fallback. A missing key is tolerated, but a key that is
 * present with malformed content fails the read with the path to it.
 */
#include "midi/TrackpadPadConfig.h"

#include <nlohmann/json.hpp>

namespace qarn {

std::string_view toString(TrackpadPadZone zone) {
    switch (zone) {
        case TrackpadPadZone::leftStrip: return "leftStrip";
        case TrackpadPadZone::rightStrip: return "rightStrip";
        case TrackpadPadZone::topBand: return "topBand";
        case TrackpadPadZone::bottomBand: return "bottomBand";
        case TrackpadPadZone::center: return "center";
    }
    return "center";
}

std::optional<TrackpadPadZone> trackpadPadZoneFromString(std::string_view text) {
    // Searches through toString, so the names live in one place. The match is exact, including
    // case, and a zone absent from allTrackpadPadZones would not be found.
    for (TrackpadPadZone zone : allTrackpadPadZones)
        if (toString(zone) == text) return zone;
    return std::nullopt;
}

Json TrackpadPadAxisFunction::toJson() const {
    switch (kind_) {
        case Kind::off: return json::caseObject("off", nullptr);
        case Kind::pitchBend: return json::caseObject("pitchBend", nullptr);
        case Kind::cc: {
            Json payload = Json::object();
            payload["_0"] = controller_;
            return json::caseObject("cc", std::move(payload));
        }
        case Kind::sustain: return json::caseObject("sustain", nullptr);
    }
    return json::caseObject("off", nullptr);
}

// Expects an object with one known case name as its key: {"cc": {"_0": 11}} reads as controller
// 11. The other cases take nothing from their payload.
TrackpadPadAxisFunction TrackpadPadAxisFunction::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    static constexpr std::pair<std::string_view, Kind> cases[] = {
        {"off", Kind::off}, {"pitchBend", Kind::pitchBend}, {"cc", Kind::cc}, {"sustain", Kind::sustain}};
    const Json* payload = nullptr;
    std::string_view name;
    Kind kind = Kind::off;
    int counted = 0;
    // Goes through all the cases without stopping at the first match, so that two names in one
    // object are noticed. Keys that are not case names are not counted.
    for (const auto& [caseName, caseKind] : cases) {
        auto it = json.find(caseName);
        if (it == json.end()) continue;
        ++counted;
        payload = &*it;
        name = caseName;
        kind = caseKind;
    }
    // Must come before the payload is dereferenced: with no known name, payload is still null. An
    // object with both "off" and "cc" counts 2 and is refused as well.
    if (counted != 1) throw JsonError(path, "Invalid number of keys found, expected one.");
    JsonReader inner(*payload, reader.pathOf(name));
    if (kind == Kind::cc) return cc(inner.require<uint8_t>("_0"));
    return {kind, 0};
}

namespace {

TrackpadPadAxisFunction axis(const JsonReader& reader, const char* key, TrackpadPadAxisFunction fallback) {
    const Json* value = reader.find(key);
    return value ? TrackpadPadAxisFunction::fromJson(*value, reader.pathOf(key)) : fallback;
}

}  // namespace

// Writes every field even when it equals its default. For the right strip this matters, since
// fromJson reads a missing one as off and not as the default.
Json TrackpadPadConfig::toJson() const {
    Json json = Json::object();
    json["leftStrip"] = leftStrip.toJson();
    json["rightStrip"] = rightStrip.toJson();
    json["topBand"] = topBand.toJson();
    json["bottomBand"] = bottomBand.toJson();
    json["centerX"] = centerX.toJson();
    json["centerY"] = centerY.toJson();
    json["pressureEnabled"] = pressureEnabled;
    json["pressureCC"] = pressureCC;
    return json;
}

TrackpadPadConfig TrackpadPadConfig::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    // The fallbacks come from a default-constructed configuration, so a change to the defaults
    // also changes how files that lack a key are read.
    const TrackpadPadConfig base;
    TrackpadPadConfig config;
    config.leftStrip = axis(reader, "leftStrip", base.leftStrip);
    // Older files had no right strip: it stays silent rather than taking the default controller.
    config.rightStrip = axis(reader, "rightStrip", TrackpadPadAxisFunction::off());
    config.topBand = axis(reader, "topBand", base.topBand);
    config.bottomBand = axis(reader, "bottomBand", base.bottomBand);
    config.centerX = axis(reader, "centerX", base.centerX);
    config.centerY = axis(reader, "centerY", base.centerY);
    config.pressureEnabled = reader.get<bool>("pressureEnabled", base.pressureEnabled);
    config.pressureCC = reader.get<uint8_t>("pressureCC", base.pressureCC);
    return config;
}

}  // namespace qarn
