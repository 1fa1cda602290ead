/*
 * Maps each finger to a zone of the pad, picks one finger to drive each output, and turns the
 * results into MIDI events. updateTouches does all the work: it first collects the drivers of
 * bend, pedal and controllers, then compares each value with the last one sent and emits the
 * differences. touch, release and the overload for plain positions feed into it. reconfigure
 * closes the old configuration through release() before it installs the new one, so the remembered
 * values must match what was really sent.
 */
#include "midi/TrackpadExpressionPadModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace qarn {

namespace {

constexpr std::uint8_t padSustainController = 64;

// Rounds v × top, halves away from zero, into 0...top; a NaN counts as 0.
long scaledTo(double v, long top) {
    const double scaled = std::round(v * static_cast<double>(top));
    if (!(scaled > 0)) return 0;
    // Compared as a double before the cast, because converting an infinite or too large double to
    // long is undefined.
    if (scaled >= static_cast<double>(top)) return top;
    return static_cast<long>(scaled);
}

std::uint8_t controllerValue(double v) { return static_cast<std::uint8_t>(scaledTo(v, 127)); }
// The middle of an axis lands exactly on the bend centre: 0.5 × 16383 = 8191.5, which rounds to
// 8192.
std::uint16_t bendValue(double v) { return static_cast<std::uint16_t>(scaledTo(v, 16383)); }

// Numbers above 127 are status bytes on the wire: a source assigned one sends nothing.
bool sendable(std::uint8_t controller) { return controller <= 127; }

// The finger that drives something: its value (the centre's horizontal one for the centre), the
// centre's vertical position, and its place in the order of arrival.
struct Driver {
    double value = 0;
    double centerY = 0;
    std::int64_t entryOrder = 0;
};

// Keeps the earlier finger; on equal order the one met first.
void compete(std::optional<Driver>& holder, const Driver& candidate) {
    if (!holder || candidate.entryOrder < holder->entryOrder) holder = candidate;
}

// For the centre this gives the horizontal axis alone; callers have to deal with centerY
// themselves.
const TrackpadPadAxisFunction& axisOf(const TrackpadPadConfig& config, TrackpadPadZone zone) {
    switch (zone) {
        case TrackpadPadZone::leftStrip: return config.leftStrip;
        case TrackpadPadZone::rightStrip: return config.rightStrip;
        case TrackpadPadZone::topBand: return config.topBand;
        case TrackpadPadZone::bottomBand: return config.bottomBand;
        case TrackpadPadZone::center: return config.centerX;
    }
    return config.centerX;
}

// Whether `config` sends controller n from any axis or from pressure.
bool sendsController(const TrackpadPadConfig& config, std::uint8_t n) {
    const TrackpadPadAxisFunction wanted = TrackpadPadAxisFunction::cc(n);
    for (const TrackpadPadAxisFunction* axis :
         {&config.leftStrip, &config.rightStrip, &config.topBand, &config.bottomBand, &config.centerX, &config.centerY})
        if (*axis == wanted) return true;
    return config.pressureEnabled && config.pressureCC == n;
}

}  // namespace

// The strips are tested before the bands, so the corners belong to the strips. Strips read 1 at
// the top edge and 0 at the bottom. Bands and the centre stretch the width between the strips to
// 0...1: x = 0.28 gives 0, x = 0.5 gives 0.22 / 0.44 = 0.5, and x = 0.72 gives 1. Positions beyond
// the pad are clamped to its edge first.
TrackpadPadHit TrackpadExpressionPadModel::hitZone(double x, double y) {
    const double cx = std::clamp(x, 0.0, 1.0);
    const double cy = std::clamp(y, 0.0, 1.0);
    if (cx < stripWidth) return {TrackpadPadZone::leftStrip, 1 - cy, 0};
    if (cx > 1 - stripWidth) return {TrackpadPadZone::rightStrip, 1 - cy, 0};
    const double nx = (cx - stripWidth) / (1 - 2 * stripWidth);
    if (cy < bandHeight) return {TrackpadPadZone::topBand, nx, 0};
    if (cy > 1 - bandHeight) return {TrackpadPadZone::bottomBand, nx, 0};
    return {TrackpadPadZone::center, nx, cy};
}

