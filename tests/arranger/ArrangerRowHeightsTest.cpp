/*
 * Checks how the arranger finds, changes and scales the heights of track, audio, bus and master
 * rows. A row is addressed by its ID string, or by a fixed name for the master, and a
 * caller-supplied fallback gives the height of a row that stores none. Results are clamped to
 * limits that depend on the kind of row. Height changes reach the document and the mutation log
 * but leave nothing to undo.
 */
#include <gtest/gtest.h>

#include <string>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace {

Arranger::RowHeightFallback constantFallback(double height) {
    // The height is captured by value because the returned function outlives this call. The row
    // kind is ignored, so a test knows the starting height whatever row it asks about.
    return [height](TrackRowHeightKind) { return height; };
}

struct RowDoc {
    Arrangement doc;
    std::string track, audio, bus;
    RowDoc() {
        doc.tracks.resize(1);
        doc.audioTracks = {testing::makeAudioTrack()};
        doc.buses = {MixBus("Bus")};
        track = doc.tracks[0].id.string();
        audio = doc.audioTracks[0].id.string();
        bus = doc.buses[0].id.string();
    }
};

TEST(ArrangerRowHeights, RowKindsAndResolvedHeights) {
    RowDoc rows;
    MixBus twin("Twin");
    // Giving a bus the track's ID shows the order of lookup: the shared ID must resolve to the
    // MIDI track.
    twin.id = rows.doc.tracks[0].id;
    rows.doc.buses.push_back(twin);
    rows.doc.tracks[0].height = 500;
    Arranger arranger;
    arranger.setArrangement(rows.doc);

    EXPECT_EQ(arranger.rowHeightKind(rows.track), TrackRowHeightKind::midiTrack);
    EXPECT_EQ(arranger.rowHeightKind(rows.audio), TrackRowHeightKind::audioTrack);
    EXPECT_EQ(arranger.rowHeightKind(rows.bus), TrackRowHeightKind::fxBus);
    EXPECT_EQ(arranger.rowHeightKind("__master"), TrackRowHeightKind::master);
    EXPECT_FALSE(arranger.rowHeightKind("__MASTER").has_value());

    // The stored 500 takes precedence over the fallback of 80 and is then cut to the track maximum
    // of 360. The master stores nothing, so its fallback of 30 is raised to 46.
    EXPECT_EQ(arranger.resolvedRowHeight(rows.track, constantFallback(80)), 360.0);
    EXPECT_EQ(arranger.resolvedRowHeight("__master", constantFallback(30)), 46.0);
    EXPECT_EQ(arranger.resolvedRowHeight(rows.bus, constantFallback(100)), 100.0);
    EXPECT_FALSE(arranger.resolvedRowHeight("nothing", constantFallback(100)).has_value());
}

TEST(ArrangerRowHeights, AdjustAndResetStoreClampedHeightsWithoutUndo) {
    testing::ArrangerClock clock;
    RowDoc rows;
    Arranger arranger;
    arranger.setArrangement(rows.doc);
    clock.advance(5);

    // No height is stored yet, so the change starts from the fallback: 30 - 20 = 10, raised to the
    // minimum of 24.
    arranger.adjustRowHeight(rows.track, -20, constantFallback(30));
    EXPECT_EQ(arranger.arrangement().tracks[0].height, 24.0);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_FALSE(arranger.canUndo());
    ASSERT_EQ(arranger.mutationLog().size(), 1u);
    EXPECT_EQ(arranger.mutationLog()[0].name, "setRowHeight(rowID:kind:to:)");

    // The height it already stores: nothing published or logged.
    testing::PublicationProbe probe(arranger);
    // The change now starts from the stored 24, giving 19 and again 24. Starting from the fallback
    // would give 25 and store a new height.
    arranger.adjustRowHeight(rows.track, -5, constantFallback(30));
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.mutationLog().size(), 1u);

    arranger.resetRowHeight(rows.audio);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].height, 56.0);
    arranger.resetRowHeight("__master");
    EXPECT_EQ(arranger.arrangement().masterRowHeight, 56.0);
    EXPECT_EQ(probe.count(), 4u);  // two rows, each stored and stamped

    arranger.adjustRowHeight("unknown", 10, constantFallback(30));
    arranger.resetRowHeight("unknown");
    EXPECT_EQ(probe.count(), 4u);
}

TEST(ArrangerRowHeights, ScalingRoundsAndClampsStoredHeightsOnly) {
    RowDoc rows;
    rows.doc.tracks[0].height = 25;
    rows.doc.audioTracks[0].height = 100;
    Arranger arranger;
    arranger.setArrangement(rows.doc);

    // A factor of 1 returns before anything is logged.
    arranger.scaleAllRowHeights(1);
    EXPECT_TRUE(arranger.mutationLog().empty());

    testing::PublicationProbe probe(arranger);
    arranger.scaleAllRowHeights(1.5);
    // 25 * 1.5 = 37.5 rounds up to 38.
    EXPECT_EQ(arranger.arrangement().tracks[0].height, 38.0);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].height, 150.0);
    // Rows without a stored height stay unset, so they go on following the fallback.
    EXPECT_FALSE(arranger.arrangement().buses[0].height.has_value());
    EXPECT_FALSE(arranger.arrangement().masterRowHeight.has_value());
    EXPECT_EQ(probe.count(), 3u);
    ASSERT_EQ(arranger.mutationLog().size(), 1u);
    EXPECT_EQ(arranger.mutationLog()[0].name, "scaleAllRowHeights(by:)");

    // This scales the results of the previous call: 38 becomes 3.8 and 150 becomes 15. They end at
    // different minimums, 24 for the MIDI track and 28 for the audio track.
    arranger.scaleAllRowHeights(0.1);
    EXPECT_EQ(arranger.arrangement().tracks[0].height, 24.0);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].height, 28.0);
    EXPECT_FALSE(arranger.canUndo());
}

}  // namespace
}  // namespace qarn
