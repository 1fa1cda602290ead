/*
 * Checks how a new track for a sound is made from a library preset where one fits, and as a plain
 * track otherwise. preferredPreset does the lookup alone, and addTrackPreferringPreset then builds
 * either an aggregate or a single track. The fixture's fake library holds a factory and a user
 * preset that both cover gm-40, and it records the lookups and loads that the tests inspect.
 * Either path must leave one undo step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/FakePresetLibrary.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "support/SoundLibraryHome.h"

namespace qarn::preset_first_creation_test {
namespace {

using testing::makeLayerPreset;
using testing::makeTrackPreset;
using testing::undoLabels;

class ArrangerPresetFirstCreation : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the arranger and destroyed after it.
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;
    testing::FakePresetLibrary library;

    void SetUp() override {
        library.add("factory:strings",
                    makeTrackPreset("Factory strings", {makeLayerPreset("V", "gm-40"), makeLayerPreset("C", "gm-42")}),
                    PresetSource::factory);
        library.add("user:strings", makeTrackPreset("My strings", {makeLayerPreset("Mine", "gm-40")}),
                    PresetSource::user);
    }

    const Arrangement& doc() const { return arranger.arrangement(); }
    const Track* find(const UUID& id) const { return testing::trackWithID(doc(), id); }
};

// The factory preset was added first, so it is the source, not the order of adding, that makes the
// user preset win. The load list shows that the losing candidate is never fetched.
TEST_F(ArrangerPresetFirstCreation, TheUserPresetIsPreferred) {
    const auto preferred = arranger.preferredPreset("gm-40", library, true);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->name, "My strings");
    EXPECT_EQ(library.loads, std::vector<std::string>{"user:strings"});

    const auto creation = arranger.addTrackPreferringPreset("gm-40", "Ignored", library, true);
    ASSERT_TRUE(creation.usedPreset());
    EXPECT_EQ(creation.preset->name, "My strings");
    EXPECT_TRUE(creation.track.isAggregate);
    EXPECT_EQ(creation.track.customName, "My strings");
    // The returned track must equal the one in the document, so a caller can use it without
    // looking it up again.
    EXPECT_EQ(*find(creation.track.id), creation.track);
    EXPECT_EQ(undoLabels(arranger).size(), 1u);
    EXPECT_EQ(arranger.mutationLog().back().name, "applyAggregatePreset(_:atBar:)");
    // Only the parent is listed in trackOrder; its layer track lives in tracks alone.
    EXPECT_EQ(doc().trackOrder, std::vector<std::string>{creation.track.id.string()});
}

TEST_F(ArrangerPresetFirstCreation, SwitchedOffNeverAsksTheLibrary) {
    EXPECT_FALSE(arranger.preferredPreset("gm-40", library, false));
    const auto creation = arranger.addTrackPreferringPreset("gm-40", "Plain violin", library, false);
    EXPECT_EQ(library.firstPresetCalls, 0);
    EXPECT_TRUE(library.loads.empty());
    EXPECT_FALSE(creation.usedPreset());
    EXPECT_FALSE(creation.track.isAggregate);
    EXPECT_EQ(creation.track.soundID, "gm-40");
    EXPECT_EQ(creation.track.customName, "Plain violin");
    EXPECT_EQ(doc().tracks.size(), 1u);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "addTrackWithSound(soundID:name:)");
}

// A preset that cannot be used must cost nothing: the caller still gets a plain track with the
// requested sound and name, and the attempt leaves no second undo step.
TEST_F(ArrangerPresetFirstCreation, EveryObstacleLeadsToOnePlainTrack) {
    TrackPreset future = makeTrackPreset("Future", {makeLayerPreset("F", "gm-60")});
    future.schemaVersion = 2;
    library.add("user:future", future, PresetSource::user);
    // Listed for gm-70 but given no preset content, so the lookup finds an entry whose load fails.
    library.list("cloud:broken", {"gm-70"}, PresetSource::cloud);
    struct Case {
        const char* what;
        std::string soundID;
        // Whether preferredPreset returns a preset. Only gm-60 does: its preset loads, and the
        // schema version is refused later, when the track is created.
        bool preferred;
    };
    const std::vector<Case> cases{
        {"no preset maps the sound", "gm-1", false},
        {"an empty sound", "", false},
        {"the preset is refused", "gm-60", true},
        {"the preset does not load", "gm-70", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh arranger for each case keeps the track count and the undo labels at one.
        Arranger probe;
        EXPECT_EQ(probe.preferredPreset(c.soundID, library, true).has_value(), c.preferred);
        const auto creation = probe.addTrackPreferringPreset(c.soundID, "Named", library, true);
        EXPECT_FALSE(creation.usedPreset());
        EXPECT_FALSE(creation.preset);
        ASSERT_EQ(probe.arrangement().tracks.size(), 1u);
        EXPECT_EQ(probe.arrangement().tracks[0], creation.track);
        EXPECT_FALSE(creation.track.isAggregate);
        EXPECT_EQ(creation.track.soundID, c.soundID);
        EXPECT_EQ(creation.track.customName, "Named");
        EXPECT_EQ(undoLabels(probe), std::vector<std::string>{"pushUndoSnapshot()"});
    }
}

// The lookup does not judge the schema version. A caller that holds a preferred preset therefore
// cannot conclude that creating a track will use it.
TEST_F(ArrangerPresetFirstCreation, ARefusedPresetIsStillThePreferredOne) {
    TrackPreset future = makeTrackPreset("Future", {makeLayerPreset("F", "gm-60")});
    future.schemaVersion = 2;
    library.add("user:future", future, PresetSource::user);
    const auto preferred = arranger.preferredPreset("gm-60", library, true);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->schemaVersion, 2);
}

}  // namespace
}  // namespace qarn::preset_first_creation_test
