/*
 * Writes an annotation as a JSON object and reads it back. The optional labels pass through put
 * and read, which use the same name table for each enum, so both directions agree on the spelling.
 * isInferred is written every time and required on reading.
 */
#include "theory/BlockAnnotation.h"

#include <array>
#include <nlohmann/json.hpp>

namespace qarn {

namespace {

// Case names in declaration order; the enums' underlying values index them.
constexpr std::array<const char*, 4> textures{"block", "arpeggio", "sustained", "melody"};
constexpr std::array<const char*, 5> roles{"melody", "harmony", "bass", "rhythm", "decorative"};
constexpr std::array<const char*, 4> grooves{"quarter", "eighth", "triplet", "syncopated"};
constexpr std::array<const char*, 3> densities{"sparse", "medium", "dense"};
constexpr std::array<const char*, 3> ranges{"low", "mid", "high"};
constexpr std::array<const char*, 3> dynamicsNames{"soft", "medium", "strong"};

// An unset label leaves its key out. The enum value is used as an index without a range check, so
// a new enum case needs its name at the same position in the table.
template <class E, size_t N>
void put(Json& j, const char* key, const std::optional<E>& value, const std::array<const char*, N>& names) {
    if (value) j[key] = names[static_cast<size_t>(*value)];
}

// The reverse of put: the position of the matching name becomes the enum value, so "bass" at index
// 2 gives the third role. The match is exact, including case, and unknown text yields nothing to
// optionalEnum.
template <class E, size_t N>
std::optional<E> read(const JsonReader& r, const char* key, const std::array<const char*, N>& names) {
    return r.optionalEnum<E>(key, [&](const std::string& text) -> std::optional<E> {
        for (size_t i = 0; i < N; ++i)
            if (text == names[i]) return static_cast<E>(i);
        return std::nullopt;
    });
}

}  // namespace

Json BlockAnnotation::toJson() const {
    Json j = Json::object();
    put(j, "texture", texture, textures);
    put(j, "role", role, roles);
    put(j, "groove", groove, grooves);
    put(j, "density", density, densities);
    put(j, "range", range, ranges);
    put(j, "dynamics", dynamics, dynamicsNames);
    j["isInferred"] = isInferred;
    return j;
}

BlockAnnotation BlockAnnotation::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    BlockAnnotation a;
    a.texture = read<Texture>(r, "texture", textures);
    a.role = read<Role>(r, "role", roles);
    a.groove = read<Groove>(r, "groove", grooves);
    a.density = read<Density>(r, "density", densities);
    a.range = read<Range>(r, "range", ranges);
    a.dynamics = read<Dynamics>(r, "dynamics", dynamicsNames);
    a.isInferred = r.require<bool>("isInferred");
    return a;
}

}  // namespace qarn
