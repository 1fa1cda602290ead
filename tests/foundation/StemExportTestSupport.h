/*
 * Reads a whole file into bytes, decodes little-endian fields at a byte offset, and builds
 * predictable stereo input for the stem tests. The decoders check no bounds, so the offset plus
 * the field width must lie inside the buffer.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qarn::stemtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline std::uint32_t u32(const Bytes& b, std::size_t at) {
    // Only the top byte needs the unsigned cast: 0x80 shifted by 24 does not fit a signed int,
    // while the lower three bytes do.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::int16_t s16(const Bytes& b, std::size_t at) { return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8)); }
inline std::string tagAt(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// A stereo block whose left samples are `first`, `first + step`, ... and right samples negated.
struct StereoBlock {
    std::vector<float> left, right;
    StereoBlock(std::size_t frames, float first = 0, float step = 0) {
        for (std::size_t i = 0; i < frames; ++i) {
            left.push_back(first + step * static_cast<float>(i));
            right.push_back(-left.back());
        }
    }
    std::size_t frames() const { return left.size(); }
};

}  // namespace qarn::stemtest