std::vector<TrackpadPadEvent> TrackpadExpressionPadModel::updateTouches(const std::vector<TrackpadTouchPoint>& touches,
                                                                        double pressure) {
    std::optional<Driver> bend;
    std::optional<Driver> centre;
    // Indexed by the zone's enum value, so those values must stay below the number of zones.
    std::array<std::optional<Driver>, allTrackpadPadZones.size()> zoneDrivers;  // by zone
    bool pedal = false;
    bool touching = false;

    for (const TrackpadTouchPoint& touch : touches) {
        if (!std::isfinite(touch.x) || !std::isfinite(touch.y)) continue;  // a glitch, not a finger
        touching = true;
        // The zone follows the finger's present position, not where it came down, so a finger that
        // slides across a border starts driving the other zone but keeps its entry order.
        const TrackpadPadHit hit = hitZone(touch.x, touch.y);
        const Driver driver{hit.value, hit.centerY, touch.entryOrder};
        if (hit.zone == TrackpadPadZone::center) {
            // The centre's functions wait until the loop is over, when the earliest centre finger
            // and all strip and band contenders for the bend are known.
            compete(centre, driver);
            continue;
        }
        const TrackpadPadAxisFunction& function = axisOf(config, hit.zone);
        switch (function.kind()) {
            case TrackpadPadAxisFunction::Kind::off: break;
            case TrackpadPadAxisFunction::Kind::cc:
                compete(zoneDrivers[static_cast<std::size_t>(hit.zone)], driver);
                break;
            case TrackpadPadAxisFunction::Kind::pitchBend: compete(bend, driver); break;
            // The pedal has no single driver: any finger in such a zone holds it down, whatever
            // its position or order.
            case TrackpadPadAxisFunction::Kind::sustain: pedal = true; break;
        }
    }
    isTouching_ = touching;

    if (centre) {
        // The centre's bend yields to a strip or band finger that came down no later.
        auto centreAxis = [&](const TrackpadPadAxisFunction& function, double value) {
            if (function.kind() == TrackpadPadAxisFunction::Kind::pitchBend) {
                if (!bend || bend->entryOrder > centre->entryOrder) bend = Driver{value, 0, centre->entryOrder};
            } else if (function.kind() == TrackpadPadAxisFunction::Kind::sustain) {
                pedal = true;
            }
        };
        // The order of these two calls matters. If both axes bend, the horizontal one fills `bend`
        // with the centre finger's own entry order; the vertical one then finds a holder that is
        // not later and leaves it alone.
        centreAxis(config.centerX, centre->value);
        centreAxis(config.centerY, 1 - centre->centerY);
        if (config.centerX.kind() == TrackpadPadAxisFunction::Kind::cc)
            zoneDrivers[static_cast<std::size_t>(TrackpadPadZone::center)] = centre;
    }

    std::vector<TrackpadPadEvent> events;
    // Bend springs back to 8192 as soon as no finger drives it.
    const std::uint16_t wantedBend = bend ? bendValue(bend->value) : bendCentre;
    if (wantedBend != bend14_) {
        bend14_ = wantedBend;
        events.push_back(TrackpadPadEvent::pitchBend(wantedBend));
    }
    if (pedal != sustainDown_) {
        sustainDown_ = pedal;
        events.push_back(TrackpadPadEvent::cc(padSustainController, pedal ? 127 : 0));
    }
    for (TrackpadPadZone zone : allTrackpadPadZones) {
        const std::optional<std::uint8_t> controller = axisOf(config, zone).controller();
        const std::optional<Driver>& driver = zoneDrivers[static_cast<std::size_t>(zone)];
        // A zone without a finger is skipped, so its controller keeps the last value after the
        // finger lifts, unlike bend and pedal.
        if (!controller || !sendable(*controller) || !driver) continue;
        const std::uint8_t value = controllerValue(driver->value);
        auto last = slotValues_.find(zone);
        // A zone that has sent nothing yet counts as 0, so a first touch that gives 0 sends no
        // event.
        if (value == (last == slotValues_.end() ? 0 : last->second)) continue;
        slotValues_[zone] = value;
        events.push_back(TrackpadPadEvent::cc(*controller, value));
    }
    if (const std::optional<std::uint8_t> controller = config.centerY.controller();
        controller && sendable(*controller) && centre) {
        const std::uint8_t value = controllerValue(centre->centerY);
        if (value != centerYValue_) {
            centerYValue_ = value;
            events.push_back(TrackpadPadEvent::cc(*controller, value));
        }
    }
    // Pressure needs no finger: release() passes 0 here, which takes the controller back to 0. A
    // NaN leaves the last value in force.
    if (config.pressureEnabled && sendable(config.pressureCC) && !std::isnan(pressure)) {
        const std::uint8_t value = controllerValue(pressure);
        if (value != ccPressure_) {
            ccPressure_ = value;
            events.push_back(TrackpadPadEvent::cc(config.pressureCC, value));
        }
    }
    return events;
}

