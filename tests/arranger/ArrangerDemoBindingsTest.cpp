/*
 * Exercises the step that turns plain tracks of a demo arrangement into layered ones, from pairs
 * of track position and preset identifier. Presets come from a loader passed in by the caller;
 * here it serves a small map and notes what was asked for, which makes the order of work visible.
 * The tests compare the arrangement before and after: a successful run adds layers behind the
 * existing tracks, and a failed one must leave the caller's arrangement equal to what it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/FakePresetLibrary.h"
#include "support/SoundLibraryHome.h"

namespace qarn::demo_bindings_test {
namespace {

using testing::makeLayerPreset;
using testing::makeTrackPreset;
using Error = Arranger::DemoMaterializeError;

class ArrangerDemoBindings : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    // Identifiers in the order the loader received them, including one it had no preset for.
    std::vector<std::string> loaded;

    void SetUp() override {
        presets["pad"] = makeTrackPreset("Pad", {makeLayerPreset("Warm", "gm-89"), makeLayerPreset("Air", "gm-91")});
        presets["bass"] = makeTrackPreset("Bass", {makeLayerPreset("Finger", "gm-33")});
        // Unlike the levels the tests put on tracks, so that a parent value taken from the preset
        // would be noticed.
        presets["bass"].parentVolumeDb = -20;
        presets["bass"].parentPanPos = 50;
    }

    // The returned function holds a pointer to the fixture, so it must not be used after the test
    // ends. The identifier is noted before the lookup, so a failed request is recorded as well.
    Arranger::PresetLoader loader() {
        return [this](const std::string& id) {
            loaded.push_back(id);
            const auto found = presets.find(id);
            if (found == presets.end()) throw std::runtime_error("no preset " + id);
            return found->second;
        };
    }

    // Three plain tracks, each with a row.
    static Arrangement threeTracks() {
        Arrangement doc;
        for (const char* sound : {"gm-0", "gm-24", "gm-48"}) {
            Track track(sound);
            doc.trackOrder.push_back(track.id.string());
            doc.tracks.push_back(track);
        }
        return doc;
    }

    std::map<std::string, TrackPreset> presets;
};

// With nothing to bind, the loader is not called at all.
TEST_F(ArrangerDemoBindings, NoBindingsLeaveTheArrangementAsItWas) {
    Arrangement doc = threeTracks();
    const Arrangement before = doc;
    Arranger::materializeDemoBindings(doc, {}, loader());
    EXPECT_EQ(doc, before);
    EXPECT_TRUE(loaded.empty());
}

TEST_F(ArrangerDemoBindings, PositionsOutsideTheTrackListFail) {
    // With three tracks the last valid position is 2, so 3 is the first one past the end.
    for (const int64_t index : {int64_t{3}, int64_t{-1}, int64_t{100}}) {
        SCOPED_TRACE(index);
        Arrangement doc = threeTracks();
        const Arrangement before = doc;
        try {
            Arranger::materializeDemoBindings(doc, {{index, "pad"}}, loader());
            FAIL() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Case::trackIndexOutOfRange);
            EXPECT_EQ(error.index(), index);
            EXPECT_EQ(std::string(error.what()), "preset 绑定的轨下标越界（tracks[" + std::to_string(index) + "]）");
            EXPECT_EQ(error.describe(), "trackIndexOutOfRange(" + std::to_string(index) + ")");
        }
        EXPECT_EQ(doc, before);
        // The position is checked before the preset is requested.
        EXPECT_TRUE(loaded.empty());
    }
}

// The binding for track 2 is given first, yet track 0 is handled first. This order decides where
// the layers end up, since they are appended as they are made.
TEST_F(ArrangerDemoBindings, BindingsAreHandledInAscendingOrder) {
    Arrangement doc = threeTracks();
    const Arrangement source = doc;
    Arranger::materializeDemoBindings(doc, {{2, "bass"}, {0, "pad"}}, loader());
    EXPECT_EQ(loaded, (std::vector<std::string>{"pad", "bass"}));
    // Three source tracks, two layers from "pad" and one from "bass".
    ASSERT_EQ(doc.tracks.size(), 6u);
    // Layers get no row of their own, so the row order is unchanged.
    EXPECT_EQ(doc.trackOrder, source.trackOrder);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(doc.tracks[i].id, source.tracks[i].id);
    EXPECT_TRUE(doc.tracks[0].isAggregate);
    EXPECT_FALSE(doc.tracks[1].isAggregate);
    EXPECT_TRUE(doc.tracks[2].isAggregate);
    // The layers of track 0 first, then those of track 2, after the source's last track.
    EXPECT_EQ(doc.tracks[3].aggregateID, doc.tracks[0].id);
    EXPECT_EQ(doc.tracks[4].aggregateID, doc.tracks[0].id);
    EXPECT_EQ(doc.tracks[5].aggregateID, doc.tracks[2].id);
    EXPECT_EQ(doc.tracks[3].soundID, "gm-89");
    EXPECT_EQ(doc.tracks[5].soundID, "gm-33");
    EXPECT_EQ(doc.tracks[0].layerIDs, (std::vector<UUID>{doc.tracks[3].id, doc.tracks[4].id}));
}

// The track's own mix wins over the preset's -20 dB and pan 50, but is brought into range: 12 dB
// becomes 6 and pan -300 becomes -100.
TEST_F(ArrangerDemoBindings, AConvertedTrackKeepsItsVolumeAndPan) {
    Arrangement doc = threeTracks();
    doc.tracks[0].volumeDb = -7.5f;
    doc.tracks[0].panPos = 25;
    doc.tracks[1].volumeDb = 12;
    doc.tracks[1].panPos = -300;
    Arranger::materializeDemoBindings(doc, {{0, "bass"}, {1, "bass"}}, loader());
    EXPECT_FLOAT_EQ(doc.tracks[0].volumeDb, -7.5f);
    EXPECT_FLOAT_EQ(doc.tracks[0].panPos, 25);
    EXPECT_FLOAT_EQ(doc.tracks[1].volumeDb, 6);
    EXPECT_FLOAT_EQ(doc.tracks[1].panPos, -100);
}

// The first binding is valid and its preset is loaded, but the second has none. The caller's
// arrangement must not show the first conversion on its own.
TEST_F(ArrangerDemoBindings, ALaterFailureUndoesNothingButKeepsTheSource) {
    Arrangement doc = threeTracks();
    const Arrangement before = doc;
    try {
        Arranger::materializeDemoBindings(doc, {{0, "pad"}, {1, "missing"}}, loader());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The loader's exception reaches the caller as it was thrown, not turned into a
        // DemoMaterializeError.
        EXPECT_EQ(dynamic_cast<const Error*>(&error), nullptr);
        EXPECT_EQ(std::string(error.what()), "no preset missing");
    }
    EXPECT_EQ(doc, before);
    EXPECT_EQ(loaded, (std::vector<std::string>{"pad", "missing"}));
}

// Layers do not nest: a track that already belongs to a parent is refused. The error carries the
// track's identifier here, where a bad position is reported by its index.
TEST_F(ArrangerDemoBindings, ALayerCannotBeConverted) {
    Arrangement doc = threeTracks();
    // The link is set on both sides, aggregateID on the layer and layerIDs on the parent, so the
    // arrangement is consistent before the call.
    doc.tracks[1].aggregateID = doc.tracks[0].id;
    doc.tracks[0].isAggregate = true;
    doc.tracks[0].layerIDs = {doc.tracks[1].id};
    const Arrangement before = doc;
    const std::string layerID = doc.tracks[1].id.string();
    try {
        Arranger::materializeDemoBindings(doc, {{1, "pad"}}, loader());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Case::convertFailed);
        EXPECT_EQ(error.trackID(), layerID);
        EXPECT_EQ(std::string(error.what()), "轨转聚合失败（" + layerID + "——已是层轨或不存在）");
        EXPECT_EQ(error.describe(), "convertFailed(\"" + layerID + "\")");
    }
    EXPECT_EQ(doc, before);
}

}  // namespace
}  // namespace qarn::demo_bindings_test
