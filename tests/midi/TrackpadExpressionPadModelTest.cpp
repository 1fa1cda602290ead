/*
 * Feeds finger positions and pressure into the pad model and compares the MIDI events that come
 * back, written as short text by one helper. hitZone turns a position into a zone and a value;
 * updateTouches, touch and release turn positions into bend and controller events and return just
 * what changed since the call before. Because the model remembers what it has sent, the updates
 * within a case depend on their order, while each case starts with a fresh model. Reconfiguring,
 * controller numbers above 127, non-finite input and the vertical flip of screen coordinates have
 * tests of their own.
 */
#include "midi/TrackpadExpressionPadModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

using E = TrackpadPadEvent;
using F = TrackpadPadAxisFunction;
using Model = TrackpadExpressionPadModel;
using Z = TrackpadPadZone;
using Events = std::vector<TrackpadPadEvent>;

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

// A kind other than pitchBend is printed as a controller event, and no events give an empty
// string, so "" in a table means the model stayed silent.
std::string describe(const Events& events) {
    std::string text;
    for (const E& e : events) {
        if (!text.empty()) text += ", ";
        text += e.kind == E::Kind::pitchBend ? "bend " + std::to_string(e.bend)
                                             : "cc " + std::to_string(e.controller) + " " + std::to_string(e.value);
    }
    return text;
}

TEST(TrackpadExpressionPadModel, ZoneGeometry) {
    // The expected values below divide by this literal and are compared without tolerance, so the
    // width must match to the last bit; 0.44 would be a different double.
    EXPECT_EQ(1 - 2 * Model::stripWidth, 0.43999999999999995);
    struct Case {
        double x, y;
        Z zone;
        double value;
        // Nonzero for the centre only. It grows downwards while a strip's value grows upwards: y
        // 0.25 gives centerY 0.25 but a strip value of 0.75.
        double centerY;
    };
    // A strip's value is 1 - y; in the middle it is (x - 0.28) / width, so x 0.5 gives 0.22 /
    // 0.44, about 0.5. Positions outside the pad count as its nearest edge: x -0.2 is the left
    // strip and y -4.0 the top band.
    const Case cases[] = {
        {0.1, 0.0, Z::leftStrip, 1, 0},
        {0.1, 1.0, Z::leftStrip, 0, 0},
        {-0.2, 0.5, Z::leftStrip, 0.5, 0},
        {1.3, 0.5, Z::rightStrip, 0.5, 0},
        {0.9, 0.25, Z::rightStrip, 0.75, 0},
        {0.28, 0.5, Z::center, 0, 0.5},  // the edges belong to the middle
        {0.72, 0.5, Z::center, (0.72 - 0.28) / 0.43999999999999995, 0.5},
        {0.5, 0.25, Z::center, (0.5 - 0.28) / 0.43999999999999995, 0.25},
        {0.5, 0.75, Z::center, (0.5 - 0.28) / 0.43999999999999995, 0.75},
        {0.5, 0.2, Z::topBand, (0.5 - 0.28) / 0.43999999999999995, 0},
        {0.28, -4.0, Z::topBand, 0, 0},
        {0.5, 0.9, Z::bottomBand, (0.5 - 0.28) / 0.43999999999999995, 0},
        {0.5, 7.0, Z::bottomBand, (0.5 - 0.28) / 0.43999999999999995, 0},
    };
    for (const Case& c : cases) {
        const TrackpadPadHit hit = Model::hitZone(c.x, c.y);
        EXPECT_EQ(hit.zone, c.zone) << c.x << "," << c.y;
        EXPECT_EQ(hit.value, c.value) << c.x << "," << c.y;
        EXPECT_EQ(hit.centerY, c.centerY) << c.x << "," << c.y;
    }
}

// One update of a fresh model or of the model of the case before, and the events it gives.
struct PadUpdate {
    // Each touch is x, y and an order number; the lowest order drives a shared zone, and on a tie
    // the touch listed first does. Orders 5, 3, 3 on the right strip therefore follow the second
    // touch, whose value 0 is silent.
    std::vector<TrackpadTouchPoint> touches;
    double pressure;
    // Events come in a fixed order whatever the order of the touches: bend, pedal, right strip,
    // centre x, centre y, pressure.
    std::string gives;
};

