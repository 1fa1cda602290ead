#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "model/settings/TrackpadPadConfig.h"

namespace qarn {

// One finger on the pad: position normalised to the pad (x from the left, y from the top edge)
// and its place in the order of arrival (smaller is earlier).
struct TrackpadTouchPoint {
    double x = 0;
    double y = 0;
    std::int64_t entryOrder = 0;
    friend bool operator==(const TrackpadTouchPoint&, const TrackpadTouchPoint&) = default;
};

// One MIDI event the pad asks to send.
struct TrackpadPadEvent {
    enum class Kind { pitchBend, cc };
    Kind kind = Kind::cc;
    std::uint16_t bend = 8192;    // pitchBend: 0...16383
    std::uint8_t controller = 0;  // cc
    std::uint8_t value = 0;

    static TrackpadPadEvent pitchBend(std::uint16_t value) { return {Kind::pitchBend, value, 0, 0}; }
    static TrackpadPadEvent cc(std::uint8_t controller, std::uint8_t value) {
        return {Kind::cc, 8192, controller, value};
    }
    friend bool operator==(const TrackpadPadEvent& a, const TrackpadPadEvent& b) {
        if (a.kind != b.kind) return false;
        return a.kind == Kind::pitchBend ? a.bend == b.bend : a.controller == b.controller && a.value == b.value;
    }
};

// Where a position lies on the pad and the zone's value there (0...1).
struct TrackpadPadHit {
    TrackpadPadZone zone = TrackpadPadZone::center;
    double value = 0;
    double centerY = 0;  // the clamped vertical position, for the centre only
};

// Turns the fingers on the trackpad and their pressure into pitch-bend, controller and sustain
// events, sending only values that differ from the last ones sent. A plain value; one caller.
class TrackpadExpressionPadModel {
public:
    static constexpr double stripWidth = 0.28;
    static constexpr double bandHeight = 0.25;
    static constexpr std::uint16_t bendCentre = 8192;

    // Replacing it sends nothing and resets nothing; a pad in use changes it through `reconfigure`.
    TrackpadPadConfig config;

    static TrackpadPadHit hitZone(double x, double y);

    // Each call describes every finger now on the pad and the pressure. Touches whose position is
    // not a finite number are ignored, and so is a NaN pressure.
    std::vector<TrackpadPadEvent> updateTouches(const std::vector<TrackpadTouchPoint>& touches, double pressure);
    // Plain positions; each one's entry order is its place in the list.
    std::vector<TrackpadPadEvent> updateTouches(const std::vector<std::pair<double, double>>& positions,
                                                double pressure);
    std::vector<TrackpadPadEvent> touch(double x, double y, double pressure);
    std::vector<TrackpadPadEvent> release();
    // Closes the current configuration (bend to centre, pedal up, pressure and retired controllers
    // to 0) and installs the new one.
    std::vector<TrackpadPadEvent> reconfigure(const TrackpadPadConfig& newConfig);

    std::uint16_t bend14() const { return bend14_; }
    const std::map<TrackpadPadZone, std::uint8_t>& slotValues() const { return slotValues_; }
    std::uint8_t centerYValue() const { return centerYValue_; }
    std::uint8_t ccPressure() const { return ccPressure_; }
    bool sustainDown() const { return sustainDown_; }
    bool isTouching() const { return isTouching_; }

private:
    std::uint16_t bend14_ = bendCentre;
    std::map<TrackpadPadZone, std::uint8_t> slotValues_;
    std::uint8_t centerYValue_ = 0;
    std::uint8_t ccPressure_ = 0;
    bool sustainDown_ = false;
    bool isTouching_ = false;
};

// Conversions from screen coordinates with the origin at the lower left of the main screen to
// global display coordinates with the origin at the upper left.
struct TrackpadScreenCoordinates {
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    struct Rect {
        Point origin;
        double width = 0;
        double height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };
    static Point cgGlobalPoint(Point fromCocoaScreen, double mainScreenHeight);
    static Rect cgGlobalRect(Rect fromCocoaScreen, double mainScreenHeight);
};

}  // namespace qarn
