/*
 * Exercises the timeline markers of Arranger: adding, renaming, removing and undoing. Each test
 * edits through the public calls and then compares the marker list with the undo stack, the
 * mutation log or the number of publications. Together they pin down that a refused or pointless
 * edit leaves no trace, while an effective one can be undone by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace arranger_markers_test {

using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::undoLabels;

std::vector<std::string> markerNames(const Arranger& arranger) {
    std::vector<std::string> names;
    for (const auto& marker : arranger.arrangement().markers) names.push_back(marker.name);
    return names;
}

TEST(ArrangerMarkers, AddingKeepsTickOrderAndPutsEqualTicksLast) {
    ArrangerClock clock;
    Arranger arranger;
    for (auto [tick, name] : {std::pair{0.0, "a"}, {960.0, "b"}, {1920.0, "c"}}) arranger.addTimelineMarker(tick, name);
    // Attached after the first three markers, so it counts only what adding "d" publishes.
    PublicationProbe probe(arranger);
    const size_t logSize = arranger.mutationLog().size();
    arranger.addTimelineMarker(960, "d");
    // "d" shares tick 960 with "b" and lands behind it, so markers on one tick keep the order in
    // which they were added.
    EXPECT_EQ(markerNames(arranger), (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_EQ(probe.logSizes.front(), logSize + 1);  // one announcement, before the change
    EXPECT_EQ(arranger.mutationLog().size(), logSize + 1);
    EXPECT_EQ(arranger.mutationLog().back().name, "addTimelineMarker(tick:name:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // The name is stored as given, with its surrounding spaces.
    arranger.addTimelineMarker(4000, "  e ");
    EXPECT_EQ(markerNames(arranger).back(), "  e ");
    EXPECT_EQ(undoLabels(arranger).size(), 5u);
}

TEST(ArrangerMarkers, NegativeAndNaNTicksBecomeZeroWhileInfinityIsRefused) {
    Arranger arranger;
    arranger.addTimelineMarker(-5, "neg");
    arranger.addTimelineMarker(std::numeric_limits<double>::quiet_NaN(), "nan");
    ASSERT_EQ(arranger.arrangement().markers.size(), 2u);
    EXPECT_EQ(arranger.arrangement().markers[0].tick, 0);
    EXPECT_EQ(arranger.arrangement().markers[1].tick, 0);
    arranger.addTimelineMarker(std::numeric_limits<double>::infinity(), "inf");
    // The refused marker adds no undo step either, so the depth stays at the two accepted ones.
    EXPECT_EQ(arranger.arrangement().markers.size(), 2u);
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
}

TEST(ArrangerMarkers, RenameAndRemoveFindExactIdentifiersOnly) {
    Arranger arranger;
    arranger.addTimelineMarker(0, "a");
    arranger.addTimelineMarker(960, "b");
    const std::string id = arranger.arrangement().markers[0].id.string();
    std::string lower = id;
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t depth = arranger.undoStack().depth();
    PublicationProbe probe(arranger);
    // Renaming to the current name is a no-op, just like an identifier that differs in case or is
    // unknown: nothing is published and no undo step is added.
    arranger.renameTimelineMarker(id, "a");
    arranger.renameTimelineMarker(lower, "x");
    arranger.removeTimelineMarker(lower);
    arranger.removeTimelineMarker("unknown");
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    // An empty name is a valid one and does not remove the marker.
    arranger.renameTimelineMarker(id, "");
    EXPECT_EQ(markerNames(arranger), (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(arranger.mutationLog().back().name, "renameTimelineMarker(id:name:)");
    arranger.removeTimelineMarker(id);
    EXPECT_EQ(markerNames(arranger), std::vector<std::string>{"b"});
    const auto labels = undoLabels(arranger);
    EXPECT_EQ(std::vector<std::string>(labels.end() - 2, labels.end()),
              (std::vector<std::string>{"renameTimelineMarker(id:name:)", "removeTimelineMarker(id:)"}));
    // Undo takes back the removal alone, so the marker returns with its empty name and not with
    // the earlier "a".
    arranger.undo();
    EXPECT_EQ(markerNames(arranger), (std::vector<std::string>{"", "b"}));
}

}  // namespace arranger_markers_test
}  // namespace qarn
