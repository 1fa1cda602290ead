/*
 * Checks applyPresetSet, which matches candidate tracks against the presets of a set and turns
 * those that match into aggregates of the preset's layers. The returned outcome names replaced and
 * skipped tracks, missing presets, layers that fell back and effect chains that were lost, and
 * PresetSetApplySummary makes user text from it. The tests first place tracks through the
 * fixture's helpers, then make the call, then compare the document, undo history, mutation log and
 * announcements. The fake library also records its loads, which shows how often a preset is
 * fetched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/FakePresetLibrary.h"
#include "arranger/LayeredTrackTestSupport.h"
#include "arranger/PresetSetApplySummary.h"
#include "arranger/StructureChangeRecorder.h"
#include "foundation/L10n.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/catalogue/InstrumentName.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn::preset_sets_test {
namespace {

using testing::makeLayerPreset;
using testing::makeTrackPreset;
using testing::undoLabels;
using Replaced = PresetSetApplyOutcome::Replaced;
using Skipped = PresetSetApplyOutcome::Skipped;

// Expected both as the undo label and as the name of the mutation log entry.
constexpr const char* applyLabel = "applyPresetSet(_:library:trackIDs:)";

PresetSet presetSet(const std::string& name, std::vector<std::string> ids) {
    PresetSet set;
    set.name = name;
    set.presetIDs = std::move(ids);
    return set;
}

// The name a track of that sound shows.
std::string trackName(const std::string& id) {
    // Asks the resolver instead of spelling out a name, so the expectations hold whatever the
    // sound library calls the sound.
    return TrackSoundResolver::name(Track(id), SoundLibraryStore::shared());
}

// Falls back to the id for a sound the library does not know, which is the form coveredSounds is
// expected to show as well.
std::string soundName(const std::string& id) {
    const auto sound = SoundLibraryStore::shared().sound(id);
    return sound ? sound->name : id;
}

class ArrangerPresetSets : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;
    testing::FakePresetLibrary library;
    testing::StructureChangeRecorder notices;

    // Strings is given an explicit list of mapped sounds, gm-40 only, so its second layer's gm-42
    // is not an exact key. Brass has no such list and is matched through its layer's sound, gm-60.
    void SetUp() override {
        library.add("factory:strings",
                    makeTrackPreset("Strings", {makeLayerPreset("Violins", "gm-40"), makeLayerPreset("Celli", "gm-42")},
                                    {"gm-40"}));
        library.add("factory:brass", makeTrackPreset("Brass", {makeLayerPreset("Horns", "gm-60")}));
    }

    const Arrangement& doc() const { return arranger.arrangement(); }
    const Track* find(const std::string& id) const { return testing::trackWithID(doc(), id); }
    const Track* find(const UUID& id) const { return testing::trackWithID(doc(), id); }
    // Puts a track straight into the document without an undo step. The callback runs before the
    // track is stored, so it can set any field. A track that it makes a layer stays out of
    // trackOrder, which lists top-level tracks only. The id is returned because pointers from find
    // need not stay valid once the document is replaced.
    std::string addPlain(const std::string& sound, const std::function<void(Track&)>& setUp = {}) {
        Arrangement next = doc();
        Track track(sound);
        if (setUp) setUp(track);
        next.tracks.push_back(track);
        if (!track.aggregateID) next.trackOrder.push_back(track.id.string());
        arranger.setArrangement(next);
        return track.id.string();
    }
    void edit(const std::string& id, const std::function<void(Track&)>& change) {
        testing::editTrack(arranger, id, change);
    }
    // An aggregate over the given layer sounds, made without history or notification.
    std::string addAggregate(const std::string& name, const std::vector<std::string>& sounds) {
        std::vector<LayerPreset> layers;
        for (const auto& sound : sounds) layers.push_back(makeLayerPreset(sound + " layer", sound));
        const auto outcome = arranger.applyAggregatePreset(makeTrackPreset(name, layers), 0.0);
        // Creating the aggregate leaves an undo step; clearing the stack lets a test see only the
        // history of the call it examines.
        arranger.undoStack().reset();
        return outcome->parentTrack.id.string();
    }
    // Sounds in layerIDs order. Neither lookup is checked for null, so the parent and its layers
    // must be in the document.
    std::vector<std::string> layerSounds(const std::string& parentID) const {
        std::vector<std::string> sounds;
        for (const auto& layerID : find(parentID)->layerIDs) sounds.push_back(find(layerID)->soundID);
        return sounds;
    }
};

// --- Applying ---------------------------------------------------------------------------------

TEST_F(ArrangerPresetSets, CoveredTracksBecomeAggregatesInOneStep) {
    const std::string violin = addPlain("gm-40", [](Track& t) { t.customName = "Lead"; });
    const std::string drums = addPlain("drumkit-0");
    arranger.undoStack().reset();
    const size_t logSize = arranger.mutationLog().size();
    const auto outcome = arranger.applyPresetSet(presetSet("Orchestra", {"factory:strings", "factory:gone"}), library);

    EXPECT_EQ(outcome.setName, "Orchestra");
    // The fields are the track's id, its shown name before the change, the sound that matched, and
    // the preset's id and name.
    EXPECT_EQ(outcome.replaced, (std::vector<Replaced>{{violin, "Lead", "gm-40", "factory:strings", "Strings"}}));
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{drums, trackName("drumkit-0"), "drumkit-0"}}));
    EXPECT_EQ(outcome.missingPresetIDs, std::vector<std::string>{"factory:gone"});
    EXPECT_TRUE(outcome.fallbackLayerNames.empty());
    EXPECT_TRUE(outcome.effectChainOverwritten.empty());
    EXPECT_FALSE(outcome.isNoOp());

    EXPECT_TRUE(find(violin)->isAggregate);
    // The track's former sound is kept as its base sound, so a later set can still match it after
    // the layers have changed.
    EXPECT_EQ(find(violin)->presetBaseSoundID, "gm-40");
    EXPECT_EQ(layerSounds(violin), (std::vector<std::string>{"gm-40", "gm-42"}));
    EXPECT_FALSE(find(drums)->isAggregate);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{applyLabel});
    ASSERT_EQ(arranger.mutationLog().size(), logSize + 1);
    EXPECT_EQ(arranger.mutationLog().back().name, applyLabel);
    // Only the converted track is announced; the skipped drums are not.
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{violin});

    arranger.undo();
    EXPECT_FALSE(find(violin)->isAggregate);
    EXPECT_EQ(doc().tracks.size(), 2u);
}

// Replacement follows the order of the tracks, not of the presets in the set: Brass comes first in
// the set, yet the gm-40 track is handled first. Two conversions still make a single undo step.
TEST_F(ArrangerPresetSets, EveryReplacedTrackIsAnnouncedInOrder) {
    const std::string first = addPlain("gm-40");
    const std::string second = addPlain("gm-60");
    const auto outcome = arranger.applyPresetSet(presetSet("Both", {"factory:brass", "factory:strings"}), library);
    ASSERT_EQ(outcome.replaced.size(), 2u);
    EXPECT_EQ(outcome.replaced[0].presetID, "factory:strings");
    EXPECT_EQ(outcome.replaced[1].presetID, "factory:brass");
    EXPECT_EQ(notices.trackIDs, (std::vector<std::string>{first, second}));
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{applyLabel});
}

// A call that replaces nothing must not show in the history, the log or the announcements. The id
// factory:x occurs twice in the set but is loaded and reported once.
TEST_F(ArrangerPresetSets, NothingCoveredChangesNothing) {
    addPlain("drumkit-0");
    arranger.undoStack().reset();
    const Arrangement before = doc();
    const size_t logSize = arranger.mutationLog().size();
    testing::LogCapture log;
    const auto outcome = arranger.applyPresetSet(presetSet("Lost", {"factory:x", "factory:y", "factory:x"}), library);
    EXPECT_TRUE(outcome.isNoOp());
    EXPECT_EQ(outcome.skipped.size(), 1u);
    EXPECT_EQ(outcome.missingPresetIDs, (std::vector<std::string>{"factory:x", "factory:y"}));
    EXPECT_EQ(library.loads, (std::vector<std::string>{"factory:x", "factory:y"}));
    EXPECT_EQ(doc(), before);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_TRUE(notices.trackIDs.empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(PresetSetApplySummary::text(outcome), "没有轨道命中「Lost」这套预设的适用音色——未改动");
}

// The preset would match gm-40 and does load, but its schema version keeps it out of matching. It
// is reported along with ids that cannot be found, and the track counts as skipped.
TEST_F(ArrangerPresetSets, AnotherSchemaVersionCountsAsMissing) {
    TrackPreset future = library.presets.at("factory:strings");
    future.schemaVersion = 2;
    library.add("factory:future", future);
    const std::string violin = addPlain("gm-40");
    const auto outcome = arranger.applyPresetSet(presetSet("Next", {"factory:future"}), library);
    EXPECT_TRUE(outcome.isNoOp());
    EXPECT_EQ(outcome.missingPresetIDs, std::vector<std::string>{"factory:future"});
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{violin, trackName("gm-40"), "gm-40"}}));
    EXPECT_FALSE(find(violin)->isAggregate);
}

// Loading depends on the distinct ids in the set, not on the number of tracks: three ids with one
// repeat and two tracks give two loads.
TEST_F(ArrangerPresetSets, EachPresetIsLoadedOnce) {
    addPlain("gm-40");
    addPlain("gm-42");
    arranger.applyPresetSet(presetSet("Twice", {"factory:strings", "factory:brass", "factory:strings"}), library);
    EXPECT_EQ(library.loads, (std::vector<std::string>{"factory:strings", "factory:brass"}));
}

// --- Matching ---------------------------------------------------------------------------------

TEST_F(ArrangerPresetSets, TheCurrentSoundIsTriedBeforeTheBaseSound) {
    library.add("factory:guitar", makeTrackPreset("Guitar", {makeLayerPreset("Nylon", "gm-24")}));
    library.add("factory:violin", makeTrackPreset("Violin", {makeLayerPreset("Solo", "gm-40")}));
    const std::string id = addPlain("gm-40", [](Track& t) { t.presetBaseSoundID = "gm-24"; });
    const auto outcome = arranger.applyPresetSet(presetSet("Keys", {"factory:guitar", "factory:violin"}), library);
    ASSERT_EQ(outcome.replaced.size(), 1u);
    EXPECT_EQ(outcome.replaced[0].presetID, "factory:violin");
    EXPECT_EQ(outcome.replaced[0].fromSoundID, "gm-40");
    // An existing base sound survives the change; it is not overwritten with the current gm-40.
    EXPECT_EQ(find(id)->presetBaseSoundID, "gm-24");
}

// After the first preset the parent's first layer plays gm-89, which the set does not cover, so
// only the remembered gm-24 can match. fromSoundID then reports the sound that matched, not the
// one playing.
TEST_F(ArrangerPresetSets, TheBaseSoundOfAnAggregateMatchesToo) {
    const std::string parent = addPlain("gm-24");
    ASSERT_TRUE(arranger.applyPresetToTrack(makeTrackPreset("Mixed", {makeLayerPreset("Pad", "gm-89")}), parent));
    library.add("factory:guitar", makeTrackPreset("Guitar", {makeLayerPreset("Nylon", "gm-25")}, {"gm-24"}));
    // Drops what the set-up announced, so the last check sees only the call under test.
    notices.trackIDs.clear();
    const auto outcome = arranger.applyPresetSet(presetSet("Guitars", {"factory:guitar"}), library);
    ASSERT_EQ(outcome.replaced.size(), 1u);
    EXPECT_EQ(outcome.replaced[0].fromSoundID, "gm-24");
    EXPECT_EQ(layerSounds(parent), std::vector<std::string>{"gm-25"});
    EXPECT_EQ(notices.trackIDs, std::vector<std::string>{parent});
}

// Viola could serve gm-40 through its semantic group and comes first, but Strings maps gm-40
// itself. Exact matches must therefore be sought through the whole set before any group match is
// accepted.
TEST_F(ArrangerPresetSets, AnExactMatchBeatsAnEarlierGroupMatch) {
    // Two sounds without a group would also compare equal on the next line, so the group has to
    // exist first.
    ASSERT_TRUE(InstrumentName::semanticGroup("gm-41"));
    ASSERT_EQ(InstrumentName::semanticGroup("gm-41"), InstrumentName::semanticGroup("gm-40"));
    library.add("factory:viola", makeTrackPreset("Viola", {makeLayerPreset("Viola", "gm-41")}));
    library.add("factory:other", makeTrackPreset("Other", {makeLayerPreset("Other", "gm-60")}));
    addPlain("gm-40");
    const auto outcome = arranger.applyPresetSet(
        presetSet("Strings", {"factory:viola", "factory:other", "factory:strings"}), library);
    ASSERT_EQ(outcome.replaced.size(), 1u);
    EXPECT_EQ(outcome.replaced[0].presetID, "factory:strings");
}

// No preset here maps gm-42, so the group decides. Viola lists gm-60 before gm-41, which shows
// that a later mapped sound can supply the group too.
TEST_F(ArrangerPresetSets, AGroupMatchTakesTheFirstPresetOfTheSameGroup) {
    ASSERT_EQ(InstrumentName::semanticGroup("gm-41"), InstrumentName::semanticGroup("gm-42"));
    library.add("factory:viola", makeTrackPreset("Viola", {makeLayerPreset("Viola", "gm-41")}, {"gm-60", "gm-41"}));
    const std::string id = addPlain("gm-42");
    const auto outcome = arranger.applyPresetSet(presetSet("Strings", {"factory:brass", "factory:viola"}), library);
    ASSERT_EQ(outcome.replaced.size(), 1u);
    EXPECT_EQ(outcome.replaced[0].presetID, "factory:viola");
    EXPECT_EQ(outcome.replaced[0].fromSoundID, "gm-42");
    // The layers keep the preset's own sound; the track's gm-42 is not carried into them.
    EXPECT_EQ(layerSounds(id), std::vector<std::string>{"gm-41"});
}

TEST_F(ArrangerPresetSets, GmZeroIsNeverABaseSoundKey) {
    library.add("factory:piano", makeTrackPreset("Piano", {makeLayerPreset("Grand", "gm-0")}));
    // With a shared group, the current gm-40 could reach the piano preset by itself, and the test
    // would no longer isolate the base sound.
    ASSERT_NE(InstrumentName::semanticGroup("gm-0"), InstrumentName::semanticGroup("gm-40"));
    const std::string id = addPlain("gm-40", [](Track& t) { t.presetBaseSoundID = "gm-0"; });
    const auto outcome = arranger.applyPresetSet(presetSet("Piano", {"factory:piano"}), library);
    EXPECT_TRUE(outcome.isNoOp());
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{id, trackName("gm-40"), "gm-40"}}));
}

// The random id put in front refers to no track. The search does not move on to the next layer,
// although that one plays gm-40 and would match, so the sound is reported as empty and the track
// is skipped.
TEST_F(ArrangerPresetSets, AnAggregateWithoutItsFirstLayerHasNoSound) {
    const std::string parent = addAggregate("Stack", {"gm-40"});
    edit(parent, [](Track& t) { t.layerIDs.insert(t.layerIDs.begin(), UUID::random()); });
    const auto outcome = arranger.applyPresetSet(presetSet("Strings", {"factory:strings"}), library);
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{parent, "Stack", ""}}));
}

// The second layer plays gm-60, which Brass covers, yet only the first layer counts and the track
// is skipped with gm-40.
TEST_F(ArrangerPresetSets, AnAggregateSoundsLikeItsFirstLayer) {
    const std::string parent = addAggregate("Stack", {"gm-40", "gm-60"});
    const auto outcome = arranger.applyPresetSet(presetSet("Brass", {"factory:brass"}), library);
    EXPECT_TRUE(outcome.isNoOp());
    EXPECT_EQ(outcome.skipped, (std::vector<Skipped>{{parent, "Stack", "gm-40"}}));
}

// --- Candidates -------------------------------------------------------------------------------

TEST_F(ArrangerPresetSets, TheSelectionPicksTopLevelTracksOnce) {
    const std::string parent = addAggregate("Stack", {"gm-40"});
    const std::string layer = find(parent)->layerIDs.front().string();
    const std::string plain = addPlain("gm-40");
    Arrangement next = doc();
    Track vocal = Track::vocalSynth("Voice");
    // The vocal track is stored so that its id resolves; what rules it out is its kind, not a
    // failed lookup.
    next.tracks.push_back(vocal);
    arranger.setArrangement(next);
    const PresetSet set = presetSet("Strings", {"factory:strings"});

    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> trackIDs;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"empty selection", std::vector<std::string>{}, {}},
        {"layer and parent", std::vector<std::string>{layer, parent}, {parent}},
        {"given order", std::vector<std::string>{plain, parent}, {plain, parent}},
        {"unknown and vocal", std::vector<std::string>{UUID::random().string(), vocal.id.string()}, {}},
        {"everything", std::nullopt, {parent, plain}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same document in its own arranger, because applying the set
        // changes the tracks.
        Arranger probe;
        probe.setArrangement(doc());
        const auto outcome = probe.applyPresetSet(set, library, c.trackIDs);
        // Collects replaced tracks before skipped ones. The order can be compared because the
        // candidates here are covered by the set and so end up in replaced.
        std::vector<std::string> touched;
        for (const auto& r : outcome.replaced) touched.push_back(r.trackID);
        for (const auto& s : outcome.skipped) touched.push_back(s.trackID);
        EXPECT_EQ(touched, c.expected);
    }
}

// --- Effect chains ----------------------------------------------------------------------------

TEST_F(ArrangerPresetSets, LostLayerChainsAreReported) {
    const std::string parent = addAggregate("Stack", {"gm-40"});
    const std::string layer = find(parent)->layerIDs.front().string();
    edit(layer, [](Track& t) { t.effects = {EffectSlot(EffectType::eq)}; });
    const auto outcome = arranger.applyPresetSet(presetSet("Strings", {"factory:strings"}), library);
    EXPECT_EQ(outcome.effectChainOverwritten, std::vector<std::string>{"Stack"});
    const auto notice = PresetSetApplySummary::overwriteNotice(outcome);
    ASSERT_TRUE(notice);
    // The notice has to be real text, not the bare translation key.
    EXPECT_NE(*notice, "presetSet.effectsOverwritten");
    EXPECT_NE(notice->find("Stack"), std::string::npos);
    EXPECT_NE(notice->find('1'), std::string::npos);
    EXPECT_EQ(PresetSetApplySummary::toastText(outcome), PresetSetApplySummary::text(outcome) + " · " + *notice);
}

// Counterpart of the test above: a chain is reported only if it is really gone after the change.
TEST_F(ArrangerPresetSets, ChainsThatSurviveAreNotReported) {
    TrackPreset withEq = library.presets.at("factory:strings");
    // The eq sits on the second new layer while the old aggregate has a single layer, so a chain
    // counts as kept wherever it turns up among the new layers, not only at the same position.
    withEq.layers[1].effects = {EffectSlot(EffectType::eq)};
    library.add("factory:strings-eq", withEq);
    struct Case {
        const char* what;
        bool parentChain;
        bool layerChain;
        const char* presetID;
    };
    const std::vector<Case> cases{
        {"the parent keeps its own chain", true, false, "factory:strings"},
        {"a new layer holds an equal chain", false, true, "factory:strings-eq"},
        {"both", true, true, "factory:strings-eq"},
        {"no chains at all", false, false, "factory:strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Arranger probe;
        const auto made = probe.applyAggregatePreset(makeTrackPreset("Stack", {makeLayerPreset("V", "gm-40")}), 0.0);
        const std::string parent = made->parentTrack.id.string();
        Arrangement next = probe.arrangement();
        for (auto& track : next.tracks) {
            // The parent gets a gain chain and the layer an eq chain, so the two cannot be
            // mistaken for each other.
            if (c.parentChain && track.id.string() == parent) track.effects = {EffectSlot(EffectType::gain)};
            if (c.layerChain && track.aggregateID) track.effects = {EffectSlot(EffectType::eq)};
        }
        probe.setArrangement(next);
        const auto outcome = probe.applyPresetSet(presetSet("S", {c.presetID}), library);
        ASSERT_EQ(outcome.replaced.size(), 1u);
        EXPECT_TRUE(outcome.effectChainOverwritten.empty());
        EXPECT_FALSE(PresetSetApplySummary::overwriteNotice(outcome));
        // Without a notice the toast is the plain summary, with no separator left at its end.
        EXPECT_EQ(PresetSetApplySummary::toastText(outcome), PresetSetApplySummary::text(outcome));
    }
}

// A plain track has no old layers whose chains could vanish, so turning it into an aggregate
// reports nothing even though it carries a reverb.
TEST_F(ArrangerPresetSets, ConvertedSingleTracksLoseNoChain) {
    const std::string id = addPlain("gm-40", [](Track& t) { t.effects = {EffectSlot(EffectType::reverb)}; });
    const auto outcome = arranger.applyPresetSet(presetSet("Strings", {"factory:strings"}), library);
    ASSERT_EQ(outcome.replaced.size(), 1u);
    EXPECT_TRUE(outcome.effectChainOverwritten.empty());
    EXPECT_TRUE(find(id)->isAggregate);
}

// --- Fallbacks --------------------------------------------------------------------------------

TEST_F(ArrangerPresetSets, FallenBackLayersAreGatheredAndWarned) {
    library.add(
        "factory:ghost",
        makeTrackPreset("Ghost", {makeLayerPreset("Real", "gm-40"), makeLayerPreset("Phantom", "nope-1")}, {"gm-40"}));
    library.add("factory:ghost-brass", makeTrackPreset("Ghost brass", {makeLayerPreset("Shade", "nope-2")}, {"gm-60"}));
    addPlain("gm-40");
    addPlain("gm-60");
    testing::LogCapture log;
    const auto outcome = arranger.applyPresetSet(presetSet("Haunted", {"factory:ghost", "factory:ghost-brass"}),
                                                 library);
    EXPECT_EQ(outcome.fallbackLayerNames, (std::vector<std::string>{"Phantom", "Shade"}));
    EXPECT_TRUE(log.contains("[TD-1481] 预设套「Haunted」：2 层音色缺失回落 gm-0——Phantom、Shade"));
}

// --- Texts ------------------------------------------------------------------------------------

TEST(PresetSetApplySummaryText, PartsAreLeftOutWhenEmpty) {
    PresetSetApplyOutcome outcome;
    outcome.setName = "Set";
    outcome.replaced = {{"1", "Piano", "gm-0", "p", "P"}, {"2", "Bass", "gm-33", "q", "Q"}};
    EXPECT_EQ(PresetSetApplySummary::text(outcome), "已换 2 轨（Piano、Bass）");
    outcome.skipped = {{"3", "Drums", "drumkit-0"}};
    EXPECT_EQ(PresetSetApplySummary::text(outcome), "已换 2 轨（Piano、Bass），跳过 1 轨（Drums）");
    outcome.missingPresetIDs = {"factory:a", "user:b"};
    outcome.fallbackLayerNames = {"L1", "L2", "L3"};
    EXPECT_EQ(
        PresetSetApplySummary::text(outcome),
        "已换 2 轨（Piano、Bass），跳过 1 轨（Drums），缺预设 factory:a、user:b，3 层音色缺失回落 gm-0（L1、L2、L3）");
    outcome.skipped.clear();
    EXPECT_EQ(PresetSetApplySummary::text(outcome),
              "已换 2 轨（Piano、Bass），缺预设 factory:a、user:b，3 层音色缺失回落 gm-0（L1、L2、L3）");
    // Without a replaced track the text turns into the sentence for no match, even though missing
    // presets and fallback layers are still listed in the outcome.
    outcome.replaced.clear();
    EXPECT_EQ(PresetSetApplySummary::text(outcome), "没有轨道命中「Set」这套预设的适用音色——未改动");
}

// The count comes from the overwritten names and not from the replaced tracks: one replaced track
// and two names give 2. The names are joined with a comma and a space, unlike the summary text.
TEST(PresetSetApplySummaryText, TheNoticeNamesEveryOverwrittenTrack) {
    testing::SoundLibraryHome home;
    PresetSetApplyOutcome outcome;
    outcome.replaced = {{"1", "A", "gm-0", "p", "P"}};
    EXPECT_FALSE(PresetSetApplySummary::overwriteNotice(outcome));
    outcome.effectChainOverwritten = {"A", "B"};
    const auto notice = PresetSetApplySummary::overwriteNotice(outcome);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
              L10n::shared().t("presetSet.effectsOverwritten", L10n::Values{{"count", "2"}, {"names", "A, B"}}));
    EXPECT_NE(notice->find("A, B"), std::string::npos);
    EXPECT_NE(notice->find('2'), std::string::npos);
}

// Sounds are gathered in set order, then in each preset's mapped order. Violins repeats gm-40 and
// adds nothing, and the unknown preset and the one with another schema version are passed over, so
// gm-70 never appears.
TEST_F(ArrangerPresetSets, CoveredSoundsAreNamedOnceUpToTheLimit) {
    library.add("factory:violins", makeTrackPreset("Violins", {makeLayerPreset("V", "gm-40")}));
    library.add("factory:custom", makeTrackPreset("Custom", {makeLayerPreset("C", "my-sound")}, {"my-sound", "gm-60"}));
    TrackPreset future = library.presets.at("factory:brass");
    future.schemaVersion = 2;
    future.mappedSoundIDs = {"gm-70"};
    library.add("factory:future", future);
    const PresetSet set = presetSet(
        "S", {"factory:gone", "factory:strings", "factory:violins", "factory:future", "factory:custom"});
    using PresetSetApplySummary::coveredSounds;
    EXPECT_EQ(coveredSounds(set, library, 10),
              (std::vector<std::string>{soundName("gm-40"), "my-sound", soundName("gm-60")}));
    EXPECT_EQ(coveredSounds(set, library, 1), std::vector<std::string>{soundName("gm-40")});
    // A limit of 0 acts like 1, so a covered set never yields an empty list. A limit of 2 stops
    // inside the Custom preset, after my-sound and before gm-60.
    EXPECT_EQ(coveredSounds(set, library, 0), std::vector<std::string>{soundName("gm-40")});
    EXPECT_EQ(coveredSounds(set, library, 2), (std::vector<std::string>{soundName("gm-40"), "my-sound"}));
    EXPECT_TRUE(coveredSounds(presetSet("None", {"factory:gone"}), library, 5).empty());
}

}  // namespace
}  // namespace qarn::preset_sets_test
