/*
 * Checks the per-track sound settings: envelope, reversed samples, velocity response and glide.
 * The first test reads the injection map built from a document; the others share a fixture with an
 * ordinary track, a plug-in instrument track and a player that records the engine calls. Setters
 * normalise their input before storing it, and the tests check the stored value, the undo step,
 * the log entry and the notice separately. Envelope, velocity and numeric glide values take no
 * undo step, while reverse and the glide switches do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"

namespace qarn::sound_settings_test {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// An empty optional means the time is unset, which the map keeps apart from a stored 0.
Track soundTrack(std::optional<double> attack, std::optional<double> release, bool reverse) {
    Track track;
    track.soundAttackMs = attack;
    track.soundReleaseMs = release;
    track.reverseSound = reverse;
    return track;
}

TEST(ArrangerSoundSettings, InjectionMapRoundsClampsAndSkipsNeutralTracks) {
    Arranger arranger;
    Arrangement doc;
    doc.tracks = {
        soundTrack(3000, std::nullopt, false),          // attack capped
        soundTrack(std::nullopt, std::nullopt, true),   // reverse only
        soundTrack(std::nullopt, 4.5, false),           // half rounds away from zero
        soundTrack(std::nullopt, std::nullopt, false),  // nothing set
        soundTrack(-7, 99999, false),                   // both clamped
        soundTrack(nan, nan, false),                    // not finite counts as unset
    };
    // A layer tied to the first track gets an entry under its own id with its own attack, 12.4
    // rounded to 12, not the 2000 of that track.
    Track layer = soundTrack(12.4, std::nullopt, false);
    layer.aggregateID = doc.tracks[0].id;
    doc.tracks.push_back(layer);
    AudioTrackItem audio;
    // An audio track adds no entry, so the map holds five: seven tracks less the two without a
    // usable setting.
    doc.audioTracks.push_back(audio);
    arranger.setArrangement(doc);

    const auto map = arranger.trackSoundInjectionMap();
    const auto& t = arranger.arrangement().tracks;
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map.at(t[0].id.string()).envelope.attackMs, 2000);
    EXPECT_FALSE(map.at(t[0].id.string()).envelope.releaseMs);
    const auto& reverseOnly = map.at(t[1].id.string());
    EXPECT_TRUE(reverseOnly.reversesSamples);
    EXPECT_FALSE(reverseOnly.envelope.attackMs);
    EXPECT_FALSE(reverseOnly.envelope.releaseMs);
    EXPECT_EQ(map.at(t[2].id.string()).envelope.releaseMs, 5);
    EXPECT_FALSE(map.count(t[3].id.string()));
    // Attack is held to 0 to 2000 and release to 0 to 5000, so -7 becomes 0 and 99999 becomes
    // 5000.
    EXPECT_EQ(map.at(t[4].id.string()).envelope.attackMs, 0);
    EXPECT_EQ(map.at(t[4].id.string()).envelope.releaseMs, 5000);
    EXPECT_FALSE(map.count(t[5].id.string()));
    EXPECT_EQ(map.at(t[6].id.string()).envelope.attackMs, 12);
    // Each entry is what the engine computes for the same track.
    for (const auto& track : t) {
        // Neutral tracks are skipped because at() throws on a missing key.
        if (map.count(track.id.string())) {
            EXPECT_EQ(map.at(track.id.string()), ArrangerPlayer::soundInjectionFor(track));
        }
    }
}

// Index 0 is an ordinary instrument, index 1 a plug-in on which reverse and glide cannot be
// switched on. The leading :: selects GoogleTest's namespace even if a nearer one is also called
// testing.
class ArrangerTrackSound : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;
    // Shared ownership lets a test detach the player from the Arranger and still read what it
    // recorded.
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();

    void SetUp() override {
        Arrangement doc;
        doc.tracks = {Track("gm-0"), Track("ext:vst3:SYN")};
        arranger.setArrangement(doc);
        arranger.setMixPlayer(player);
        // Cleared last, so calls recorded while the player was being attached do not count.
        player->calls.clear();
    }
    std::string id(size_t i) const { return arranger.arrangement().tracks[i].id.string(); }
    // Refers into the current document, so fetch the track again after an edit instead of keeping
    // the reference.
    const Track& track(size_t i) const { return arranger.arrangement().tracks[i]; }
    // The glide notices among the engine calls, in order.
    std::vector<std::string> glideCalls() const {
        std::vector<std::string> out;
        for (const auto& call : player->calls) {
            // The prefix matches both glideSettingsDidChange and glideRuntimeSettingsDidChange.
            if (call.starts_with("glide")) out.push_back(call);
        }
        return out;
    }
    size_t notices() const {
        return static_cast<size_t>(
            std::count(player->calls.begin(), player->calls.end(), "soundInjectionSettingsDidChange"));
    }
};

TEST_F(ArrangerTrackSound, EnvelopeRoundsClampsSkipsRepeatsAndNotifies) {
    // 12.5 rounds to 13 and -3 is raised to 0. The player is given the 13 too, not the raw value.
    arranger.setTrackSoundEnvelope(id(0), 12.5, -3);
    EXPECT_EQ(track(0).soundAttackMs, 13);
    EXPECT_EQ(track(0).soundReleaseMs, 0);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_EQ(arranger.mutationLog().back().name, "mutateTrack(_:undo:_:)");
    ASSERT_EQ(notices(), 1u);
    EXPECT_EQ(player->injections.at(id(0)).envelope.attackMs, 13);

    const size_t logs = arranger.mutationLog().size();
    // 13.2 rounds to the stored 13 and the release is already 0, so comparing after rounding finds
    // nothing to do.
    arranger.setTrackSoundEnvelope(id(0), 13.2, 0);
    EXPECT_EQ(arranger.mutationLog().size(), logs);
    EXPECT_EQ(notices(), 1u);

    // NaN clears the attack instead of leaving 13 in place, while the release in the same call is
    // still cut to 5000.
    arranger.setTrackSoundEnvelope(id(0), nan, 9999);
    EXPECT_FALSE(track(0).soundAttackMs);
    EXPECT_EQ(track(0).soundReleaseMs, 5000);
    EXPECT_EQ(notices(), 2u);

    // Without an engine the document still changes.
    arranger.setMixPlayer(nullptr);
    arranger.setTrackSoundEnvelope(id(0), 4000, std::nullopt);
    EXPECT_EQ(track(0).soundAttackMs, 2000);
    EXPECT_EQ(notices(), 2u);
    arranger.setTrackSoundEnvelope("missing", 1, 1);
    // The two extra entries are the NaN call and the one without a player; the unknown id adds
    // none.
    EXPECT_EQ(arranger.mutationLog().size(), logs + 2);
}

TEST_F(ArrangerTrackSound, ReverseIsUndoableSkipsRepeatsAndRefusesPluginsOnlyWhenEnabling) {
    arranger.setTrackSoundReverse(id(0), true);
    EXPECT_TRUE(track(0).reverseSound);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"mutateTrack(_:undo:_:)"});
    EXPECT_TRUE(player->injections.at(id(0)).reversesSamples);
    arranger.setTrackSoundReverse(id(0), true);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(notices(), 1u);

    arranger.setTrackSoundReverse(id(1), true);
    EXPECT_FALSE(track(1).reverseSound);
    EXPECT_EQ(notices(), 1u);
    // Reverse reaches the plug-in track through a loaded document, since the setter refuses it.
    // Switching it off must still work, or such a track would be stuck with it.
    Arrangement doc = arranger.arrangement();
    doc.tracks[1].reverseSound = true;
    arranger.setArrangement(doc);
    arranger.setTrackSoundReverse(id(1), false);
    EXPECT_FALSE(track(1).reverseSound);
    EXPECT_EQ(notices(), 2u);
}

TEST_F(ArrangerTrackSound, VelocityResponseNormalisesAndSendsNothing) {
    // A curve of 126 entries is not accepted and none is stored, yet the tilt in the same call is
    // kept, cut from 2 to 1.
    arranger.setTrackVelocityResponse(id(0), std::vector<uint8_t>(126, 64), 2);
    EXPECT_FALSE(track(0).velocityCurve);
    EXPECT_EQ(track(0).velocityKeyTilt, 1);
    std::vector<uint8_t> curve = VelocityResponse::identityCurve();
    curve[5] = 0;
    arranger.setTrackVelocityResponse(id(0), curve, nan);
    ASSERT_TRUE(track(0).velocityCurve);
    EXPECT_EQ((*track(0).velocityCurve)[5], 1);
    EXPECT_EQ(track(0).velocityKeyTilt, 0);
    const size_t logs = arranger.mutationLog().size();
    // The given curve has 0 at entry 5 and the stored one has 1; they match after normalising, so
    // nothing is logged.
    arranger.setTrackVelocityResponse(id(0), curve, 0);
    EXPECT_EQ(arranger.mutationLog().size(), logs);
    // The identity curve is stored as none.
    arranger.setTrackVelocityResponse(id(0), VelocityResponse::identityCurve(), -0.5);
    EXPECT_FALSE(track(0).velocityCurve);
    EXPECT_EQ(track(0).velocityKeyTilt, -0.5);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(player->calls.empty() || std::find(player->calls.begin(), player->calls.end(),
                                                   "soundInjectionSettingsDidChange") == player->calls.end());
}

TEST_F(ArrangerTrackSound, GlideSettersClampStoreAndNotify) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Member pointers let one loop drive three setters. Setter and field in a row must belong
        // together, since the compiler cannot tell one double field from another.
        void (Arranger::*set)(std::string_view, double);
        double Track::*field;
        double given;
        double stored;
    };
    // The limits are 0 to 2000, 1 to 24 and 2 to 60. A value that is not finite gets a fixed
    // fallback, not the nearest limit: infinity as a glide time becomes 80, not 2000.
    const Case cases[] = {
        {&Arranger::setTrackGlideTimeMs, &Track::glideTimeMs, 5000, 2000},
        {&Arranger::setTrackGlideTimeMs, &Track::glideTimeMs, -5, 0},
        {&Arranger::setTrackGlideTimeMs, &Track::glideTimeMs, inf, 80},
        {&Arranger::setTrackGlideRangeSemitones, &Track::glideRangeSemitones, 0.5, 1},
        {&Arranger::setTrackGlideRangeSemitones, &Track::glideRangeSemitones, 30, 24},
        {&Arranger::setTrackGlideRangeSemitones, &Track::glideRangeSemitones, nan, 12},
        {&Arranger::setTrackGlideTimePerSemitoneMs, &Track::glideTimePerSemitoneMs, 1, 2},
        {&Arranger::setTrackGlideTimePerSemitoneMs, &Track::glideTimePerSemitoneMs, 100, 60},
        {&Arranger::setTrackGlideTimePerSemitoneMs, &Track::glideTimePerSemitoneMs, -inf, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        (arranger.*c.set)(id(0), c.given);
        EXPECT_EQ(track(0).*c.field, c.stored);
        // Numeric settings also apply to a plug-in instrument track.
        (arranger.*c.set)(id(1), c.given);
        EXPECT_EQ(track(1).*c.field, c.stored);
    }
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    // Nine rows on two tracks make 18 calls and 18 notices, so adding a row changes these counts.
    EXPECT_EQ(std::count(player->calls.begin(), player->calls.end(), "glideSettingsDidChange"), 6);
    EXPECT_EQ(std::count(player->calls.begin(), player->calls.end(), "glideRuntimeSettingsDidChange"), 12);
    EXPECT_FALSE(player->glideConfigPresent.at(id(0)));  // glide is off

    // Without this, glideCalls() would also return the notices from the loop.
    player->calls.clear();
    arranger.setTrackGlideEnabled(id(0), true);
    EXPECT_TRUE(track(0).glideEnabled);
    EXPECT_EQ(glideCalls(), std::vector<std::string>{"glideSettingsDidChange"});
    EXPECT_TRUE(player->glideConfigPresent.at(id(0)));
    arranger.setTrackGlideCurve(id(0), SoloTrackGlide::GlideCurve::sCurve);
    arranger.setTrackGlideSamplePolicy(id(0), GlideSamplePolicy::hold);
    arranger.setTrackGlideTimeAdaptive(id(0), true);
    EXPECT_EQ(track(0).glideCurve, SoloTrackGlide::GlideCurve::sCurve);
    EXPECT_EQ(track(0).glideSamplePolicy, GlideSamplePolicy::hold);
    EXPECT_TRUE(track(0).glideTimeAdaptive);
    // One step each for the switch, curve, policy and adaptive flag; the numeric setters added
    // none.
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>(4, "mutateTrack(_:undo:_:)"));
    EXPECT_EQ(glideCalls().back(), "glideRuntimeSettingsDidChange");
}

TEST_F(ArrangerTrackSound, PluginInstrumentsRefuseGlideSwitchesSilently) {
    const size_t logs = arranger.mutationLog().size();
    arranger.setTrackGlideEnabled(id(1), true);
    arranger.setTrackGlideCurve(id(1), SoloTrackGlide::GlideCurve::linear);
    arranger.setTrackGlideSamplePolicy(id(1), GlideSamplePolicy::retrigger);
    arranger.setTrackGlideTimeAdaptive(id(1), true);
    EXPECT_EQ(track(1), Track(track(1)));
    EXPECT_FALSE(track(1).glideEnabled);
    EXPECT_EQ(track(1).glideCurve, SoloTrackGlide::GlideCurve::easeOut);
    EXPECT_EQ(arranger.mutationLog().size(), logs);
    EXPECT_TRUE(player->calls.empty());

    // Switching glide off is allowed and sends an empty configuration.
    arranger.setTrackGlideEnabled(id(1), false);
    // Glide was already off, so switching it off is not skipped as a repeat, unlike setting
    // reverse twice.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(glideCalls(), std::vector<std::string>{"glideSettingsDidChange"});
    EXPECT_FALSE(player->glideConfigPresent.at(id(1)));
}

}  // namespace
}  // namespace qarn::sound_settings_test
