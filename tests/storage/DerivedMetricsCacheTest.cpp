/*
 * Pins the behaviour of a cache that holds one computed number: maxBars returns it while the
 * document equals the one it was stored for, and otherwise runs the given closure and keeps the
 * new result. The tests count closure runs, or return telling numbers, to see which of the two
 * happened.
 */
#include <gtest/gtest.h>

#include "storage/DerivedMetricsCache.h"

namespace qarn {
namespace {

TEST(DerivedMetricsCache, ComputesOnceForAnEqualDocument) {
    DerivedMetricsCache cache;
    Arrangement doc("Song");
    int calls = 0;
    // The length of the name serves as the metric, so "Song" gives 4.
    auto count = [&](const Arrangement& a) {
        ++calls;
        return static_cast<int64_t>(a.name.size());
    };
    EXPECT_EQ(cache.maxBars(doc, count), 4);
    EXPECT_EQ(calls, 1);
    Arrangement copy = doc;
    copy.restampWorld(UUID::random());  // lineage is not part of equality
    EXPECT_EQ(cache.maxBars(copy, count), 4);
    EXPECT_EQ(calls, 1);
}

TEST(DerivedMetricsCache, AnyChangeRecomputesAndOnlyOneEntryIsKept) {
    DerivedMetricsCache cache;
    Arrangement first("first");
    int calls = 0;
    // Returns 10, 20, 30 on successive runs, so the number itself tells which run produced it.
    auto compute = [&](const Arrangement&) { return static_cast<int64_t>(++calls * 10); };
    EXPECT_EQ(cache.maxBars(first, compute), 10);

    Arrangement changed = first;
    // Moving the modification date by one second is enough to make the documents unequal.
    changed.modifiedAt = Date(changed.modifiedAt.timeIntervalSinceReferenceDate() + 1);
    EXPECT_EQ(cache.maxBars(changed, compute), 20);
    EXPECT_EQ(cache.maxBars(changed, compute), 20);
    // Storing the changed document pushed this one out, so it is computed a third time.
    EXPECT_EQ(cache.maxBars(first, compute), 30);
    EXPECT_EQ(calls, 3);
}

TEST(DerivedMetricsCache, KeyedByTheDocumentAlone) {
    DerivedMetricsCache cache;
    Arrangement doc("x");
    EXPECT_EQ(cache.maxBars(doc, [](const Arrangement&) { return int64_t{8}; }), 8);
    // The closure is not part of the key: this one never runs and the 8 comes back. Callers of one
    // cache must therefore pass the same computation.
    EXPECT_EQ(cache.maxBars(doc, [](const Arrangement&) { return int64_t{99}; }), 8);
}

TEST(DerivedMetricsCache, AThrowingClosureCachesNothing) {
    DerivedMetricsCache cache;
    Arrangement doc("x");
    EXPECT_THROW(cache.maxBars(doc, [](const Arrangement&) -> int64_t { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(cache.maxBars(doc, [](const Arrangement&) { return int64_t{3}; }), 3);
}

TEST(DerivedMetricsCache, AReentrantClosureDoesNotMislabelTheEntry) {
    DerivedMetricsCache cache;
    Arrangement a("a"), b("bb");
    auto size = [](const Arrangement& d) { return static_cast<int64_t>(d.name.size()); };
    auto nested = [&](const Arrangement& d) {
        // Stores 2 for "bb" while the value for "a" is still being computed.
        cache.maxBars(b, size);
        return static_cast<int64_t>(d.name.size() * 100);
    };
    EXPECT_EQ(cache.maxBars(a, nested), 100);
    int calls = 0;
    // The single entry still belongs to b with its 2. The outer result of 100 was returned to its
    // caller, but did not take the place of that entry or get filed under b.
    EXPECT_EQ(cache.maxBars(b,
                            [&](const Arrangement&) {
                                ++calls;
                                return int64_t{-1};
                            }),
              2);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qarn
