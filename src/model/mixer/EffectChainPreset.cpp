/*
 * Builds the ready-made insert chains in memory and hands them out as a list, by lookup or as
 * slots ready for insertion. The list is made on the first call to builtIns and stays unchanged
 * until the program ends, so references to it remain valid. builtIn returns a copy that still
 * carries the list's slot identifiers; code that adds slots to a project takes them from
 * freshSlots.
 */
#include "model/mixer/EffectChainPreset.h"

#include "model/mixer/TextRules.h"

namespace qarn {
namespace {

// Band numbers in the keys count from 0, so "band1" is the second band. Type 2 is a low shelf and
// 3 a high shelf in EQCurveModel::BandType. A Q left out reads as EffectEQBandParams::defaultQ.
EffectParamMap vocalEQ() {
    return {
        {"band1_freq", 80},    {"band1_gain", -3},    {"band1_type", 2},  {"band3_freq", 250},
        {"band3_gain", -2},    {"band11_freq", 3000}, {"band11_gain", 4}, {"band11_q", 1.5f},
        {"band14_freq", 8000}, {"band14_gain", 2},    {"band14_type", 3},
    };
}

EffectParamMap masterEQ() {
    return {
        {"band1_freq", 60}, {"band1_gain", -1},     {"band1_type", 2},     {"band3_freq", 250},
        {"band3_gain", -1}, {"band3_q", 0.8f},      {"band12_freq", 4000}, {"band12_gain", 1.5f},
        {"band12_q", 0.8f}, {"band14_freq", 12000}, {"band14_gain", 1.5f}, {"band14_type", 3},
    };
}

std::vector<EffectChainPreset> makeBuiltIns() {
    using T = EffectType;
    // This slot constructor adds no factory values, so a slot holds just the parameters listed.
    // The number after them is the mix, such as 0.22 for the vocal bus reverb.
    return {
        {"vocal-presence",
         "人声增亮",
         "人声增亮：低频收、3kHz 提亮、高频加气声，轻压缩保密度",
         {
             EffectSlot(T::eq, vocalEQ(), 1),
             EffectSlot(T::compressor,
                        {{"threshold", -18}, {"ratio", 3}, {"attack", 5}, {"release", 50}, {"knee", 6}, {"makeup", 3}},
                        1),
         }},
        {"vocal-bus",
         "人声总线",
         "人声总线：压缩稳姿态、四点 EQ 塑形、FDN 混响 22% 湿贴空间",
         {
             EffectSlot(
                 T::compressor,
                 {{"threshold", -20}, {"ratio", 3}, {"attack", 15}, {"release", 400}, {"knee", 8}, {"makeup", 4}}, 1),
             EffectSlot(T::eq, vocalEQ(), 1),
             EffectSlot(T::reverb,
                        {{"room_size", 0.8f}, {"decay", 0.9f}, {"predelay", 20}, {"damp_high", 5500}, {"width", 1}},
                        0.22f),
         }},
        {"master-bus",
         "主总线母带",
         "主总线母带：微 EQ 修形、2:1 胶水压缩、-1dB 限制器封顶",
         {
             EffectSlot(T::eq, masterEQ(), 1),
             EffectSlot(
                 T::compressor,
                 {{"threshold", -14}, {"ratio", 2}, {"attack", 30}, {"release", 150}, {"knee", 6}, {"makeup", 2}}, 1),
             EffectSlot(T::limiter, {{"threshold", -1}, {"ceiling", -1}, {"release", 100}}, 1),
         }},
        {"aurora-space",
         "极光空间",
         "极光空间：FDN 大厅混响——大房间、2.7s 衰减、暖阻尼、40% 湿",
         {
             EffectSlot(T::reverb,
                        {{"room_size", 1.3f}, {"decay", 2.7f}, {"predelay", 24}, {"damp_high", 4500}, {"width", 1}},
                        0.4f),
         }},
    };
}

}  // namespace

const std::vector<EffectChainPreset>& EffectChainPreset::builtIns() {
    static const std::vector<EffectChainPreset> presets = makeBuiltIns();
    return presets;
}

std::optional<EffectChainPreset> EffectChainPreset::builtIn(std::string_view named) {
    const std::string query = text_rules::trimmingBlanks(named);
    for (const EffectChainPreset& preset : builtIns()) {
        // The first match in list order wins.
        if (text_rules::canonicallyEqual(preset.name, query) || text_rules::equalIgnoringCase(preset.id, query))
            return preset;
    }
    return std::nullopt;
}

std::vector<EffectSlot> EffectChainPreset::freshSlots() const {
    std::vector<EffectSlot> out = slots;
    // Parameters, kind, mix and enabled state stay as copied; only the identity is replaced.
    for (EffectSlot& slot : out) slot.id = UUID::random();
    return out;
}

bool EffectChainPreset::operator==(const EffectChainPreset& other) const {
    return text_rules::canonicallyEqual(id, other.id) && text_rules::canonicallyEqual(name, other.name) &&
           text_rules::canonicallyEqual(intent, other.intent) && slots == other.slots;
}

}  // namespace qarn
