#pragma once
// Big-endian integers and variable-length quantities for byte buffers: the writing side of
// ByteReading.h.
#include <array>
#include <cstdint>
#include <vector>

namespace qarn::bytes {

using ByteBuffer = std::vector<std::uint8_t>;

// The largest value a four-byte variable-length quantity holds; readers of Standard MIDI Files
// read no more than four bytes.
inline constexpr std::uint32_t maxFourByteVLQ = 0x0FFFFFFF;

// The bytes of `value`, most significant first.
inline std::array<std::uint8_t, 4> bigEndianBytes(std::uint32_t value) {
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

inline std::array<std::uint8_t, 2> bigEndianBytes(std::uint16_t value) {
    return {std::uint8_t(value >> 8), std::uint8_t(value)};
}

// Only the exact widths: an int argument would otherwise pick a width silently.
template <class T> void bigEndianBytes(T) = delete;

template <std::size_t N> inline void append(ByteBuffer& buffer, const std::array<std::uint8_t, N>& bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// Appends `value` as a variable-length quantity: groups of seven bits, the most significant
// non-zero group first, the top bit set on every byte but the last. Values above
// `maxFourByteVLQ` take five bytes, which four-byte readers misread; track writers keep their
// delta times within four bytes.
inline void writeVLQ(ByteBuffer& buffer, std::uint32_t value) {
    std::uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = std::uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) buffer.push_back(std::uint8_t(groups[--count] | 0x80));
    buffer.push_back(groups[0]);
}

}  // namespace qarn::bytes
