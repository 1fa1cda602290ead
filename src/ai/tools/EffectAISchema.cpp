/*
 * Writes the effect parameter table, in Chinese, that tells the model which keys and values it may
 * use. build walks the implemented effect types, adding a heading and then one parameterLine for
 * each definition, while the equaliser gets a folded description instead. rangeTag and numberText
 * supply the ranges and numbers in those lines. buildExternalSection adds a capped summary of the
 * installed effect plug-ins from cached parameter definitions, and joinedLines puts the pieces
 * together.
 */
#include "ai/tools/EffectAISchema.h"

#include <cmath>
#include <utility>
#include <vector>

#include "model/mixer/EffectParamDef.h"
#include "model/mixer/EffectType.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"
#include "plugins/InstalledPluginList.h"
#include "plugins/PluginParamCatalog.h"

namespace qarn::EffectAISchema {

namespace {

// Both limits keep the plug-in section short; the counts printed in the text still cover
// everything found.
constexpr size_t listedPlugins = 4;
constexpr size_t listedParameters = 4;

struct Heading {
    const char* chinese;
    bool hasMix;
};

// A new effect type needs an entry here. The return after the switch would otherwise give it an
// empty name and state that it has no dry/wet mix.
Heading headingOf(EffectType type) {
    switch (type) {
        case EffectType::gain: return {"增益", false};
        case EffectType::eq: return {"均衡器", false};
        case EffectType::compressor: return {"压缩器", true};
        case EffectType::limiter: return {"限制器", false};
        case EffectType::optoCompressor: return {"光学压缩", true};
        case EffectType::reverb: return {"混响", true};
        case EffectType::delay: return {"延迟", true};
        case EffectType::distortion: return {"失真", true};
        case EffectType::chorus: return {"合唱", true};
        case EffectType::flanger: return {"镶边", true};
        case EffectType::phaser: return {"移相", true};
        case EffectType::tremolo: return {"颤音", true};
        case EffectType::stereoWiden: return {"立体声展宽", false};
    }
    return {"", false};
}

// A whole value too large for 64 bits is still printed without decimals, through the fixed
// formatter.
std::string integerText(double whole) {
    if (std::optional<int64_t> n = int64FromWhole(whole)) return std::to_string(*n);
    return unicode::formatFixed(whole, 0);
}

// An integer parameter with value names is listed by index, so names A and B give "0=A 1=B" and
// its minimum and maximum are not shown. Value names on a parameter that is not an integer are
// ignored.
std::string rangeTag(const EffectParamDef& def) {
    if (def.isInteger && !def.enumValues.empty()) {
        std::string tag = "枚举：";
        for (size_t i = 0; i < def.enumValues.size(); ++i) {
            if (i) tag += ' ';
            tag += std::to_string(i) + "=" + def.enumValues[i];
        }
        return tag;
    }
    if (def.isInteger)
        return "整数 " + integerText(std::trunc(double(def.minValue))) + ".." +
               integerText(std::trunc(double(def.maxValue)));
    return "连续 " + numberText(def.minValue) + ".." + numberText(def.maxValue);
}

// Sixteen bands with five fields each would take 80 lines, so one pattern with N stands for them
// all. Just the default frequencies come from EffectParamDef; the other ranges, defaults and type
// numbers are written out here and have to be changed by hand together with the definitions.
std::vector<std::string> equaliserLines() {
    std::string freqs;
    for (float f : EffectParamDef::eqDefaultFreqs) {
        if (!freqs.empty()) freqs += ',';
        freqs += numberText(f);
    }
    return {
        "  band0..band15 十六段同构（N=0..15，各段默认频率对数铺开：" + freqs + "）",
        "  bandN_freq 频率 Hz 默认=各段对数默认 | 连续 20..20000，对数刻度（第 N+1 段中心频率）",
        "  bandN_gain 增益 dB 默认=0 | 连续 -18..18（第 N+1 段增益）",
        "  bandN_q Q值 默认=0.7 | 连续 0.1..24（品质因数，越小带宽越宽）",
        "  bandN_type 类型 默认=0 | 枚举：0=关闭 1=钟形 2=低搁架 3=高搁架 4=低切 5=高切 6=陷波（写 bandN_type 为非 0 "
        "类型时连带写 bandN_enabled=1）",
        "  bandN_enabled 启用 默认=1 | 枚举：0=关 1=开",
    };
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

// For a logarithmic value from 20 to 20000 with unit Hz and default 440.5, the part after the
// label reads " Hz 默认=440.50 | 对数刻度，连续 20..20000". An empty unit or description leaves out its
// part, separator included.
std::string parameterLine(const EffectParamDef& def) {
    std::string line = "  " + def.key + " " + def.label;
    if (!def.unit.empty()) line += " " + def.unit;
    line += " 默认=" + numberText(def.defaultValue) + " | ";
    if (def.isLogarithmic) line += "对数刻度，";
    line += rangeTag(def);
    if (!def.description.empty()) line += "（" + def.description + "）";
    return line;
}

std::string numberText(double value) {
    // Infinity equals its own truncation, so without the finite test it would take the integer
    // path.
    if (std::isfinite(value) && value == std::trunc(value)) return integerText(value);
    return unicode::formatFixed(value, 2);
}

std::string build() {
    std::vector<std::string> lines{"【效果器参数表·自动生成·权威】"};
    for (EffectType type : effect_type::implemented) {
        Heading heading = headingOf(type);
        lines.push_back(std::string(toString(type)) + "（" + heading.chinese + "，" +
                        (heading.hasMix ? "支持干湿比" : "无干湿比") + "）");
        if (type == EffectType::eq) {
            for (std::string& line : equaliserLines()) lines.push_back(std::move(line));
            continue;
        }
        for (const EffectParamDef& def : EffectParamDef::defaults(type)) {
            // Keys meant for the interface alone are left out, so the model is not offered them.
            if (EffectParamDef::uiOnlyKeys().count(def.key)) continue;
            lines.push_back(parameterLine(def));
        }
    }
    std::string external = buildExternalSection();
    // The section arrives already joined and begins with a line break; the one joinedLines puts
    // before it completes the blank line.
    if (!external.empty()) lines.push_back(std::move(external));
    return joinedLines(lines);
}

std::string buildExternalSection() {
    std::vector<PluginDescriptor> effects;
    for (PluginDescriptor& plugin : InstalledPluginList::currentPlugins())
        if (!plugin.isInstrument) effects.push_back(std::move(plugin));
    if (effects.empty()) return "";

    std::vector<std::string> lines{"",
                                   "【已安装第三方效果器·自动生成·摘要】（moduleIndex 定位后 key=参数 ID "
                                   "数字串；干湿/旁通同内置语义；全量参数可要求列出）"};
    for (size_t i = 0; i < effects.size() && i < listedPlugins; ++i) {
        const PluginDescriptor& plugin = effects[i];
        // Looked up by identifier and version in the cache for the plug-in's format.
        std::vector<EffectParamDef> params =
            PluginParamCatalog::shared(plugin.format)->cachedDefs(plugin.id, plugin.version);
        lines.push_back("- " + plugin.name + "（" + plugin.manufacturerName + "，" +
                        (plugin.format == PluginFormat::au ? "AU" : "VST3") + "，指纹 " + plugin.id + "，" +
                        std::to_string(params.size()) + " 参数）");
        // A plug-in without known parameters keeps its heading, followed by a line saying that mix
        // and bypass can still be set.
        if (params.empty()) {
            lines.push_back("  无参数信息——可调干湿比/旁通");
            continue;
        }
        std::string items;
        for (size_t p = 0; p < params.size() && p < listedParameters; ++p) {
            const EffectParamDef& def = params[p];
            if (p) items += "; ";
            items += "  " + def.key + "=" + def.label + " " + numberText(def.minValue) + ".." +
                     numberText(def.maxValue) + def.unit;
        }
        lines.push_back(std::move(items));
    }
    // With six effect plug-ins, four are described and this line reports the other 2.
    if (effects.size() > listedPlugins)
        lines.push_back("（另有 " + std::to_string(effects.size() - listedPlugins) + " 枚——需要时列出）");
    return joinedLines(lines);
}

}  // namespace qarn::EffectAISchema
