/*
 * Answers the questions about a built-in effect type from one constant table, so the stored name,
 * shown name, category, rank and mix support of a type stay in one row. Lookups index the table by
 * the enumeration's value, and fromString searches the same rows backwards from name to type.
 */
#include "model/mixer/EffectType.h"

#include <algorithm>

namespace qarn {
namespace {

struct TypeFacts {
    // Both written and matched when reading, so changing one makes names already stored
    // unreadable.
    std::string_view rawValue;
    std::string_view displayName;
    EffectLibraryCategory category;
    // Position within the category, from 0: in tools, EQ is 0, Gain 1 and StereoWiden 2.
    int rank;
    bool supportsMix;
};

using C = EffectLibraryCategory;

// Indexed by the enumeration's value.
constexpr std::array<TypeFacts, 13> facts{{
    {"Gain", "增益", C::tools, 1, false},
    {"EQ", "均衡器", C::tools, 0, false},
    {"Compressor", "压缩器", C::dynamics, 0, true},
    {"Limiter", "限制器", C::dynamics, 2, false},
    {"OptoCompressor", "光学压缩", C::dynamics, 1, true},
    {"Reverb", "混响", C::space, 0, true},
    {"Delay", "延迟", C::space, 1, true},
    {"Chorus", "合唱", C::modulation, 0, true},
    {"Flanger", "镶边", C::modulation, 1, true},
    {"StereoWiden", "立体声展宽", C::tools, 2, false},
    {"Distortion", "失真", C::color, 0, true},
    {"Phaser", "移相", C::modulation, 2, true},
    {"Tremolo", "颤音", C::modulation, 3, true},
}};

// There is no bounds check: the rows must follow the enumeration's order, and a value cast from an
// outside number must be validated first.
const TypeFacts& factsOf(EffectType type) { return facts[static_cast<size_t>(type)]; }

}  // namespace

std::string_view toString(EffectType type) { return factsOf(type).rawValue; }

template <> std::optional<EffectType> fromString<EffectType>(std::string_view text) {
    for (EffectType type : effect_type::allCases) {
        if (factsOf(type).rawValue == text) return type;
    }
    return std::nullopt;
}

std::string_view displayName(EffectType type) { return factsOf(type).displayName; }
bool supportsMix(EffectType type) { return factsOf(type).supportsMix; }
bool isImplemented(EffectType type) {
    return std::find(effect_type::implemented.begin(), effect_type::implemented.end(), type) !=
           effect_type::implemented.end();
}
EffectLibraryCategory libraryCategory(EffectType type) { return factsOf(type).category; }
int libraryRankInCategory(EffectType type) { return factsOf(type).rank; }

}  // namespace qarn
