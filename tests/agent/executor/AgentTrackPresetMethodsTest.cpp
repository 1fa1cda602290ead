/*
 * Runs the applyTrackPreset agent method against a layered fixture and checks the JSON result, the
 * error text and the arrangement left behind. The tests first save a preset to TrackPresetStore,
 * then send hand-built JSON parameters through the fixture, which hands back either an outcome or
 * the refusal. Successful calls are checked for three paths: creating a layered track, converting
 * a plain one, and replacing the layers of an aggregate. Refusals are checked for code and
 * message, and for leaving the arrangement as it was. Setup has to come before any snapshot of the
 * arrangement or push count, because those are compared after the call.
 */
#include <gtest/gtest.h>

#include "agent/executor/AgentLayeredFixture.h"
#include "library/TrackPresetStore.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;
using testing::LayeredFixture;

// A stored user preset whose second layer names a sound that no library has.
TrackPreset storedUserPreset(const std::string& name = "Warm Strings") {
    // The saved preset is also returned so that callers can read its id and build "user:"
    // references from it.
    TrackPreset preset;
    preset.name = name;
    LayerPreset body;
    body.name = "Body";
    body.soundID = "gm-48";
    LayerPreset ghost;
    ghost.name = "Ghost";
    ghost.soundID = "no-such-sound";
    preset.layers = {body, ghost};
    // Read back as the parent track's volume once the preset has been applied.
    preset.parentVolumeDb = -6;
    TrackPresetStore::save(preset);
    return preset;
}

// Builds the parameter object by plain concatenation. The extra text goes in verbatim before the
// closing brace, so it must start with its own comma: "A" with ", \"track\": \"x\"" gives
// {"preset": "A", "track": "x"}. Nothing is escaped here, so callers write JSON escapes such as
// \\n themselves.
std::string presetParams(const std::string& preset, const std::string& more = "") {
    return "{\"preset\": \"" + preset + "\"" + more + "}";
}

TEST(AgentApplyTrackPresetTest, CreatesANewLayeredTrackFromAPresetFoundByName) {
    LayeredFixture f;
    const TrackPreset preset = storedUserPreset();
    // Five ways to ask for a new track: no key, an empty string, "new", "new" padded with a space
    // and a JSON-escaped newline, and null.
    const std::string trackForms[] = {"", ", \"track\": \"\"", ", \"track\": \"new\"", ", \"track\": \" new\\n\"",
                                      ", \"track\": null"};
    for (const auto& form : trackForms) {
        // Sampled inside the loop because the fixture is shared, so each pass measures only its
        // own call.
        const uint64_t pushes = f.pushes();
        // The stored name is "Warm Strings"; the padding and the changed case show that name
        // lookup ignores both.
        const auto outcome = f.run(M::applyTrackPreset, presetParams("  warm STRINGS ", form));
        const Value& result = outcome.result;
        const std::string parentID = *result["track_id"]->stringValue();
        EXPECT_EQ(result["id"]->stringValue(), parentID) << form;
        EXPECT_EQ(result["track_name"]->stringValue(), "Warm Strings") << form;
        EXPECT_EQ(result["preset_name"]->stringValue(), "Warm Strings") << form;
        EXPECT_EQ(result["created"]->boolValue(), true) << form;
        EXPECT_EQ(result["converted_to_aggregate"]->boolValue(), false) << form;
        EXPECT_EQ(result["layer_count"]->intValue(), 2) << form;
        EXPECT_EQ(result["layers"]->encodedString(),
                  R"([{"name":"Body","sound_id":"gm-48"},{"name":"Ghost","sound_id":"no-such-sound"}])")
            << form;
        // The layer list above still reports the sound id the preset asked for; the substitution
        // shows up only here, by layer name.
        EXPECT_EQ(result["fallback_layers"]->encodedString(), R"(["Ghost"])") << form;
        EXPECT_EQ(outcome.auditObject, "track:" + parentID) << form;
        // The parent and both layers count as one undo step, not three.
        EXPECT_EQ(f.pushes(), pushes + 1) << form;

        const Track& parent = f.track(parentID);
        EXPECT_TRUE(parent.isAggregate);
        EXPECT_EQ(parent.volumeDb, -6.0f);
        const auto layers = f.layerIDs(parentID);
        ASSERT_EQ(layers.size(), 2u);
        EXPECT_EQ(f.track(layers[0]).soundID, "gm-48");
        // The ghost layer is kept rather than dropped, and plays gm-0 in place of the sound that
        // could not be found.
        EXPECT_EQ(f.track(layers[1]).soundID, "gm-0");
    }
    EXPECT_EQ(f.arranger->undoReportingAction(), "apply_track_preset");
}

