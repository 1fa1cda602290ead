/*
 * Turns accent text or numbers into packed colours, derives further colours from them and holds a
 * process-wide replacement accent. Both constructors normalise their input, the text one by way of
 * parse. The contrast choices rest on relativeLuminance, while adaptiveLightVariant goes to hue,
 * saturation and brightness and back. The override sits in one atomic shared by the process; the
 * constructors do not consult it, so a caller that wants it has to ask effective().
 */
#include "model/mixer/EffectThemeTokens.h"

#include <atomic>
#include <cmath>

#include "platform/Unicode.h"

namespace qarn {
namespace {

// NaN fails the first comparison and so becomes 0; the operand order matters here.
double clampedIntensity(double value) {
    const double v = value >= 0 ? value : 0;
    return v < 1 ? v : 1;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

double linearChannel(std::uint32_t c) {
    const double v = static_cast<double>(c) / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

std::uint32_t packChannel(double v) {
    const double rounded = std::round(v * 255.0);
    // The negated test catches NaN as well as negatives, before a cast that would be undefined for
    // either.
    if (!(rounded >= 0)) return 0;
    if (rounded > 255) return 255;
    return static_cast<std::uint32_t>(rounded);
}

// Bit 32 marks "set"; the low 24 bits hold the colour.
constexpr std::uint64_t kSetFlag = 1ULL << 32;
std::atomic<std::uint64_t> accentOverride{0};

}  // namespace

EffectThemeTokens::EffectThemeTokens(std::uint32_t accent_, double intensity_)
    : accent(accent_ & 0xFFFFFF), intensity(clampedIntensity(intensity_)) {}

EffectThemeTokens::EffectThemeTokens(std::string_view accentHex, double intensity_)
    : accent(parse(accentHex).value_or(defaultAccent)), intensity(clampedIntensity(intensity_)) {}

std::optional<std::uint32_t> EffectThemeTokens::parse(std::string_view text) {
    std::string s = unicode::trimmed(text);
    if (!s.empty() && s[0] == '#') s.erase(0, 1);
    if (s.size() != 6) return std::nullopt;
    // A radix-16 integer: an optional sign, which takes one of the six places, then digits.
    size_t pos = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        pos = 1;
    }
    std::int64_t value = 0;
    for (; pos < s.size(); ++pos) {
        const int d = hexDigit(s[pos]);
        if (d < 0) return std::nullopt;
        value = value * 16 + d;
    }
    if (negative) value = -value;
    // Six digits cannot exceed the upper bound, so this rejects negatives: "-00001" fails, while
    // "-00000" gives black and "+12345" gives 0x012345.
    if (value < 0 || value > 0xFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

double EffectThemeTokens::relativeLuminance(std::uint32_t color) {
    const double r = linearChannel((color >> 16) & 0xFF);
    const double g = linearChannel((color >> 8) & 0xFF);
    const double b = linearChannel(color & 0xFF);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The default accent has a luminance of about 0.35, so it gets white here but dark from
// onAccentGlyph.
std::uint32_t EffectThemeTokens::onAccent(std::uint32_t color) {
    return relativeLuminance(color) < 0.45 ? white : dark;
}

std::uint32_t EffectThemeTokens::onAccentGlyph(std::uint32_t color) {
    return relativeLuminance(color) < 0.3 ? white : dark;
}

std::uint32_t EffectThemeTokens::adaptiveLightVariant(std::uint32_t color) {
    const double r = static_cast<double>((color >> 16) & 0xFF) / 255.0;
    const double g = static_cast<double>((color >> 8) & 0xFF) / 255.0;
    const double b = static_cast<double>(color & 0xFF) / 255.0;
    const double maxC = std::fmax(r, std::fmax(g, b));
    const double minC = std::fmin(r, std::fmin(g, b));
    const double delta = maxC - minC;

    double hue = 0;
    // A grey has no spread between its channels: hue stays 0 and the divisions by delta are
    // skipped.
    if (delta > 1e-9) {
        if (maxC == r) {
            // fmod keeps the sign, so a red with more blue than green gives a negative hue, which
            // is wrapped below: 0xFF0080 goes from about -30 to 330 degrees.
            hue = std::fmod((g - b) / delta, 6.0);
        } else if (maxC == g) {
            hue = (b - r) / delta + 2;
        } else {
            hue = (r - g) / delta + 4;
        }
        hue *= 60;
        if (hue < 0) hue += 360;
    }
    double saturation = maxC <= 0 ? 0 : delta / maxC;
    double brightness = maxC;

    // The cap keeps m below from going negative. Pure red stays at saturation 1 and drops to
    // brightness 0.724, giving 0xB90000.
    saturation = std::fmin(saturation * 1.58, 1.0);
    brightness *= 0.724;

    const double c = saturation * brightness;
    const double h = std::fmod(hue, 360.0) / 60.0;
    const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
    const double m = brightness - c;
    double r1 = 0, g1 = 0, b1 = 0;
    // Each sixth of the colour wheel has one channel at c, one at x and one at 0; m then lifts all
    // three to the wanted brightness.
    if (h < 1) {
        r1 = c, g1 = x;
    } else if (h < 2) {
        r1 = x, g1 = c;
    } else if (h < 3) {
        g1 = c, b1 = x;
    } else if (h < 4) {
        g1 = x, b1 = c;
    } else if (h < 5) {
        r1 = x, b1 = c;
    } else {
        r1 = c, b1 = x;
    }
    return (packChannel(r1 + m) << 16) | (packChannel(g1 + m) << 8) | packChannel(b1 + m);
}

std::optional<std::uint32_t> EffectThemeTokens::AccentOverride::hex() {
    const std::uint64_t v = accentOverride.load(std::memory_order_acquire);
    if (!(v & kSetFlag)) return std::nullopt;
    return static_cast<std::uint32_t>(v & 0xFFFFFF);
}

void EffectThemeTokens::AccentOverride::setHex(std::optional<std::uint32_t> color) {
    // Flag and colour travel in a single store, so a reader cannot see one without the other. The
    // flag also keeps an override of black distinct from none, which is stored as 0.
    accentOverride.store(color ? (kSetFlag | (*color & 0xFFFFFF)) : 0, std::memory_order_release);
}

std::uint32_t EffectThemeTokens::AccentOverride::effective() { return hex().value_or(defaultAccent); }

}  // namespace qarn
