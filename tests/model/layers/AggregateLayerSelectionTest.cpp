/*
 * Checks the pair of parent and layer identifiers that records which part of a stack has the
 * focus. Selecting is tested against a parent track passed in by the caller, and pruning against a
 * whole track list, as after an edit. A request that does not fit the parent's list leaves the
 * selection as it was, while pruning falls back to the parent or to nothing.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "AggregateTracks.h"
#include "model/layers/AggregateLayerSelection.h"

namespace qarn {
namespace {

using testing::AggregateDocument;
using Selection = AggregateLayerSelection;

TEST(AggregateLayerSelectionTest, SelectingAndClearing) {
    AggregateDocument d;
    Selection s;
    EXPECT_EQ(s, Selection(std::nullopt, std::nullopt));

    s.selectLayer(d.layerB, d.track(1));
    EXPECT_EQ(s, Selection(d.parent, d.layerB));
    // Selecting the parent drops the layer but keeps the parent identifier.
    s.selectParent(d.track(1));
    EXPECT_EQ(s, Selection(d.parent, std::nullopt));

    // Another listed layer moves the focus; a track the parent does not list, or a listed
    // identifier written in lower case, changes nothing.
    s.selectLayer(d.layerA, d.track(1));
    s.selectLayer(d.plain, d.track(1));
    EXPECT_EQ(s, Selection(d.parent, d.layerA));
    std::string lower = d.layerB;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.selectLayer(lower, d.track(1));
    EXPECT_EQ(s, Selection(d.parent, d.layerA));

    s.clear();
    EXPECT_EQ(s, Selection());
}

TEST(AggregateLayerSelectionTest, PruneAgainstChangedTracks) {
    AggregateDocument d;
    struct Case {
        const char* name;
        Selection before;
        std::vector<Track> tracks;
        Selection after;
    };
    std::vector<Track> withoutB = d.doc.tracks;
    withoutB[1].layerIDs = {withoutB[2].id};
    withoutB.pop_back();
    // The tracks all remain here and only the parent's flag is off, which is enough to clear the
    // selection.
    std::vector<Track> noLongerParent = d.doc.tracks;
    noLongerParent[1].isAggregate = false;
    // Both layers are still present, so the selection is cleared because of the parent alone.
    std::vector<Track> parentGone = {d.track(0), d.track(2), d.track(3)};

    const Case cases[] = {
        {"unchanged", Selection(d.parent, d.layerB), d.doc.tracks, Selection(d.parent, d.layerB)},
        {"layer gone, parent stays", Selection(d.parent, d.layerB), withoutB, Selection(d.parent, std::nullopt)},
        {"other layer gone", Selection(d.parent, d.layerA), withoutB, Selection(d.parent, d.layerA)},
        {"parent gone", Selection(d.parent, d.layerA), parentGone, Selection()},
        {"parent no longer a parent", Selection(d.parent, std::nullopt), noLongerParent, Selection()},
        {"no parent: a lone layer stays", Selection(std::nullopt, d.layerA), parentGone,
         Selection(std::nullopt, d.layerA)},
    };
    for (const auto& c : cases) {
        // Prune changes the selection in place, so it works on a copy of the constant case.
        Selection s = c.before;
        s.prune(c.tracks);
        EXPECT_EQ(s, c.after) << c.name;
    }
}

}  // namespace
}  // namespace qarn
