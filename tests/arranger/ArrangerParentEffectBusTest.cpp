/*
 * Checks how an aggregate parent gets a mix bus for its layers, and how the parent's effect chain
 * moves onto that bus. Every test starts from the same four tracks and one bus, adjusts the
 * document directly through setArrangement, and then calls the arranger. A bus is reused when the
 * parent owns it, or when it has the parent's display name and is fed by the layers alone;
 * otherwise a new one is made. The public calls push one undo step and one log entry when they
 * change something, while the pieces they can be built from leave both alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "support/SoundLibraryHome.h"

namespace qarn::parent_bus_test {
namespace {

using testing::undoLabels;

// A parent playing "String Ensemble 1" with two layers, a plain track and one bus of the parent's
// display name.
class ArrangerParentEffectBus : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    Arranger arranger;
    const std::string strings = "String Ensemble 1";

    // Sets the track order the tests index by: 0 is the parent, 1 and 2 its layers, 3 an unrelated
    // track. The bus starts without an owner and without any track routed to it.
    void SetUp() override {
        Arrangement doc;
        Track parent("gm-48");
        parent.isAggregate = true;
        Track layerA("gm-48");
        Track layerB("gm-49");
        layerA.aggregateID = parent.id;
        layerB.aggregateID = parent.id;
        parent.layerIDs = {layerA.id, layerB.id};
        doc.tracks = {parent, layerA, layerB, Track("gm-0")};
        doc.buses = {MixBus(strings)};
        arranger.setArrangement(doc);
    }
    const Arrangement& doc() const { return arranger.arrangement(); }
    std::string id(size_t i) const { return doc().tracks[i].id.string(); }
    std::string existingBus() const { return doc().buses[0].id.string(); }
    // Swaps in an edited copy of the whole document. This adds no undo step, so the depth checks
    // count just the calls under test.
    void route(size_t track, const std::optional<std::string>& bus) {
        Arrangement next = doc();
        next.tracks[track].outputBusID = bus;
        arranger.setArrangement(next);
    }
};

TEST_F(ArrangerParentEffectBus, ABusFedByOtherTracksIsNotTakenOver) {
    // Track 3 is no layer of the parent. Its routing is what rules the bus out, although the name
    // matches.
    route(3, existingBus());
    route(2, existingBus());  // a layer already routed elsewhere keeps it
    const auto busID = arranger.parentEffectBus(id(0));
    ASSERT_TRUE(busID);
    ASSERT_EQ(doc().buses.size(), 2u);
    const MixBus& made = doc().buses[1];
    EXPECT_EQ(made.id.string(), *busID);
    EXPECT_EQ(made.name, strings + " 2");
    EXPECT_EQ(made.ownerTrackID, id(0));
    EXPECT_EQ(doc().tracks[1].outputBusID, busID);
    EXPECT_EQ(doc().tracks[2].outputBusID, existingBus());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"parentEffectBus(trackID:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "parentEffectBus(trackID:)");

    // Asked again: owned and every layer routed, so nothing changes.
    EXPECT_EQ(arranger.parentEffectBus(id(0)), busID);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    // The new bus and the routing of the layer belong to one step, so a single undo takes back
    // both.
    arranger.undo();
    EXPECT_EQ(doc().buses.size(), 1u);
    EXPECT_FALSE(doc().tracks[1].outputBusID);
}

TEST_F(ArrangerParentEffectBus, ABusFedOnlyByTheLayersIsRecognisedByName) {
    route(1, existingBus());
    route(2, existingBus());
    // Both layers already feed the bus, so there is nothing to write. The call returns the id and
    // does not even record the owner.
    EXPECT_EQ(arranger.parentEffectBus(id(0)), existingBus());
    EXPECT_FALSE(doc().buses[0].ownerTrackID);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);

    // With one layer unrouted there is work to do, and the same call now claims the bus and routes
    // the layer in one step.
    route(2, std::nullopt);
    EXPECT_EQ(arranger.parentEffectBus(id(0)), existingBus());
    EXPECT_EQ(doc().buses[0].ownerTrackID, id(0));
    EXPECT_EQ(doc().tracks[2].outputBusID, existingBus());
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

TEST_F(ArrangerParentEffectBus, LetterCaseDifferencesAreNotRecognised) {
    Arrangement next = doc();
    next.buses[0].name = "string ensemble 1";
    next.tracks[1].outputBusID = next.buses[0].id.string();
    next.tracks[2].outputBusID = next.buses[0].id.string();
    arranger.setArrangement(next);
    EXPECT_FALSE(arranger.existingParentEffectBusID(id(0)));
    const auto busID = arranger.parentEffectBus(id(0));
    ASSERT_TRUE(busID);
    // Recognition by name is case-sensitive, but the lower-case bus still occupies the name: the
    // new one gets the suffix.
    EXPECT_EQ(doc().buses.back().name, strings + " 2");
}

TEST_F(ArrangerParentEffectBus, ParentColourAndNoLayers) {
    Arrangement next = doc();
    // Tracks 1 and 2 still name the parent in aggregateID. They stay unrouted, so routing goes by
    // the parent's layerIDs.
    next.tracks[0].layerIDs.clear();
    next.tracks[0].colorIndex = 5;
    next.tracks[0].customName = "Pad";
    arranger.setArrangement(next);
    const auto busID = arranger.parentEffectBus(id(0));
    ASSERT_TRUE(busID);
    EXPECT_EQ(doc().buses.back().name, "Pad");
    EXPECT_EQ(doc().buses.back().colorIndex, 5);
    EXPECT_FALSE(doc().tracks[1].outputBusID);
}

TEST_F(ArrangerParentEffectBus, OnlyAggregateParentsGetABus) {
    Arrangement next = doc();
    next.audioTracks = {testing::makeAudioTrack()};
    arranger.setArrangement(next);
    EXPECT_FALSE(arranger.parentEffectBus(id(3)));
    EXPECT_FALSE(arranger.parentEffectBus(id(1)));
    EXPECT_FALSE(arranger.parentEffectBus(doc().audioTracks[0].id.string()));
    EXPECT_FALSE(arranger.migrateParentEffectsToBus(id(3)));
    EXPECT_FALSE(arranger.migrateParentEffectsToBus(id(0)));  // empty chain
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST_F(ArrangerParentEffectBus, MigrationAppendsTheParentsSlotsAfterTheBusOnes) {
    const EffectSlot x(EffectType::gain), a(EffectType::eq), b(EffectType::reverb);
    Arrangement next = doc();
    next.buses[0].effects = {x};
    // With the owner set, the bus belongs to the parent from the start, and migration adds to its
    // chain instead of making a second bus. The unrouted layers are routed in the same step.
    next.buses[0].ownerTrackID = id(0);
    next.tracks[0].effects = {a, b};
    arranger.setArrangement(next);
    EXPECT_TRUE(arranger.migrateParentEffectsToBus(id(0)));
    const auto& chain = doc().buses[0].effects;
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].id, x.id);
    EXPECT_EQ(chain[1].id, a.id);
    EXPECT_EQ(chain[2].id, b.id);
    EXPECT_TRUE(doc().tracks[0].effects.empty());
    EXPECT_EQ(doc().tracks[1].outputBusID, existingBus());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"migrateParentEffectsToBus(trackID:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "migrateParentEffectsToBus(trackID:)");
}

TEST_F(ArrangerParentEffectBus, UndoLessPiecesLeaveHistoryAlone) {
    route(2, existingBus());
    arranger.claimOwnerIfVacant(existingBus(), id(0));
    // The owner is already set by the call before, so this second claim has no effect.
    arranger.claimOwnerIfVacant(existingBus(), id(3));
    EXPECT_EQ(doc().buses[0].ownerTrackID, id(0));
    // The id matches no bus in the document, yet it is stored as given. Just the layer without a
    // route takes it.
    arranger.routeUnroutedLayers(doc().tracks[0].layerIDs, "BUS");
    EXPECT_EQ(doc().tracks[1].outputBusID, "BUS");
    EXPECT_EQ(doc().tracks[2].outputBusID, existingBus());
    EXPECT_EQ(arranger.parentEffectBusCore(id(0)), existingBus());
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

}  // namespace
}  // namespace qarn::parent_bus_test
