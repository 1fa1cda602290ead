#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// The accent colour of the effect views and the colour arithmetic around it. Colours are
// 0xRRGGBB in an unsigned 32-bit integer.
struct EffectThemeTokens {
    static constexpr std::uint32_t defaultAccent = 0x7DA3C4;
    static constexpr std::uint32_t white = 0xFFFFFF;
    static constexpr std::uint32_t dark = 0x1B1F27;

    std::uint32_t accent = defaultAccent;
    // 0...1
    double intensity = 0;

    // Keeps the low 24 bits; the intensity is clamped to 0...1 (NaN gives 0).
    EffectThemeTokens(std::uint32_t accent, double intensity);
    // An unreadable text gives the default accent.
    EffectThemeTokens(std::string_view accentHex, double intensity);

    // "#7DA3C4" or "7da3c4", white space around allowed; nothing for anything else.
    static std::optional<std::uint32_t> parse(std::string_view text);
    // A darker, more saturated variant.
    static std::uint32_t adaptiveLightVariant(std::uint32_t color);
    // Content colour on the accent: white below relative luminance 0.45, else dark.
    static std::uint32_t onAccent(std::uint32_t color);
    // The same with the threshold 0.3, for glyphs.
    static std::uint32_t onAccentGlyph(std::uint32_t color);
    // WCAG 2.0 relative luminance.
    static double relativeLuminance(std::uint32_t color);

    // One process-wide accent that replaces the default while set; safe to read from any thread.
    struct AccentOverride {
        static std::optional<std::uint32_t> hex();
        static void setHex(std::optional<std::uint32_t> color);
        static std::uint32_t effective();
    };

    bool operator==(const EffectThemeTokens&) const = default;
};

}  // namespace qarn
