#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// Base64 of RFC 4648. Decoding is strict and accepts only the canonical form that `encode`
// writes: no white space or line breaks, no characters outside the alphabet, padding exactly
// where the length needs it, and zero bits in the unused tail of the last character. Anything
// else gives none, so one byte string has exactly one accepted text.
class Base64 {
public:
    Base64() = delete;

    // Standard alphabet ("+", "/") with "=" padding.
    static std::string encode(const void* data, size_t size);
    static std::string encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }
    static std::string encode(const std::vector<uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }
    static std::optional<std::vector<uint8_t>> decode(std::string_view text);

    // URL- and file-name-safe alphabet ("-", "_"), written without padding; decoding takes the
    // text with or without its padding.
    static std::string encodeURLSafe(const void* data, size_t size);
    static std::string encodeURLSafe(std::string_view bytes) { return encodeURLSafe(bytes.data(), bytes.size()); }
    static std::optional<std::vector<uint8_t>> decodeURLSafe(std::string_view text);
};

}  // namespace qarn
