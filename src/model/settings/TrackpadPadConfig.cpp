/*
 * Converts the pad's configuration to and from JSON, and finds and resolves controller numbers
 * sent by more than one source. Both conflict methods walk the axes through one shared list, whose
 * order decides which axis keeps a disputed number. Pressure comes after the axes, and sustain
 * counts as controller 64. Reading does not resolve conflicts; that takes a separate call, which
 * returns a changed copy.
 */
#include "model/settings/TrackpadPadConfig.h"

#include <algorithm>
#include <map>
#include <set>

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
    // Compares with toString's own names, so the two directions cannot drift apart; the match is
    // case-sensitive.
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

// Counts the known members and ignores others: {"cc": {"_0": 7}, "x": 1} reads as controller 7,
// while {} and an object with both "off" and "cc" throw.
TrackpadPadAxisFunction TrackpadPadAxisFunction::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    static constexpr std::pair<std::string_view, Kind> cases[] = {
        {"off", Kind::off}, {"pitchBend", Kind::pitchBend}, {"cc", Kind::cc}, {"sustain", Kind::sustain}};
    const Json* payload = nullptr;
    std::string_view name;
    Kind kind = Kind::off;
    int counted = 0;
    for (const auto& [caseName, caseKind] : cases) {
        auto it = json.find(caseName);
        if (it == json.end()) continue;
        ++counted;
        payload = &*it;
        name = caseName;
        kind = caseKind;
    }
    if (counted != 1) throw JsonError(path, "Invalid number of keys found, expected one.");
    // The count of one guarantees that payload was set.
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

namespace {

constexpr uint8_t sustainControllerNumber = 64;

// The six axes in walking order, each with the zone it belongs to.
template <class Config> auto axesOf(Config& config) {
    using Axis = std::pair<TrackpadPadZone, decltype(&config.leftStrip)>;
    // The pointers lead into the caller's config, which must outlive the array. A const config
    // yields pointers to const, so one list serves both reading and rewriting.
    return std::array<Axis, 6>{
        Axis{TrackpadPadZone::leftStrip, &config.leftStrip}, Axis{TrackpadPadZone::rightStrip, &config.rightStrip},
        Axis{TrackpadPadZone::topBand, &config.topBand},     Axis{TrackpadPadZone::bottomBand, &config.bottomBand},
        Axis{TrackpadPadZone::center, &config.centerX},      Axis{TrackpadPadZone::center, &config.centerY}};
}

// The number nearest to `n` that is neither used nor outside 1...119; `n` itself when none is.
uint8_t nearestFreeController(uint8_t n, const std::set<int>& used) {
    // Distance 118 spans the whole range from either end. The lower candidate goes first, so it
    // wins a tie: for 74 with 73 and 74 used, 73 is refused and 75 chosen. Candidates are int, so
    // n - d may drop below zero without wrapping.
    for (int d = 0; d <= 118; ++d) {
        for (int candidate : {n - d, n + d})
            if (candidate >= 1 && candidate <= 119 && !used.count(candidate)) return static_cast<uint8_t>(candidate);
    }
    return n;
}

}  // namespace

std::vector<TrackpadPadCCConflict> TrackpadPadConfig::ccConflicts() const {
    std::map<uint8_t, std::vector<TrackpadPadZone>> zonesByController;
    std::vector<TrackpadPadZone> sustainZones;
    // The centre contributes two entries, so its zone can appear twice under one number.
    for (const auto& [zone, function] : axesOf(*this)) {
        if (std::optional<uint8_t> controller = function->controller()) zonesByController[*controller].push_back(zone);
        if (function->kind() == TrackpadPadAxisFunction::Kind::sustain) sustainZones.push_back(zone);
    }
    auto pressureSends = [this](uint8_t controller) { return pressureEnabled && pressureCC == controller; };

    std::vector<TrackpadPadCCConflict> conflicts;
    for (const auto& [controller, zones] : zonesByController) {
        const bool pressure = pressureSends(controller);
        // Pressure adds one sender but no zone; on its own it is no conflict.
        if (zones.size() + (pressure ? 1 : 0) >= 2) conflicts.push_back({controller, zones, pressure});
    }
    const auto sixtyFour = zonesByController.find(sustainControllerNumber);
    const bool sixtyFourSentElsewhere = sixtyFour != zonesByController.end() || pressureSends(sustainControllerNumber);
    // Several sustain zones alone are no conflict. With sustain on topBand and controller 64 on
    // leftStrip, the loop above reports nothing for 64, and this adds one report with topBand,
    // then leftStrip.
    if (!sustainZones.empty() && sixtyFourSentElsewhere) {
        std::vector<TrackpadPadZone> zones = sustainZones;
        if (sixtyFour != zonesByController.end())
            zones.insert(zones.end(), sixtyFour->second.begin(), sixtyFour->second.end());
        conflicts.push_back({sustainControllerNumber, std::move(zones), pressureSends(sustainControllerNumber)});
    }
    // The sustain report was appended last and may follow higher numbers. Stable sorting moves it
    // into place yet keeps it behind the plain report of 64.
    std::stable_sort(conflicts.begin(), conflicts.end(),
                     [](const TrackpadPadCCConflict& a, const TrackpadPadCCConflict& b) { return a.cc < b.cc; });
    return conflicts;
}

TrackpadPadConfig TrackpadPadConfig::resolvingCCConflicts() const {
    TrackpadPadConfig copy = *this;
    std::set<int> used;
    auto axes = axesOf(copy);
    // Reserved before any axis claims, so a controller 64 moves even when its axis comes before
    // the sustain axis: it becomes 63 if that is free.
    if (std::any_of(axes.begin(), axes.end(),
                    [](const auto& axis) { return axis.second->kind() == TrackpadPadAxisFunction::Kind::sustain; }))
        used.insert(sustainControllerNumber);
    // Records the number it hands out, so later claims steer clear of moved numbers too.
    auto claim = [&used](uint8_t n) {
        const uint8_t chosen = used.count(n) ? nearestFreeController(n, used) : n;
        used.insert(chosen);
        return chosen;
    };
    for (auto& axis : axes)
        if (std::optional<uint8_t> controller = axis.second->controller())
            *axis.second = TrackpadPadAxisFunction::cc(claim(*controller));
    // Claims last, so the axes have precedence: with bottomBand on 11 and pressure on its default
    // 11, pressure moves to 10. Disabled pressure claims nothing and keeps its number.
    if (copy.pressureEnabled) copy.pressureCC = claim(copy.pressureCC);
    return copy;
}

Json TrackpadPadConfig::toJson() const {
    Json json = Json::object();
    json["leftStrip"] = leftStrip.toJson();
    json["rightStrip"] = rightStrip.toJson();
    json["topBand"] = topBand.toJson();
    json["bottomBand"] = bottomBand.toJson();
    json["centerX"] = centerX.toJson();
    json["centerY"] = centerY.toJson();
    // The pressure number is written even while pressure is off, so it survives switching off and
    // on again.
    json["pressureEnabled"] = pressureEnabled;
    json["pressureCC"] = pressureCC;
    return json;
}

TrackpadPadConfig TrackpadPadConfig::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    // Source of the fallbacks, so a changed default in the struct also reaches files that lack the
    // member.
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
