#pragma once
// A velocity response: a drawn 127-entry curve (absent means identity) and a key tilt that makes
// high keys louder and low keys softer, or the reverse. Mapping runs on the render thread and
// never allocates.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qarn {

class VelocityResponse {
public:
    struct IntegerRange {
        std::int64_t lower;
        std::int64_t upper;
    };
    struct RealRange {
        double lower;
        double upper;
    };

    static constexpr std::size_t curveLength = 127;
    static constexpr IntegerRange velocityRange{1, 127};
    static constexpr RealRange keyTiltRange{-1.0, 1.0};
    static constexpr double keyTiltPivot = 60.0;         // the key where the tilt has no effect (C3)
    static constexpr double keyTiltSemitoneSpan = 60.0;  // distance at which the tilt is full
    static constexpr double keyTiltVelocitySpan = 32.0;  // velocity change at full tilt and distance

    static const std::vector<std::uint8_t>& identityCurve();  // 1, 2, ..., 127
    static const VelocityResponse& none();                    // no curve, no tilt

    // Stores the curve through `normalizedCurve` and the tilt through `clampKeyTilt`, so a present
    // curve always has 127 entries in 1...127 and differs from the identity.
    explicit VelocityResponse(std::optional<std::vector<std::uint8_t>> curve = std::nullopt, double keyTilt = 0);

    const std::optional<std::vector<std::uint8_t>>& curve() const { return curve_; }
    // Assigned directly, the tilt is stored as given; `map` clamps whatever it reads.
    double keyTilt = 0;

    bool isIdentity() const { return !curve_ && keyTilt == 0; }
    const std::vector<std::uint8_t>& effectiveCurve() const { return curve_ ? *curve_ : identityCurve(); }

    // Absent for absent or any length other than 127; entries clamped to 1...127; the identity
    // becomes absent.
    static std::optional<std::vector<std::uint8_t>> normalizedCurve(std::optional<std::vector<std::uint8_t>> curve);
    // Not finite gives 0; otherwise clamped to -1...1.
    static double clampKeyTilt(double tilt);
    static std::uint8_t clampVelocity(std::int64_t velocity);

    // The curve's entry for a velocity (clamped to 1...127 first); no tilt.
    std::uint8_t lookup(std::int64_t velocity) const;
    // The output velocity of one note, never 0: velocity 0 is mapped as 1; a curve of any length
    // other than 127 is ignored.
    static std::uint8_t map(std::uint8_t note, std::uint8_t velocity,
                            const std::optional<std::vector<std::uint8_t>>& curve, double keyTilt) noexcept;
    std::uint8_t mappedVelocity(std::uint8_t note, std::uint8_t velocity) const noexcept;

    std::size_t hashValue() const;
    friend bool operator==(const VelocityResponse& a, const VelocityResponse& b) {
        return a.curve_ == b.curve_ && a.keyTilt == b.keyTilt;
    }

private:
    std::optional<std::vector<std::uint8_t>> curve_;
};

}  // namespace qarn

template <> struct std::hash<qarn::VelocityResponse> {
    std::size_t operator()(const qarn::VelocityResponse& response) const { return response.hashValue(); }
};
