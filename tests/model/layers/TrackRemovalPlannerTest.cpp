#include <gtest/gtest.h>

#include "AggregateTracks.h"
#include "model/layers/TrackRemovalPlanner.h"

namespace qarn {
namespace {

using testing::idOf;
using testing::layerOf;
using testing::parentTrack;

MidiTrackRemovalPlan plan(std::set<UUID> victims, std::map<UUID, std::vector<UUID>> repaired = {}) {
    return {std::move(victims), std::move(repaired)};
}

std::optional<MidiTrackRemovalPlan> planFor(const Track& track, const std::vector<Track>& tracks) {
    Arrangement doc;
    doc.tracks = tracks;
    return TrackRemovalPlanner::midiPlan(idOf(track), doc);
}

TEST(TrackRemovalPlannerTest, ParentTakesItsLayers) {
    Track p = parentTrack();
    Track a = layerOf(p), b = layerOf(p), c = layerOf(p);  // c points back without being listed
    Track other;
    p.layerIDs = {a.id, UUID::random(), b.id};
    const std::vector<Track> tracks = {other, p, a, b, c};
    EXPECT_EQ(planFor(p, tracks), plan({p.id, a.id, b.id, c.id}));
    EXPECT_EQ(planFor(other, tracks), plan({other.id}));

    Arrangement doc;
    doc.tracks = tracks;
    EXPECT_EQ(TrackRemovalPlanner::midiPlan(UUID::random().string(), doc), std::nullopt);
    EXPECT_EQ(TrackRemovalPlanner::midiPlan("", doc), std::nullopt);
}

TEST(TrackRemovalPlannerTest, LayerLeavesItsParentsList) {
    Track p = parentTrack();
    Track a = layerOf(p), b = layerOf(p), c = layerOf(p);
    p.layerIDs = {a.id, b.id, c.id};
    EXPECT_EQ(planFor(b, {p, a, b, c}), plan({b.id}, {{p.id, {a.id, c.id}}}));
    p.layerIDs = {a.id, b.id, b.id};
    EXPECT_EQ(planFor(b, {p, a, b}), plan({b.id}, {{p.id, {a.id}}}));
}

// A layer that lost its parent, or whose parent does not own it, is still deletable: it goes
// alone and no list is rewritten.
TEST(TrackRemovalPlannerTest, DanglingLayersGoAlone) {
    Track p = parentTrack();
    Track listed = layerOf(p), unlisted = layerOf(p);
    p.layerIDs = {listed.id};
    Track plain;
    Track underPlain = layerOf(plain);
    Track plainListing;  // lists the layer but is no parent
    Track underPlainListing = layerOf(plainListing);
    plainListing.layerIDs = {underPlainListing.id};
    Track orphan;
    orphan.aggregateID = UUID::random();

    const std::vector<Track> tracks = {p, listed, unlisted, plain, underPlain, plainListing, underPlainListing, orphan};
    for (const Track* t : {&unlisted, &underPlain, &underPlainListing, &orphan})
        EXPECT_EQ(planFor(*t, tracks), plan({t->id})) << idOf(*t);
}

TEST(TrackRemovalPlannerTest, NestedParentsAreCollectedWhole) {
    // p lists inner; inner is itself a parent of deep (listed) and loose (pointing back only).
    Track p = parentTrack();
    Track inner = layerOf(p);
    inner.isAggregate = true;
    Track deep = layerOf(inner), loose = layerOf(inner), sibling = layerOf(p);
    inner.layerIDs = {deep.id};
    p.layerIDs = {inner.id, sibling.id};
    const std::vector<Track> tracks = {p, inner, deep, loose, sibling};
    EXPECT_EQ(planFor(p, tracks), plan({p.id, inner.id, deep.id, loose.id, sibling.id}));
    // Deleting the inner parent takes its own layers and rewrites the outer list.
    EXPECT_EQ(planFor(inner, tracks), plan({inner.id, deep.id, loose.id}, {{p.id, {sibling.id}}}));

    // A surviving parent never keeps an entry for a track the deletion removes.
    p.layerIDs = {inner.id, deep.id, sibling.id};
    EXPECT_EQ(planFor(inner, {p, inner, deep, loose, sibling}),
              plan({inner.id, deep.id, loose.id}, {{p.id, {sibling.id}}}));

    // A parent whose own parent is no parent repairs nothing.
    Track plain;
    Track stranded = layerOf(plain);
    stranded.isAggregate = true;
    Track strandedLayer = layerOf(stranded);
    stranded.layerIDs = {strandedLayer.id};
    EXPECT_EQ(planFor(stranded, {plain, stranded, strandedLayer}), plan({stranded.id, strandedLayer.id}));
}

TEST(TrackRemovalPlannerTest, CyclesEnd) {
    // Two parents listing each other go together; neither survives to be repaired.
    Track p = parentTrack(), q = parentTrack();
    p.aggregateID = q.id;
    q.aggregateID = p.id;
    p.layerIDs = {q.id};
    q.layerIDs = {p.id};
    EXPECT_EQ(planFor(p, {p, q}), plan({p.id, q.id}));
    EXPECT_EQ(planFor(q, {p, q}), plan({p.id, q.id}));

    // A parent listing itself and pointing at itself.
    Track self = parentTrack();
    self.layerIDs = {self.id, self.id};
    self.aggregateID = self.id;
    EXPECT_EQ(planFor(self, {self}), plan({self.id}));

    // A longer ring under an outer parent that survives.
    Track outer = parentTrack();
    Track r1 = layerOf(outer), r2 = parentTrack(), r3 = parentTrack(), kept = layerOf(outer);
    r1.isAggregate = true;
    r1.layerIDs = {r2.id};
    r2.aggregateID = r1.id;
    r2.layerIDs = {r3.id};
    r3.aggregateID = r2.id;
    r3.layerIDs = {r1.id};
    outer.layerIDs = {r1.id, kept.id};
    EXPECT_EQ(planFor(r1, {outer, r1, r2, r3, kept}), plan({r1.id, r2.id, r3.id}, {{outer.id, {kept.id}}}));
}

}  // namespace
}  // namespace qarn