struct PadCase {
    const char* name;
    TrackpadPadConfig config;
    std::vector<PadUpdate> updates;
};

template <class Change> TrackpadPadConfig padConfigWith(Change change) {
    TrackpadPadConfig config;
    change(config);
    return config;
}

TEST(TrackpadExpressionPadModel, TouchesBecomeEvents) {
    const TrackpadPadConfig defaults;
    const TrackpadPadConfig noPressure = padConfigWith([](auto& c) { c.pressureEnabled = false; });
    // Values are rounded to the nearest step: 0.75 * 127 = 95.25 is sent as 95, and 0.5 * 16383 =
    // 8191.5 becomes 8192, the resting bend, hence no event. A controller counts as 0 until
    // something is sent, so a first 0 is silent. Lifting a finger returns bend and pedal but
    // leaves a controller at its last value.
    const PadCase cases[] = {
        {"a strip finger at the centre of the bend sends nothing", defaults, {{{{0.1, 0.5, 0}}, 0, ""}}},
        {"bend to the top, back on release", defaults, {{{{0.1, 0.0, 0}}, 0, "bend 16383"}, {{}, 0, "bend 8192"}}},
        {"the right strip", defaults, {{{{0.9, 0.25, 0}}, 0, "cc 71 95"}, {{{0.9, 0.25, 0}}, 0, ""}}},
        {"the centre", defaults, {{{{0.5, 0.5, 0}}, 0, "cc 74 64, cc 1 64"}}},
        {"the top edge of the centre", defaults, {{{{0.5, 0.25, 0}}, 0, "cc 74 64, cc 1 32"}}},
        {"the bottom edge of the centre", defaults, {{{{0.5, 0.75, 0}}, 0, "cc 74 64, cc 1 95"}}},
        {"an off band takes no part", defaults, {{{{0.5, 0.9, 0}}, 0, ""}}},
        {"a first value of 0 is not sent", defaults, {{{{0.28, 0.75, 0}}, 0, "cc 1 95"}, {{{0.95, 1.0, 0}}, 0, ""}}},
        {"a lifted controller keeps its value",
         defaults,
         {{{{0.9, 0.0, 0}}, 0, "cc 71 127"}, {{}, 0, ""}, {{{0.9, 0.0, 0}}, 0, ""}}},
        {"the earlier strip finger bends",
         defaults,
         {{{{0.1, 0.0, 1}, {0.1, 1.0, 0}}, 0, "bend 0"}, {{{0.1, 0.0, 1}}, 0, "bend 16383"}}},
        {"on equal order the strip finger bends before the centre",
         padConfigWith([](auto& c) {
             // On equal order the strip's bend of 0 wins; when the strip finger has the later
             // order, the centre's x of 0.5 gives 8192.
             c.centerX = F::pitchBend();
             c.centerY = F::off();
         }),
         {{{{0.5, 0.5, 0}, {0.1, 1.0, 0}}, 0, "bend 0"}, {{{0.5, 0.5, 0}, {0.1, 1.0, 1}}, 0, "bend 8192"}}},
        {"the centre bends by its vertical axis",
         padConfigWith([](auto& c) { c.centerY = F::pitchBend(); }),
         {{{{0.5, 0.25, 0}}, 0, "bend 12287, cc 74 64"}, {{{0.5, 0.75, 0}}, 0, "bend 4096"}}},
        {"both centre axes bend: the horizontal one wins",
         padConfigWith([](auto& c) { c.centerX = c.centerY = F::pitchBend(); }),
         {{{{0.72, 0.25, 0}}, 0, "bend 16383"}}},
        {"a sustain zone",
         padConfigWith([](auto& c) { c.topBand = F::sustain(); }),
         {{{{0.5, 0.1, 0}}, 0, "cc 64 127"},
          {{{0.5, 0.1, 0}, {0.6, 0.2, 1}}, 0, ""},
          {{{0.4, 0.2, 1}}, 0, ""},
          {{{0.1, 0.5, 1}}, 0, "cc 64 0"}}},
        {"the centre holds the pedal",
         padConfigWith([](auto& c) { c.centerY = F::sustain(); }),
         {{{{0.5, 0.5, 0}}, 0, "cc 64 127, cc 74 64"}, {{}, 0, "cc 64 0"}}},
        {"pressure without touches",
         defaults,
         {{{}, 0.5, "cc 11 64"}, {{}, 0, "cc 11 0"}, {{}, 7.0, "cc 11 127"}, {{}, -infinite, "cc 11 0"}}},
        {"events in order",
         padConfigWith([](auto& c) { c.topBand = F::sustain(); }),
         {{{{0.5, 0.1, 2}, {0.9, 0.0, 1}, {0.1, 0.0, 3}, {0.5, 0.5, 4}},
           1,
           "bend 16383, cc 64 127, cc 71 127, cc 74 64, cc 1 64, cc 11 127"}}},
        {"two fingers on one zone: the earlier one drives it",
         noPressure,
         {{{{0.9, 0.0, 5}, {0.9, 1.0, 3}, {0.9, 0.5, 3}}, 0, ""}, {{{0.9, 0.0, 5}}, 0, "cc 71 127"}}},
        {"plain positions outside the pad are clamped",
         noPressure,
         {{{{1.3, -1.0, 0}}, 0, "cc 71 127"}, {{{-0.2, 2.0, 0}}, 0, "bend 0"}}},
    };
    for (const PadCase& c : cases) {
        Model model;
        // Set directly rather than through reconfigure, which is enough here because a fresh model
        // has sent nothing that must be taken back.
        model.config = c.config;
        for (std::size_t i = 0; i < c.updates.size(); ++i) {
            const PadUpdate& update = c.updates[i];
            EXPECT_EQ(describe(model.updateTouches(update.touches, update.pressure)), update.gives)
                << c.name << ", update " << i;
            // A finger on an off band still counts as touching, though it sends nothing.
            EXPECT_EQ(model.isTouching(), !update.touches.empty()) << c.name << ", update " << i;
        }
    }
}

