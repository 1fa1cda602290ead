/*
 * Builds LayerRouter objects from a filter, a note script, a controller script and a velocity
 * response, or from a Track, and checks what they make of notes and controllers. A note-on gives a
 * pitch and velocity or nothing; with a working note script it also records the sounded pitch in a
 * MonitorNoteMap, and the matching note-off takes it out again, so the two calls must share one
 * map and come in that order. Without such a script the release is worked out from the filter's
 * transpose. Controller values reach note scripts as a list, which MonitorCCStateBox can supply.
 */
#include <gtest/gtest.h>

#include <array>

#include "model/document/Track.h"
#include "model/layers/LayerRouter.h"
#include "model/layers/MonitorCCStateBox.h"

namespace qarn {
namespace {

using Routed = LayerRouter::RoutedNote;
const std::array<std::uint8_t, 128> noControllers{};

// Takes the parts in the constructor's order; the defaults stand for absent parts, so a test names
// just those it is about and skips a middle one with std::nullopt.
LayerRouter router(std::optional<LayerFilter> filter, std::optional<std::string> script = std::nullopt,
                   std::optional<std::string> ccScript = std::nullopt, VelocityResponse response = VelocityResponse()) {
    return LayerRouter(std::move(filter), std::move(script), std::move(ccScript), std::move(response));
}

TEST(LayerRouterTest, PassThroughAndVelocityResponse) {
    const LayerRouter& plain = LayerRouter::passThrough();
    EXPECT_TRUE(plain.isPassThrough());
    for (int key : {0, 60, 127})
        EXPECT_EQ(plain.routeNoteOn(static_cast<std::uint8_t>(key), 90, 0, noControllers, nullptr),
                  (Routed{static_cast<std::uint8_t>(key), 90}));
    EXPECT_EQ(plain.routeNoteOff(60, nullptr), 60);

    const LayerRouter curved = router(std::nullopt, std::nullopt, std::nullopt,
                                      VelocityResponse(std::vector<std::uint8_t>(127, 100)));
    EXPECT_TRUE(curved.isPassThrough());  // the response is not considered
    EXPECT_EQ(curved.routeNoteOn(60, 20, 0, noControllers, nullptr), (Routed{60, 100}));

    // A received velocity of 0 stays 0 without a response and becomes at least 1 with one.
    const LayerRouter windowed = router(LayerFilter(0, 127, 1, 100, 0));
    // The window starts at 1, yet velocity 0 is let through rather than dropped as too soft.
    EXPECT_EQ(windowed.routeNoteOn(60, 0, 0, noControllers, nullptr), (Routed{60, 0}));
    const LayerRouter tilted = router(LayerFilter(0, 127, 1, 100, 0), std::nullopt, std::nullopt,
                                      VelocityResponse(std::nullopt, 0.5));
    EXPECT_GE(tilted.routeNoteOn(30, 0, 0, noControllers, nullptr)->velocity, 1);

    // The tilt acts on the routed pitch: an octave up gets the tilt of the higher key.
    const LayerRouter octave = router(LayerFilter(0, 127, 1, 127, 12), std::nullopt, std::nullopt,
                                      VelocityResponse(std::nullopt, 1));
    // Key 60 is routed to 72, and 100 + 6.4 = 106.4 ends as 106. Tilting by the received key would
    // leave 100, since 60 is the key at which the tilt is zero.
    EXPECT_EQ(octave.routeNoteOn(60, 100, 0, noControllers, nullptr), (Routed{72, 106}));  // 12/60 * 32 = 6.4
}

TEST(LayerRouterTest, FilterWithoutScript) {
    const LayerRouter r = router(LayerFilter(48, 72, 1, 127, 12));
    EXPECT_FALSE(r.isPassThrough());
    EXPECT_EQ(r.baseTranspose(), 12);
    MonitorNoteMap map;
    EXPECT_EQ(r.routeNoteOn(40, 90, 0, noControllers, &map), std::nullopt);
    EXPECT_EQ(r.routeNoteOn(60, 90, 0, noControllers, &map), (Routed{72, 90}));
    // No record is needed because the release can be worked out again from the key: 60 + 12 = 72
    // at both ends of the note.
    EXPECT_EQ(map.slots()[60], MonitorNoteMap::empty);  // the map is not written
    EXPECT_EQ(r.routeNoteOff(60, &map), 72);
    // Key 40 was dropped at its note-on, but the release still names 40 + 12 = 52, so a caller may
    // be told to release a pitch that this key did not start.
    EXPECT_EQ(r.routeNoteOff(40, &map), 52);  // no window test on release
    // A pass-through filter is stored as none.
    EXPECT_EQ(router(LayerFilter()).filter(), std::nullopt);
}

// Once a note script compiles, it decides in place of the filter's windows whether a note passes,
// and the map carries the sounded pitch from note-on to note-off.
TEST(LayerRouterTest, NoteScriptPairsNoteOnAndOff) {
    // The script sets no pitch; the filter contributes its transpose only.
    const LayerRouter r = router(LayerFilter(0, 50, 1, 127, 7), "velocity > 10");
    // Stops the test if the script did not compile, because the filter would then decide and drop
    // key 60 as outside 0 to 50.
    ASSERT_NE(r.noteScript(), nullptr);
    MonitorNoteMap map;
    EXPECT_EQ(r.routeNoteOn(60, 100, 0, noControllers, &map), (Routed{67, 100}));  // outside the key window
    EXPECT_EQ(map.slots()[60], 67);
    EXPECT_EQ(r.routeNoteOff(60, &map), 67);
    EXPECT_EQ(map.slots()[60], MonitorNoteMap::empty);
    // Nothing recorded any more: nothing is released (releasing 60 could cut another note).
    EXPECT_EQ(r.routeNoteOff(60, &map), std::nullopt);
    // A dropped note-on records nothing, so its release releases nothing.
    EXPECT_EQ(r.routeNoteOn(62, 5, 0, noControllers, &map), std::nullopt);
    EXPECT_EQ(r.routeNoteOff(62, &map), std::nullopt);
    // Without a map the release goes where a note-on without a chosen pitch sounded.
    EXPECT_EQ(r.routeNoteOff(60, nullptr), 67);
    // Key 200 is beyond the MIDI range and has no slot, which is handled differently from an empty
    // slot: the release falls back to the transposed pitch, held at 127.
    EXPECT_EQ(r.routeNoteOff(200, &map), 127);

    struct Case {
        const char* script;
        std::uint8_t key;
        std::optional<std::uint8_t> pitch;  // absent: dropped
        std::uint8_t velocity;
    };
    // The loop plays velocity 100 through a filter that transposes by 7, so 67 means the script
    // chose neither pitch nor transpose, as with cc64 reading 0 and taking the pass branch. A bare
    // number is a chosen pitch: pitch + 1 gives 61, not 68.
    const Case cases[] = {
        {"pitch = 40", 60, 40, 100},       // a chosen pitch is final
        {"transpose = -12", 60, 48, 100},  // the script's transpose replaces the filter's
        {"pitch + 1", 60, 61, 100},
        {"velocity = 20", 60, 67, 100},  // the router does not apply a script's velocity
        {"cc64 > 63 ? block : pass", 60, 67, 100},
        {"block", 60, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const LayerRouter scripted = router(LayerFilter(0, 127, 1, 127, 7), c.script);
        MonitorNoteMap m;
        const auto routed = scripted.routeNoteOn(c.key, 100, 0, noControllers, &m);
        if (!c.pitch) {
            EXPECT_EQ(routed, std::nullopt) << c.script;
            EXPECT_EQ(scripted.routeNoteOff(c.key, &m), std::nullopt) << c.script;
            continue;
        }
        EXPECT_EQ(routed, (Routed{*c.pitch, c.velocity})) << c.script;
        // The release has to match the pitch that sounded, which the key and the filter alone
        // cannot tell: for pitch = 40 they would give 67.
        EXPECT_EQ(scripted.routeNoteOff(c.key, &m), c.pitch) << c.script;
    }

    // A second note-on of the same key overwrites the slot: the release ends the later pitch.
    const LayerRouter byVelocity = router(std::nullopt, "pitch = velocity");
    MonitorNoteMap m;
    byVelocity.routeNoteOn(60, 30, 0, noControllers, &m);
    byVelocity.routeNoteOn(60, 90, 0, noControllers, &m);
    EXPECT_EQ(byVelocity.routeNoteOff(60, &m), 90);
}

TEST(LayerRouterTest, NoteScriptsReadControllerState) {
    const LayerRouter r = router(std::nullopt, "cc64 > 63");
    MonitorCCStateBox box;
    EXPECT_EQ(r.routeNoteOn(60, 100, 0, box.values(), nullptr), std::nullopt);
    box.update(64, 127);
    box.update(200, 5);  // ignored
    const auto values = box.values();
    EXPECT_EQ(r.routeNoteOn(60, 100, 0, values, nullptr), (Routed{60, 100}));
    EXPECT_EQ(r.routeNoteOn(60, 100, 0, {}, nullptr), std::nullopt);  // an empty list reads 0
    box.reset();
    EXPECT_EQ(box.values()[64], 0);
}

// The arguments of passesControl are the controller number, its value, the pitch bend and the
// channel; 8192 is the bend's centre.
TEST(LayerRouterTest, ControllerScripts) {
    const LayerRouter plain = router(std::nullopt);
    EXPECT_TRUE(plain.passesControl(7, 0, 8192, 0));
    EXPECT_FALSE(plain.blocksController(7));

    const LayerRouter noSustain = router(std::nullopt, std::nullopt, "cc != 64");
    EXPECT_FALSE(noSustain.passesControl(64, 127, 8192, 0));
    EXPECT_TRUE(noSustain.passesControl(1, 127, 8192, 0));
    EXPECT_TRUE(noSustain.blocksController(64));
    EXPECT_FALSE(noSustain.blocksController(1));

    const LayerRouter noBend = router(std::nullopt, std::nullopt, "cc != bendWheel");
    // In a script bendWheel stands for number 224, which lies outside the 0 to 127 of ordinary
    // controllers, so pitch bend can be filtered by the same test on cc.
    EXPECT_FALSE(noBend.passesControl(224, 64, 8192, 0));
    EXPECT_TRUE(noBend.blocksController(224));

    // Passing value 127 but blocking value 0 is not blocking the controller.
    const LayerRouter highOnly = router(std::nullopt, std::nullopt, "value > 0");
    EXPECT_FALSE(highOnly.blocksController(11));
    const LayerRouter lowOnly = router(std::nullopt, std::nullopt, "value < 100");
    // The mirror of the case above: 127 is blocked but 0 passes. Judging by one end of the value
    // range alone would get one of these two scripts wrong.
    EXPECT_FALSE(lowOnly.blocksController(11));
    const LayerRouter channelTwo = router(std::nullopt, std::nullopt, "channel == 2");
    // A script can answer by channel, so a blocked result from blocksController does not settle
    // what passesControl says for another channel.
    EXPECT_TRUE(channelTwo.passesControl(11, 0, 8192, 2));
    EXPECT_TRUE(channelTwo.blocksController(11));  // tested on channel 0
    // For numbers other than 224 the first half is true and the bend does not matter; for 224 the
    // bend decides, with 16383 above the centre and 0 below it.
    const LayerRouter bendUp = router(std::nullopt, std::nullopt, "cc != bendWheel || bend > 8192");
    EXPECT_TRUE(bendUp.passesControl(224, 127, 16383, 0));
    EXPECT_FALSE(bendUp.passesControl(224, 0, 0, 0));
}

TEST(LayerRouterTest, FailingScriptsKeepTheirErrorsAndActAsAbsent) {
    // Two kinds of failure: the note script is incomplete, while the controller script is well
    // formed but names pitch, which controller scripts do not have.
    const LayerRouter r = router(LayerFilter(48, 72, 1, 127, 12), "  pitch +\n", "pitch > 1");
    EXPECT_EQ(r.noteScript(), nullptr);
    EXPECT_EQ(r.ccScript(), nullptr);
    ASSERT_TRUE(r.noteScriptError());
    EXPECT_EQ(r.noteScriptError()->kind, MidiExpressionError::Kind::expectedExpression);
    ASSERT_TRUE(r.ccScriptError());
    EXPECT_EQ(r.ccScriptError()->kind, MidiExpressionError::Kind::variableNotInDomain);
    EXPECT_EQ(r.noteScriptSource(), "pitch +");
    EXPECT_FALSE(r.isPassThrough());
    EXPECT_EQ(r.routeNoteOn(40, 90, 0, noControllers, nullptr), std::nullopt);  // the filter decides
    EXPECT_EQ(r.routeNoteOn(60, 90, 0, noControllers, nullptr), (Routed{72, 90}));
    EXPECT_TRUE(r.passesControl(64, 0, 8192, 0));

    const LayerRouter blank = router(std::nullopt, " \n ", "");
    EXPECT_TRUE(blank.isPassThrough());
    EXPECT_EQ(blank.noteScriptSource(), std::nullopt);
    EXPECT_EQ(blank.noteScriptError(), std::nullopt);
}

TEST(LayerRouterTest, EqualityAndReplacingFilter) {
    const LayerRouter a = router(LayerFilter(0, 60, 1, 127, 0), "pitch > 1", "cc != 64",
                                 VelocityResponse(std::nullopt, 0.5));
    // The script differs from the one above in its surrounding white space alone, which is trimmed
    // on construction and so does not affect equality.
    const LayerRouter b = router(LayerFilter(0, 60, 1, 127, 0), " pitch > 1\n", "cc != 64",
                                 VelocityResponse(std::nullopt, 0.5));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a ==
                 router(LayerFilter(0, 60, 1, 127, 0), "pitch > 1", "cc != 64", VelocityResponse(std::nullopt, 0.25)));
    EXPECT_FALSE(a ==
                 router(LayerFilter(0, 61, 1, 127, 0), "pitch > 1", "cc != 64", VelocityResponse(std::nullopt, 0.5)));
    EXPECT_FALSE(a ==
                 router(LayerFilter(0, 60, 1, 127, 0), std::nullopt, "cc != 64", VelocityResponse(std::nullopt, 0.5)));

    // Gives a second router and leaves the first as it was; scripts and response carry over while
    // the transpose comes from the new filter, here 3.
    const LayerRouter moved = a.replacingFilter(LayerFilter(10, 20, 1, 127, 3));
    EXPECT_EQ(moved.filter(), LayerFilter(10, 20, 1, 127, 3));
    EXPECT_EQ(moved.noteScriptSource(), "pitch > 1");
    EXPECT_NE(moved.noteScript(), nullptr);
    EXPECT_EQ(moved.velocityResponse(), a.velocityResponse());
    EXPECT_EQ(moved.baseTranspose(), 3);
    EXPECT_EQ(a.replacingFilter(LayerFilter()).filter(), std::nullopt);

    EXPECT_EQ(LayerRouter::normalizedScript(std::string("\t x \n")), "x");
    EXPECT_EQ(LayerRouter::normalizedScript(std::string(" ")), std::nullopt);
    EXPECT_EQ(LayerRouter::normalizedScript(std::nullopt), std::nullopt);
}

TEST(LayerRouterTest, MonitorNoteMap) {
    MonitorNoteMap map;
    // Key 200 is out of range, so the record is ignored instead of landing in some slot; the loop
    // below would find a stray 5.
    map.record(200, 5);
    for (std::uint8_t slot : map.slots()) EXPECT_EQ(slot, MonitorNoteMap::empty);
    EXPECT_EQ(map.take(10), std::nullopt);
    EXPECT_EQ(map.take(200), std::nullopt);
    map.record(10, 22);
    EXPECT_EQ(map.take(10), 22);
    EXPECT_EQ(map.take(10), std::nullopt);
    map.record(11, 0);
    map.reset();
    EXPECT_EQ(map.take(11), std::nullopt);
}

TEST(LayerRouterTest, BuiltFromATrack) {
    // An ordinary track: nothing but its velocity response acts.
    Track plain;
    const LayerRouter fromPlain(plain);
    EXPECT_TRUE(fromPlain.isPassThrough());
    EXPECT_EQ(fromPlain, LayerRouter::passThrough());
    EXPECT_EQ(fromPlain.routeNoteOn(61, 77, 0, noControllers, nullptr), (Routed{61, 77}));
    plain.velocityCurve = std::vector<std::uint8_t>(127, 50);
    const LayerRouter curved(plain);
    EXPECT_TRUE(curved.isPassThrough());
    EXPECT_EQ(curved.routeNoteOn(61, 77, 0, noControllers, nullptr), (Routed{61, 50}));

    // The stored curve and tilt are normalised as the track's response: a curve of the wrong
    // length is none, a tilt beyond the range is clamped.
    Track loose;
    loose.velocityCurve = std::vector<std::uint8_t>(12, 9);
    loose.velocityKeyTilt = 4;
    const LayerRouter fromLoose(loose);
    EXPECT_EQ(fromLoose.velocityResponse().curve(), std::nullopt);
    EXPECT_EQ(fromLoose.velocityResponse().keyTilt, 1);

    Track layer;
    layer.aggregateID = UUID::random();
    layer.layerFilter = LayerFilter(48, 72, 1, 127, 12);
    layer.layerScript = "\n velocity > 10 \n";
    layer.layerCCScript = "cc != 64";
    const LayerRouter routed(layer);
    EXPECT_EQ(routed.filter(), layer.layerFilter);
    EXPECT_EQ(routed.noteScriptSource(), "velocity > 10");
    EXPECT_EQ(routed.ccScriptSource(), "cc != 64");
    EXPECT_TRUE(routed.blocksController(64));
    EXPECT_FALSE(routed.blocksController(1));
    // Two routers from the same track are equal; only the tilt changed makes them differ.
    EXPECT_EQ(routed, LayerRouter(layer));
    Track tilted = layer;
    tilted.velocityKeyTilt = 0.25;
    EXPECT_FALSE(routed == LayerRouter(tilted));
}

// Note-on/note-off pairs through routers built from tracks, each pair on a fresh map: what the
// release names is what the note-on sounded, and a dropped note releases nothing.
TEST(LayerRouterTest, NotePairsFromTracks) {
    struct Case {
        const char* name;
        std::optional<LayerFilter> filter;
        std::optional<std::string> script;
        std::uint8_t key;
        std::uint8_t velocity;
        std::optional<Routed> on;  // absent: dropped
        std::optional<std::uint8_t> offWithMap;
        // With no map the release knows just the key and the filter: for transpose = -5 it names
        // 60 + 7 = 67 although 55 sounded.
        std::optional<std::uint8_t> offWithoutMap;
    };
    // Sums leaving the range are held at its ends: 120 + 24 gives 127 and 10 - 24 gives 0. In the
    // window rows nothing sounds, yet the release is still computed, 40 + 12 = 52 and 60 + 0 = 60.
    const Case cases[] = {
        {"filter up an octave", LayerFilter(48, 72, 1, 127, 12), std::nullopt, 60, 90, Routed{72, 90}, 72, 72},
        {"below the key window", LayerFilter(48, 72, 1, 127, 12), std::nullopt, 40, 90, std::nullopt, 52, 52},
        {"transpose clamps at the top", LayerFilter(0, 127, 1, 127, 24), std::nullopt, 120, 90, Routed{127, 90}, 127,
         127},
        {"transpose clamps at the bottom", LayerFilter(0, 127, 1, 127, -24), std::nullopt, 10, 90, Routed{0, 90}, 0, 0},
        {"velocity window", LayerFilter(0, 127, 100, 127, 0), std::nullopt, 60, 99, std::nullopt, 60, 60},
        {"script with the filter's transpose", LayerFilter(0, 50, 1, 127, 7), "velocity > 10", 60, 100, Routed{67, 100},
         67, 67},
        {"script drops", LayerFilter(0, 127, 1, 127, 7), "velocity > 10", 60, 5, std::nullopt, std::nullopt, 67},
        {"script's transpose", LayerFilter(0, 127, 1, 127, 7), "transpose = -5", 60, 100, Routed{55, 100}, 55, 67},
        {"script's pitch", std::nullopt, "pitch = 36", 60, 100, Routed{36, 100}, 36, 60},
        {"script reads the key", std::nullopt, "pitch = pitch + 12", 100, 100, Routed{112, 100}, 112, 100},
        {"failed script leaves the filter", LayerFilter(0, 127, 1, 127, 3), "pitch +", 60, 100, Routed{63, 100}, 63,
         63},
    };
    for (const auto& c : cases) {
        Track track;
        track.aggregateID = UUID::random();
        track.layerFilter = c.filter;
        track.layerScript = c.script;
        const LayerRouter r(track);
        MonitorNoteMap map;
        EXPECT_EQ(r.routeNoteOn(c.key, c.velocity, 0, noControllers, &map), c.on) << c.name;
        EXPECT_EQ(r.routeNoteOff(c.key, &map), c.offWithMap) << c.name;
        // Releases a second time on purpose: a working script's slot is used up by the first
        // release, while a filter gives the same pitch again. A failed script has a null
        // noteScript and follows the filter.
        EXPECT_EQ(r.routeNoteOff(c.key, &map), r.noteScript() ? std::nullopt : c.offWithMap) << c.name;
        EXPECT_EQ(r.routeNoteOff(c.key, nullptr), c.offWithoutMap) << c.name;
    }
}

}  // namespace
}  // namespace qarn
