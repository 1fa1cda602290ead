/*
 * Holds six independent musical descriptors plus a flag, with conversion to and from JSON and
 * comparison by value.
 */
#pragma once
// The musical description of a block (texture, role, groove, density, range, dynamics).
#include <optional>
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

    // An empty optional means the aspect has no value, which differs from every enumerator.
    std::optional<Texture> texture;
    std::optional<Role> role;
    std::optional<Groove> groove;
    std::optional<Density> density;
    std::optional<Range> range;
    std::optional<Dynamics> dynamics;
    bool isInferred = false;

    Json toJson() const;
    static BlockAnnotation fromJson(const Json& json, const std::string& path = {});
    // Compares isInferred too, so equal descriptors with different flags are unequal.
    bool operator==(const BlockAnnotation&) const = default;
};

}  // namespace qarn
