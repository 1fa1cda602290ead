/*
 * Tests the random source by statistics where its output cannot be predicted, and by scripted
 * draws where it can. belowFrom takes its 64-bit draws from a callback, so the rejection rule is
 * checked with exact numbers. The other tests sample the live generator, with limits wide enough
 * that a chance failure is negligible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "platform/SecureRandom.h"

namespace qarn {
namespace {

TEST(SecureRandom, FillsLargeBuffersCompletely) {
    // Beyond 256 bytes the kernel may answer in pieces; every byte must still be written.
    std::vector<uint8_t> buffer(1 << 20, 0);
    SecureRandom::fill(buffer.data(), buffer.size());
    size_t zeros = static_cast<size_t>(std::count(buffer.begin(), buffer.end(), 0));
    EXPECT_LT(zeros, buffer.size() / 128);  // about 1/256 expected
    // The tail is checked by itself because a fill that stopped just short would barely move the
    // overall count. About 16 zeros are expected in 4096 bytes, while an unwritten tail would give
    // 4096.
    const size_t tailZeros = static_cast<size_t>(std::count(buffer.end() - 4096, buffer.end(), 0));
    EXPECT_LT(tailZeros, 64u);

    EXPECT_TRUE(SecureRandom::bytes(0).empty());
    EXPECT_EQ(SecureRandom::bytes(33).size(), 33u);
    EXPECT_NE(SecureRandom::bytes(32), SecureRandom::bytes(32));
}

TEST(SecureRandom, UnbiasedMappingRejectsTheOverRepresentedBand) {
    struct Case {
        uint64_t bound;
        std::vector<uint64_t> draws;
        uint64_t expected;
        size_t used;
    };
    // For bound half + 1, 2^64 mod bound is half - 1, so draws below that are refused. half - 2 is
    // skipped, half - 1 is kept and maps to itself, and UINT64_MAX maps to half - 2.
    const uint64_t half = uint64_t(1) << 63;
    const Case cases[] = {
        {3, {0, 5}, 2, 2},  // 2^64 mod 3 = 1: a draw of 0 is refused
        {3, {1}, 1, 1},
        {half + 1, {half - 2, half - 1}, half - 1, 2},  // nearly half the range is refused
        {half + 1, {UINT64_MAX}, half - 2, 1},
        {1, {12345}, 0, 1},
        {uint64_t(1) << 32, {0}, 0, 1},  // powers of two refuse nothing
        {10, {3, 15}, 5, 2},             // 2^64 mod 10 = 6: values 0..5 refused
        {10, {6}, 6, 1},
    };
    for (const Case& c : cases) {
        size_t used = 0;
        // The checked at() throws if more draws are requested than the case lists.
        uint64_t value = SecureRandom::belowFrom(c.bound, [&] { return c.draws.at(used++); });
        EXPECT_EQ(value, c.expected) << c.bound;
        EXPECT_EQ(used, c.used) << c.bound;
    }
    // A zero bound has no valid remainder, so it must give 0 rather than divide by zero.
    EXPECT_EQ(SecureRandom::belowFrom(0, [] { return uint64_t(7); }), 0u);
}

TEST(SecureRandom, IntegersStayInRangeAndCoverIt) {
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        int64_t v = SecureRandom::integer(1, 6);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 6);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);

    for (int i = 0; i < 200; ++i) {
        int64_t v = SecureRandom::integer(5, -5);  // reversed bounds
        ASSERT_GE(v, -5);
        ASSERT_LE(v, 5);
        // Ranges touching either end of int64_t catch overflow in the width or in adding the
        // offset.
        int64_t edge = SecureRandom::integer(INT64_MAX - 1, INT64_MAX);
        ASSERT_GE(edge, INT64_MAX - 1);
        int64_t low = SecureRandom::integer(INT64_MIN, INT64_MIN + 2);
        ASSERT_LE(low, INT64_MIN + 2);
    }
    EXPECT_EQ(SecureRandom::integer(42, 42), 42);
    SecureRandom::integer(INT64_MIN, INT64_MAX);  // the whole range must not overflow
    for (int i = 0; i < 100; ++i) ASSERT_LT(SecureRandom::below(7), 7u);
}

TEST(SecureRandom, UnitDoublesLieInTheHalfOpenInterval) {
    double sum = 0, lowest = 1, highest = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        double v = SecureRandom::unitDouble();
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
        sum += v;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_NEAR(sum / n, 0.5, 0.02);  // standard error about 0.002
    // With 20,000 draws, missing the lowest or highest hundredth is practically impossible for a
    // uniform source.
    EXPECT_LT(lowest, 0.01);
    EXPECT_GT(highest, 0.99);
}

}  // namespace
}  // namespace qarn
