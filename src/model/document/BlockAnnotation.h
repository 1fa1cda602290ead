#pragma once
// The musical description of a block (texture, role, groove, density, range, dynamics).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace qarn {

struct BlockAnnotation {
    enum class Texture { block, arpeggio, sustained, melody };
    enum class Role { melody, harmony, bass, rhythm, decorative };
    enum class Groove { quarter, eighth, triplet, syncopated };
    enum class Density { sparse, medium, dense };
    enum class Range { low, mid, high };
    enum class Dynamics { soft, medium, strong };

    // Each dimension's cases in declaration order.
    static constexpr std::array allTextures{Texture::block, Texture::arpeggio, Texture::sustained, Texture::melody};
    static constexpr std::array allRoles{Role::melody, Role::harmony, Role::bass, Role::rhythm, Role::decorative};
    static constexpr std::array allGrooves{Groove::quarter, Groove::eighth, Groove::triplet, Groove::syncopated};
    static constexpr std::array allDensities{Density::sparse, Density::medium, Density::dense};
    static constexpr std::array allRanges{Range::low, Range::mid, Range::high};
    static constexpr std::array allDynamics{Dynamics::soft, Dynamics::medium, Dynamics::strong};

    std::optional<Texture> texture;
    std::optional<Role> role;
    std::optional<Groove> groove;
    std::optional<Density> density;
    std::optional<Range> range;
    std::optional<Dynamics> dynamics;
    bool isInferred = false;

    // The stored text of a case (its name).
    static std::string_view toString(Texture value);
    static std::string_view toString(Role value);
    static std::string_view toString(Groove value);
    static std::string_view toString(Density value);
    static std::string_view toString(Range value);
    static std::string_view toString(Dynamics value);

    // The case whose stored text is exactly `text` (case-sensitive, untrimmed); nothing otherwise.
    static std::optional<Texture> textureFromString(std::string_view text);
    static std::optional<Role> roleFromString(std::string_view text);
    static std::optional<Groove> grooveFromString(std::string_view text);
    static std::optional<Density> densityFromString(std::string_view text);
    static std::optional<Range> rangeFromString(std::string_view text);
    static std::optional<Dynamics> dynamicsFromString(std::string_view text);

    // The label shown to users and to the assistant.
    static std::string_view displayName(Texture value);
    static std::string_view displayName(Role value);
    static std::string_view displayName(Groove value);
    static std::string_view displayName(Density value);
    static std::string_view displayName(Range value);
    static std::string_view displayName(Dynamics value);

    // The labels of the dimensions present, texture to dynamics, joined by " · "; empty when none is.
    std::string summary() const;

    Json toJson() const;
    static BlockAnnotation fromJson(const Json& json, const std::string& path = {});
    bool operator==(const BlockAnnotation&) const = default;
};

}  // namespace qarn
