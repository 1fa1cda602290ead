#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qarn {

// The thirteen insert effects of the built-in effect engine. Stored in files by `toString`.
enum class EffectType : std::uint8_t {
    gain,
    eq,
    compressor,
    limiter,
    optoCompressor,
    reverb,
    delay,
    chorus,
    flanger,
    stereoWiden,
    distortion,
    phaser,
    tremolo,
};

// Grouping of the effect browser; never written to a file.
enum class EffectLibraryCategory : std::uint8_t { space, dynamics, modulation, color, tools };

namespace effect_type {

// Declaration order.
inline constexpr std::array<EffectType, 13> allCases{
    EffectType::gain,       EffectType::eq,     EffectType::compressor, EffectType::limiter, EffectType::optoCompressor,
    EffectType::reverb,     EffectType::delay,  EffectType::chorus,     EffectType::flanger, EffectType::stereoWiden,
    EffectType::distortion, EffectType::phaser, EffectType::tremolo,
};

// The order in which the engine offers its effects (distortion before modulation, widening last).
inline constexpr std::array<EffectType, 13> implemented{
    EffectType::gain,   EffectType::eq,      EffectType::compressor,  EffectType::limiter, EffectType::optoCompressor,
    EffectType::reverb, EffectType::delay,   EffectType::distortion,  EffectType::chorus,  EffectType::flanger,
    EffectType::phaser, EffectType::tremolo, EffectType::stereoWiden,
};

inline constexpr std::array<EffectLibraryCategory, 5> allLibraryCategories{
    EffectLibraryCategory::space, EffectLibraryCategory::dynamics, EffectLibraryCategory::modulation,
    EffectLibraryCategory::color, EffectLibraryCategory::tools,
};

}  // namespace effect_type

// The stored name ("Gain", "EQ", "OptoCompressor", ...).
std::string_view toString(EffectType type);

template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive stored names; anything else gives nothing.
template <> std::optional<EffectType> fromString<EffectType>(std::string_view text);

// The Chinese name shown to the user.
std::string_view displayName(EffectType type);
// Whether a slot of the type has a wet/dry mix.
bool supportsMix(EffectType type);
bool isImplemented(EffectType type);
EffectLibraryCategory libraryCategory(EffectType type);
int libraryRankInCategory(EffectType type);

}  // namespace qarn

template <> struct std::hash<qarn::EffectType> {
    size_t operator()(qarn::EffectType type) const noexcept { return static_cast<size_t>(type); }
};
