/*
 * Checks the readers for big-endian words, single bytes and MIDI variable-length quantities,
 * mostly at the edges of the data. The word readers take a fixed offset and give 0 when too few
 * bytes remain. The other two move a position owned by the caller, which is never pushed past the
 * end of the data.
 */
#include <gtest/gtest.h>

#include "midi/ByteReading.h"

#include <vector>

namespace qarn::bytes {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReading, BigEndianWordsAndShortData) {
    const Bytes data{0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(readUInt32BE(data, 0), 0x12345678u);
    EXPECT_EQ(readUInt32BE(data, 1), 0x3456789Au);
    EXPECT_EQ(readUInt32BE(data, 2), 0u);  // three bytes left
    // Adding 4 to this offset wraps round to 2, so a bounds check written as offset plus size
    // would wrongly pass.
    EXPECT_EQ(readUInt32BE(data, SIZE_MAX - 1), 0u);
    EXPECT_EQ(readUInt16BE(data, 3), 0x789Au);
    EXPECT_EQ(readUInt16BE(data, 4), 0u);
    EXPECT_EQ(readUInt16BE(data, 99), 0u);
    EXPECT_EQ(readUInt16BE(data, SIZE_MAX), 0u);
}

TEST(ByteReading, ReadByteAdvancesUntilTheEnd) {
    const Bytes data{0xAB, 0xCD};
    std::size_t at = 0;
    EXPECT_EQ(readByte(data, at), std::optional<std::uint8_t>(0xAB));
    EXPECT_EQ(readByte(data, at), std::optional<std::uint8_t>(0xCD));
    EXPECT_EQ(at, 2u);
    EXPECT_EQ(readByte(data, at), std::nullopt);
    EXPECT_EQ(at, 2u);
    // A position already beyond the end is left as it is, not pulled back to the size.
    at = 7;
    EXPECT_EQ(readByte(data, at), std::nullopt);
    EXPECT_EQ(at, 7u);
}

TEST(ByteReading, VariableLengthQuantities) {
    struct Case {
        Bytes data;
        std::size_t start;
        std::uint32_t value;
        std::size_t end;
    };
    const Case cases[] = {
        {{0x00}, 0, 0, 1},
        {{0x7F, 0x55}, 0, 127, 1},
        {{0x81, 0x00}, 0, 128, 2},
        {{0x83, 0x60}, 0, 480, 2},
        {{0xC0, 0x80, 0x00}, 0, 0x100000, 3},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 0, 0x0FFFFFFF, 4},
        // Stops after the fourth byte whatever its top bit says.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0x0FFFFFFF, 4},
        {{0x81, 0x80, 0x80, 0x80, 0x01}, 0, 0x00200000, 4},
        // The data ends first: the value so far.
        {{0x81, 0x82}, 0, (1u << 7) | 2u, 2},
        {{0x90, 0x05}, 1, 5, 2},
        {{0x05}, 1, 0, 1},
    };
    // Each byte adds seven bits: 0x83 0x60 gives 3 * 128 + 96 = 480.
    for (const Case& c : cases) {
        std::size_t at = c.start;
        EXPECT_EQ(readVLQ(c.data, at), c.value) << ::testing::PrintToString(c.data);
        EXPECT_EQ(at, c.end) << ::testing::PrintToString(c.data);
    }
}

}  // namespace
}  // namespace qarn::bytes
