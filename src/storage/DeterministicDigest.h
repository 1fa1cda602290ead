#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// A streaming 128-bit FNV-1a digest that is the same on every run and machine. Multi-byte values
// go in least significant byte first; floating-point values as their raw bit patterns.
struct DeterministicDigest {
    static constexpr int hexLength = 32;

    // The FNV-128 offset basis, least significant word first.
    uint32_t h0 = 0x6295c58du;
    uint32_t h1 = 0x62b82175u;
    uint32_t h2 = 0x07bb0142u;
    uint32_t h3 = 0x6c62272eu;

    DeterministicDigest() = default;

    void feed(uint8_t byte);
    void feed(bool value) { feed(static_cast<uint8_t>(value ? 1 : 0)); }
    void feed(uint32_t value);
    void feed(int64_t value);
    void feed(float value);
    void feed(double value);
    void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
    void feed(const void* data, size_t length);

    // Length-prefixed (4 bytes, little-endian, the count's low 32 bits), so that ("ab", "c") and
    // ("a", "bc") differ.
    void feedField(const std::vector<uint8_t>& bytes) { feedField(bytes.data(), bytes.size()); }
    void feedField(std::string_view text) { feedField(text.data(), text.size()); }

    // h3 h2 h1 h0 as 32 lower-case hexadecimal digits; the state is left as it was.
    std::string finalizeHex() const;

    // A fresh digest over the raw bytes, without a length prefix.
    static std::string hex(const std::vector<uint8_t>& bytes);
    static std::string hex(std::string_view text);

    bool operator==(const DeterministicDigest&) const = default;

    // Fed by the typed overloads above; kept apart so that a char pointer never lands in `bool`.
    void feed(const char*) = delete;

private:
    void feedField(const void* data, size_t length);
    void multiplyByPrime();
};

}  // namespace qarn