std::vector<TrackpadPadEvent> TrackpadExpressionPadModel::updateTouches(
    const std::vector<std::pair<double, double>>& positions, double pressure) {
    std::vector<TrackpadTouchPoint> touches;
    touches.reserve(positions.size());
    // The size is read before the push, so the first position gets order 0 and wins any contest
    // with the later ones.
    for (const auto& [x, y] : positions) touches.push_back({x, y, static_cast<std::int64_t>(touches.size())});
    return updateTouches(touches, pressure);
}

std::vector<TrackpadPadEvent> TrackpadExpressionPadModel::touch(double x, double y, double pressure) {
    return updateTouches(std::vector<TrackpadTouchPoint>{{x, y, 0}}, pressure);
}

std::vector<TrackpadPadEvent> TrackpadExpressionPadModel::release() {
    // The vector type is spelled out because a bare {} would fit both overloads and be ambiguous.
    return updateTouches(std::vector<TrackpadTouchPoint>{}, 0);
}

std::vector<TrackpadPadEvent> TrackpadExpressionPadModel::reconfigure(const TrackpadPadConfig& newConfig) {
    // Must run while the old configuration is still installed, so that the pressure's 0 goes to
    // the old pressure controller. Strip, band and centre controllers hold their values through a
    // release, which is why they are retired separately below.
    std::vector<TrackpadPadEvent> events = release();
    // Sends a closing 0 for a controller that was left above 0 and that the new configuration no
    // longer sends. If a strip left controller 11 at 90 and nothing in newConfig sends 11, the
    // event is controller 11 with value 0; if some axis or the enabled pressure still sends 11,
    // nothing goes out.
    auto retire = [&](const TrackpadPadAxisFunction& function, std::optional<std::uint8_t> lastValue) {
        const std::optional<std::uint8_t> controller = function.controller();
        if (!controller || !sendable(*controller) || !lastValue || *lastValue == 0) return;
        if (sendsController(newConfig, *controller)) return;
        events.push_back(TrackpadPadEvent::cc(*controller, 0));
    };
    auto slot = [this](TrackpadPadZone zone) -> std::optional<std::uint8_t> {
        auto found = slotValues_.find(zone);
        return found == slotValues_.end() ? std::nullopt : std::optional<std::uint8_t>(found->second);
    };
    for (TrackpadPadZone zone : allTrackpadPadZones) retire(axisOf(config, zone), slot(zone));
    if (config.pressureEnabled) retire(TrackpadPadAxisFunction::cc(config.pressureCC), ccPressure_);
    retire(config.centerY, centerYValue_);

    config = newConfig;
    slotValues_.clear();
    centerYValue_ = 0;
    return events;
}

TrackpadScreenCoordinates::Point TrackpadScreenCoordinates::cgGlobalPoint(Point fromCocoaScreen,
                                                                          double mainScreenHeight) {
    // Flips the vertical axis: on a main screen 900 high, y = 100 from the bottom becomes 800 from
    // the top.
    return {fromCocoaScreen.x, mainScreenHeight - fromCocoaScreen.y};
}

TrackpadScreenCoordinates::Rect TrackpadScreenCoordinates::cgGlobalRect(Rect fromCocoaScreen, double mainScreenHeight) {
    const Rect& r = fromCocoaScreen;
    // Width and height may be negative, so the true left and upper edges are worked out first. The
    // upper edge becomes the new origin: y = 100 with height 50 on a screen 900 high gives 900 -
    // 150 = 750. With height -50 the upper edge is 100, which gives 800 and a height of 50.
    const double minX = std::min(r.origin.x, r.origin.x + r.width);
    const double maxY = std::max(r.origin.y, r.origin.y + r.height);
    return {{minX, mainScreenHeight - maxY}, std::abs(r.width), std::abs(r.height)};
}

}  // namespace qarn
