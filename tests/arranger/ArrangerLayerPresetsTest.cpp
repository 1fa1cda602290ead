/*
 * Checks how a saved layer preset is applied to a layer track, exported from one and compared with
 * one. The fixture loads a parent, its layer and an unrelated track into an arranger; tests apply
 * presets by the layer's ID and read the stored track back. Values out of range are corrected
 * while a preset is applied, and optional fields that are absent leave the layer as it was. The
 * layer keeps its state between calls within a test, so several tests depend on the order of their
 * cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "model/layers/VelocityResponse.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn::layer_presets_test {
namespace {

using testing::undoLabels;

// NaN is unequal even to itself, so it can't be checked by comparing with what was passed in. The
// tests look for the value that replaces it, or for an empty optional.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

EffectSlot effect() { return EffectSlot(EffectType::reverb); }

// Several values need correcting on purpose: the volume and pan are out of range, the first two
// filter bounds are reversed, the script has space around it and the controller script is blank.
// Glide, envelope, reverse and velocity fields are left unset, so a test that sets one of them
// sees the effect of that field.
LayerPreset basicPreset(const std::string& name = "Warm", const std::string& sound = "gm-48") {
    LayerPreset preset;
    preset.name = name;
    preset.soundID = sound;
    preset.volumeDb = 12;
    preset.panPos = -150;
    preset.effects = {effect()};
    preset.filter = LayerFilter{90, 10, 1, 127, 2};
    preset.script = "  pitch + 12\n";
    preset.ccScript = " \n";
    return preset;
}

// A parent with one layer playing "gm-0", with glide and envelope settings of its own.
class ArrangerLayerPresets : public ::testing::Test {
protected:
    // Members are built in the order of declaration and destroyed in reverse, so the sound library
    // home and the clock exist before the arranger and outlive it.
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;
    Track parent{"gm-0"};
    Track layer{"gm-0"};
    Track single{"gm-0"};

    // Parent and layer must point at each other, through layerIDs and aggregateID. The layer is in
    // tracks but not in trackOrder, which lists just the parent and the single track. The tracks
    // are copied into doc, so their fields have to be set before that.
    void SetUp() override {
        parent.isAggregate = true;
        layer.aggregateID = parent.id;
        layer.customName = "Layer 1";
        layer.glideEnabled = true;
        layer.glideTimeMs = 150;
        layer.soundAttackMs = 30;
        layer.reverseSound = true;
        layer.velocityKeyTilt = 0.5;
        parent.layerIDs = {layer.id};
        Arrangement doc;
        doc.tracks = {parent, layer, single};
        doc.trackOrder = {parent.id.string(), single.id.string()};
        arranger.setArrangement(doc);
    }
    // Finds the layer by position, so index 1 must stay the layer's when a test changes the
    // arrangement; the tests here add tracks at the end.
    const Track& storedLayer() const { return arranger.arrangement().tracks[1]; }
    std::string layerID() const { return layer.id.string(); }
};

// --- Applying to one layer ---------------------------------------------------------------------

TEST_F(ArrangerLayerPresets, APresetWithoutOptionalFieldsKeepsGlideAndEnvelope) {
    // The clock moves on first, so the modifiedAt check below can tell a stamp made by applying
    // the preset from one made during setup.
    clock.advance(2);
    const LayerPreset preset = basicPreset();
    auto outcome = arranger.applyLayerPreset(preset, layerID());
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->didFallbackSound);
    const Track& t = storedLayer();
    EXPECT_EQ(outcome->track, t);
    EXPECT_EQ(t.soundID, "gm-48");
    EXPECT_FALSE(t.isDrumTrack);
    EXPECT_EQ(t.effects, preset.effects);  // slot identifiers included
    // The preset's 12 is cut to 6 and its pan of -150 to -100.
    EXPECT_EQ(t.volumeDb, 6);
    EXPECT_EQ(t.panPos, -100);
    // The reversed bounds 90 and 10 are swapped, not rejected, and the other filter values pass
    // unchanged.
    EXPECT_EQ(t.layerFilter, (LayerFilter{10, 90, 1, 127, 2}));
    EXPECT_EQ(t.layerScript, "pitch + 12");
    // A script of nothing but white space is stored as no script.
    EXPECT_FALSE(t.layerCCScript);
    EXPECT_EQ(t.customName, "Warm");
    // Untouched: glide, envelope, reverse and velocity response.
    EXPECT_TRUE(t.glideEnabled);
    EXPECT_EQ(t.glideTimeMs, 150);
    EXPECT_EQ(t.soundAttackMs, 30);
    EXPECT_TRUE(t.reverseSound);
    EXPECT_EQ(t.velocityKeyTilt, 0.5);
    // The whole preset is one undo step, however many fields it changes.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"mutateTrack(_:undo:_:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "mutateTrack(_:undo:_:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // The parent is not touched.
    EXPECT_EQ(arranger.arrangement().tracks[0], parent);
}

// The preset sets no drum flag; it follows from the sound, as the plain "gm-48" of the test above
// leaves it false.
TEST_F(ArrangerLayerPresets, ADrumSoundSetsTheDrumFlag) {
    ASSERT_TRUE(arranger.applyLayerPreset(basicPreset("Kit", "drumkit-0"), layerID()));
    EXPECT_TRUE(storedLayer().isDrumTrack);
}

TEST_F(ArrangerLayerPresets, ABlankNameKeepsTheLayersName) {
    ASSERT_TRUE(arranger.applyLayerPreset(basicPreset(" \n"), layerID()));
    EXPECT_EQ(storedLayer().customName, "Layer 1");
    // White space around a name is trimmed, which is also why a name made up of it counts as
    // blank.
    ASSERT_TRUE(arranger.applyLayerPreset(basicPreset("  Bright  "), layerID()));
    EXPECT_EQ(storedLayer().customName, "Bright");
}

// The stored limits are 0 to 2000 for the time, 2 to 60 per semitone and 1 to 24 for the range.
// Before the "not finite" case the layer holds 2000, 60 and 24, so the resulting 80, 12 and 12 are
// fixed defaults and not values kept from before.
TEST_F(ArrangerLayerPresets, GlideValuesAreLimited) {
    struct Case {
        const char* name;
        double time;
        double perSemitone;
        double range;
        double storedTime;
        double storedPerSemitone;
        double storedRange;
    };
    const std::vector<Case> cases = {
        {"below", -5, 1, 0.5, 0, 2, 1},
        {"above", 5000, 100, 30, 2000, 60, 24},
        {"not finite", nan, nan, nan, 80, 12, 12},
        {"inside", 300, 20, 7, 300, 20, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerPreset preset = basicPreset();
        preset.glideTimeMs = c.time;
        preset.glideTimePerSemitoneMs = c.perSemitone;
        preset.glideRangeSemitones = c.range;
        ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
        EXPECT_EQ(storedLayer().glideTimeMs, c.storedTime);
        EXPECT_EQ(storedLayer().glideTimePerSemitoneMs, c.storedPerSemitone);
        EXPECT_EQ(storedLayer().glideRangeSemitones, c.storedRange);
    }
}

TEST_F(ArrangerLayerPresets, EnvelopeTimesAreRoundedAndLimited) {
    struct Case {
        double attack;
        std::optional<double> stored;
    };
    // Halves round up, so 12.5 becomes 13, and the attack is held between 0 and 2000. NaN clears
    // the stored attack, unlike an absent field, which would leave the 0 of the case before.
    for (const Case& c : {Case{12.5, 13}, Case{2400, 2000}, Case{-3, 0}, Case{nan, std::nullopt}}) {
        SCOPED_TRACE(c.attack);
        LayerPreset preset = basicPreset();
        preset.soundAttackMs = c.attack;
        preset.soundReleaseMs = c.attack * 3;
        ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
        EXPECT_EQ(storedLayer().soundAttackMs, c.stored);
    }
    LayerPreset preset = basicPreset();
    // Release has a higher ceiling than attack: 7000 is cut to 5000, not to 2000.
    preset.soundReleaseMs = 7000;
    ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
    EXPECT_EQ(storedLayer().soundReleaseMs, 5000);
}

// Curve values are held between 1 and 127, so 0 becomes 1 and 200 becomes 127, and the tilt of 3
// is cut to 1.
TEST_F(ArrangerLayerPresets, VelocityCurvesAreNormalised) {
    std::vector<uint8_t> withZero = VelocityResponse::identityCurve();
    withZero[4] = 0;
    withZero[5] = 200;
    LayerPreset preset = basicPreset();
    preset.velocityCurve = withZero;
    preset.velocityKeyTilt = 3;
    ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
    ASSERT_TRUE(storedLayer().velocityCurve);
    EXPECT_EQ((*storedLayer().velocityCurve)[4], 1);
    EXPECT_EQ((*storedLayer().velocityCurve)[5], 127);
    EXPECT_EQ(storedLayer().velocityKeyTilt, 1);

    // A curve of the wrong length, the identity curve and an empty curve all lead to no stored
    // curve. The changed curve is applied first in each round, so there is something to clear;
    // without it the later rounds would pass even if nothing happened.
    for (const auto& curve :
         {std::vector<uint8_t>(100, 64), VelocityResponse::identityCurve(), std::vector<uint8_t>{}}) {
        ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
        ASSERT_TRUE(storedLayer().velocityCurve);
        preset.velocityCurve = curve;
        ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
        EXPECT_FALSE(storedLayer().velocityCurve);
        // Puts the changed curve back for the next round's first step.
        preset.velocityCurve = withZero;
    }
    // The layer's tilt is 1 at this point, so the 0 shows that NaN resets the tilt instead of
    // leaving it alone.
    preset.velocityKeyTilt = nan;
    ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
    EXPECT_EQ(storedLayer().velocityKeyTilt, 0);
}

// The layer starts with glide and reverse on, and the preset asks for both, yet a plug-in sound
// turns them off. A plug-in ID is also kept when no such plug-in is known, where other missing
// sounds are replaced.
TEST_F(ArrangerLayerPresets, PlugInSoundsNeverGlideNorReverseNorFallBack) {
    LayerPreset preset = basicPreset("Synth", "ext:vst3:no-such-plugin");
    preset.glideEnabled = true;
    preset.reverseSound = true;
    auto outcome = arranger.applyLayerPreset(preset, layerID());
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->didFallbackSound);
    EXPECT_EQ(storedLayer().soundID, "ext:vst3:no-such-plugin");
    EXPECT_FALSE(storedLayer().glideEnabled);
    EXPECT_FALSE(storedLayer().reverseSound);
}

TEST_F(ArrangerLayerPresets, AMissingSoundFallsBackWithAWarning) {
    // The capture has to exist before the preset is applied, or the warning would be missed.
    testing::LogCapture log;
    auto outcome = arranger.applyLayerPreset(basicPreset("Lost", "user-nowhere"), layerID());
    ASSERT_TRUE(outcome);
    // The layer already plays "gm-0", so its sound ID alone can't show that a fallback took place;
    // the flag and the warning do.
    EXPECT_TRUE(outcome->didFallbackSound);
    EXPECT_EQ(storedLayer().soundID, "gm-0");
    EXPECT_EQ(log.messages(LogLevel::warn),
              std::vector<std::string>{"[TD-1348] 层预设：音色 user-nowhere 缺失，回落 gm-0（" + layerID() + "）"});
}

TEST_F(ArrangerLayerPresets, SoundsEmbeddedInTheProjectResolve) {
    Arrangement next = arranger.arrangement();
    // An embedded sound belongs to the arrangement, so it has to be loaded with setArrangement
    // before its ID can resolve. An ID that is not found gives "gm-0" with the fallback flag set.
    next.embeddedSounds.push_back(testing::SoundLibraryHome::userSound("user-embedded", "Embedded"));
    arranger.setArrangement(next);
    EXPECT_EQ(arranger.resolvePresetSoundID("user-embedded"), (Arranger::ResolvedPresetSound{"user-embedded", false}));
    EXPECT_EQ(arranger.resolvePresetSoundID("gm-48"), (Arranger::ResolvedPresetSound{"gm-48", false}));
    EXPECT_EQ(arranger.resolvePresetSoundID("user-other"), (Arranger::ResolvedPresetSound{"gm-0", true}));
}

TEST_F(ArrangerLayerPresets, OnlyLayersOfAnExistingParentTakeAPreset) {
    // The aggregateID alone doesn't make a layer: the orphan names a parent that isn't there, and
    // the other track names one that isn't an aggregate.
    Track orphan("gm-0");
    orphan.aggregateID = UUID::random();
    Track underPlain("gm-0");
    underPlain.aggregateID = single.id;
    Arrangement next = arranger.arrangement();
    next.tracks.push_back(orphan);
    next.tracks.push_back(underPlain);
    arranger.setArrangement(next);
    const Arrangement before = arranger.arrangement();
    for (const auto& id :
         {single.id.string(), parent.id.string(), orphan.id.string(), underPlain.id.string(), std::string("unknown")}) {
        EXPECT_FALSE(arranger.applyLayerPreset(basicPreset(), id));
    }
    EXPECT_EQ(arranger.arrangement(), before);
    // Loading an arrangement leaves no undo step either, so the empty list covers both the setup
    // and the refused calls.
    EXPECT_TRUE(undoLabels(arranger).empty());
}

TEST_F(ArrangerLayerPresets, ThePlayerHearsOfGlideAndEnvelopeChanges) {
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    struct Case {
        const char* name;
        std::function<void(LayerPreset&)> set;
        std::vector<std::string> calls;
    };
    // The cases build on each other, because fields a preset doesn't carry stay on the layer.
    // "nothing new" sends the 900 that "release" has just stored, so no notice follows; moved
    // ahead of it, the case would fail. A change of curve alone gives the runtime notice, while a
    // new range, or switch and time together, give a single settings notice.
    const std::vector<Case> cases = {
        {"curve only",
         [](LayerPreset& p) { p.glideCurve = SoloTrackGlide::GlideCurve::sCurve; },
         {"glideRuntimeSettingsDidChange"}},
        {"range only", [](LayerPreset& p) { p.glideRangeSemitones = 5; }, {"glideSettingsDidChange"}},
        {"switch and time",
         [](LayerPreset& p) {
             p.glideEnabled = false;
             p.glideTimeMs = 10;
         },
         {"glideSettingsDidChange"}},
        {"release", [](LayerPreset& p) { p.soundReleaseMs = 900; }, {"soundInjectionSettingsDidChange"}},
        {"nothing new", [](LayerPreset& p) { p.soundReleaseMs = 900; }, {}},
        {"velocity only", [](LayerPreset& p) { p.velocityKeyTilt = -1; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerPreset preset = basicPreset();
        c.set(preset);
        // Calls pile up in the player, so they are cleared for the case to see just its own.
        player->calls.clear();
        ASSERT_TRUE(arranger.applyLayerPreset(preset, layerID()));
        std::vector<std::string> notices;
        for (const auto& call : player->calls) {
            // Applying the preset also changes sound and volume. Calls about those are filtered
            // out, leaving the notices under test.
            if (call.find("DidChange") != std::string::npos && call != "volumePanDidChange") notices.push_back(call);
        }
        EXPECT_EQ(notices, c.calls);
    }
    // The release time has reached the player's settings for the layer, and the velocity change
    // after it has left them in place.
    EXPECT_EQ(player->injections.at(layerID()).envelope.releaseMs, 900);
}

// --- Export and matching -----------------------------------------------------------------------

TEST_F(ArrangerLayerPresets, ExportCarriesTheLayerAsStored) {
    Arrangement next = arranger.arrangement();
    Track& t = next.tracks[1];
    // Without a custom name the exported preset takes the name of the sound, here that of "gm-48".
    t.customName.reset();
    t.soundID = "gm-48";
    t.volumeDb = 9;  // stored values are not clamped on export
    // Envelope times are rounded on export, 12.4 to 12, and a NaN is left out, so the preset says
    // nothing about release.
    t.soundAttackMs = 12.4;
    t.soundReleaseMs = nan;
    t.layerFilter = LayerFilter{1, 2, 3, 4, 5};
    arranger.setArrangement(next);

    auto preset = arranger.exportLayerPreset(layerID());
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->name, "String Ensemble 1");
    EXPECT_EQ(preset->soundID, "gm-48");
    EXPECT_EQ(preset->volumeDb, 9);
    EXPECT_EQ(preset->filter, (LayerFilter{1, 2, 3, 4, 5}));
    EXPECT_EQ(preset->glideEnabled, true);
    EXPECT_EQ(preset->glideTimeMs, 150);
    EXPECT_EQ(preset->soundAttackMs, 12);
    EXPECT_FALSE(preset->soundReleaseMs);
    EXPECT_EQ(preset->reverseSound, true);
    // A layer without a curve exports an empty one, not an absent field. Applying the preset
    // elsewhere therefore clears that layer's curve, where an absent field would keep it.
    EXPECT_EQ(preset->velocityCurve, std::vector<uint8_t>{});
    EXPECT_EQ(preset->velocityKeyTilt, 0.5);

    // Export accepts layers alone, as applying does: a plain track, a parent and an unknown ID
    // give no preset.
    EXPECT_FALSE(arranger.exportLayerPreset(single.id.string()));
    EXPECT_FALSE(arranger.exportLayerPreset(parent.id.string()));
    EXPECT_FALSE(arranger.exportLayerPreset("unknown"));
}

// The match asks whether applying the preset would leave the compared fields as they are. Sound
// and name aren't compared: basicPreset() carries "gm-48" and "Warm" and still matches a layer
// with "gm-0" and "Layer 1".
TEST_F(ArrangerLayerPresets, AnExportedPresetMatchesItsLayer) {
    auto preset = arranger.exportLayerPreset(layerID());
    ASSERT_TRUE(preset);
    EXPECT_TRUE(Arranger::glideFieldsMatch(*preset, storedLayer()));
    LayerPreset other = *preset;
    other.glideTimeMs = 151;
    EXPECT_FALSE(Arranger::glideFieldsMatch(other, storedLayer()));
    other = *preset;
    // NaN is treated as it is on applying, where it clears the attack, so it can't match the
    // layer's 30.
    other.soundAttackMs = nan;  // matches only a track without an attack
    EXPECT_FALSE(Arranger::glideFieldsMatch(other, storedLayer()));
    Track without = storedLayer();
    without.soundAttackMs.reset();
    EXPECT_TRUE(Arranger::glideFieldsMatch(other, without));
    // Fields the preset does not carry always match.
    EXPECT_TRUE(Arranger::glideFieldsMatch(basicPreset(), storedLayer()));
    // A glide switch a plug-in sound refuses matches a track with glide off.
    LayerPreset glideOn;
    glideOn.glideEnabled = true;
    Track plugin = storedLayer();
    // The preset sets no sound of its own here, so the refusal of glide follows from the track's
    // plug-in sound.
    plugin.soundID = "ext:vst3:x";
    plugin.glideEnabled = false;
    EXPECT_TRUE(Arranger::glideFieldsMatch(glideOn, plugin));
}

}  // namespace
}  // namespace qarn::layer_presets_test
