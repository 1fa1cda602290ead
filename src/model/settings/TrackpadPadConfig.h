#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

// The five areas of the trackpad pad.
enum class TrackpadPadZone { leftStrip, rightStrip, topBand, bottomBand, center };

inline constexpr std::array<TrackpadPadZone, 5> allTrackpadPadZones = {
    TrackpadPadZone::leftStrip, TrackpadPadZone::rightStrip, TrackpadPadZone::topBand, TrackpadPadZone::bottomBand,
    TrackpadPadZone::center};

std::string_view toString(TrackpadPadZone zone);
std::optional<TrackpadPadZone> trackpadPadZoneFromString(std::string_view text);

// What one axis of a zone sends.
class TrackpadPadAxisFunction {
public:
    enum class Kind { off, pitchBend, cc, sustain };

    static TrackpadPadAxisFunction off() { return {Kind::off, 0}; }
    static TrackpadPadAxisFunction pitchBend() { return {Kind::pitchBend, 0}; }
    static TrackpadPadAxisFunction cc(uint8_t controller) { return {Kind::cc, controller}; }
    static TrackpadPadAxisFunction sustain() { return {Kind::sustain, 0}; }

    Kind kind() const { return kind_; }
    // The controller of `cc`; none for the other cases.
    std::optional<uint8_t> controller() const {
        return kind_ == Kind::cc ? std::optional<uint8_t>(controller_) : std::nullopt;
    }

    // {"off": {}}, {"pitchBend": {}}, {"cc": {"_0": n}}, {"sustain": {}}.
    Json toJson() const;
    // Only the members "off", "pitchBend", "cc" and "sustain" count, and exactly one must be there.
    static TrackpadPadAxisFunction fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const TrackpadPadAxisFunction& a, const TrackpadPadAxisFunction& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::cc || a.controller_ == b.controller_);
    }

private:
    TrackpadPadAxisFunction(Kind kind, uint8_t controller) : kind_(kind), controller_(controller) {}
    Kind kind_;
    uint8_t controller_;
};

// One controller number that more than one source of a configuration would send.
struct TrackpadPadCCConflict {
    uint8_t cc = 0;
    // The zones whose axes send it; `center` twice when both its axes do.
    std::vector<TrackpadPadZone> zones;
    bool includesPressure = false;

    std::size_t sourceCount() const { return zones.size() + (includesPressure ? 1 : 0); }
    friend bool operator==(const TrackpadPadCCConflict&, const TrackpadPadCCConflict&) = default;
};

// What the trackpad pad's zones send.
struct TrackpadPadConfig {
    TrackpadPadAxisFunction leftStrip = TrackpadPadAxisFunction::pitchBend();
    TrackpadPadAxisFunction rightStrip = TrackpadPadAxisFunction::cc(71);
    TrackpadPadAxisFunction topBand = TrackpadPadAxisFunction::off();
    TrackpadPadAxisFunction bottomBand = TrackpadPadAxisFunction::off();
    TrackpadPadAxisFunction centerX = TrackpadPadAxisFunction::cc(74);
    TrackpadPadAxisFunction centerY = TrackpadPadAxisFunction::cc(1);
    bool pressureEnabled = true;
    uint8_t pressureCC = 11;

    // The shared controller numbers, by number; sustain zones count as senders of 64 when
    // something else sends 64 too, reported after the plain report of 64.
    std::vector<TrackpadPadCCConflict> ccConflicts() const;
    bool hasCCConflict() const { return !ccConflicts().empty(); }
    // A copy in which every later claimant of a taken number moves to the nearest free one in
    // 1...119; the first claimant keeps its number, whatever it is.
    TrackpadPadConfig resolvingCCConflicts() const;

    // All eight members.
    Json toJson() const;
    // Missing or null members take the defaults, except that a missing "rightStrip" reads as off.
    static TrackpadPadConfig fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const TrackpadPadConfig&, const TrackpadPadConfig&) = default;
};

}  // namespace qarn
