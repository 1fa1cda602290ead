/*
 * Checks the agent methods that work on aggregate tracks and track groups: adding, removing and
 * detaching layers, filtering a layer, saving a preset, deleting an aggregate, and linking or
 * unlinking tracks. The tests build tracks through LayeredFixture, send JSON text made mostly by
 * two small helpers, and read back the reply, the arrangement and the undo history. Refusal tests
 * compare the error's code, message or field, and several see that nothing was changed.
 * undoReportingAction both undoes a step and names it, so checks on the changed state stand before
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/executor/AgentLayeredFixture.h"
#include "foundation/AppPaths.h"
#include "library/TrackPresetStore.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;
using testing::LayeredFixture;

// Builds a JSON object around one id. The pieces are joined without escaping, so key and id must
// hold no quotes or backslashes, and more has to begin with a comma: key "layer", id "x" and more
// ", "filter": {}" give {"layer": "x", "filter": {}}.
std::string layeredParams(const std::string& key, const std::string& id, const std::string& more = "") {
    return "{\"" + key + "\": \"" + id + "\"" + more + "}";
}

// --- add_layer --------------------------------------------------------------------------------

TEST(AgentAddLayerTest, AddsALayerWithTheParentsSoundAsOneLabelledStep) {
    LayeredFixture f;
    const std::string parent = f.aggregate(2);
    // The sound is set on the parent before the call, so that gm-40 on the new layer can be traced
    // to the parent. The push counter is read after this set-up, which keeps any step made here
    // out of the count.
    f.arranger->mutateTrack(parent, false, [](Track& t) { t.soundID = "gm-40"; });
    const uint64_t pushes = f.pushes();
    const auto outcome = f.run(M::addLayer, layeredParams("parent", parent));
    const Value& result = outcome.result;
    const std::string layerID = *result["layer_id"]->stringValue();
    EXPECT_EQ(result["id"]->stringValue(), layerID);
    EXPECT_EQ(result["track_id"]->stringValue(), layerID);
    EXPECT_EQ(result["parent"]->stringValue(), parent);
    EXPECT_EQ(result["name"]->stringValue(), "");
    EXPECT_EQ(result["sound"]->stringValue(), "gm-40");
    EXPECT_EQ(result["layer_count"]->intValue(), 3);
    EXPECT_EQ(outcome.auditObject, "aggregate:" + parent);
    EXPECT_EQ(f.pushes(), pushes + 1);

    const Track& layer = f.track(layerID);
    EXPECT_EQ(layer.aggregateID, f.track(parent).id);
    EXPECT_EQ(layer.soundID, "gm-40");
    // No name was given: the reply shows an empty string, but the track's own name stays unset
    // rather than empty.
    EXPECT_FALSE(layer.customName);
    EXPECT_FALSE(layer.isDrumTrack);
    EXPECT_TRUE(layer.blocks.empty());
    EXPECT_EQ(f.layerIDs(parent).back(), layerID);
    // The undo returns the label of the step it took back, and the layer is then gone, so adding
    // it and giving it the parent's sound were one step.
    EXPECT_EQ(f.arranger->undoReportingAction(), "add_layer");
    EXPECT_FALSE(f.arranger->trackIndex(layerID));
}

TEST(AgentAddLayerTest, TakesATrimmedNameAndAnExplicitSound) {
    LayeredFixture f;
    const std::string parent = f.aggregate(1);
    // Sixty user-perceived characters, well over sixty bytes.
    std::string sixty;
    // The character takes three bytes in UTF-8, so the name is 180 bytes long and would be refused
    // if the limit of 60 counted bytes.
    for (int i = 0; i < 60; ++i) sixty += "层";
    const Value named = f.call(M::addLayer,
                               layeredParams("parent", parent, ", \"name\": \"  Air  \", \"sound\": \" gm-52 \""));
    EXPECT_EQ(named["name"]->stringValue(), "Air");
    EXPECT_EQ(named["sound"]->stringValue(), "gm-52");
    EXPECT_EQ(f.track(*named["layer_id"]->stringValue()).customName, "Air");
    const Value wide = f.call(M::addLayer, layeredParams("parent", parent, ", \"name\": \"" + sixty + "\""));
    EXPECT_EQ(wide["name"]->stringValue(), sixty);
    EXPECT_EQ(wide["layer_count"]->intValue(), 3);
    // A null name or sound is not given: the layer is unnamed and takes the parent's sound.
    const Value unnamed = f.call(M::addLayer, layeredParams("parent", parent, ", \"name\": null, \"sound\": null"));
    EXPECT_EQ(unnamed["name"]->stringValue(), "");
    EXPECT_EQ(unnamed["sound"]->stringValue(), f.track(parent).soundID);
    EXPECT_FALSE(f.track(*unnamed["layer_id"]->stringValue()).customName);
}

TEST(AgentAddLayerTest, RefusesBadParentsAndNamesBeforeChangingAnything) {
    LayeredFixture f;
    const std::string parent = f.aggregate(1);
    const std::string plain = f.plainTrack();
    const std::string audio = f.audioTrack();
    const std::string sixtyOne(61, 'a');
    // The id of an audio track counts as unknown, and an unknown id names no field, while a MIDI
    // track of the wrong kind names "parent". A number as name is reported as missing, unlike
    // null, which the test above accepts as not given. The length limit is broken at both ends:
    // blank text trims to 0 characters and sixtyOne has 61.
    const std::vector<LayeredFixture::RefusalCase> cases = {
        {"{}", AgentAPIErrorCode::invalidParams, "Missing required string parameter 'parent'.", "parent"},
        {layeredParams("parent", ""), AgentAPIErrorCode::invalidParams, "Missing required string parameter 'parent'.",
         "parent"},
        {layeredParams("parent", "nope"), AgentAPIErrorCode::notFound, "Unknown track id 'nope'.", std::nullopt},
        {layeredParams("parent", audio), AgentAPIErrorCode::notFound, "Unknown track id '" + audio + "'.",
         std::nullopt},
        {layeredParams("parent", plain), AgentAPIErrorCode::invalidParams,
         "Track '" + plain + "' is not an aggregate track.", "parent"},
        {layeredParams("parent", parent, ", \"name\": 5"), AgentAPIErrorCode::invalidParams,
         "Missing required string parameter 'name'.", "name"},
        {layeredParams("parent", parent, ", \"name\": \"   \""), AgentAPIErrorCode::invalidParams,
         "'name' must be 1…60 characters.", "name"},
        {layeredParams("parent", parent, ", \"name\": \"" + sixtyOne + "\""), AgentAPIErrorCode::invalidParams,
         "'name' must be 1…60 characters.", "name"},
    };
    const Arrangement before = f.arranger->arrangement();
    const size_t depth = f.undoDepth();
    f.expectRefusals(M::addLayer, cases);
    EXPECT_EQ(f.arranger->arrangement(), before);
    EXPECT_EQ(f.undoDepth(), depth);
}

// --- Structural methods at the undo stack's limit -------------------------------------------------

TEST(AgentLayerMethodsTest, StructuralMethodsSucceedWithAFullUndoStack) {
    LayeredFixture f;
    const std::string parent = f.aggregate(3);
    const std::string other = f.aggregate(1, "Other");
    const std::string a = f.plainTrack();
    const std::string b = f.plainTrack();
    // Once the stack is full, recording a step no longer raises its depth. A method that took an
    // unchanged depth as a sign that nothing happened would fail below.
    f.fillUndoStack();
    ASSERT_EQ(f.undoDepth(), UndoStack::maxSteps);

    const Value added = f.call(M::addLayer, layeredParams("parent", parent));
    EXPECT_EQ(f.undoDepth(), UndoStack::maxSteps);
    // The list is read once, after the new layer was added at its end. Removing the first layer
    // does not affect the other ids, so layers[1] still names the second one for the detach, and
    // the added layer is left for the last check.
    const auto layers = f.layerIDs(parent);
    EXPECT_TRUE(f.call(M::removeLayer, layeredParams("layer", layers[0]))["deleted"]->boolValue());
    EXPECT_TRUE(f.call(M::detachLayer, layeredParams("layer", layers[1]))["detached"]->boolValue());
    EXPECT_TRUE(f.call(M::linkTracks, "{\"tracks\": [\"" + a + "\", \"" + b + "\"]}")["linked"]->boolValue());
    EXPECT_TRUE(f.call(M::unlinkTracks, "{\"tracks\": [\"" + a + "\", \"" + b + "\"]}")["unlinked"]->boolValue());
    EXPECT_TRUE(f.call(M::deleteAggregateTrack, layeredParams("parent", other))["deleted"]->boolValue());
    EXPECT_EQ(f.undoDepth(), UndoStack::maxSteps);
    EXPECT_TRUE(f.arranger->trackIndex(*added["layer_id"]->stringValue()));
}

// --- remove_layer and detach_layer ----------------------------------------------------------------

TEST(AgentRemoveLayerTest, RemovesTheLayerAndRepairsItsParent) {
    LayeredFixture f;
    const std::string parent = f.aggregate(2);
    // This track has nothing to do with the aggregate; it shows that remaining_tracks counts more
    // than the aggregate: 1 parent, 2 layers and 1 plain track less the removed layer is 3.
    f.plainTrack();
    const auto layers = f.layerIDs(parent);
    const auto outcome = f.run(M::removeLayer, layeredParams("layer", layers[0]));
    EXPECT_EQ(outcome.result["id"]->stringValue(), layers[0]);
    EXPECT_EQ(outcome.result["layer_id"]->stringValue(), layers[0]);
    EXPECT_EQ(outcome.result["deleted"]->boolValue(), true);
    // Parent, the other layer and the plain track.
    EXPECT_EQ(outcome.result["remaining_tracks"]->intValue(), 3);
    EXPECT_EQ(outcome.auditObject, "layer:" + layers[0]);
    EXPECT_FALSE(f.arranger->trackIndex(layers[0]));
    EXPECT_EQ(f.layerIDs(parent), std::vector<std::string>{layers[1]});
    EXPECT_EQ(f.arranger->undoReportingAction(), "remove_layer");
}

TEST(AgentDetachLayerTest, MakesAStandaloneTrackHoldingTheParentsBlocks) {
    LayeredFixture f;
    const std::string parent = f.aggregate(3);
    // The blocks are given to the parent, not to the layer, so the 2 reported for the detached
    // track must come from the parent.
    f.arranger->mutateTrack(parent, false, [](Track& t) { t.blocks = {Block(0, 1920), Block(1920, 1920)}; });
    const auto layers = f.layerIDs(parent);
    // The layer gets a filter first, so that its absence after the detach means that it was
    // cleared.
    f.arranger->setLayerFilter(layers[1], LayerFilter(40, 80, 1, 127, 0));
    const auto outcome = f.run(M::detachLayer, layeredParams("layer", layers[1]));
    EXPECT_EQ(outcome.result["id"]->stringValue(), layers[1]);
    EXPECT_EQ(outcome.result["track_id"]->stringValue(), layers[1]);
    EXPECT_EQ(outcome.result["detached"]->boolValue(), true);
    EXPECT_EQ(outcome.result["block_count"]->intValue(), 2);
    EXPECT_EQ(outcome.auditObject, "layer:" + layers[1]);
    const Track& standalone = f.track(layers[1]);
    EXPECT_FALSE(standalone.aggregateID);
    EXPECT_FALSE(standalone.layerFilter);
    EXPECT_EQ(standalone.blocks.size(), 2u);
    EXPECT_EQ(f.layerIDs(parent), (std::vector<std::string>{layers[0], layers[2]}));
    EXPECT_EQ(f.arranger->undoReportingAction(), "detach_layer");
}

TEST(AgentLayerMethodsTest, LayerMethodsRefuseTracksThatAreNoLayers) {
    LayeredFixture f;
    const std::string parent = f.aggregate(1);
    const std::string plain = f.plainTrack();
    const std::string audio = f.audioTrack();
    // The refusal of remove_layer also points to the method for parents, so it is worded
    // differently from that of detach_layer; two cases share this ending.
    const std::string removeRefusal = "is not an aggregate layer (parents are deleted via delete_aggregate_track).";
    struct Case {
        M method;
        std::string id;
        AgentAPIErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {M::removeLayer, parent, AgentAPIErrorCode::invalidParams, "Track '" + parent + "' " + removeRefusal},
        {M::removeLayer, plain, AgentAPIErrorCode::invalidParams, "Track '" + plain + "' " + removeRefusal},
        {M::removeLayer, audio, AgentAPIErrorCode::notFound, "Unknown track id '" + audio + "'."},
        {M::detachLayer, parent, AgentAPIErrorCode::invalidParams, "Track '" + parent + "' is not an aggregate layer."},
        {M::detachLayer, plain, AgentAPIErrorCode::invalidParams, "Track '" + plain + "' is not an aggregate layer."},
        {M::detachLayer, audio, AgentAPIErrorCode::notFound, "Unknown track id '" + audio + "'."},
        {M::setLayerFilter, plain, AgentAPIErrorCode::invalidParams,
         "Track '" + plain + "' is not an aggregate layer."},
        {M::setLayerFilter, audio, AgentAPIErrorCode::notFound, "Unknown track id '" + audio + "'."},
    };
    const Arrangement before = f.arranger->arrangement();
    for (const auto& c : cases) {
        const AgentAPIError error = f.refusal(c.method, layeredParams("layer", c.id));
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
        // invalidParams names the offending parameter and notFound does not, so the expected field
        // follows from the code.
        EXPECT_EQ(LayeredFixture::fieldOf(error),
                  c.code == AgentAPIErrorCode::invalidParams ? std::optional<std::string>("layer") : std::nullopt);
    }
    // A number is no id: a value of the wrong type is answered like a missing one, by all three
    // methods.
    for (const M method : {M::removeLayer, M::detachLayer, M::setLayerFilter}) {
        const AgentAPIError error = f.refusal(method, "{\"layer\": 7}");
        EXPECT_EQ(error.message(), "Missing required string parameter 'layer'.");
    }
    EXPECT_EQ(f.arranger->arrangement(), before);
}

// --- set_layer_filter -----------------------------------------------------------------------------

TEST(AgentSetLayerFilterTest, ClampsOrdersAndStoresTheFilter) {
    // filter is the JSON text sent and stored is the filter expected on the track, in the order
    // key low, key high, velocity low, velocity high, transpose; nullopt means no filter.
    struct Case {
        std::string filter;
        std::optional<LayerFilter> stored;
    };
    // Values are rounded, held in range and put in order: key_low 59.5 becomes 60 and, with
    // key_high 1, the pair is stored as 1 to 60; -60.4 ends at the transpose limit of -48; vel_low
    // 0 is raised to 1. Absent and null members take the neutral value. A filter that is neutral
    // throughout, with keys 0 to 127, velocities 1 to 127 and transpose 0, is stored as none, the
    // same as {} or null.
    const Case cases[] = {
        {"{\"key_low\": 72, \"key_high\": 48}", LayerFilter(48, 72, 1, 127, 0)},
        {"{\"transpose\": 60}", LayerFilter(0, 127, 1, 127, 48)},
        {"{\"transpose\": -60.4}", LayerFilter(0, 127, 1, 127, -48)},
        {"{\"vel_low\": 0, \"vel_high\": 90}", LayerFilter(0, 127, 1, 90, 0)},
        {"{\"vel_low\": null, \"vel_high\": 90, \"transpose\": null}", LayerFilter(0, 127, 1, 90, 0)},
        {"{\"vel_low\": 100, \"vel_high\": 20}", LayerFilter(0, 127, 20, 100, 0)},
        {"{\"key_low\": 59.5, \"key_high\": 1}", LayerFilter(1, 60, 1, 127, 0)},
        {"{\"key_low\": -5, \"key_high\": 300, \"transpose\": 2}", LayerFilter(0, 127, 1, 127, 2)},
        {"{}", std::nullopt},
        {"null", std::nullopt},
        {"{\"key_low\": 0, \"key_high\": 127, \"vel_low\": 1, \"vel_high\": 127, \"transpose\": 0}", std::nullopt},
    };
    for (const auto& c : cases) {
        LayeredFixture f;
        const std::string layer = f.layerIDs(f.aggregate(1))[0];
        // The starting filter differs from each expected result, so changed must be true in all
        // the cases, those that clear the filter included.
        f.arranger->setLayerFilter(layer, LayerFilter(10, 20, 30, 40, 5));
        const auto outcome = f.run(M::setLayerFilter, layeredParams("layer", layer, ", \"filter\": " + c.filter));
        const Value& result = outcome.result;
        EXPECT_EQ(result["id"]->stringValue(), layer);
        EXPECT_EQ(result["layer_id"]->stringValue(), layer);
        EXPECT_EQ(result["changed"]->boolValue(), true) << c.filter;
        EXPECT_EQ(result["cleared"]->boolValue(), !c.stored) << c.filter;
        EXPECT_EQ(outcome.auditObject, "layer:" + layer);
        EXPECT_EQ(f.track(layer).layerFilter, c.stored) << c.filter;
        if (c.stored) {
            const Value& filter = *result["filter"];
            EXPECT_EQ(filter["key_low"]->intValue(), c.stored->keyLow) << c.filter;
            EXPECT_EQ(filter["key_high"]->intValue(), c.stored->keyHigh) << c.filter;
            EXPECT_EQ(filter["vel_low"]->intValue(), c.stored->velLow) << c.filter;
            EXPECT_EQ(filter["vel_high"]->intValue(), c.stored->velHigh) << c.filter;
            EXPECT_EQ(filter["transpose"]->intValue(), c.stored->transpose) << c.filter;
        } else {
            // When the filter was cleared, the reply has no filter member at all, not one that
            // holds null.
            EXPECT_FALSE(result["filter"]) << c.filter;
        }
    }
}

// Steps recorded: 1 for the first filter, 0 for its repeat, 1 for clearing it and 0 for clearing
// again, 2 in all. A repeat must not fill the history with steps that undo nothing.
TEST(AgentSetLayerFilterTest, TheSameFilterTwiceRecordsOneStep) {
    LayeredFixture f;
    const std::string layer = f.layerIDs(f.aggregate(2))[1];
    const std::string params = layeredParams("layer", layer, ", \"filter\": {\"key_low\": 36, \"key_high\": 59}");
    const uint64_t pushes = f.pushes();
    EXPECT_EQ(f.call(M::setLayerFilter, params)["changed"]->boolValue(), true);
    EXPECT_EQ(f.pushes(), pushes + 1);
    const Value again = f.call(M::setLayerFilter, params);
    EXPECT_EQ(again["changed"]->boolValue(), false);
    EXPECT_EQ(again["cleared"]->boolValue(), false);
    EXPECT_EQ(f.pushes(), pushes + 1);
    // Without a filter member the layer plays everything again.
    EXPECT_EQ(f.call(M::setLayerFilter, layeredParams("layer", layer))["cleared"]->boolValue(), true);
    const Value unchanged = f.call(M::setLayerFilter, layeredParams("layer", layer, ", \"filter\": {}"));
    // cleared tells the state after the call and changed whether the call altered it, so clearing
    // a layer that has no filter gives changed false and cleared true.
    EXPECT_EQ(unchanged["changed"]->boolValue(), false);
    EXPECT_EQ(unchanged["cleared"]->boolValue(), true);
    EXPECT_EQ(f.pushes(), pushes + 2);
    EXPECT_EQ(f.arranger->undoReportingAction(), "set_layer_filter");
}

TEST(AgentSetLayerFilterTest, RefusesFilterValuesThatAreNoIntegers) {
    LayeredFixture f;
    const std::string layer = f.layerIDs(f.aggregate(1))[0];
    const size_t depth = f.undoDepth();
    struct Case {
        std::string filter;
        std::string message;
        std::string field;
    };
    // Booleans and strings are not converted, and 1e300 is a number that fits no integer type. In
    // the second case both transpose and key_high are wrong, and key_high is named because it is
    // read first. The error's field carries the whole path, such as "filter.key_high", or plain
    // "filter" when the value itself has the wrong type.
    const Case cases[] = {
        {"{\"key_low\": \"36\"}", "filter.key_low must be an integer.", "filter.key_low"},
        {"{\"key_low\": 1, \"vel_high\": null, \"transpose\": true, \"key_high\": \"x\"}",
         "filter.key_high must be an integer.", "filter.key_high"},
        {"{\"transpose\": 1e300}", "filter.transpose must be an integer.", "filter.transpose"},
        {"{\"key_high\": true}", "filter.key_high must be an integer.", "filter.key_high"},
        // Members are read in a fixed order, whatever the order sent.
        {"{\"transpose\": [], \"key_high\": {}}", "filter.key_high must be an integer.", "filter.key_high"},
        {"\"all\"", "'filter' must be an object.", "filter"},
        {"[1, 2]", "'filter' must be an object.", "filter"},
        {"12", "'filter' must be an object.", "filter"},
    };
    for (const auto& c : cases) {
        const AgentAPIError error = f.refusal(M::setLayerFilter,
                                              layeredParams("layer", layer, ", \"filter\": " + c.filter));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << c.filter;
        EXPECT_EQ(error.message(), c.message) << c.filter;
        EXPECT_EQ(LayeredFixture::fieldOf(error), c.field) << c.filter;
    }
    // The second case sends a good key_low along with a bad key_high; no filter on the track means
    // that no part of a refused filter is stored.
    EXPECT_FALSE(f.track(layer).layerFilter);
    EXPECT_EQ(f.undoDepth(), depth);
}

// --- save_aggregate_preset ------------------------------------------------------------------------

TEST(AgentSaveAggregatePresetTest, SavesTheLayersUnderTheTrimmedNameWithoutAnUndoStep) {
    LayeredFixture f;
    const std::string parent = f.aggregate(3);
    const size_t depth = f.undoDepth();
    // Saving a preset reads the project but does not edit it, so the arrangement and the undo
    // depth must be the same afterwards.
    const Arrangement before = f.arranger->arrangement();
    const auto outcome = f.run(M::saveAggregatePreset, layeredParams("parent", parent, ", \"name\": \"  Warm Pad \""));
    EXPECT_EQ(outcome.result["name"]->stringValue(), "Warm Pad");
    EXPECT_EQ(outcome.result["layer_count"]->intValue(), 3);
    EXPECT_EQ(outcome.auditObject, "preset:Warm Pad");
    EXPECT_EQ(f.undoDepth(), depth);
    EXPECT_EQ(f.arranger->arrangement(), before);
    const auto saved = TrackPresetStore::list();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "Warm Pad");
    ASSERT_EQ(saved[0].layers.size(), 3u);
    // The fixture gives its third layer gm-2, so this also shows that the layer keeps its place in
    // the saved list.
    EXPECT_EQ(saved[0].layers[2].soundID, "gm-2");
    EXPECT_TRUE(std::filesystem::is_directory(AppPaths::appSupportRoot() / "TrackPresets"));
}

TEST(AgentSaveAggregatePresetTest, ChecksTheNameFirstThenTheParent) {
    LayeredFixture f;
    const std::string parent = f.aggregate(1);
    const std::string plain = f.plainTrack();
    // An aggregate with no layers is made by removing its single layer straight through the
    // arranger. The assertion makes sure that the parent survives as an aggregate, since the last
    // refusal case depends on it.
    const std::string empty = f.aggregate(1, "Hollow");
    f.arranger->removeTrack(f.layerIDs(empty)[0]);
    ASSERT_TRUE(f.track(empty).isAggregate);
    // Two cases send the unknown id "nope": with a blank name the answer is about the name, with a
    // good name it is about the track. The name is thus checked before the parent is looked up.
    const std::vector<LayeredFixture::RefusalCase> cases = {
        {"{\"name\": \"x\"}", AgentAPIErrorCode::invalidParams, "Missing required string parameter 'parent'.",
         "parent"},
        {layeredParams("parent", parent), AgentAPIErrorCode::invalidParams, "Missing required string parameter 'name'.",
         "name"},
        {layeredParams("parent", "nope", ", \"name\": \" \""), AgentAPIErrorCode::invalidParams,
         "'name' must be 1…60 characters.", "name"},
        {layeredParams("parent", "nope", ", \"name\": \"Pad\""), AgentAPIErrorCode::notFound,
         "Unknown track id 'nope'.", std::nullopt},
        {layeredParams("parent", plain, ", \"name\": \"Pad\""), AgentAPIErrorCode::invalidParams,
         "Track '" + plain + "' is not an aggregate track.", "parent"},
        {layeredParams("parent", empty, ", \"name\": \"Pad\""), AgentAPIErrorCode::invalidParams,
         "Aggregate track '" + empty + "' has no layers to export.", "parent"},
    };
    f.expectRefusals(M::saveAggregatePreset, cases);
    EXPECT_TRUE(TrackPresetStore::list().empty());
}

TEST(AgentSaveAggregatePresetTest, AStoreFailureIsAnAppStateError) {
    LayeredFixture f;
    const std::string parent = f.aggregate(2);
    // A file where the preset folder should be.
    std::ofstream(AppPaths::appSupportRoot() / "TrackPresets") << "in the way";
    // A directory cannot be made where a plain file has the same name, so the store fails for a
    // reason outside the request; the error is appState and carries no field.
    const AgentAPIError error = f.refusal(M::saveAggregatePreset,
                                          layeredParams("parent", parent, ", \"name\": \"Pad\""));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::appState);
    // rfind with start position 0 can match at the very beginning alone, which makes it a prefix
    // test; the line after it asks that some text follows the prefix.
    EXPECT_EQ(error.message().rfind("Saving preset failed: ", 0), 0u) << error.message();
    EXPECT_GT(error.message().size(), std::string("Saving preset failed: ").size());
    EXPECT_FALSE(LayeredFixture::fieldOf(error));
}

// --- delete_aggregate_track -----------------------------------------------------------------------

TEST(AgentDeleteAggregateTrackTest, DeletesTheParentWithAllItsLayers) {
    LayeredFixture f;
    const std::string parent = f.aggregate(3);
    const std::string kept = f.plainTrack();
    const auto layers = f.layerIDs(parent);
    const auto outcome = f.run(M::deleteAggregateTrack, layeredParams("parent", parent));
    EXPECT_EQ(outcome.result["id"]->stringValue(), parent);
    EXPECT_EQ(outcome.result["deleted"]->boolValue(), true);
    // The parent counts as well: 1 + 3 layers = 4 deleted, with the plain track left.
    EXPECT_EQ(outcome.result["deleted_tracks"]->intValue(), 4);
    EXPECT_EQ(outcome.result["remaining_tracks"]->intValue(), 1);
    EXPECT_EQ(outcome.auditObject, "aggregate:" + parent);
    EXPECT_FALSE(f.arranger->trackIndex(parent));
    for (const auto& layer : layers) EXPECT_FALSE(f.arranger->trackIndex(layer));
    EXPECT_TRUE(f.arranger->trackIndex(kept));
    EXPECT_EQ(f.arranger->undoReportingAction(), "delete_aggregate_track");
    EXPECT_TRUE(f.arranger->trackIndex(parent));
}

TEST(AgentDeleteAggregateTrackTest, RefusesEverythingButAParent) {
    LayeredFixture f;
    const std::string layer = f.layerIDs(f.aggregate(1))[0];
    const std::string plain = f.plainTrack();
    const std::string audio = f.audioTrack();
    // A layer is refused just as a plain track is, so deleting an aggregate needs the id of the
    // parent itself.
    for (const auto& id : {layer, plain}) {
        const AgentAPIError error = f.refusal(M::deleteAggregateTrack, layeredParams("parent", id));
        EXPECT_EQ(error.message(), "Track '" + id + "' is not an aggregate track (use delete_track).");
        EXPECT_EQ(LayeredFixture::fieldOf(error), "parent");
    }
    EXPECT_EQ(f.refusal(M::deleteAggregateTrack, layeredParams("parent", audio)).code(), AgentAPIErrorCode::notFound);
    // Parent, layer and plain track; audio tracks are held in a list of their own.
    EXPECT_EQ(f.arranger->arrangement().tracks.size(), 3u);
}

// --- link_tracks and unlink_tracks ----------------------------------------------------------------

std::string layeredTrackList(const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ", \"") + id + "\"";
    return "{\"tracks\": [" + list + "]}";
}

TEST(AgentLinkTracksTest, LinksTracksAndMergesTheGroupsTheyBelongTo) {
    LayeredFixture f;
    const std::string a = f.plainTrack();
    const std::string b = f.plainTrack();
    const std::string c = f.plainTrack();
    // a is sent twice and counted once.
    const auto first = f.run(M::linkTracks, layeredTrackList({a, b, a}));
    EXPECT_EQ(first.result["linked"]->boolValue(), true);
    EXPECT_EQ(first.result["member_count"]->intValue(), 2);
    EXPECT_EQ(first.auditObject, "group:2");
    EXPECT_EQ(f.arranger->undoReportingAction(), "link_tracks");
    // The undo above was needed to read the label, and it took the link away; the redo puts it
    // back, since the merge below starts from the group of a and b.
    f.arranger->redoReportingAction();

    // c is linked to a alone, yet b is in the result, because a brings its whole group. The
    // members are expected as a, b, c, the order in which the tracks were made and not the order
    // sent, and the comparison of encoded text is sensitive to that.
    const auto merged = f.run(M::linkTracks, layeredTrackList({c, a}));
    EXPECT_EQ(merged.auditObject, "group:3");
    EXPECT_EQ(merged.result["member_count"]->intValue(), 3);
    EXPECT_EQ(merged.result["members"]->encodedString(), Value::strings({a, b, c}).encodedString());
    EXPECT_TRUE(f.track(a).groupID);
    EXPECT_EQ(f.track(a).groupID, f.track(b).groupID);
    EXPECT_EQ(f.track(a).groupID, f.track(c).groupID);
}

TEST(AgentLinkTracksTest, RefusesAudioTracksWithoutRecordingAStep) {
    LayeredFixture f;
    const std::string a = f.plainTrack();
    const std::string v = f.audioTrack("Vox");
    const std::string w = f.audioTrack("Gtr");
    const uint64_t pushes = f.pushes();
    // The lists differ by the MIDI track a, but the message is the same: it names the audio tracks
    // and leaves a out.
    for (const auto& ids : {std::vector<std::string>{v, w}, std::vector<std::string>{a, v, w}}) {
        const AgentAPIError error = f.refusal(M::linkTracks, layeredTrackList(ids));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), "Audio tracks cannot be linked: [\"" + v + "\", \"" + w + "\"].");
        EXPECT_EQ(LayeredFixture::fieldOf(error), "tracks");
    }
    EXPECT_EQ(f.pushes(), pushes);
    EXPECT_FALSE(f.track(a).groupID);
}

TEST(AgentLinkTracksTest, ValidatesTheTrackList) {
    LayeredFixture f;
    const std::string a = f.plainTrack();
    const std::string b = f.plainTrack();
    // One above the limit of 500, all the same id. If duplicates were dropped before counting, the
    // answer would be that at least 2 ids are needed.
    std::vector<std::string> many(501, a);
    struct Case {
        M method;
        std::string params;
        AgentAPIErrorCode code;
        std::string message;
        std::optional<std::string> field;
    };
    // A bad item is named by its index from zero, as in "tracks[1]". Unknown ids are collected
    // into one message, without the valid a, and that error has no field.
    const Case cases[] = {
        {M::linkTracks, "{}", AgentAPIErrorCode::invalidParams, "'tracks' must be an array of strings.", "tracks"},
        {M::linkTracks, "{\"tracks\": \"" + a + "\"}", AgentAPIErrorCode::invalidParams,
         "'tracks' must be an array of strings.", "tracks"},
        {M::linkTracks, "{\"tracks\": []}", AgentAPIErrorCode::invalidParams, "'tracks' must not be empty.", "tracks"},
        {M::linkTracks, layeredTrackList(many), AgentAPIErrorCode::invalidParams, "'tracks' exceeds 500 items.",
         "tracks"},
        {M::linkTracks, "{\"tracks\": [\"" + a + "\", 7]}", AgentAPIErrorCode::invalidParams,
         "tracks[1] must be a non-empty string.", "tracks[1]"},
        {M::linkTracks, "{\"tracks\": [\"" + a + "\", \"\"]}", AgentAPIErrorCode::invalidParams,
         "tracks[1] must be a non-empty string.", "tracks[1]"},
        {M::linkTracks, layeredTrackList({a, a}), AgentAPIErrorCode::invalidParams,
         "'tracks' needs at least 2 track ids to link.", "tracks"},
        {M::unlinkTracks, layeredTrackList({b}), AgentAPIErrorCode::invalidParams,
         "'tracks' needs at least 2 track ids of the same group.", "tracks"},
        // Identifiers are exact: the lower-case form names nothing.
        {M::linkTracks, layeredTrackList({a, "x", unicode::lowercased(b)}), AgentAPIErrorCode::notFound,
         "Unknown track ids: [\"x\", \"" + unicode::lowercased(b) + "\"].", std::nullopt},
        {M::unlinkTracks, layeredTrackList({"y", a}), AgentAPIErrorCode::notFound, "Unknown track ids: [\"y\"].",
         std::nullopt},
    };
    // Duplicates are counted before they are dropped.
    std::vector<std::string> fiveHundred(500, a);
    // 499 times a and once b: exactly 500 entries, which is still accepted, and 2 distinct tracks.
    fiveHundred[499] = b;
    for (const auto& c : cases) {
        const AgentAPIError error = f.refusal(c.method, c.params);
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(LayeredFixture::fieldOf(error), c.field) << c.message;
    }
    // Checked before the accepted call at the end, which does link a.
    EXPECT_FALSE(f.track(a).groupID);
    EXPECT_EQ(f.call(M::linkTracks, layeredTrackList(fiveHundred))["member_count"]->intValue(), 2);
}

TEST(AgentUnlinkTracksTest, DissolvesTheWholeGroup) {
    LayeredFixture f;
    const std::string a = f.plainTrack();
    const std::string b = f.plainTrack();
    const std::string c = f.plainTrack();
    f.arranger->groupTracks({a, b, c});
    // Two of the three members are enough to name the group; a is not in the request and must lose
    // its group as well.
    const auto outcome = f.run(M::unlinkTracks, layeredTrackList({b, c}));
    EXPECT_EQ(outcome.result["unlinked"]->boolValue(), true);
    EXPECT_EQ(outcome.result["dissolved_members"]->intValue(), 3);
    EXPECT_EQ(outcome.auditObject, "group:3");
    for (const auto& id : {a, b, c}) EXPECT_FALSE(f.track(id).groupID);
    EXPECT_EQ(f.arranger->undoReportingAction(), "unlink_tracks");
}

TEST(AgentUnlinkTracksTest, RefusesTracksOutsideOneSharedGroup) {
    LayeredFixture f;
    const std::string a = f.plainTrack();
    const std::string b = f.plainTrack();
    const std::string c = f.plainTrack();
    const std::string d = f.plainTrack();
    const std::string loose = f.plainTrack();
    const std::string audio = f.audioTrack();
    f.arranger->groupTracks({a, b});
    f.arranger->groupTracks({c, d});
    // Read after the two groupings, so that steps they may record are not counted.
    const uint64_t pushes = f.pushes();
    // a and c belong to different groups and loose to none; loose is sent both after and before a,
    // so the result cannot rest on which id comes first. An audio track gets the same answer here,
    // not the one for an unknown id.
    for (const auto& ids : {std::vector<std::string>{a, c}, std::vector<std::string>{a, loose},
                            std::vector<std::string>{loose, a}, std::vector<std::string>{a, audio}}) {
        const AgentAPIError error = f.refusal(M::unlinkTracks, layeredTrackList(ids));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), "Tracks are not all in the same group (cross-group or ungrouped).");
        EXPECT_EQ(LayeredFixture::fieldOf(error), "tracks");
    }
    EXPECT_EQ(f.pushes(), pushes);
    EXPECT_TRUE(f.track(a).groupID);
}

}  // namespace
}  // namespace qarn
