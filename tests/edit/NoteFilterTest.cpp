/*
 * Checks how a NoteFilter is read from JSON and which notes it then lets through. The first test
 * maps JSON texts to an expected filter or to none; the second builds filters from text and asks
 * matches() about single notes, given by start and end in song ticks. Bar and tick ranges leave
 * out their upper bound, whereas pitch and velocity ranges include it. Bars count from 0 and
 * become ticks through the time signatures passed to matches(), so one filter can pick different
 * notes under different meters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edit/NoteFilter.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using NoteEditor::NoteFilter;
using D = std::optional<double>;
using B = std::optional<uint8_t>;
constexpr std::nullopt_t none = std::nullopt;

// Takes the arguments in the order of the constructor: bars, pitches, velocities, ticks, each as
// lower and upper bound. none leaves that side open.
NoteFilter filter(D barFrom, D barTo, B noteFrom, B noteTo, B velFrom, B velTo, D tickFrom, D tickTo) {
    return NoteFilter(barFrom, barTo, noteFrom, noteTo, velFrom, velTo, tickFrom, tickTo);
}

TEST(NoteFilterTest, FromJson) {
    // An empty filter here means that the JSON held nothing usable, in which case fromJson returns
    // no filter at all.
    struct Case {
        const char* json;
        std::optional<NoteFilter> filter;
    };
    // bars and ticks want a range in text and refuse a bare number. A bar or tick range that would
    // be empty is widened to one step: bars 4-2 becomes 4 to 5, ticks 10 to 10 becomes 10 to 11. A
    // usable object under bar, tick or vel overrules flat keys such as barFrom, but under note the
    // flat keys fill the side the object leaves open. Pitches are clamped to 0 to 255, not to the
    // MIDI limit of 127, and reversed pitch bounds stay reversed.
    const Case cases[] = {
        // Bars.
        {R"({"bars":"2-4"})", filter(2, 4, none, none, none, none, none, none)},
        {R"({"bars":"4-2"})", filter(4, 5, none, none, none, none, none, none)},
        {R"({"bars":"-2-4"})", filter(2, 4, none, none, none, none, none, none)},
        {R"({"bars":"3"})", none},
        {R"({"bars":"1-2-3"})", none},
        {R"({"bars":3})", none},
        {R"({"bars":{"from":1,"to":2}})", none},
        {R"({"bar":"2-4"})", filter(2, 4, none, none, none, none, none, none)},
        {R"({"bar":2})", filter(2, 3, none, none, none, none, none, none)},
        {R"({"bar":" 2 "})", filter(2, 3, none, none, none, none, none, none)},
        {R"({"bar":{"from":2,"to":4}})", filter(2, 4, none, none, none, none, none, none)},
        {R"({"bar":{"min":"1.5","high":3,"low":0}})", filter(1.5, 3, none, none, none, none, none, none)},
        {R"({"bar":{"from":2}})", filter(2, none, none, none, none, none, none, none)},
        {R"({"bar":{"to":2},"barFrom":1})", filter(none, 2, none, none, none, none, none, none)},
        {R"({"bar":"verse"})", none},
        {R"({"bar":"verse","barFrom":5})", filter(5, none, none, none, none, none, none, none)},
        {R"({"barFrom":5})", filter(5, none, none, none, none, none, none, none)},
        {R"({"fromBar":"1","toBar":"3"})", filter(1, 3, none, none, none, none, none, none)},
        {R"({"barFrom":" 1"})", none},
        {R"({"barFrom":2,"fromBar":9,"barTo":2})", filter(2, 3, none, none, none, none, none, none)},
        // Ticks.
        {R"({"tick":480})", filter(none, none, none, none, none, none, 480, 481)},
        {R"({"ticks":"0-480"})", filter(none, none, none, none, none, none, 0, 480)},
        {R"({"ticks":480})", none},
        {R"({"tick":"0-480"})", none},
        {R"({"tick":{"from":10,"to":20}})", filter(none, none, none, none, none, none, 10, 20)},
        {R"({"tick":{"from":10,"to":10}})", filter(none, none, none, none, none, none, 10, 11)},
        {R"({"tick":{"from":10},"tickTo":50})", filter(none, none, none, none, none, none, 10, none)},
        {R"({"tick":{"max":50},"tickFrom":5})", filter(none, none, none, none, none, none, none, 50)},
        {R"({"tickFrom":"5","toTick":9})", filter(none, none, none, none, none, none, 5, 9)},
        // Pitches.
        {R"({"note":"C4"})", filter(none, none, 60, 60, none, none, none, none)},
        {R"({"note":" c#4 "})", filter(none, none, 61, 61, none, none, none, none)},
        {R"({"note":60.9})", filter(none, none, 60, 60, none, none, none, none)},
        {R"({"note":"72"})", filter(none, none, 72, 72, none, none, none, none)},
        {R"({"note":{"min":60},"noteMax":72})", filter(none, none, 60, 72, none, none, none, none)},
        {R"({"note":{"max":72},"noteLow":"50.5"})", filter(none, none, 50, 72, none, none, none, none)},
        {R"({"note":{"from":300,"to":-5}})", filter(none, none, 255, 0, none, none, none, none)},
        {R"({"note":"inf"})", filter(none, none, 255, 255, none, none, none, none)},
        {R"({"note":"nan"})", none},
        {R"({"noteMax":"1e300"})", filter(none, none, none, 255, none, none, none, none)},
        {R"({"noteMin":-4,"noteHigh":true})", filter(none, none, 0, 1, none, none, none, none)},
        {R"({"note":"H2","noteFrom":40})", filter(none, none, 40, none, none, none, none, none)},
        // Velocities.
        {R"({"vel":{"min":100},"velMax":110})", filter(none, none, none, none, 100, none, none, none)},
        {R"({"vel":{"max":90},"velMin":10})", filter(none, none, none, none, none, 90, none, none)},
        {R"({"vel":"64"})", filter(none, none, none, none, 64, 64, none, none)},
        {R"({"velLow":20,"velTo":"90"})", filter(none, none, none, none, 20, 90, none, none)},
        {R"({"vel":"loud","velFrom":99})", filter(none, none, none, none, 99, none, none, none)},
        // Nothing usable.
        {"{}", none},
        {R"({"color":"red"})", none},
        {"[]", none},
    };
    // Comparing optionals covers both outcomes: two empty ones are equal, and an empty one never
    // equals a filter.
    for (const Case& c : cases) EXPECT_EQ(NoteFilter::fromJson(json::parse(c.json)), c.filter) << c.json;
}

TEST(NoteFilterTest, Matching) {
    const std::vector<TimeSignatureSlot> ts{TimeSignatureSlot(0, 4, 4)};
    // The result is dereferenced unchecked, so a text used here must be one that yields a filter;
    // dereferencing an empty optional is undefined.
    const auto f = [](const char* text) { return *NoteFilter::fromJson(json::parse(text)); };
    struct Case {
        const char* filter;
        double start;
        double end;
        uint8_t pitch;
        uint8_t vel;
        bool matches;
    };
    // A note passes a time range if it sounds during part of it. Tick 480 means 480 up to but not
    // including 481: a note from 0 to 960 passes, one ending at 480 or starting at 481 does not.
    // With 1920-tick bars, bar 2 spans 3840 to 5760. Velocity 127 passes the filter with velMax
    // 110 because the vel object overrules that key and leaves the top open.
    const Case cases[] = {
        {R"({"bars":"2-4"})", 3840, 4000, 60, 80, true},
        {R"({"bars":"2-4"})", 7000, 7680, 60, 80, true},
        {R"({"bars":"2-4"})", 7680, 7700, 60, 80, false},  // bar 4 is excluded
        {R"({"bars":"2-4"})", 3000, 3841, 60, 80, true},   // began earlier, still sounds
        {R"({"bars":"2-4"})", 3000, 3840, 60, 80, false},  // ends as bar 2 begins
        {R"({"bar":2})", 5759, 5800, 60, 80, true},
        {R"({"bar":2})", 5760, 5800, 60, 80, false},
        {R"({"barFrom":5})", 100000, 100001, 60, 80, true},
        {R"({"barFrom":5})", 0, 9600, 60, 80, false},
        {R"({"tick":480})", 0, 960, 60, 80, true},
        {R"({"tick":480})", 481, 500, 60, 80, false},
        {R"({"tick":480})", 0, 480, 60, 80, false},
        {R"({"ticks":"0-480"})", 479, 600, 60, 80, true},
        {R"({"ticks":"0-480"})", 480, 600, 60, 80, false},
        {R"({"note":"C4"})", 0, 10, 60, 80, true},
        {R"({"note":"C4"})", 0, 10, 61, 80, false},
        {R"({"note":{"min":60},"noteMax":72})", 0, 10, 72, 80, true},
        {R"({"note":{"min":60},"noteMax":72})", 0, 10, 73, 80, false},
        {R"({"vel":{"min":100},"velMax":110})", 0, 10, 60, 127, true},
        {R"({"vel":{"min":100},"velMax":110})", 0, 10, 60, 99, false},
        {R"({"vel":64})", 0, 10, 60, 64, true},
        {R"({"note":60})", 0, 0, 60, 80, false},  // a note must end after the song start
    };
    for (const Case& c : cases)
        EXPECT_EQ(f(c.filter).matches(c.start, c.end, c.pitch, c.vel, ts), c.matches)
            << c.filter << " " << c.start << "-" << c.end;
    // Bars follow the song's time signatures: in 3/4 bar 2 starts at tick 2880.
    const std::vector<TimeSignatureSlot> threeFour{TimeSignatureSlot(0, 3, 4)};
    // With 1920-tick bars tick 2880 would lie in bar 1, so this holds only if the signatures are
    // used. The second note ends at 2880, just as bar 2 begins, and is left out.
    EXPECT_TRUE(f(R"({"bar":2})").matches(2880, 2890, 60, 80, threeFour));
    EXPECT_FALSE(f(R"({"bar":2})").matches(2870, 2880, 60, 80, threeFour));
}

}  // namespace
}  // namespace qarn
