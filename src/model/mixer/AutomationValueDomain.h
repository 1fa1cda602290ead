#pragma once
#include <cstdint>

namespace qarn {

// The value range of an automation lane: fader level in dB, or a normalised 0...1.
enum class AutomationValueDomain : std::uint8_t { volumeDb, normalized01 };

// Into the domain's closed range; NaN gives the lower bound.
constexpr float clamp(AutomationValueDomain domain, float value) {
    const float lo = domain == AutomationValueDomain::volumeDb ? -120.0f : 0.0f;
    const float hi = domain == AutomationValueDomain::volumeDb ? 6.0f : 1.0f;
    float v = value >= lo ? value : lo;
    return v >= hi ? hi : v;
}

}  // namespace qarn
