/*
 * Runs presets, their layers and their macros through JSON reading, JSON writing, construction and
 * comparison, and checks what each route changes. Most cases start as literal text that goes
 * through json::parse into a fromJson, which either throws JsonError or gives a value whose
 * fields, or whose key set from toJson, are compared. Reading and constructing normalise different
 * fields, so each has its own test. The last test splits a preset into a summary and a payload and
 * joins them again. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "audio/mix/SoloTrackGlide.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keySetOf;

// Lets a table row state a layer as JSON text. A JsonError from fromJson passes straight through,
// so the throwing checks use it too.
LayerPreset readLayer(const char* text) { return LayerPreset::fromJson(json::parse(text)); }

// Builds the curve that maps each velocity to itself: index 0 holds 1 and index 126 holds 127, so
// entry i belongs to velocity i + 1. Layers store this curve as an empty list, which the velocity
// curve and construction tests rely on.
std::vector<uint8_t> identity() {
    std::vector<uint8_t> c(127);
    for (size_t i = 0; i < 127; ++i) c[i] = uint8_t(i + 1);
    return c;
}

// An object without an id gets a fresh one on each read, so two reads of the same text are
// unequal.
TEST(TrackPreset, EmptyObjectReadsDefaultsWithANewIdentity) {
    TrackPreset a = TrackPreset::fromJson(json::parse("{}"));
    TrackPreset b = TrackPreset::fromJson(json::parse("{}"));
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.schemaVersion, 1);
    EXPECT_EQ(a.version, "1");
    EXPECT_TRUE(a.name.empty() && a.author.empty() && a.tags.empty() && a.layers.empty() && a.macros.empty());
    EXPECT_EQ(a.parentVolumeDb, 0);
    EXPECT_FALSE(a.nameEn || a.categoryID || a.supersedes || a.signedBy);
    // The four optional texts are left out when absent, while empty lists and zero levels are
    // still written.
    EXPECT_EQ(keySetOf(a.toJson()),
              (std::set<std::string>{"id", "schemaVersion", "name", "author", "version", "tags", "mappedSoundIDs",
                                     "layers", "macros", "parentVolumeDb", "parentPanPos"}));
    // With the identifier made the same, the two compare equal, which shows that no other default
    // differs between reads.
    b.id = a.id;
    EXPECT_EQ(a, b);
}

// Sets fields to values other than their defaults, so that one dropped in writing or reading shows
// up as a difference. The numbers lie inside the allowed ranges, since a clamped value would hide
// whether the original came through.
TEST(TrackPreset, RoundTripsEveryField) {
    // The arguments are positional and many are plain numbers, so a new constructor parameter
    // shifts the meaning of those after it. The curve of 127 equal values is not the identity and
    // therefore stays as given.
    LayerPreset layer("Low", "gm-33", -3.5f, -20, {EffectSlot(EffectType::reverb)}, LayerFilter(20, 60, 1, 127, -12),
                      "note < 60", "cc == 64", true, 120, false, 15, SoloTrackGlide::GlideCurve::sCurve, 7,
                      GlideSamplePolicy::retrigger, 12, 300, true, std::vector<uint8_t>(127, 64), 0.25);
    MacroMapping mapping(UUID::random(), "volumeDb", -12, 0, "exp");
    // The second layer is a default one, so a list mixing filled and empty layers is covered as
    // well.
    TrackPreset p("Split Bass", " Split Bass ", "Qarn", "3", "bass", {"warm", "split"}, {"gm-33"},
                  {layer, LayerPreset()}, {StackMacro(UUID::random(), "Tone", {mapping})}, -1.5f, 10, UUID::random(), 7,
                  "factory:old", " Qarn Team\n");
    // The constructor trims the English name and the signer, including the newline at the end.
    EXPECT_EQ(p.nameEn, "Split Bass");
    EXPECT_EQ(p.signedBy, "Qarn Team");
    std::string text = json::write(p.toJson(), json::Style::pretty);
    TrackPreset back = TrackPreset::fromJson(json::parse(text));
    EXPECT_EQ(back, p);
    // Writing the value read back must give the same text, which also covers key order and number
    // formatting that the comparison of values cannot see.
    EXPECT_EQ(json::write(back.toJson(), json::Style::pretty), text);
    // The version given is carried through and not reset to the default of 1.
    EXPECT_EQ(back.schemaVersion, 7);
    EXPECT_EQ(back.layers[0].glideCurve, SoloTrackGlide::GlideCurve::sCurve);
    EXPECT_EQ(back.layers[0].glideSamplePolicy, GlideSamplePolicy::retrigger);
}

// Trimming applies to nameEn and signedBy. The name, supersedes and categoryID keep their outer
// spaces, so an identifier such as " x " matches just that exact text.
TEST(TrackPreset, NamesAreKeptButEnglishNameAndSignerNormalised) {
    TrackPreset p = TrackPreset::fromJson(json::parse(
        R"({"name": "  Pad  ", "nameEn": "  Pad\n", "signedBy": "", "supersedes": " x ", "categoryID": " c "})"));
    EXPECT_EQ(p.name, "  Pad  ");
    EXPECT_EQ(p.nameEn, "Pad");
    // An empty signer becomes absent, so the key also disappears on the next write.
    EXPECT_EQ(p.signedBy, std::nullopt);
    EXPECT_EQ(p.supersedes, " x ");
    EXPECT_EQ(p.categoryID, " c ");
    // Three spaces trim to nothing and count as absent too, not as an empty name.
    EXPECT_FALSE(TrackPreset::fromJson(json::parse(R"({"nameEn": "   "})")).toJson().contains("nameEn"));
    EXPECT_FALSE(p.toJson().contains("signedBy"));
}

// A missing key takes its default, but a key with a value of the wrong type fails. The failure
// climbs from any depth listed here: one bad velocity inside one layer rejects the whole preset
// instead of dropping that layer.
TEST(TrackPreset, WrongTypesFailTheWholeRead) {
    for (const char* bad : {R"({"version": 2})", R"({"layers": "x"})", R"({"id": "not-a-uuid"})", R"({"id": 5})",
                            R"({"tags": [1]})", R"({"parentVolumeDb": "0"})", R"({"layers": [{"volumeDb": "1"}]})",
                            R"({"layers": [{"velocityCurve": [300]}]})", R"({"layers": [{"effects": [{}]}]})",
                            R"({"layers": [{"filter": {"transpose": "1"}}]})", R"({"macros": [{"id": "x"}]})",
                            R"({"macros": [{"mappings": [{"minValue": true}]}]})", R"({"schemaVersion": 1.5})"})
        EXPECT_THROW(TrackPreset::fromJson(json::parse(bad)), JsonError) << bad;
    // Identifiers are read in lower case and given back in upper case, so compare them as
    // identifiers or through string(), not against the source text.
    EXPECT_EQ(TrackPreset::fromJson(json::parse(R"({"id": "6f9619ff-8b86-d011-b42d-00cf4fc964ff"})")).id.string(),
              "6F9619FF-8B86-D011-B42D-00CF4FC964FF");
}

// A layer carries no identifier, so unlike a preset its default read equals a default constructed
// one. The many optional settings are absent and write no key, which leaves the five here.
TEST(LayerPreset, EmptyObjectReadsDefaultsAndWritesFiveKeys) {
    LayerPreset l = readLayer("{}");
    EXPECT_EQ(l.soundID, "gm-0");
    EXPECT_EQ(l, LayerPreset());
    EXPECT_EQ(keySetOf(l.toJson()), (std::set<std::string>{"name", "soundID", "volumeDb", "panPos", "effects"}));
}

// Numbers out of range are pulled to the nearest limit instead of failing the read.
TEST(LayerPreset, ReadingClampsAndReplaces) {
    struct Case {
        const char* text;
        // A pointer to member lets one table check different fields; the loop applies it to the
        // layer just read.
        std::optional<double> LayerPreset::*field;
        std::optional<double> expected;
    };
    // Attack and release are also rounded to whole milliseconds: 12.5 gives 13, 2.4 gives 2 and
    // 4999.5 gives 5000. Glide time is clamped to 0 to 2000 but keeps its fraction, as 55.5 shows.
    // A null is absent, not zero.
    const Case cases[] = {
        {R"({"glideTimeMs": 5000})", &LayerPreset::glideTimeMs, 2000},
        {R"({"glideTimeMs": -3})", &LayerPreset::glideTimeMs, 0},
        {R"({"glideTimeMs": 55.5})", &LayerPreset::glideTimeMs, 55.5},
        {R"({"glideTimePerSemitoneMs": 1})", &LayerPreset::glideTimePerSemitoneMs, 2},
        {R"({"glideTimePerSemitoneMs": 100})", &LayerPreset::glideTimePerSemitoneMs, 60},
        {R"({"glideRangeSemitones": 0.5})", &LayerPreset::glideRangeSemitones, 1},
        {R"({"glideRangeSemitones": 30})", &LayerPreset::glideRangeSemitones, 24},
        {R"({"soundAttackMs": 12.5})", &LayerPreset::soundAttackMs, 13},
        {R"({"soundAttackMs": 2.4})", &LayerPreset::soundAttackMs, 2},
        {R"({"soundAttackMs": -7})", &LayerPreset::soundAttackMs, 0},
        {R"({"soundAttackMs": 3000})", &LayerPreset::soundAttackMs, 2000},
        {R"({"soundReleaseMs": 6000})", &LayerPreset::soundReleaseMs, 5000},
        {R"({"soundReleaseMs": 4999.5})", &LayerPreset::soundReleaseMs, 5000},
        {R"({"velocityKeyTilt": 1.5})", &LayerPreset::velocityKeyTilt, 1},
        {R"({"velocityKeyTilt": -2})", &LayerPreset::velocityKeyTilt, -1},
        {R"({"velocityKeyTilt": null})", &LayerPreset::velocityKeyTilt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(readLayer(c.text).*c.field, c.expected) << c.text;

    // Clamping applies to numbers alone; a text or a boolean still fails.
    EXPECT_THROW(readLayer(R"({"glideTimeMs": "5"})"), JsonError);
    EXPECT_THROW(readLayer(R"({"soundAttackMs": true})"), JsonError);
}

// The two glide choices are the exception to the rule that a wrong type fails: an unknown text, a
// number, an object or a list all read as absent.
TEST(LayerPreset, UnknownGlideTextsAreAbsentAndNeverFail) {
    struct Case {
        const char* text;
        std::optional<SoloTrackGlide::GlideCurve> curve;
        std::optional<GlideSamplePolicy> policy;
    };
    // Matching is exact, so "scurve" and "Hold" are unknown. The last row shows that the two keys
    // are judged separately: the curve is kept although the policy is not.
    const Case cases[] = {
        {R"({"glideCurve": "sCurve", "glideSamplePolicy": "auto"})", SoloTrackGlide::GlideCurve::sCurve,
         GlideSamplePolicy::automatic},
        {R"({"glideCurve": "scurve", "glideSamplePolicy": "Hold"})", std::nullopt, std::nullopt},
        {R"({"glideCurve": 3, "glideSamplePolicy": {"hold": {}}, "name": "kept"})", std::nullopt, std::nullopt},
        {R"({"glideCurve": "linear", "glideSamplePolicy": ["hold"]})", SoloTrackGlide::GlideCurve::linear,
         std::nullopt},
    };
    for (const Case& c : cases) {
        LayerPreset l = readLayer(c.text);
        EXPECT_EQ(l.glideCurve, c.curve) << c.text;
        EXPECT_EQ(l.glideSamplePolicy, c.policy) << c.text;
    }
    // The unreadable curve must not take the rest of the layer with it.
    EXPECT_EQ(readLayer(R"({"glideCurve": 3, "name": "kept"})").name, "kept");
    LayerPreset l;
    l.glideSamplePolicy = GlideSamplePolicy::automatic;
    // The written text is "auto", which differs from the enumerator's name, so renaming the
    // enumerator must not change it.
    EXPECT_EQ(l.toJson()["glideSamplePolicy"], "auto");
}

// A curve is absent, empty or a full list of 127 values. Empty stands for the identity, and the
// difference between absent and empty has to survive a save.
TEST(LayerPreset, VelocityCurveKeepsItsThreeStates) {
    std::vector<uint8_t> shaped(127, 64);
    // Held as int because 200 and the values around it go through JSON as plain numbers; the first
    // entry lies below the range of 1 to 127 and the last above it.
    std::vector<int> clamped(127, 64);
    clamped[0] = 0;
    clamped[126] = 200;
    struct Case {
        // Json and not a vector, so that a row can also hold null.
        Json curve;
        std::optional<std::vector<uint8_t>> read;
    };
    std::vector<uint8_t> clampedRead(127, 64);
    clampedRead[0] = 1;
    clampedRead[126] = 127;
    // Any other length than 0 or 127 reads as absent; 126 and 128 test both sides. In the clamped
    // row 0 becomes 1 and 200 becomes 127.
    const Case cases[] = {
        {Json::array(), std::vector<uint8_t>{}},
        {Json(identity()), std::vector<uint8_t>{}},
        {Json(std::vector<uint8_t>(126, 5)), std::nullopt},
        {Json(std::vector<uint8_t>(128, 5)), std::nullopt},
        {Json(shaped), shaped},
        {Json(clamped), clampedRead},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        LayerPreset l = LayerPreset::fromJson(Json{{"velocityCurve", c.curve}});
        EXPECT_EQ(l.velocityCurve, c.read) << c.curve;
        // A second pass must change nothing more, so each state is stable once read.
        EXPECT_EQ(LayerPreset::fromJson(l.toJson()).velocityCurve, c.read);
    }
    // Absent writes no key and empty writes an empty list, which is how the two are told apart in
    // the text.
    EXPECT_EQ(LayerPreset().toJson().contains("velocityCurve"), false);
    LayerPreset empty = LayerPreset::fromJson(Json{{"velocityCurve", Json::array()}});
    EXPECT_EQ(empty.toJson()["velocityCurve"], Json::array());
    // Values that do not fit a byte fail, while those that fit are clamped: 200 is accepted above,
    // 300 is not. A fraction fails as well.
    for (Json bad : {Json::array({300}), Json::array({-1}), Json::array({1.5}), Json("x")})
        EXPECT_THROW(LayerPreset::fromJson(Json{{"velocityCurve", bad}}), JsonError) << bad;
    EXPECT_EQ(LayerPreset::normalizedPresetCurve(std::nullopt), std::nullopt);
}

// The constructor shares just part of the reading rules. Glide time passes unclamped here, so code
// that builds a layer directly must keep it in range itself.
TEST(LayerPreset, ConstructionNormalisesEnvelopeCurveAndTiltOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 2500.4 is cut to the limit of 2000, an infinite release becomes absent, and a tilt that is
    // not a number becomes 0.
    LayerPreset l("", "gm-0", 0, 0, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9000, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2500.4, INFINITY, std::nullopt, identity(),
                  nan);
    EXPECT_EQ(l.soundAttackMs, 2000);
    EXPECT_EQ(l.soundReleaseMs, std::nullopt);
    EXPECT_EQ(l.velocityKeyTilt, 0);
    EXPECT_EQ(l.glideTimeMs, 9000);
    EXPECT_EQ(l.velocityCurve, std::vector<uint8_t>{});
}

// The preset's own sound list wins when it has entries; otherwise the sound of the first layer
// stands in, and without layers the result is empty.
TEST(TrackPreset, DerivedValues) {
    TrackPreset p;
    EXPECT_TRUE(p.effectiveMappedSoundIDs().empty());
    EXPECT_EQ(p.layersSummary(), "0 层");
    LayerPreset first;
    // An empty first sound is returned as it is. The search does not move on to "gm-5" in the
    // second layer.
    first.soundID = "";
    LayerPreset second;
    second.soundID = "gm-5";
    p.layers = {first, second};
    EXPECT_EQ(p.effectiveMappedSoundIDs(), std::vector<std::string>{""});
    EXPECT_EQ(p.layersSummary(), "2 层");
    p.mappedSoundIDs = {"gm-1", "gm-2"};
    EXPECT_EQ(p.effectiveMappedSoundIDs(), p.mappedSoundIDs);
}

// Comparison follows floating point rules and not bit patterns, so it is not reflexive once a NaN
// is present.
TEST(TrackPreset, EqualityComparesFloatsNumerically) {
    TrackPreset a;
    a.layers = {LayerPreset()};
    TrackPreset b = a;
    // Negative zero has other bits than zero but equals it.
    b.layers[0].panPos = -0.0f;
    EXPECT_EQ(a, b);
    a.parentVolumeDb = std::numeric_limits<float>::quiet_NaN();
    b = a;
    EXPECT_NE(a, b);
    b = a;
    EXPECT_FALSE(a == a);
    // The NaN has to go before the next checks, or the presets would differ whatever their effects
    // and names were.
    a.parentVolumeDb = 0;
    b = a;
    b.layers[0].effects.push_back(EffectSlot(EffectType::gain));
    EXPECT_NE(a, b);
    b = a;
    // One name has the accented letter as a single code point, the other as a plain e followed by
    // a combining accent. The bytes differ, yet the names count as equal.
    b.name = "Caf\xC3\xA9";
    a.name = "Cafe\xCC\x81";
    EXPECT_EQ(a, b);
}

// Each read without a layerID draws a new one, as presets do with their id. A minimum above the
// maximum is kept, since an inverted range is a valid mapping.
TEST(MacroMapping, DefaultsAndRoundTrip) {
    MacroMapping m = MacroMapping::fromJson(json::parse("{}"));
    EXPECT_EQ(m.target, "");
    EXPECT_EQ(m.minValue, 0);
    EXPECT_EQ(m.maxValue, 1);
    EXPECT_EQ(m.curve, std::nullopt);
    EXPECT_NE(m.layerID, MacroMapping::fromJson(json::parse("{}")).layerID);
    EXPECT_EQ(keySetOf(m.toJson()), (std::set<std::string>{"layerID", "target", "minValue", "maxValue"}));
    MacroMapping inverted(UUID::random(), "cutoff", 0.9f, 0.1f, "log");
    EXPECT_EQ(MacroMapping::fromJson(inverted.toJson()), inverted);
    // The value is written in the short form of a float. Widened to double first, 0.9f would
    // appear as 0.8999999761581421.
    EXPECT_EQ(json::write(inverted.toJson()["minValue"]), "0.9");

    StackMacro macro = StackMacro::fromJson(json::parse(R"({"mappings": [{}, {"target": "x"}]})"));
    EXPECT_EQ(macro.mappings.size(), 2u);
    EXPECT_EQ(StackMacro::fromJson(macro.toJson()), macro);
    EXPECT_EQ(keySetOf(StackMacro().toJson()), (std::set<std::string>{"id", "name", "mappings"}));
}

// The summary carries the descriptive fields and the payload the sound content; the constructor
// taking both puts a preset together again.
TEST(TrackPreset, SummaryAndPayloadSplitAndRejoin) {
    LayerPreset l;
    l.soundID = "gm-48";
    TrackPreset p("Strings", "  Strings ", "me", "4", "orch", {"t"}, {}, {l, l, l}, {}, -2, 3);
    p.supersedes = "factory:s";
    p.signedBy = "  signer ";  // assigned, not normalised
    TrackPresetSummary s = p.summary("cloud:strings");
    EXPECT_EQ(s.id, "cloud:strings");
    EXPECT_EQ(s.layerCount, 3);
    // The summary copies the stored list, which is empty here, and does not fall back to the first
    // layer's "gm-48".
    EXPECT_TRUE(s.mappedSoundIDs.empty());
    EXPECT_EQ(s.nameEn, "Strings");
    // Direct assignment bypassed the constructor's trimming, so it is the summary that trims here.
    EXPECT_EQ(s.signedBy, "signer");
    EXPECT_EQ(s.supersedes, "factory:s");

    PresetPayload payload = p.payload();
    EXPECT_EQ(payload.layers.size(), 3u);
    EXPECT_EQ(payload.parentVolumeDb, -2);

    TrackPresetSummary other = s;
    // A wrong count shows that the rebuilt preset takes its layer count from the payload: its
    // summary gives 3 again, not 99.
    other.layerCount = 99;
    TrackPreset rebuilt(other, payload);
    TrackPreset again(other, payload);
    // Neither part holds the preset's own identifier or schema version, so each join draws a new
    // id and starts at version 1.
    EXPECT_NE(rebuilt.id, again.id);
    EXPECT_EQ(rebuilt.schemaVersion, 1);
    EXPECT_EQ(rebuilt.layers.size(), 3u);
    EXPECT_EQ(rebuilt.summary(other.id), s);
}

}  // namespace
}  // namespace qarn