TEST(AgentApplyTrackPresetTest, LoadsNamespacedIdentifiers) {
    LayeredFixture f;
    // A second stored preset means that loading "Keys" proves the id selected it.
    storedUserPreset("Other");
    const TrackPreset preset = storedUserPreset("Keys");
    const std::string id = preset.id.string();
    // The identifier in either case; the namespace itself is matched exactly.
    for (const auto& text : {"user:" + id, "user:" + unicode::lowercased(id)}) {
        const Value result = f.call(M::applyTrackPreset, presetParams(text));
        EXPECT_EQ(result["preset_name"]->stringValue(), "Keys") << text;
    }
    EXPECT_EQ(f.refusal(M::applyTrackPreset, presetParams("USER:" + id)).code(), AgentAPIErrorCode::notFound);
}

TEST(AgentApplyTrackPresetTest, RefusesPresetsItCannotLoad) {
    LayeredFixture f;
    storedUserPreset();
    const std::string unknown = "Run listTrackPresets in the app or check the preset library name/id.";
    // A well-formed identifier that was never saved, as opposed to "not-an-id" below, which is not
    // an identifier at all. Both get the same answer.
    const std::string missing = "user:" + UUID::random().string();
    struct Case {
        std::string preset;
        AgentAPIErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {missing, AgentAPIErrorCode::notFound, "Unknown preset '" + missing + "'. " + unknown},
        {"user:not-an-id", AgentAPIErrorCode::notFound, "Unknown preset 'user:not-an-id'. " + unknown},
        {"user:../Warm Strings", AgentAPIErrorCode::notFound, "Unknown preset 'user:../Warm Strings'. " + unknown},
        {"factory:no-such-preset", AgentAPIErrorCode::notFound, "Unknown preset 'factory:no-such-preset'. " + unknown},
        {"Cold Strings", AgentAPIErrorCode::notFound, "Unknown preset 'Cold Strings'. " + unknown},
        {"cloud:abc", AgentAPIErrorCode::unsupported, "Cloud presets are not available in this build."},
    };
    for (const auto& c : cases) {
        const AgentAPIError error = f.refusal(M::applyTrackPreset, presetParams(c.preset));
        EXPECT_EQ(error.code(), c.code) << c.preset;
        EXPECT_EQ(error.message(), c.message) << c.preset;
        // A lookup failure names no field, unlike the malformed parameters below, which point at
        // "preset".
        EXPECT_FALSE(LayeredFixture::fieldOf(error)) << c.preset;
    }
    // An absent key, an empty string and a number are all reported as a missing parameter.
    for (const auto& params : {std::string("{}"), presetParams(""), std::string("{\"preset\": 1}")}) {
        const AgentAPIError error = f.refusal(M::applyTrackPreset, params);
        EXPECT_EQ(error.message(), "Missing required string parameter 'preset'.");
        EXPECT_EQ(LayeredFixture::fieldOf(error), "preset");
    }
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());
}

TEST(AgentApplyTrackPresetTest, APresetTheArrangerRefusesIsUnsupported) {
    LayeredFixture f;
    // Addressed by id, so the test does not depend on how a blank name would be looked up. The
    // lookup succeeds and the refusal comes from applying the preset.
    const TrackPreset blank = storedUserPreset("   ");
    const AgentAPIError error = f.refusal(M::applyTrackPreset, presetParams("user:" + blank.id.string()));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::unsupported);
    // The message quotes the stored name untrimmed, with its three spaces.
    EXPECT_EQ(error.message(), "Preset '   ' cannot be applied (empty layers or unsupported schema).");
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());
    // A refused call must not leave an empty undo entry behind.
    EXPECT_EQ(f.undoDepth(), 0u);
}

