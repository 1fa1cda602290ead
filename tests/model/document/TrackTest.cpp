/*
 * Checks how tracks, their saved versions and audio tracks are read from JSON, written back and
 * queried. Most cases read a short text through readRecord and look at one field, which separates
 * three kinds of bad input: values that are clamped, values that fall back to a default, and
 * values that throw JsonError. The later tests build tracks in memory, take snapshots of them, and
 * compare whole records for equality after a round trip.
 */
#include <gtest/gtest.h>

#include "audio/mix/SoloTrackGlide.h"
#include "model/document/AudioTrackItem.h"
#include "model/document/Track.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keysOf;
using testing::readRecord;

// Builds a JSON array holding 1, 2, 3 and so on up to length, so entry i is i + 1. With 127
// entries this is the curve that changes nothing. An overrideIndex of -1 matches no entry;
// otherwise that one entry takes overrideValue.
std::string curveJson(int length, int overrideIndex = -1, int overrideValue = 0) {
    std::string text = "[";
    for (int i = 0; i < length; ++i) {
        if (i) text += ",";
        text += std::to_string(i == overrideIndex ? overrideValue : i + 1);
    }
    return text + "]";
}

TEST(Track, EmptyObjectReadsDefaultsAndWritesOnlyTheAlwaysKeys) {
    auto track = readRecord<Track>("{}");
    EXPECT_EQ(track.soundID, "gm-0");
    EXPECT_TRUE(track.isEnabled);
    EXPECT_EQ(track.glideTimeMs, 80);
    EXPECT_EQ(track.glideSamplePolicy, GlideSamplePolicy::automatic);
    EXPECT_EQ(track.glideCurve, SoloTrackGlide::GlideCurve::easeOut);
    EXPECT_FALSE(track.velocityCurve);
    // Optional fields such as the name, colour or glide settings must stay out of the output while
    // they hold their defaults. keysOf sorts the keys, so the expected list is alphabetical.
    EXPECT_EQ(keysOf(track.toJson()),
              (std::vector<std::string>{"blocks", "effects", "id", "isDrumTrack", "isEnabled", "isSolo", "isVocalSynth",
                                        "panPos", "sends", "soundID", "versions", "volumeDb"}));
    EXPECT_TRUE(readRecord<Track>(R"({"isEnabled": null})").isEnabled);
    EXPECT_FALSE(readRecord<Track>(R"({"isEnabled": false})").isEnabled);
}

