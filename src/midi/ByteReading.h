#pragma once
// Bounded readers over a byte buffer. Positions are offsets from the start of the buffer; no read
// ever touches a byte at or past its end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qarn::bytes {

using ByteSpan = std::span<const std::uint8_t>;

// True when `count` bytes are available at `at` (no overflow for any `at`).
inline bool hasBytes(ByteSpan data, std::size_t at, std::size_t count) {
    return at <= data.size() && data.size() - at >= count;
}

// The four bytes at `at`, most significant first; 0 when fewer than four remain.
inline std::uint32_t readUInt32BE(ByteSpan data, std::size_t at) {
    if (!hasBytes(data, at, 4)) return 0;
    return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) | (std::uint32_t(data[at + 2]) << 8) |
           std::uint32_t(data[at + 3]);
}

// The two bytes at `at`, most significant first; 0 when fewer than two remain.
inline std::uint16_t readUInt16BE(ByteSpan data, std::size_t at) {
    if (!hasBytes(data, at, 2)) return 0;
    return std::uint16_t((data[at] << 8) | data[at + 1]);
}

// The byte at `at`, stepping past it; nothing (and `at` unchanged) at the end of the data.
inline std::optional<std::uint8_t> readByte(ByteSpan data, std::size_t& at) {
    if (at >= data.size()) return std::nullopt;
    return data[at++];
}

// A variable-length quantity: seven bits per byte, most significant first, ending after a byte
// with a clear top bit, after the fourth byte, or at the end of the data (the value so far).
inline std::uint32_t readVLQ(ByteSpan data, std::size_t& at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && at < data.size(); ++i) {
        std::uint8_t byte = data[at++];
        value = (value << 7) | (byte & 0x7Fu);
        if (!(byte & 0x80u)) break;
    }
    return value;
}

}  // namespace qarn::bytes
