#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

using Json = nlohmann::json;

// One breakpoint of an automation lane. Values are stored as given; lanes clamp when normalised.
struct AutomationPoint {
    // How the value travels from this point to the next.
    enum class Interpolation : std::uint8_t { linear, step };

    std::uint32_t tick = 0;
    float value = 0;
    Interpolation interpolation = Interpolation::linear;

    // "tick" (0...4294967295), "value" and "interpolation", all required.
    Json toJson() const;
    static AutomationPoint fromJson(const Json& json, const std::string& path = {});

    bool operator==(const AutomationPoint&) const = default;
};

std::string_view toString(AutomationPoint::Interpolation interpolation);

template <class E> std::optional<E> fromString(std::string_view text);
template <>
std::optional<AutomationPoint::Interpolation> fromString<AutomationPoint::Interpolation>(std::string_view text);

}  // namespace qarn
