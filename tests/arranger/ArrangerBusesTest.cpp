/*
 * Exercises the mix bus side of Arranger: finding buses by id or name, adding, renaming, removing
 * and clearing them, routing tracks to them and setting their levels. The fixture loads a document
 * with two MIDI tracks, one audio track and two buses; a test edits it through the arranger and
 * reads the result back from there. Besides return values, the tests compare undo depth, the
 * mutation log and publications, since a refused or pointless call must leave no trace in them.
 * Loading a document adds neither an undo step nor a log entry, so those counts start at zero.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "support/SoundLibraryHome.h"

namespace qarn::buses_test {
namespace {

using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::undoLabels;

std::string lower(std::string text) {
    // The cast to unsigned char matters: tolower is undefined for a negative char value other than
    // EOF.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class ArrangerBuses : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the home and the clock exist
    // before the arranger and outlive it.
    testing::SoundLibraryHome home;
    ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        // The first track gets no custom name, so the arranger lists it by its sound's name,
        // "String Ensemble 1"; the second is listed as "Keys".
        doc.tracks = {Track("gm-48"), Track("gm-0")};
        doc.tracks[1].customName = "Keys";
        doc.audioTracks = {testing::makeAudioTrack("Vox")};
        doc.buses = {MixBus("Reverb"), MixBus("Drums")};
        arranger.setArrangement(doc);
        // Moves time on after loading, so that a modification date equal to clock.now() must come
        // from the edit under test and not from the setup.
        clock.advance(1);
    }

    std::string midiID(size_t i) const { return arranger.arrangement().tracks[i].id.string(); }
    std::string audioID() const { return arranger.arrangement().audioTracks[0].id.string(); }
    std::string busAt(size_t i) const { return arranger.arrangement().buses[i].id.string(); }
    // Looks the bus up afresh on each call, so a check written after an edit sees the new state.
    const MixBus& bus(size_t i) const { return arranger.arrangement().buses[i]; }

    // No publication, undo step or log entry since the probe.
    void expectUntouched(const PublicationProbe& probe, size_t depth) {
        EXPECT_EQ(probe.count(), 0u);
        EXPECT_EQ(arranger.undoStack().depth(), depth);
        // The log has to be empty, not merely unchanged, so this helper only suits the part of a
        // test before its first logged edit.
        EXPECT_TRUE(arranger.mutationLog().empty());
    }
};

TEST_F(ArrangerBuses, BusesIndexMatchesTheExactIdText) {
    EXPECT_EQ(arranger.busesIndex(busAt(0)), 0u);
    EXPECT_EQ(arranger.busesIndex(busAt(1)), 1u);
    // Works as a mismatch because the id text contains capital letters; the lookup compares ids
    // letter by letter, unlike the name queries.
    EXPECT_FALSE(arranger.busesIndex(lower(busAt(1))));
    EXPECT_FALSE(arranger.busesIndex(""));
    EXPECT_FALSE(arranger.busesIndex(UUID::random().string()));
}

TEST_F(ArrangerBuses, NameQueriesTrimAndIgnoreLetterCase) {
    // Spaces and the line break around the query are dropped before comparing, and the answer is
    // the id text of the bus.
    EXPECT_EQ(arranger.busID("  REVERB\n"), busAt(0));
    EXPECT_EQ(arranger.busID("drums"), busAt(1));
    EXPECT_TRUE(arranger.hasBusName(" reverb "));
    EXPECT_FALSE(arranger.hasBusName("   "));
    EXPECT_FALSE(arranger.hasBusName("Delay"));

    // Two buses that differ only in letter case: ambiguous.
    Arrangement doc = arranger.arrangement();
    // "Reverb" and "reverb" now both match the query, so busID gives no answer instead of picking
    // the first one.
    doc.buses.push_back(MixBus("reverb"));
    // Stored names are not trimmed for comparison.
    doc.buses.push_back(MixBus("Pad "));
    // Loading a document accepts names that addBus would refuse or trim, which is how the test
    // gets a duplicate and a name with a trailing space.
    arranger.setArrangement(doc);
    EXPECT_FALSE(arranger.busID("Reverb"));
    // The query is trimmed to "Pad" but the stored name stays "Pad " with its space, so the two
    // differ.
    EXPECT_FALSE(arranger.busID("Pad"));
    EXPECT_FALSE(arranger.hasBusName("pad"));
}

TEST_F(ArrangerBuses, AddBusTrimsRefusesTakenNamesAndColours) {
    arranger.autoColorScheme = AutoColorScheme::gradient;
    const auto id = arranger.addBus("  Delay ");
    ASSERT_TRUE(id);
    const MixBus& made = arranger.arrangement().buses.back();
    EXPECT_EQ(made.id, *id);
    EXPECT_EQ(made.name, "Delay");
    EXPECT_EQ(made.colorIndex, 2);  // two buses before it, gradient
    EXPECT_EQ(made.volumeDb, 0);
    EXPECT_FALSE(made.ownerTrackID);
    EXPECT_TRUE(made.effects.empty());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "addBus(name:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    PublicationProbe probe(arranger);
    // Differs from the stored "Delay" only in case and therefore counts as taken. The next name is
    // empty once trimmed, which is refused as well; neither call publishes or adds an undo step.
    EXPECT_FALSE(arranger.addBus("DELAY"));
    EXPECT_FALSE(arranger.addBus(" \n "));
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);

    arranger.autoColorScheme = AutoColorScheme::off;
    // With the scheme off there is no automatic colour at all, as opposed to index 0.
    EXPECT_FALSE(arranger.autoBusColorIndex());
}

TEST_F(ArrangerBuses, RenameBusKeepsCaseOnlyChangesAndRefusesTakenNames) {
    PublicationProbe probe(arranger);
    // The new name equals the old one apart from case. The call reports success yet keeps
    // "Reverb", and expectUntouched below confirms that nothing was recorded.
    EXPECT_TRUE(arranger.renameBus(busAt(0), "REVERB"));
    EXPECT_EQ(bus(0).name, "Reverb");
    // Trimmed, this is the name of the other bus in another case, so it is refused.
    EXPECT_FALSE(arranger.renameBus(busAt(0), " drums  "));
    EXPECT_FALSE(arranger.renameBus(busAt(0), "  "));
    EXPECT_FALSE(arranger.renameBus(lower(busAt(0)), "Hall"));
    expectUntouched(probe, 0);

    EXPECT_TRUE(arranger.renameBus(busAt(0), " Hall "));
    EXPECT_EQ(bus(0).name, "Hall");
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "renameBus(busID:to:)");
}

TEST_F(ArrangerBuses, RemoveBusRefusesWhileAnyTrackRefersToIt) {
    // The send and the output are both references, and either one is enough to block removal. The
    // audio route is made first here, yet the names come back with the MIDI track first.
    ASSERT_TRUE(arranger.setTrackSend(audioID(), busAt(0), -6));
    ASSERT_TRUE(arranger.setTrackOutputBus(midiID(0), busAt(0)));
    EXPECT_EQ(arranger.trackNamesReferencing(busAt(0)), (std::vector<std::string>{"String Ensemble 1", "Vox"}));
    const size_t depth = arranger.undoStack().depth();
    EXPECT_FALSE(arranger.removeBus(busAt(0)));
    // Compared with a depth taken after the routing calls, since those push steps of their own.
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    ASSERT_TRUE(arranger.removeTrackSend(audioID(), busAt(0)));
    ASSERT_TRUE(arranger.setTrackOutputBus(midiID(0), std::nullopt));
    // The owner of an effect bus is no reference.
    Arrangement doc = arranger.arrangement();
    doc.buses[0].ownerTrackID = midiID(0);
    arranger.setArrangement(doc);
    // Keeps a copy of the id, because after the removal busAt(0) would give the id of the bus that
    // moved up.
    const std::string removed = busAt(0);
    EXPECT_TRUE(arranger.removeBus(removed));
    EXPECT_FALSE(arranger.busesIndex(removed));
    EXPECT_EQ(arranger.mutationLog().back().name, "removeBus(busID:)");
    // The bus is already gone, so a second removal finds nothing and returns false.
    EXPECT_FALSE(arranger.removeBus(removed));
}

TEST_F(ArrangerBuses, TrackNamesListEachTrackOnceMidiFirst) {
    ASSERT_TRUE(arranger.setTrackOutputBus(audioID(), busAt(1)));
    // This track refers to the bus twice, by a send and by its output, but must be listed once.
    ASSERT_TRUE(arranger.setTrackSend(midiID(1), busAt(1), 0));
    ASSERT_TRUE(arranger.setTrackOutputBus(midiID(1), busAt(1)));
    EXPECT_EQ(arranger.trackNamesReferencing(busAt(1)), (std::vector<std::string>{"Keys", "Vox"}));
    EXPECT_TRUE(arranger.trackNamesReferencing(busAt(0)).empty());
}

TEST_F(ArrangerBuses, ClearBusesDropsEveryRoute) {
    ASSERT_TRUE(arranger.setTrackOutputBus(midiID(0), busAt(0)));
    ASSERT_TRUE(arranger.setTrackSend(audioID(), busAt(1), -3));
    const size_t depth = arranger.undoStack().depth();
    arranger.clearBuses();
    const auto& doc = arranger.arrangement();
    EXPECT_TRUE(doc.buses.empty());
    EXPECT_FALSE(doc.tracks[0].outputBusID);
    EXPECT_TRUE(doc.audioTracks[0].sends.empty());
    // Dropping two buses and two routes is a single step, so one undo is meant to cover the whole
    // change.
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(arranger.mutationLog().back().name, "clearBuses()");

    // No buses but a dangling route: nothing happens.
    Arrangement dangling = arranger.arrangement();
    // The id belongs to no bus. clearBuses stops early when the bus list is empty, so this route
    // survives and neither a step nor a log entry appears.
    dangling.tracks[0].outputBusID = UUID::random().string();
    arranger.setArrangement(dangling);
    const size_t logs = arranger.mutationLog().size();
    arranger.clearBuses();
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(arranger.mutationLog().size(), logs);
    EXPECT_TRUE(arranger.arrangement().tracks[0].outputBusID);
}

TEST_F(ArrangerBuses, OutputRoutingRefusesUnknownsAndSkipsNoChange) {
    PublicationProbe probe(arranger);
    // The track has no output bus yet, so this asks for the present state: it returns true but
    // records nothing. The three calls after it are real refusals and return false.
    EXPECT_TRUE(arranger.setTrackOutputBus(midiID(0), std::nullopt));
    EXPECT_FALSE(arranger.setTrackOutputBus(midiID(0), UUID::random().string()));
    EXPECT_FALSE(arranger.setTrackOutputBus(midiID(0), lower(busAt(0))));
    EXPECT_FALSE(arranger.setTrackOutputBus(lower(midiID(0)), busAt(0)));
    expectUntouched(probe, 0);

    EXPECT_TRUE(arranger.setTrackOutputBus(audioID(), busAt(0)));
    EXPECT_EQ(arranger.trackOutputBusID(audioID()), busAt(0));
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    // The entry carries the name of the general track edit, not of setTrackOutputBus, so a search
    // of the log for routing changes has to use this name.
    EXPECT_EQ(arranger.mutationLog().back().name, "mutateAnyTrack(trackID:midi:audio:)");
    EXPECT_TRUE(arranger.setTrackOutputBus(audioID(), busAt(0)));
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

TEST_F(ArrangerBuses, SendsClampUpdateTheFirstAndRemoveEvery) {
    EXPECT_FALSE(arranger.setTrackSend(midiID(0), UUID::random().string(), 0));
    EXPECT_FALSE(arranger.setTrackSend("missing", busAt(0), 0));
    // 12 is above the upper limit and is stored as 6.
    EXPECT_TRUE(arranger.setTrackSend(midiID(0), busAt(0), 12));
    ASSERT_EQ(arranger.trackSends(midiID(0)).size(), 1u);
    EXPECT_EQ(arranger.trackSends(midiID(0))[0].amountDb, 6);
    const UUID sendID = arranger.trackSends(midiID(0))[0].id;

    const size_t depth = arranger.undoStack().depth();
    // Equal to the clamped value already stored, so the call succeeds without a new undo step.
    EXPECT_TRUE(arranger.setTrackSend(midiID(0), busAt(0), 6));
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_TRUE(arranger.setTrackSend(midiID(0), busAt(0), -200));
    EXPECT_EQ(arranger.trackSends(midiID(0))[0].amountDb, -120);
    // The existing send was changed in place; a replacement would have a new id.
    EXPECT_EQ(arranger.trackSends(midiID(0))[0].id, sendID);

    // A document holding two sends to one bus: only the first is updated, both removed.
    Arrangement doc = arranger.arrangement();
    // The track now holds sends to bus 0 at -120, bus 1 at -10 and bus 0 at -20, in that order.
    // The update below must reach the first entry and leave the third at -20.
    doc.tracks[0].sends.push_back(BusSend(busAt(1), -10));
    doc.tracks[0].sends.push_back(BusSend(busAt(0), -20));
    arranger.setArrangement(doc);
    EXPECT_TRUE(arranger.setTrackSend(midiID(0), busAt(0), -1));
    auto sends = arranger.trackSends(midiID(0));
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].amountDb, -1);
    EXPECT_EQ(sends[2].amountDb, -20);
    EXPECT_TRUE(arranger.removeTrackSend(midiID(0), busAt(0)));
    sends = arranger.trackSends(midiID(0));
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].busID, busAt(1));
    // Both sends to this bus went in the call above, so there is nothing left to remove and the
    // result is false.
    EXPECT_FALSE(arranger.removeTrackSend(midiID(0), busAt(0)));
    EXPECT_FALSE(arranger.removeTrackSend("missing", busAt(1)));
    EXPECT_TRUE(arranger.trackSends("missing").empty());
}

TEST_F(ArrangerBuses, BusMixValuesClampAndSkipEqualValues) {
    arranger.setBusVolume(busAt(0), 10);
    EXPECT_EQ(bus(0).volumeDb, 6);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    // The comparison uses the clamped value: 10 becomes 6, which is already stored, so the depth
    // stays at 1.
    arranger.setBusVolume(busAt(0), 10);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    // NaN has no place in the range, and it ends up as -100 instead of being stored.
    arranger.setBusPan(busAt(0), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(bus(0).panPos, -100);
    EXPECT_EQ(arranger.mutationLog().back().name, "setBusPan(busID:pan:)");
    EXPECT_EQ(arranger.undoStack().depth(), 2u);

    const size_t logs = arranger.mutationLog().size();
    // Mute and solo are logged but push no undo step, so the depth stays at 2. The third call
    // repeats a value already set and adds no log entry, hence two new entries for three calls.
    arranger.setBusMuted(busAt(1), true);
    arranger.setBusSolo(busAt(1), true);
    arranger.setBusMuted(busAt(1), true);
    EXPECT_TRUE(bus(1).isMuted);
    EXPECT_TRUE(bus(1).isSolo);
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
    ASSERT_EQ(arranger.mutationLog().size(), logs + 2);
    EXPECT_EQ(arranger.mutationLog()[logs].name, "setBusMuted(busID:_:)");
    EXPECT_EQ(arranger.mutationLog()[logs + 1].name, "setBusSolo(busID:_:)");
    EXPECT_EQ(undoLabels(arranger), (std::vector<std::string>{"pushUndoSnapshot()", "pushUndoSnapshot()"}));
}

}  // namespace
}  // namespace qarn::buses_test