TEST(AgentApplyTrackPresetTest, ConvertsAPlainTrackAndReplacesAnAggregatesLayers) {
    LayeredFixture f;
    storedUserPreset();
    const std::string plain = f.plainTrack("gm-0", "Lead");
    // Taken after the plain track is added, so that setup does not count towards the single
    // expected push.
    const uint64_t pushes = f.pushes();
    const auto converted = f.run(M::applyTrackPreset,
                                 presetParams("Warm Strings", ", \"track\": \" " + plain + "\\t\""));
    EXPECT_EQ(converted.result["id"]->stringValue(), plain);
    EXPECT_EQ(converted.result["track_id"]->stringValue(), plain);
    // The expected name is the track's custom name if it has one, otherwise the preset's name.
    EXPECT_EQ(converted.result["track_name"]->stringValue(), f.track(plain).customName.value_or("Warm Strings"));
    EXPECT_EQ(converted.result["preset_name"]->stringValue(), "Warm Strings");
    EXPECT_EQ(converted.result["created"]->boolValue(), false);
    EXPECT_EQ(converted.result["converted_to_aggregate"]->boolValue(), true);
    EXPECT_EQ(converted.result["layer_count"]->intValue(), 2);
    EXPECT_EQ(converted.result["fallback_layers"]->encodedString(), R"(["Ghost"])");
    EXPECT_EQ(converted.auditObject, "track:" + plain);
    EXPECT_EQ(f.pushes(), pushes + 1);
    EXPECT_TRUE(f.track(plain).isAggregate);
    EXPECT_EQ(f.layerIDs(plain).size(), 2u);
    // This performs the undo as well as returning the action name, so the aggregate checks have to
    // come before it. One undo makes the track plain again under the same id.
    EXPECT_EQ(f.arranger->undoReportingAction(), "apply_track_preset");
    EXPECT_FALSE(f.track(plain).isAggregate);

    // Starts with three layers so that ending with two shows replacement, not appending, which
    // would give five.
    const std::string parent = f.aggregate(3);
    const auto oldLayers = f.layerIDs(parent);
    const auto replaced = f.run(M::applyTrackPreset, presetParams("Warm Strings", ", \"track\": \"" + parent + "\""));
    EXPECT_EQ(replaced.result["track_id"]->stringValue(), parent);
    // The aggregate keeps its own name instead of taking the preset's.
    EXPECT_EQ(replaced.result["track_name"]->stringValue(), "Stack");
    EXPECT_EQ(replaced.result["created"]->boolValue(), false);
    EXPECT_EQ(replaced.result["converted_to_aggregate"]->boolValue(), false);
    const auto newLayers = f.layerIDs(parent);
    ASSERT_EQ(newLayers.size(), 2u);
    // The old layer ids no longer resolve, so the new layers are not the old ones with changed
    // sounds.
    for (const auto& old : oldLayers) EXPECT_FALSE(f.arranger->trackIndex(old));
    EXPECT_EQ(f.track(newLayers[0]).soundID, "gm-48");

    // The blank-named preset is refused for an existing track as well.
    const TrackPreset blank = storedUserPreset(" ");
    // A copy by value, so the comparison below covers the whole arrangement, not just this track.
    const Arrangement before = f.arranger->arrangement();
    const AgentAPIError error = f.refusal(M::applyTrackPreset,
                                          presetParams("user:" + blank.id.string(), ", \"track\": \"" + parent + "\""));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::unsupported);
    EXPECT_EQ(error.message(), "Preset ' ' cannot be applied (empty layers or unsupported schema).");
    EXPECT_EQ(f.arranger->arrangement(), before);
}

TEST(AgentApplyTrackPresetTest, ChecksTheTargetTrack) {
    LayeredFixture f;
    storedUserPreset();
    const std::string layer = f.layerIDs(f.aggregate(1))[0];
    const std::string audio = f.audioTrack();
    const Arrangement before = f.arranger->arrangement();
    struct Case {
        std::string track;
        AgentAPIErrorCode code;
        std::string message;
    };
    // An audio track gets the same reply as an id that does not exist. "New" is treated as an id
    // because the creating keyword is matched by case, unlike preset names. A layer gets its own
    // code and a hint to use the parent.
    const Case cases[] = {
        {"nope", AgentAPIErrorCode::notFound, "Unknown track id 'nope'."},
        {audio, AgentAPIErrorCode::notFound, "Unknown track id '" + audio + "'."},
        {"New", AgentAPIErrorCode::notFound, "Unknown track id 'New'."},
        {layer, AgentAPIErrorCode::unsupported,
         "Track '" + layer +
             "' is an aggregate layer — presets apply to the parent track. Select the parent (aggregate) track id "
             "instead."},
    };
    for (const auto& c : cases) {
        const AgentAPIError error = f.refusal(M::applyTrackPreset,
                                              presetParams("Warm Strings", ", \"track\": \"" + c.track + "\""));
        EXPECT_EQ(error.code(), c.code) << c.track;
        EXPECT_EQ(error.message(), c.message) << c.track;
    }
    // The preset is looked up first.
    EXPECT_EQ(f.refusal(M::applyTrackPreset, presetParams("Nothing", ", \"track\": \"nope\"")).code(),
              AgentAPIErrorCode::notFound);
    // A bad preset and a bad track share the notFound code, so only the message shows which check
    // ran first.
    EXPECT_EQ(f.refusal(M::applyTrackPreset, presetParams("Nothing", ", \"track\": \"nope\"")).message(),
              "Unknown preset 'Nothing'. Run listTrackPresets in the app or check the preset library name/id.");
    EXPECT_EQ(f.arranger->arrangement(), before);
}

}  // namespace
}  // namespace qarn