TEST(Track, ClampsOnRead) {
    struct Case {
        // The pointer to member lets one table check different fields, as long as each is a
        // double.
        const char* json;
        double Track::*field;
        double expected;
    };
    const std::vector<Case> cases = {
        {R"({"glideTimeMs": 5000})", &Track::glideTimeMs, 2000},
        {R"({"glideTimeMs": -10})", &Track::glideTimeMs, 0},
        {R"({"glideRangeSemitones": 0})", &Track::glideRangeSemitones, 1},
        {R"({"glideRangeSemitones": 48})", &Track::glideRangeSemitones, 24},
        {R"({"glideTimePerSemitoneMs": 1})", &Track::glideTimePerSemitoneMs, 2},
        {R"({"glideTimePerSemitoneMs": 100})", &Track::glideTimePerSemitoneMs, 60},
        {R"({"velocityKeyTilt": 3})", &Track::velocityKeyTilt, 1},
        {R"({"velocityKeyTilt": -0.5})", &Track::velocityKeyTilt, -0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(readRecord<Track>(c.json).*c.field, c.expected) << c.json;

    struct MsCase {
        const char* json;
        std::optional<double> attack, release;
    };
    // Attack and release are rounded to whole milliseconds, 12.5 becoming 13, and have separate
    // upper limits of 2000 and 5000. A missing or null value stays unset and does not turn into 0.
    for (const auto& c :
         std::vector<MsCase>{{R"({"soundAttackMs": 12.5})", 13, std::nullopt},
                             {R"({"soundAttackMs": -3, "soundReleaseMs": 9999})", 0, 5000},
                             {R"({"soundAttackMs": 9999, "soundReleaseMs": null})", 2000, std::nullopt}}) {
        auto t = readRecord<Track>(c.json);
        EXPECT_EQ(t.soundAttackMs, c.attack) << c.json;
        EXPECT_EQ(t.soundReleaseMs, c.release) << c.json;
    }
}

TEST(Track, GlideTextsNeverFail) {
    // Each policy is pasted into the text as raw JSON, which is why the string case carries its
    // own quotes. An unknown word, a number and a boolean all read as automatic instead of
    // throwing.
    for (const char* policy : {R"("Hold")", "3", "true"})
        EXPECT_EQ(readRecord<Track>(std::string(R"({"glideSamplePolicy": )") + policy + "}").glideSamplePolicy,
                  GlideSamplePolicy::automatic);
    EXPECT_EQ(readRecord<Track>(R"({"glideCurve": "linear"})").glideCurve, SoloTrackGlide::GlideCurve::linear);
    auto t = readRecord<Track>(R"({"glideSamplePolicy": "retrigger"})");
    EXPECT_EQ(t.toJson()["glideSamplePolicy"], "retrigger");
}

TEST(Track, VelocityCurve) {
    // Two curves are dropped without an error: one of the wrong length, and one of the right
    // length that maps every entry to itself.
    EXPECT_FALSE(readRecord<Track>("{\"velocityCurve\": " + curveJson(126) + "}").velocityCurve);
    EXPECT_FALSE(readRecord<Track>("{\"velocityCurve\": " + curveJson(127) + "}").velocityCurve);
    // Entry 5 would normally be 6. Written as 0 it is raised to 1, which also makes the curve
    // differ from the neutral one, so it is kept. A value of 300 throws and is not clamped.
    auto raised = readRecord<Track>("{\"velocityCurve\": " + curveJson(127, 5, 0) + "}");
    ASSERT_TRUE(raised.velocityCurve);
    EXPECT_EQ((*raised.velocityCurve)[5], 1);
    EXPECT_THROW(readRecord<Track>("{\"velocityCurve\": " + curveJson(127, 5, 300) + "}"), JsonError);
    Track t;
    // Assigning the field directly skips the checks made on reading, so the response and the
    // writer must both ignore a curve of the wrong length themselves.
    t.velocityCurve = std::vector<uint8_t>(10, 64);
    EXPECT_FALSE(t.velocityResponse().curve());
    EXPECT_FALSE(t.toJson().contains("velocityCurve"));
    EXPECT_FALSE(t.toJson().contains("velocityKeyTilt"));
}

TEST(Track, ConstructionAndDerivedValues) {
    // The plain constructor works out the drum flag from the sound identifier, while custom takes
    // the flag it is given, even for a drum kit.
    EXPECT_TRUE(Track("drumkit-0").isDrumTrack);
    EXPECT_FALSE(Track::custom("Kit", "drumkit-0", false).isDrumTrack);
    // A custom name that is set but empty still wins over the fallback; only an unset name gives
    // "Piano".
    EXPECT_EQ(Track::custom("", "gm-1", false).displayName("Piano"), "");
    EXPECT_EQ(Track("gm-1").displayName("Piano"), "Piano");
    Track t("gm-0", {Block(0, 1920), Block(3840, 960)});
    // The end is the largest start plus length, here 3840 + 960 = 4800.
    EXPECT_EQ(t.maxEndTick(), 4800);
    EXPECT_EQ(Track().maxEndTick(), 0);
    auto layer = readRecord<Track>(R"({"aggregateID": "6B1C0A1E-8F0E-4D57-9A3C-1F2E3D4C5B6A"})");
    EXPECT_TRUE(layer.isAggregateLayer());
}

TEST(Track, FullRoundTripAndWrongTypes) {
    // The values lie inside the ranges applied on reading, because a clamped or rounded field
    // would come back different and break the equality. 88.5, 0.25 and -3.5 are exact in binary,
    // so the text form loses nothing.
    Track t = Track::custom("Lead", "gm-80", false);
    t.blocks.push_back(Block(0, 1920, {MIDINote(60, 100, 0, 480)}));
    t.effects.push_back(EffectSlot(EffectType::reverb));
    t.sends.push_back(BusSend("BUS", -6));
    t.outputBusID = "BUS";
    t.groupID = UUID::random();
    t.colorIndex = 3;
    t.instrumentState = std::vector<uint8_t>{0, 1, 2, 255};
    t.height = 88.5;
    t.isAggregate = true;
    t.layerIDs = {UUID::random()};
    t.layerFilter = LayerFilter(36, 60, 1, 127, 12);
    t.layerScript = "note > 60";
    t.glideEnabled = true;
    t.glideTimeMs = 120;
    t.glideCurve = SoloTrackGlide::GlideCurve::sCurve;
    t.soundAttackMs = 10;
    t.reverseSound = true;
    t.velocityKeyTilt = 0.25;
    t.volumeDb = -3.5f;
    // The capture is taken before the version is added, so the snapshot describes the track with
    // the fields set above.
    t.versions.push_back(TrackVersion(TrackVersion::Source::ai, TrackSnapshot::capture(t, {})));
    auto back = Track::fromJson(json::parse(json::write(t.toJson(), json::Style::pretty)));
    EXPECT_EQ(back, t);
    // Unlike the glide texts, these fields refuse a wrong type. A block that gives nothing but
    // notes is refused too, although a whole track can be read from an empty object.
    for (const char* bad : {R"({"volumeDb": "loud"})", R"({"customName": 3})", R"({"groupID": "x"})",
                            R"({"instrumentState": "!!"})", R"({"blocks": [{"notes": []}]})"})
        EXPECT_THROW(readRecord<Track>(bad), JsonError) << bad;
}

TEST(TrackVersion, SnapshotsAndRollbacks) {
    Track t = Track::custom("Named", "gm-5", false);
    t.blocks.push_back(Block(0, 1920, {MIDINote(60, 100, 0, 480)}));
    TrackVersion v(TrackVersion::Source::user, TrackSnapshot::capture(Track("gm-0"), {}));
    EXPECT_EQ(v.displayName(), "未命名版本");
    EXPECT_FALSE(v.toJson().contains("name"));
    // Applying replaces the sound and the name of t with those of a plain gm-0 track, which has no
    // custom name.
    v.snapshot.apply(t);
    EXPECT_FALSE(t.customName);  // an absent name in the snapshot clears it
    EXPECT_EQ(t.soundID, "gm-0");

    // An empty name counts as a name, so the placeholder for unnamed versions does not appear.
    TrackVersion empty(TrackVersion::Source::user, {}, "");
    EXPECT_EQ(empty.displayName(), "");
    // Only the exact prefix constant marks a rollback; similar wording is not enough.
    EXPECT_FALSE(TrackVersion(TrackVersion::Source::user, {}, "回退到x").isRollback());
    EXPECT_TRUE(
        TrackVersion(TrackVersion::Source::user, {}, std::string(TrackVersion::rollbackNamePrefix) + "未命名版本")
            .isRollback());

    Track a("gm-0", {Block(0, 1920, {MIDINote(60, 100, 0, 480)})});
    auto first = TrackSnapshot::capture(a, {}), second = TrackSnapshot::capture(a, {});
    EXPECT_EQ(first, second);
    // The snapshot in first must keep velocity 100 when the track's note becomes 99. If they
    // shared the edited notes, the next comparison would find them equal.
    a.blocks[0].notes.mutate()[0].velocity = 99;
    EXPECT_NE(first, TrackSnapshot::capture(a, {}));

    Json text = v.toJson();
    text["source"] = "assistant";
    EXPECT_THROW(TrackVersion::fromJson(text), JsonError);
    Json snapshot = v.snapshot.toJson();
    // A snapshot needs its automationLanes key; it is not filled in with a default.
    snapshot.erase("automationLanes");
    EXPECT_THROW(TrackSnapshot::fromJson(snapshot), JsonError);
    EXPECT_EQ(TrackVersion::fromJson(v.toJson()), v);
}

TEST(AudioTrackItem, JsonAndLength) {
    auto track = readRecord<AudioTrackItem>("{}");
    EXPECT_EQ(track.name, "Audio");
    EXPECT_EQ(track.monitorMode, "off");
    EXPECT_TRUE(track.isEnabled);
    EXPECT_EQ(track.totalBars({}, {}), 0);
    track.clips.push_back(AudioClip(ClipAssetRef::project("A"), 0, 2));
    // Two seconds at 120 are four beats, which is one bar under the default signature.
    EXPECT_DOUBLE_EQ(track.totalBars({TempoSlot(0, 120)}, {}), 1.0);
    track.outputBusID = "B";
    EXPECT_EQ(AudioTrackItem::fromJson(track.toJson()), track);
    EXPECT_FALSE(readRecord<AudioTrackItem>("{}").toJson().contains("height"));
}

}  // namespace
}  // namespace qarn
