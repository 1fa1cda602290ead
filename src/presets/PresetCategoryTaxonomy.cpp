/*
 * Holds the fixed category table and a set of its identifiers derived from it. Both are built on
 * first use, exactly once even with concurrent callers, and the returned references stay valid
 * while the program runs.
 */
#include "presets/PresetCategoryTaxonomy.h"

namespace qarn {

namespace {

PresetCategory taxonomyCategory(const char* id, std::optional<std::string> parent, const char* name, int64_t sort) {
    PresetCategory category;
    category.id = id;
    category.parentID = std::move(parent);
    category.name = name;
    category.sort = sort;
    return category;
}

}  // namespace

const std::vector<PresetCategory>& PresetCategoryTaxonomy::builtin() {
    // List position matters as well as `sort`: CloudPresetProvider::categories() copies entries in
    // this order, and "keys" and "piano" share the value 20. A parent is named by its identifier,
    // as "strings.pad" does with "strings".
    static const std::vector<PresetCategory> categories{
        taxonomyCategory("strings", std::nullopt, "弦乐", 10), taxonomyCategory("strings.pad", "strings", "铺底", 11),
        taxonomyCategory("keys", std::nullopt, "键盘", 20),    taxonomyCategory("piano", std::nullopt, "钢琴", 20),
        taxonomyCategory("guitar", std::nullopt, "吉他", 25),  taxonomyCategory("drums", std::nullopt, "鼓", 30),
        taxonomyCategory("synth", std::nullopt, "合成", 40),   taxonomyCategory("bass", std::nullopt, "贝斯", 50),
        taxonomyCategory("brass", std::nullopt, "铜管", 60),   taxonomyCategory("woodwind", std::nullopt, "木管", 70),
        taxonomyCategory("world", std::nullopt, "世界", 80),   taxonomyCategory("combo", std::nullopt, "组合", 90),
    };
    return categories;
}

const std::set<std::string>& PresetCategoryTaxonomy::builtinIDs() {
    static const std::set<std::string> ids = [] {
        std::set<std::string> out;
        // Taken from builtin(), so a category added there appears here too.
        for (const auto& category : builtin()) out.insert(category.id);
        return out;
    }();
    return ids;
}

}  // namespace qarn
