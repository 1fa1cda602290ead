/*
 * Translates the six dimensions of a block annotation between enum case, stored word and display
 * label, using one table per dimension. The templates hold the logic once, and the public
 * overloads only pick the matching table. JSON carries the stored words and the summary the
 * labels, so a label can be reworded freely, but changing a stored word stops data already saved
 * with it from matching.
 */
#include "model/document/BlockAnnotation.h"

#include <nlohmann/json.hpp>

namespace qarn {

namespace {

// Both members point at string literals, so the string_views handed out by toString and
// displayName stay valid for the whole run.
struct CaseText {
    const char* stored;
    const char* label;
};

// Indexed by the enums' underlying values, in declaration order.
constexpr std::array<CaseText, 4> textures{
    {{"block", "柱式"}, {"arpeggio", "琶音"}, {"sustained", "长音铺底"}, {"melody", "旋律线"}}};
// Row order has to follow the enum: Role::bass has the value 2 and so reads the third row. A new
// case needs its row at the same position, as lookups by value do not check bounds.
constexpr std::array<CaseText, 5> roles{
    {{"melody", "主旋律"}, {"harmony", "和声铺底"}, {"bass", "低音线"}, {"rhythm", "节奏层"}, {"decorative", "装饰"}}};
constexpr std::array<CaseText, 4> grooves{
    {{"quarter", "四分律动"}, {"eighth", "八分律动"}, {"triplet", "三连音"}, {"syncopated", "切分"}}};
constexpr std::array<CaseText, 3> densities{{{"sparse", "稀疏"}, {"medium", "中等"}, {"dense", "密集"}}};
constexpr std::array<CaseText, 3> rangeTexts{{{"low", "低音区"}, {"mid", "中音区"}, {"high", "高音区"}}};
constexpr std::array<CaseText, 3> dynamicsTexts{{{"soft", "柔和"}, {"medium", "中等"}, {"strong", "强烈"}}};

// Turns the row index of an exact match into the enum value: "triplet" is row 2 of grooves, hence
// Groove::triplet. The compiler does not tie E to the table, and words recur between tables
// ("melody" is row 3 of textures but row 0 of roles), so callers must pair them correctly.
template <class E, size_t N> std::optional<E> caseOf(std::string_view text, const std::array<CaseText, N>& table) {
    for (size_t i = 0; i < N; ++i)
        if (text == table[i].stored) return static_cast<E>(i);
    return std::nullopt;
}

template <class E, size_t N>
void put(Json& j, const char* key, const std::optional<E>& value, const std::array<CaseText, N>& table) {
    // An absent dimension writes no key at all.
    if (value) j[key] = table[static_cast<size_t>(*value)].stored;
}

template <class E, size_t N>
std::optional<E> read(const JsonReader& r, const char* key, const std::array<CaseText, N>& table) {
    // An unknown word makes caseOf return nothing; optionalEnum decides what follows from that.
    return r.optionalEnum<E>(key, [&](const std::string& text) { return caseOf<E>(text, table); });
}

template <class E, size_t N>
void appendLabel(std::string& out, const std::optional<E>& value, const std::array<CaseText, N>& table) {
    if (!value) return;
    // The separator goes in only once there is text, so skipped dimensions leave no stray dots:
    // arpeggio and sparse alone give "琶音 · 稀疏".
    if (!out.empty()) out += " \u00B7 ";
    out += table[static_cast<size_t>(*value)].label;
}

}  // namespace

// The value indexes the table directly and must be a declared case.
std::string_view BlockAnnotation::toString(Texture v) { return textures[size_t(v)].stored; }
std::string_view BlockAnnotation::toString(Role v) { return roles[size_t(v)].stored; }
std::string_view BlockAnnotation::toString(Groove v) { return grooves[size_t(v)].stored; }
std::string_view BlockAnnotation::toString(Density v) { return densities[size_t(v)].stored; }
std::string_view BlockAnnotation::toString(Range v) { return rangeTexts[size_t(v)].stored; }
std::string_view BlockAnnotation::toString(Dynamics v) { return dynamicsTexts[size_t(v)].stored; }

std::optional<BlockAnnotation::Texture> BlockAnnotation::textureFromString(std::string_view text) {
    return caseOf<Texture>(text, textures);
}
std::optional<BlockAnnotation::Role> BlockAnnotation::roleFromString(std::string_view text) {
    return caseOf<Role>(text, roles);
}
std::optional<BlockAnnotation::Groove> BlockAnnotation::grooveFromString(std::string_view text) {
    return caseOf<Groove>(text, grooves);
}
std::optional<BlockAnnotation::Density> BlockAnnotation::densityFromString(std::string_view text) {
    return caseOf<Density>(text, densities);
}
std::optional<BlockAnnotation::Range> BlockAnnotation::rangeFromString(std::string_view text) {
    return caseOf<Range>(text, rangeTexts);
}
std::optional<BlockAnnotation::Dynamics> BlockAnnotation::dynamicsFromString(std::string_view text) {
    return caseOf<Dynamics>(text, dynamicsTexts);
}

std::string_view BlockAnnotation::displayName(Texture v) { return textures[size_t(v)].label; }
std::string_view BlockAnnotation::displayName(Role v) { return roles[size_t(v)].label; }
std::string_view BlockAnnotation::displayName(Groove v) { return grooves[size_t(v)].label; }
std::string_view BlockAnnotation::displayName(Density v) { return densities[size_t(v)].label; }
std::string_view BlockAnnotation::displayName(Range v) { return rangeTexts[size_t(v)].label; }
std::string_view BlockAnnotation::displayName(Dynamics v) { return dynamicsTexts[size_t(v)].label; }

// The result is for reading, not for parsing back: medium density and medium dynamics share the
// label "中等".
std::string BlockAnnotation::summary() const {
    std::string out;
    appendLabel(out, texture, textures);
    appendLabel(out, role, roles);
    appendLabel(out, groove, grooves);
    appendLabel(out, density, densities);
    appendLabel(out, range, rangeTexts);
    appendLabel(out, dynamics, dynamicsTexts);
    return out;
}

Json BlockAnnotation::toJson() const {
    Json j = Json::object();
    put(j, "texture", texture, textures);
    put(j, "role", role, roles);
    put(j, "groove", groove, grooves);
    put(j, "density", density, densities);
    put(j, "range", range, rangeTexts);
    put(j, "dynamics", dynamics, dynamicsTexts);
    // Written unconditionally, because fromJson requires this key while the six dimensions may be
    // missing.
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
    a.range = read<Range>(r, "range", rangeTexts);
    a.dynamics = read<Dynamics>(r, "dynamics", dynamicsTexts);
    a.isInferred = r.require<bool>("isInferred");
    return a;
}

}  // namespace qarn
