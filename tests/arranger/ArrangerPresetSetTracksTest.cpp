/*
 * Checks createEmptyTracks, which turns a chosen list of preset ids into aggregate tracks without
 * blocks. Ids are handled in the given order: a usable preset adds a parent and its layers, an
 * unusable one is noted with a reason code. The whole batch is one undo step and one log entry, or
 * neither if nothing could be made. The fixture's library holds good and deliberately bad presets,
 * and its recorder collects the announced track ids. PresetSetTrackCreateSummary then turns the
 * outcome into the text shown to the user.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/FakePresetLibrary.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "arranger/PresetSetTrackCreateSummary.h"
#include "arranger/StructureChangeRecorder.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn::preset_set_tracks_test {
namespace {

using testing::makeLayerPreset;
using testing::makeTrackPreset;
using testing::undoLabels;
using Outcome = Arranger::PresetSetTrackCreateOutcome;
using Created = Outcome::Created;
using Skipped = Outcome::Skipped;

// The undo step and the mutation log entry both carry this exact string, so a change to it must be
// made in both places.
constexpr const char* createLabel = "createEmptyTracks(fromPresetSet:presetIDs:library:)";

// Creation takes the set only for its name; the presets come from the separate id list. The id
// stored here is not in the library, so if it were consulted it would show up among the skipped
// ones.
PresetSet namedSet(const std::string& name) {
    PresetSet set;
    set.name = name;
    set.presetIDs = {"ignored:by-creation"};
    return set;
}

class ArrangerPresetSetTracks : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;
    testing::FakePresetLibrary library;
    testing::StructureChangeRecorder notices;

    // Strings has a volume and a pan beyond the allowed range, and Brass has spaces around its
    // name. The other three are unusable in different ways: an unsupported schema version, a name
    // of white space only, and no layers.
    void SetUp() override {
        TrackPreset strings = makeTrackPreset("Strings",
                                              {makeLayerPreset("Violins", "gm-40"), makeLayerPreset("Celli", "gm-42")});
        strings.parentVolumeDb = 12;
        strings.parentPanPos = -150;
        library.add("factory:strings", strings);
        library.add("factory:brass", makeTrackPreset("  Brass  ", {makeLayerPreset("Horns", "gm-60")}));
        TrackPreset future = makeTrackPreset("Future", {makeLayerPreset("F", "gm-1")});
        future.schemaVersion = 2;
        library.add("factory:future", future);
        library.add("factory:blank", makeTrackPreset(" \n", {makeLayerPreset("B", "gm-1")}));
        library.add("factory:empty", makeTrackPreset("Empty", {}));
    }

    const Arrangement& doc() const { return arranger.arrangement(); }
    const Track* find(const std::string& id) const { return testing::trackWithID(doc(), id); }
    const Track* find(const UUID& id) const { return testing::trackWithID(doc(), id); }
};

// The existing gm-5 track shows that new parents are appended to trackOrder and that undo removes
// the batch while keeping what was there.
TEST_F(ArrangerPresetSetTracks, EachUsablePresetBecomesAnEmptyAggregate) {
    Arrangement next = doc();
    Track existing("gm-5");
    next.tracks.push_back(existing);
    next.trackOrder.push_back(existing.id.string());
    arranger.setArrangement(next);
    // Taken after setArrangement, so the later check for one more entry counts the creation alone.
    const size_t logSize = arranger.mutationLog().size();

    const Outcome outcome = arranger.createEmptyTracks(namedSet("Band"), {"factory:strings", "factory:brass"}, library);
    ASSERT_EQ(outcome.created.size(), 2u);
    EXPECT_EQ(outcome.setName, "Band");
    EXPECT_TRUE(outcome.skipped.empty());
    EXPECT_FALSE(outcome.isNoOp());
    const Created& strings = outcome.created[0];
    const Created& brass = outcome.created[1];
    EXPECT_EQ(strings.trackName, "Strings");
    EXPECT_EQ(strings.presetID, "factory:strings");
    EXPECT_EQ(strings.presetName, "Strings");
    EXPECT_EQ(strings.layerCount, 2);
    EXPECT_EQ(brass.trackName, "Brass");
    // The track name is trimmed, while presetName reports the name as the preset has it.
    EXPECT_EQ(brass.presetName, "  Brass  ");
    EXPECT_EQ(brass.layerCount, 1);

    const Track* parent = find(strings.trackID);
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(parent->isAggregate);
    EXPECT_TRUE(parent->blocks.empty());
    // The parent's values are limited on creation: a volume of 12 becomes 6 and a pan of -150
    // becomes -100.
    EXPECT_FLOAT_EQ(parent->volumeDb, 6);
    EXPECT_FLOAT_EQ(parent->panPos, -100);
    ASSERT_EQ(parent->layerIDs.size(), 2u);
    EXPECT_EQ(find(parent->layerIDs[1])->soundID, "gm-42");
    // Layers are not listed here, only the parents, in the order of the ids passed in.
    EXPECT_EQ(doc().trackOrder, (std::vector<std::string>{existing.id.string(), strings.trackID, brass.trackID}));

    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{createLabel});
    ASSERT_EQ(arranger.mutationLog().size(), logSize + 1);
    EXPECT_EQ(arranger.mutationLog().back().name, createLabel);
    EXPECT_EQ(notices.trackIDs, (std::vector<std::string>{strings.trackID, brass.trackID}));
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "已按「Band」创建 2 条空轨");

    // One undo takes back both parents and their three layers, which leaves just the gm-5 track.
    arranger.undo();
    EXPECT_EQ(doc().tracks.size(), 1u);
}

// Of six ids, one is created and four are skipped. The second factory:brass is a repeat and
// appears in neither list, so created and skipped need not add up to the number of ids passed.
TEST_F(ArrangerPresetSetTracks, UnusablePresetsAreReportedInTheGivenOrder) {
    const Outcome outcome = arranger.createEmptyTracks(
        namedSet("Mixed"),
        {"factory:empty", "factory:gone", "factory:brass", "factory:future", "factory:blank", "factory:brass"},
        library);
    ASSERT_EQ(outcome.created.size(), 1u);
    EXPECT_EQ(outcome.created[0].presetID, "factory:brass");
    // An empty layer list and a blank name share the code invalid; another schema version and an
    // unknown id have codes of their own.
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{"factory:empty", "invalid"},
                                                     {"factory:gone", "notFound"},
                                                     {"factory:future", "schema"},
                                                     {"factory:blank", "invalid"}}));
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "已按「Mixed」创建 1 条空轨，跳过 4 条（缺件/损坏）");
}

TEST_F(ArrangerPresetSetTracks, OneMissingPresetBesideAGoodOne) {
    const Outcome outcome = arranger.createEmptyTracks(namedSet("Pair"), {"factory:gone", "factory:strings"}, library);
    EXPECT_EQ(outcome.created.size(), 1u);
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{"factory:gone", "notFound"}}));
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "已按「Pair」创建 1 条空轨，跳过 1 条（缺件/损坏）");
}

// Had the call pushed an undo snapshot before finding out that nothing was usable, the pending
// redo step would be lost. The presets must therefore be examined before the history is touched.
TEST_F(ArrangerPresetSetTracks, NothingUsableLeavesTheHistoryAlone) {
    // A step undone before the call stays available for redo.
    Arrangement next = doc();
    next.tracks.push_back(Track("gm-5"));
    arranger.pushUndoSnapshot();
    arranger.setArrangement(next);
    arranger.undo();
    ASSERT_TRUE(arranger.canRedo());
    // Copied by value, so a change to the arranger could not alter it too.
    const Arrangement before = doc();
    const size_t logSize = arranger.mutationLog().size();
    testing::LogCapture log;

    const Outcome outcome = arranger.createEmptyTracks(namedSet("Broken"),
                                                       {"factory:gone", "factory:future", "factory:empty"}, library);
    EXPECT_TRUE(outcome.isNoOp());
    EXPECT_EQ(outcome.skipped.size(), 3u);
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_TRUE(notices.trackIDs.empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "「Broken」没有可用的预设，未创建轨道");
    ASSERT_TRUE(arranger.canRedo());
    arranger.redo();
    EXPECT_EQ(doc().tracks.size(), 1u);
}

TEST_F(ArrangerPresetSetTracks, AnEmptySelectionCreatesNothing) {
    const Arrangement before = doc();
    const Outcome outcome = arranger.createEmptyTracks(namedSet("None"), {}, library);
    EXPECT_TRUE(outcome.isNoOp());
    EXPECT_TRUE(outcome.skipped.empty());
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    // With no ids to handle, the library is not asked for anything.
    EXPECT_TRUE(library.loads.empty());
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "「None」没有可用的预设，未创建轨道");
}

// A layer whose sound is unknown does not make its preset unusable: the track is still created and
// the layer plays gm-0 instead. The names are gathered across presets into one warning, here one
// layer from Ghost and one from Shade, while factory:gone counts as skipped.
TEST_F(ArrangerPresetSetTracks, FallenBackLayersAreGatheredAndWarned) {
    library.add("factory:ghost",
                makeTrackPreset("Ghost", {makeLayerPreset("Real", "gm-40"), makeLayerPreset("Phantom", "nope-1")}));
    library.add("factory:shade", makeTrackPreset("Shade", {makeLayerPreset("Shadow", "nope-2")}));
    testing::LogCapture log;
    const Outcome outcome = arranger.createEmptyTracks(namedSet("Haunted"),
                                                       {"factory:ghost", "factory:shade", "factory:gone"}, library);
    EXPECT_EQ(outcome.fallbackLayerNames, (std::vector<std::string>{"Phantom", "Shadow"}));
    EXPECT_TRUE(log.contains("[TD-1532] 预设套「Haunted」建空轨：2 层音色缺失回落 gm-0——Phantom、Shadow"));
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome),
              "已按「Haunted」创建 2 条空轨，跳过 1 条（缺件/损坏），2 层音色缺失回落 gm-0");
}

// Builds the text from hand-made outcomes. While created is empty the text stays the same whatever
// the other lists hold; once it has an entry, the skipped and fallback parts come and go
// independently.
TEST(PresetSetTrackCreateSummaryText, PartsAreLeftOutWhenEmpty) {
    Outcome outcome;
    outcome.setName = "S";
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "「S」没有可用的预设，未创建轨道");
    outcome.skipped = {{"a", "notFound"}};
    outcome.fallbackLayerNames = {"x"};
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "「S」没有可用的预设，未创建轨道");
    outcome.created = {{"1", "One", "p", "P", 1}};
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome),
              "已按「S」创建 1 条空轨，跳过 1 条（缺件/损坏），1 层音色缺失回落 gm-0");
    outcome.skipped.clear();
    EXPECT_EQ(PresetSetTrackCreateSummary::text(outcome), "已按「S」创建 1 条空轨，1 层音色缺失回落 gm-0");
}

}  // namespace
}  // namespace qarn::preset_set_tracks_test
