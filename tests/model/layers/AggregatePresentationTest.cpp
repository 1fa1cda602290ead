/*
 * Checks the texts shown for layer stacks and the order in which layers and rows are listed. The
 * list tests compare identifiers, so both order and duplicates count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "AggregateTracks.h"
#include "model/layers/AggregatePresentation.h"

namespace qarn {
namespace {

using testing::AggregateDocument;
using testing::idOf;
using testing::layerOf;
using testing::parentTrack;
using P = AggregatePresentation;

TEST(AggregatePresentationTest, Texts) {
    EXPECT_EQ(P::defaultParentName(), "聚合轨");
    EXPECT_EQ(P::nextLayerName(0), "层 1");
    EXPECT_EQ(P::nextLayerName(2), "层 3");
    EXPECT_EQ(P::nextLayerName(-4), "层 1");
    // The number shown is the count plus one, and at the largest int64 value that sum no longer
    // fits the signed type. Negative counts are treated as 0.
    EXPECT_EQ(P::nextLayerName(std::numeric_limits<std::int64_t>::max()), "层 9223372036854775808");
    EXPECT_EQ(P::presetMenuTitle("Strings", 3), "Strings（3 层）");
    // No missing sounds means no notice at all, not an empty text.
    EXPECT_EQ(P::presetFallbackNotice({}), std::nullopt);
    EXPECT_EQ(P::presetFallbackNotice({"Pad"}), "乐器应用：1 层音色缺失，已回落 gm-0——Pad");
    EXPECT_EQ(P::presetFallbackNotice({"Pad", "弦乐"}), "乐器应用：2 层音色缺失，已回落 gm-0——Pad、弦乐");
    EXPECT_EQ(P::recordingRedirectNotice("Stack"), "子轨不单独录音：已重定向到聚合轨「Stack」");
    EXPECT_EQ(P::effectChainDisabledNotice("Stack"), "聚合轨「Stack」本身无插入链；效果请加到子层（父级后置链 v2）");
    EXPECT_EQ(P::legacyEffectsNotice(0), std::nullopt);
    EXPECT_EQ(P::legacyEffectsNotice(-1), std::nullopt);
    EXPECT_EQ(P::legacyEffectsNotice(2), "2 个父级效果未生效");
}

std::vector<std::string> ids(const std::vector<const Track*>& tracks) {
    std::vector<std::string> out;
    for (const Track* t : tracks) out.push_back(idOf(*t));
    return out;
}

TEST(AggregatePresentationTest, LiveLayersFollowTheParentsOrder) {
    AggregateDocument d;
    Track strayer;  // listed, but points elsewhere
    strayer.aggregateID = UUID::random();
    Track unlisted = layerOf(d.track(1));  // points back, not listed
    d.doc.tracks.insert(d.doc.tracks.end(), {strayer, unlisted});
    // The reference is taken after the insert, since growing the vector could move the tracks and
    // leave it dangling.
    Track& parent = d.track(1);
    // A layer counts only if the parent lists it and it points back. The random identifier and
    // strayer drop out, while the repeated layerB appears twice.
    parent.layerIDs = {d.track(3).id, UUID::random(), strayer.id, d.track(2).id, d.track(3).id};
    EXPECT_EQ(ids(P::liveLayers(parent, d.doc)), (std::vector<std::string>{d.layerB, d.layerA, d.layerB}));
    EXPECT_TRUE(P::liveLayers(d.track(0), d.doc).empty());
}

TEST(AggregatePresentationTest, PanelRowOrder) {
    AggregateDocument d;
    Track second = parentTrack();
    Track secondLayer = layerOf(second);
    second.layerIDs = {secondLayer.id, UUID::random()};  // a stale entry is skipped
    d.doc.tracks.insert(d.doc.tracks.end(), {second, secondLayer});
    // The order names just two rows. The others follow it, here the audio track and then the
    // parent, and layers show only under an expanded parent.
    d.doc.trackOrder = {idOf(second), d.plain};
    const std::vector<std::string> collapsed = {idOf(second), d.plain, d.audio, d.parent};
    EXPECT_EQ(P::panelRowOrder(d.doc, {}), collapsed);
    EXPECT_EQ(P::panelRowOrder(d.doc, {UUID::random().string()}), collapsed);
    EXPECT_EQ(P::panelRowOrder(d.doc, {d.parent}),
              (std::vector<std::string>{idOf(second), d.plain, d.audio, d.parent, d.layerA, d.layerB}));
    // Expanding a plain track or a layer has no effect; only parents insert rows below themselves.
    EXPECT_EQ(
        P::panelRowOrder(d.doc, {d.parent, idOf(second), d.plain, d.layerA}),
        (std::vector<std::string>{idOf(second), idOf(secondLayer), d.plain, d.audio, d.parent, d.layerA, d.layerB}));

    // Of several tracks sharing an identifier, the last decides whether the row expands.
    Track shadow = d.track(1);
    shadow.isAggregate = false;
    // The copy has the parent's identifier and comes last, so its cleared flag keeps the row
    // collapsed. It adds no second row.
    d.doc.tracks.push_back(shadow);
    EXPECT_EQ(P::panelRowOrder(d.doc, {d.parent}), collapsed);
}

}  // namespace
}  // namespace qarn
