/*
 * Answers questions about MIDI controllers from static tables built on first use. One row table
 * feeds both the alias map and the display-name map, so a controller added there is known to both;
 * the on/off set and the two family tables are kept separately and need their own entries. A name
 * is looked up after the same folding that the alias map applies to its keys, so the two sides
 * must keep sharing `normalized`. An unknown name gives nothing, whereas an unknown number still
 * gets a generated label.
 */
#include "edit/CCControllerCatalog.h"

#include <algorithm>

#include "platform/Unicode.h"

namespace qarn::CCControllerCatalog {

namespace {

struct Row {
    uint8_t controller;
    const char* displayName;
    std::vector<const char*> aliases;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {1, "调制轮", {"modulation", "mod", "modwheel", "调制", "调制轮"}},
        {2, "呼吸", {"breath", "breathcontroller", "呼吸"}},
        {7, "音量", {"volume", "音量"}},
        {8, "平衡", {"balance", "平衡"}},
        {10, "声像", {"pan", "声像"}},
        {11, "表情", {"expression", "表情"}},
        {64, "延音踏板", {"sustain", "sustainpedal", "damper", "pedal", "延音", "延音踏板", "踏板"}},
        {65, "滑音", {"portamento", "滑音"}},
        {66, "延音(选择性)", {"sostenuto", "延音选择性"}},
        {67, "柔音踏板", {"soft", "softpedal", "柔音", "柔音踏板"}},
        {68, "连音", {"legato", "legatotime", "连音"}},
        {71, "泛音", {"resonance", "泛音"}},
        {72, "释音", {"release", "releasetime", "释音"}},
        {73, "起音", {"attack", "attacktime", "起音"}},
        {74, "亮度", {"brightness", "filter", "filtercutoff", "亮度", "滤波"}},
        {91, "混响深度", {"reverb", "reverbdepth", "混响"}},
        {92, "颤音深度", {"tremolo", "tremolodepth", "颤音"}},
        {93, "合唱深度", {"chorus", "chorusdepth", "合唱"}},
        {95, "相位深度", {"phaser", "phaserdepth", "相位"}},
    };
    return table;
}

// Lower-cased, letters and numbers only (Chinese characters are letters).
std::string normalized(std::string_view name) {
    // Lower-casing comes first, so the offsets below index the lower-cased copy, whose byte length
    // may differ from the input's. "Mod-Wheel" becomes "modwheel".
    const std::string lower = unicode::lowercased(name);
    std::string out;
    for (size_t offset = 0; offset < lower.size();) {
        const unicode::DecodedCodePoint cp = unicode::decodeUTF8(lower, offset);
        // A zero length would leave the offset where it is and loop forever.
        if (cp.length == 0) break;
        if (cp.valid && (unicode::isLetter(cp.value) || unicode::isNumeric(cp.value)))
            out.append(lower, offset, cp.length);
        offset += cp.length;
    }
    return out;
}

}  // namespace

const std::map<std::string, uint8_t, std::less<>>& aliases() {
    static const std::map<std::string, uint8_t, std::less<>> table = [] {
        std::map<std::string, uint8_t, std::less<>> map;
        for (const Row& row : rows()) {
            for (const char* alias : row.aliases) {
                // emplace keeps the first entry, so an alias listed in two rows would belong to
                // the earlier row.
                map.emplace(alias, row.controller);
                const std::string folded = normalized(alias);
                // An alias containing spaces or punctuation is stored under its folded spelling as
                // well, because `controllerNumber` looks up the folded name first.
                if (folded != unicode::lowercased(alias)) map.emplace(folded, row.controller);
            }
        }
        return map;
    }();
    return table;
}

const std::map<uint8_t, std::string>& displayNames() {
    static const std::map<uint8_t, std::string> table = [] {
        std::map<uint8_t, std::string> map;
        for (const Row& row : rows()) map.emplace(row.controller, row.displayName);
        return map;
    }();
    return table;
}

const std::set<uint8_t>& toggleControllers() {
    static const std::set<uint8_t> set{64, 65, 66, 67, 68};
    return set;
}

// The order within a list matters: `compatibility` hands the list out unchanged as the suggestion.
// An empty list still makes the family known, but recommends nothing for it.
const std::map<std::string, std::vector<uint8_t>, std::less<>>& recommendedByFamily() {
    static const std::map<std::string, std::vector<uint8_t>, std::less<>> table{
        {"keyboard", {64, 66, 67, 11, 7, 1}},
        {"strings", {11, 7, 1, 74}},
        {"brass", {11, 2, 7}},
        {"guitar", {11, 7, 1, 74}},
        {"bass", {7, 11, 1}},
        {"synth", {1, 74, 7, 11, 65}},
        {"drum", {}},
        {"percussion", {}},
        {"vocal", {11, 7}},
    };
    return table;
}

const std::map<std::string, std::set<uint8_t>, std::less<>>& incompatibleByFamily() {
    static const std::map<std::string, std::set<uint8_t>, std::less<>> table{
        {"drum", {64, 66, 67}},
        {"percussion", {64, 66, 67}},
        {"vocal", {64, 66, 67}},
    };
    return table;
}

std::optional<uint8_t> controllerNumber(std::string_view name) {
    const std::string trimmed = unicode::trimmed(name);
    // At most three digits reach std::stoi, so it can neither throw nor overflow. "064" gives 64;
    // "128" gives nothing and does not go on to the aliases.
    if (!trimmed.empty() && trimmed.size() <= 3 &&
        std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int number = std::stoi(trimmed);
        if (number <= 127) return static_cast<uint8_t>(number);
        return std::nullopt;
    }
    const auto& table = aliases();
    if (auto it = table.find(normalized(name)); it != table.end()) return it->second;
    // The second lookup uses the untrimmed, merely lower-cased name, so it can match only an alias
    // spelled exactly that way.
    if (auto it = table.find(unicode::lowercased(name)); it != table.end()) return it->second;
    return std::nullopt;
}

std::string displayName(uint8_t controller) {
    const auto& table = displayNames();
    if (auto it = table.find(controller); it != table.end()) return it->second;
    return "CC" + std::to_string(controller);
}

bool isToggleController(uint8_t controller) { return toggleControllers().count(controller) != 0; }

bool isRecordable(uint8_t controller) { return controller >= 1 && controller <= 119 && controller != 32; }

// The limit is applied before the division: 8192 gives 64 and 16383 gives 127, while an unlimited
// 65535 would give 511, which does not fit the return type.
uint8_t pitchBendCCValue(uint16_t value14Bit) {
    return static_cast<uint8_t>(std::min<uint16_t>(value14Bit, 16383) / 128);
}

// Incompatibility is tested before the recommendations, so it wins if a controller is in both
// tables. Family keys are matched exactly, including case. For "drum", controller 64 is
// incompatible and 7 is not recommended, with an empty list; for "brass", controller 1 is not
// recommended and comes with 11, 2, 7. An unknown family also gives not recommended with an empty
// list.
Compatibility compatibility(uint8_t controller, const std::optional<std::string>& family) {
    if (!family) return Compatible{};
    const auto& incompatible = incompatibleByFamily();
    if (auto it = incompatible.find(*family); it != incompatible.end() && it->second.count(controller))
        return Incompatible{};
    const auto& recommended = recommendedByFamily();
    auto it = recommended.find(*family);
    if (it == recommended.end()) return NotRecommended{};
    if (std::find(it->second.begin(), it->second.end(), controller) != it->second.end()) return Compatible{};
    return NotRecommended{it->second};
}

}  // namespace qarn::CCControllerCatalog