TEST(TrackpadExpressionPadModel, PositionsAndOneFingerForms) {
    Model model;
    // Plain pairs take their order from the list, so the first one, at the bottom of the strip,
    // bends to 0.
    EXPECT_EQ(describe(model.updateTouches(std::vector<std::pair<double, double>>{{0.1, 1.0}, {0.1, 0.0}}, 0)),
              "bend 0");
    EXPECT_EQ(describe(model.touch(0.1, 0.0, 0.25)), "bend 16383, cc 11 32");
    EXPECT_TRUE(model.isTouching());
    // Unlike a strip's controller, pressure falls back to 0 on release.
    EXPECT_EQ(describe(model.release()), "bend 8192, cc 11 0");
    EXPECT_FALSE(model.isTouching());
    EXPECT_EQ(model.bend14(), 8192);
    EXPECT_EQ(describe(model.touch(0.9, 0.25, 0)), "cc 71 95");
    // Bend has no entry here, although the left strip was used before; the map holds the last
    // controller value per zone.
    EXPECT_EQ(model.slotValues(), (std::map<Z, std::uint8_t>{{Z::rightStrip, 95}}));
}

TEST(TrackpadExpressionPadModel, ReconfigureClosesTheOldConfiguration) {
    // The right strip goes quiet: its controller is put back to 0.
    Model model;
    model.touch(0.9, 0.25, 0.5);
    model.touch(0.5, 0.5, 0.5);
    const TrackpadPadConfig quietRight = padConfigWith([](auto& c) { c.rightStrip = F::off(); });
    // Controllers 74 and 1 get no event because the new configuration still sends them, yet the
    // model's memory of their values is cleared. Pressure goes to 0 even though controller 11
    // stays in use.
    EXPECT_EQ(describe(model.reconfigure(quietRight)), "cc 11 0, cc 71 0");
    EXPECT_EQ(model.config, quietRight);
    EXPECT_TRUE(model.slotValues().empty());
    EXPECT_EQ(model.centerYValue(), 0);
    EXPECT_EQ(model.ccPressure(), 0);

    // Controllers the new configuration still sends are left alone.
    Model kept;
    kept.touch(0.9, 0.25, 0);
    kept.touch(0.5, 0.5, 0);
    const TrackpadPadConfig moved = padConfigWith([](auto& c) {
        c.rightStrip = F::off();
        c.topBand = F::cc(71);
        c.centerX = F::off();
        c.pressureCC = 74;
        c.centerY = F::sustain();
    });
    // What counts is the number, not the zone: 71 has moved to the top band and 74 to pressure, so
    // only 1 has no sender left.
    EXPECT_EQ(describe(kept.reconfigure(moved)), "cc 1 0");

    // Bend and pedal come back first.
    Model held;
    held.config = padConfigWith([](auto& c) { c.topBand = F::sustain(); });
    held.updateTouches({{0.1, 0.0, 0}, {0.5, 0.1, 1}}, 0);
    EXPECT_TRUE(held.sustainDown());
    // The bend is centred even though the left strip still bends in the new configuration.
    EXPECT_EQ(describe(held.reconfigure(TrackpadPadConfig{})), "bend 8192, cc 64 0");
    EXPECT_FALSE(held.sustainDown());
    EXPECT_EQ(held.bend14(), 8192);
}

