/*
 * Checks which layer selection and which effects target follow from a picked row or from a change
 * to the tracks. Both resolve and prune return an Outcome that pairs the new selection with a
 * target to set, keep or clear. The cases start from the shared AggregateDocument and add or
 * remove tracks so that the parent's list and a layer's own link to its parent disagree.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "AggregateTracks.h"
#include "model/layers/AggregateFxTargetRouting.h"

namespace qarn {
namespace {

using testing::AggregateDocument;
using testing::layerOf;
using testing::parentTrack;
using Selection = AggregateLayerSelection;
using FxTarget = AggregateFxTargetRouting::FxTarget;
using Outcome = AggregateFxTargetRouting::Outcome;

std::string lower(std::string text) {
    // The cast to unsigned char matters because std::tolower is undefined for negative char
    // values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(AggregateFxTargetRoutingTest, FxTargetValues) {
    EXPECT_EQ(FxTarget::set("A").id(), "A");
    EXPECT_EQ(FxTarget::keep().id(), std::nullopt);
    EXPECT_EQ(FxTarget::clear().id(), std::nullopt);
    EXPECT_EQ(FxTarget::set("A"), FxTarget::set("A"));
    EXPECT_FALSE(FxTarget::set("A") == FxTarget::set("B"));
    // Keep and clear both carry no identifier, so equality has to compare the kind of target as
    // well.
    EXPECT_FALSE(FxTarget::keep() == FxTarget::clear());
}

TEST(AggregateFxTargetRoutingTest, ResolvePickedRows) {
    AggregateDocument d;
    // A layer that names a parent which does not list it.
    Track unlisted = layerOf(d.track(1));
    // A layer whose parent is gone, and one whose parent is no layer-stack parent.
    Track orphan;
    orphan.aggregateID = UUID::random();
    Track underPlain = layerOf(d.track(0));
    d.doc.tracks.insert(d.doc.tracks.end(), {unlisted, orphan, underPlain});

    // A layer is selected beforehand, so a focus that was kept can be told from one that was
    // cleared or moved.
    const Selection previous(d.parent, d.layerA);
    struct Case {
        const char* name;
        std::string picked;
        Outcome expected;
    };
    // Three results are possible. A recognised layer or parent sets both focus and target. A row
    // outside any working stack clears the focus and becomes the target, and this includes a layer
    // whose parent is missing or is not a stack parent. An identifier that matches nothing, or a
    // layer its existing parent does not list, changes nothing. Matching is sensitive to case,
    // also for the master row.
    const Case cases[] = {
        {"layer row", d.layerB, {Selection(d.parent, d.layerB), FxTarget::set(d.layerB)}},
        {"parent row", d.parent, {Selection(d.parent, std::nullopt), FxTarget::set(d.parent)}},
        {"ordinary track", d.plain, {Selection(), FxTarget::set(d.plain)}},
        {"audio track", d.audio, {Selection(), FxTarget::set(d.audio)}},
        {"bus", d.bus, {Selection(), FxTarget::set(d.bus)}},
        {"master", "__master__", {Selection(), FxTarget::set("__master__")}},
        {"names nothing", UUID::random().string(), {previous, FxTarget::keep()}},
        {"master in capitals", "__MASTER__", {previous, FxTarget::keep()}},
        {"layer in lower case", lower(d.layerB), {previous, FxTarget::keep()}},
        {"parent does not list the layer", unlisted.id.string(), {previous, FxTarget::keep()}},
        {"parent gone", orphan.id.string(), {Selection(), FxTarget::set(orphan.id.string())}},
        {"parent is no parent", underPlain.id.string(), {Selection(), FxTarget::set(underPlain.id.string())}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AggregateFxTargetRouting::resolve(c.picked, previous, d.doc), c.expected) << c.name;

    // A layer of another parent moves the focus to that parent.
    Track other = parentTrack();
    Track otherLayer = layerOf(other);
    // The parent must list the layer before the insert, which copies both tracks into the
    // document; a later change to other would not reach the copy.
    other.layerIDs = {otherLayer.id};
    d.doc.tracks.insert(d.doc.tracks.end(), {other, otherLayer});
    EXPECT_EQ(AggregateFxTargetRouting::resolve(otherLayer.id.string(), previous, d.doc),
              (Outcome{Selection(other.id.string(), otherLayer.id.string()), FxTarget::set(otherLayer.id.string())}));
}

TEST(AggregateFxTargetRoutingTest, PruneAfterDocumentChanges) {
    AggregateDocument d;
    std::vector<Track> layerBDeleted = d.doc.tracks;
    // Deleting a layer takes two steps: the parent at index 1 keeps only layerA, and layerB is
    // removed from the end of the list.
    layerBDeleted[1].layerIDs = {layerBDeleted[2].id};
    layerBDeleted.pop_back();
    const std::vector<Track> parentDeleted = {d.track(0)};

    struct Case {
        const char* name;
        Selection selection;
        std::vector<Track> tracks;
        Outcome expected;
    };
    // A lost layer falls back to its parent as focus and target. A lost parent empties the
    // selection but leaves the target alone, and without a selected parent prune does nothing,
    // even when the layer is gone.
    const Case cases[] = {
        {"layer stays",
         Selection(d.parent, d.layerB),
         d.doc.tracks,
         {Selection(d.parent, d.layerB), FxTarget::set(d.layerB)}},
        {"parent stays",
         Selection(d.parent, std::nullopt),
         d.doc.tracks,
         {Selection(d.parent, std::nullopt), FxTarget::set(d.parent)}},
        {"selected layer deleted",
         Selection(d.parent, d.layerB),
         layerBDeleted,
         {Selection(d.parent, std::nullopt), FxTarget::set(d.parent)}},
        {"parent deleted", Selection(d.parent, d.layerB), parentDeleted, {Selection(), FxTarget::keep()}},
        {"no parent selected",
         Selection(std::nullopt, d.layerB),
         parentDeleted,
         {Selection(std::nullopt, d.layerB), FxTarget::keep()}},
    };
    for (const auto& c : cases) EXPECT_EQ(AggregateFxTargetRouting::prune(c.selection, c.tracks), c.expected) << c.name;
}

}  // namespace
}  // namespace qarn
