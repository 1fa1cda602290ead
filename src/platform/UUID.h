#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// A 128-bit identifier. Read in any case, written in canonical upper case (8-4-4-4-12).
class UUID {
public:
    UUID() = default;  // all zero; use UUID::random() for a new identifier
    explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    static UUID random();  // version 4, from getrandom
    static std::optional<UUID> fromString(std::string_view text);

    std::string string() const;
    // The canonical form into `out` (36 characters, no terminator), for writers that avoid a string per id.
    static constexpr size_t textLength = 36;
    char* write(char* out) const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;

    auto operator<=>(const UUID&) const = default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 misreading

    // Tests that need fixed identifiers replace the random source; nullptr restores it.
    static void setGeneratorForTesting(std::function<UUID()> generator);

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace qarn

template <> struct std::hash<qarn::UUID> { size_t operator()(const qarn::UUID& id) const noexcept; };