TEST(TrackpadExpressionPadModel, ControllersAbove127AreNeverSent) {
    // As read from a settings file, which keeps them.
    const TrackpadPadConfig stored = TrackpadPadConfig::fromJson(Json::parse(
        R"({"rightStrip": {"cc": {"_0": 200}}, "centerX": {"cc": {"_0": 128}}, "centerY": {"cc": {"_0": 255}},)"
        R"( "topBand": {"cc": {"_0": 127}}, "pressureCC": 176})"));
    EXPECT_EQ(stored.toJson()["rightStrip"]["cc"]["_0"], 200);
    Model model;
    model.config = stored;
    EXPECT_EQ(describe(model.touch(0.9, 0.25, 1)), "");
    EXPECT_EQ(describe(model.touch(0.5, 0.5, 1)), "");
    // 127 is the highest number that is sent; the pressure on 176 stays silent beside it.
    EXPECT_EQ(describe(model.touch(0.72, 0.0, 1)), "cc 127 127");
    EXPECT_EQ(describe(model.release()), "");
    // Only a controller that was really sent is put back, so 200, 128, 255 and 176 cause no events
    // here either.
    EXPECT_EQ(describe(model.reconfigure(TrackpadPadConfig{})), "cc 127 0");
    EXPECT_EQ(stored.resolvingCCConflicts().rightStrip, F::cc(200));
}

TEST(TrackpadExpressionPadModel, NonFiniteTouchesAreIgnored) {
    Model model;
    // Infinite coordinates are dropped like NaN, not clamped as finite positions outside the pad
    // are, and one bad coordinate discards the whole touch.
    for (double bad : {notANumber, infinite, -infinite}) {
        EXPECT_EQ(describe(model.touch(bad, 0.5, 0)), "") << bad;
        EXPECT_EQ(describe(model.touch(0.5, bad, 0)), "") << bad;
        EXPECT_FALSE(model.isTouching());
    }
    EXPECT_EQ(describe(model.touch(0.5, 0.5, notANumber)), "cc 74 64, cc 1 64");
    EXPECT_EQ(model.ccPressure(), 0);
    // Beside a real finger, a NaN one changes nothing.
    EXPECT_EQ(describe(model.updateTouches({{notANumber, notANumber, 0}, {0.1, 0.0, 1}}, notANumber)), "bend 16383");
    EXPECT_TRUE(model.isTouching());
    EXPECT_EQ(describe(model.updateTouches({{0.1, 0.0, 1}, {0.9, notANumber, 0}}, 0.5)), "cc 11 64");
    // A NaN pressure keeps the last value, 64, instead of dropping to 0; an infinite one is
    // clamped, as the table of updates shows.
    EXPECT_EQ(describe(model.updateTouches({{0.1, 0.0, 1}}, notANumber)), "");
    EXPECT_EQ(model.ccPressure(), 64);
}

TEST(TrackpadScreenCoordinates, FlipsTheVerticalAxis) {
    using C = TrackpadScreenCoordinates;
    EXPECT_EQ(C::cgGlobalPoint({100, 200}, 900), (C::Point{100, 700}));
    EXPECT_EQ(C::cgGlobalPoint({-5, 1000}, 900), (C::Point{-5, -100}));
    // A rectangle is flipped by its far edge, 900 - (100 + 300) = 500, so that the origin is again
    // its smallest y; x and size stay as they are.
    EXPECT_EQ(C::cgGlobalRect({{10, 100}, 50, 300}, 900), (C::Rect{{10, 500}, 50, 300}));
}

}  // namespace
}  // namespace qarn
