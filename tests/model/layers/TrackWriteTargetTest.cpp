/*
 * Checks which track receives blocks aimed at a given track, asking once by ID and once by index
 * over the same six-track document. A layer resolves to its parent, while a parent or a plain
 * track resolves to itself. When there is no valid destination the answer is nullopt, not the
 * track that was asked for.
 */
#include <gtest/gtest.h>

#include "AggregateTracks.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {
namespace {

using testing::AggregateDocument;
using testing::idOf;
using testing::layerOf;

TEST(TrackWriteTargetTest, BlocksGoToTheParentOfALayer) {
    AggregateDocument d;  // [plain, parent, layerA, layerB]
    Track underPlain = layerOf(d.track(0));
    Track orphan;
    orphan.aggregateID = UUID::random();
    // Appending leaves indices 0 to 3 as built, which both tables below rely on.
    d.doc.tracks.insert(d.doc.tracks.end(), {underPlain, orphan});  // indices 4 and 5

    struct Case {
        std::string track;
        std::optional<std::string> target;
    };
    const Case byID[] = {
        {d.layerA, d.parent},
        {d.layerB, d.parent},
        {d.parent, d.parent},
        {d.plain, d.plain},
        {idOf(underPlain), std::nullopt},
        {idOf(orphan), std::nullopt},
        {d.audio, std::nullopt},
        {UUID::random().string(), std::nullopt},
    };
    for (const auto& c : byID) EXPECT_EQ(TrackWriteTarget::blockTargetID(c.track, d.doc), c.target) << c.track;

    struct IndexCase {
        std::int64_t index;
        std::optional<std::int64_t> target;
    };
    // Both layers, 2 and 3, land on index 1; -1 and 6 lie just outside the six tracks.
    const IndexCase byIndex[] = {{-1, std::nullopt}, {0, 0},           {1, 1}, {2, 1}, {3, 1}, {4, std::nullopt},
                                 {5, std::nullopt},  {6, std::nullopt}};
    for (const auto& c : byIndex) EXPECT_EQ(TrackWriteTarget::blockTargetIndex(c.index, d.doc), c.target) << c.index;
}

}  // namespace
}  // namespace qarn
