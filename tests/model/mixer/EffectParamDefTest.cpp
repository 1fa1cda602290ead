/*
 * Guards the table that describes each effect parameter: its key, label, unit, range, default,
 * scale, choices and description. Key lists are checked in full and selected rows field by field,
 * while general rules such as "the default lies in the range" run over every effect type. The same
 * table then drives sanitized, which decides whether a key belongs to an effect and brings its
 * value into range. JSON tests require each definition to survive a round trip and refuse
 * incomplete input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

#include "model/mixer/EffectParamDef.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// Keeps the table order, so comparing the result with a literal list checks order as well as
// content.
std::vector<std::string> keysOf(EffectType type) {
    std::vector<std::string> keys;
    for (const auto& def : EffectParamDef::defaults(type)) keys.push_back(def.key);
    return keys;
}

TEST(EffectParamDefTest, KeysPerTypeInOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(keysOf(EffectType::gain), V({"gain_db"}));
    EXPECT_EQ(keysOf(EffectType::compressor),
              V({"threshold", "ratio", "attack", "release", "knee", "detection", "oversample", "makeup"}));
    EXPECT_EQ(keysOf(EffectType::limiter), V({"threshold", "ceiling", "release", "lookahead", "oversample"}));
    EXPECT_EQ(keysOf(EffectType::optoCompressor), V({"drive", "release", "makeup"}));
    EXPECT_EQ(keysOf(EffectType::reverb), V({"room_size", "decay", "predelay", "damp_high", "width"}));
    EXPECT_EQ(keysOf(EffectType::delay),
              V({"time_ms", "time_l", "time_r", "feedback", "tone", "sync_mode", "sync_l", "sync_r", "pingpong"}));
    EXPECT_EQ(keysOf(EffectType::chorus), V({"rate_hz", "depth"}));
    EXPECT_EQ(keysOf(EffectType::flanger), V({"rate_hz", "depth", "feedback"}));
    EXPECT_EQ(keysOf(EffectType::stereoWiden), V({"width"}));
    EXPECT_EQ(keysOf(EffectType::distortion), V({"drive", "bias", "tone", "level", "character", "oversample"}));
    EXPECT_EQ(keysOf(EffectType::phaser), V({"rate_hz", "depth", "feedback"}));
    EXPECT_EQ(keysOf(EffectType::tremolo), V({"rate_hz", "depth", "waveform"}));
    // 16 bands with 5 values each; the key names are checked separately by
    // EqualiserBandsFollowTheirScheme.
    EXPECT_EQ(keysOf(EffectType::eq).size(), 80u);
}

// One expected row of the table. After type, which selects the effect, the members mirror the
// fields of EffectParamDef.
struct Spot {
    EffectType type;
    const char* key;
    const char* label;
    const char* unit;
    float minValue, maxValue, defaultValue;
    bool log, integer;
    // Display labels indexed by the parameter's value; empty for a continuous parameter.
    std::vector<std::string> choices;
    const char* description;
};

TEST(EffectParamDefTest, SpotChecksAgainstTheTable) {
    using T = EffectType;
    // The same key can mean different things per effect: oversample defaults to 0 for the
    // compressor, 2 for the limiter and 1 for distortion, and threshold reaches down to -60 in one
    // and -24 in the other. A key is therefore only meaningful together with its effect type.
    const Spot spots[] = {
        {T::gain, "gain_db", "增益", "dB", -60, 24, 0, false, false, {}, "输出增益：正数放大、负数衰减"},
        {T::compressor, "threshold", "阈值", "dB", -60, 0, -20, false, false, {}, "压缩阈值：信号超过才开始压缩"},
        {T::compressor, "attack", "启动", "ms", 0.1f, 200, 10, false, false, {}, "启动时间：压缩器响应速度"},
        // clang-format off
        {T::compressor, "detection", "检测", "", 0, 1, 0, false, true, {"峰值", "RMS"}, "检测方式：峰值（瞬态快）或 RMS（平均响度）"},
        {T::compressor, "oversample", "过采样", "", 0, 2, 0, false, true, {"关", "2x", "4x"}, "过采样倍率（降低非线性失真混叠）"},
        {T::limiter, "threshold", "阈值", "dB", -24, 0, -1, false, false, {}, "限制阈值：信号超过才开始压"},
        {T::limiter, "oversample", "过采样", "", 0, 2, 2, false, true, {"关", "2x", "4x"}, "过采样真峰值检测（捕捉样本间峰值，母带级防穿顶）"},
        {T::optoCompressor, "release", "释放", "ms", 50, 2000, 500, false, false, {}, "释放基准时长：压缩量越大释放越快（程序依赖）"},
        // clang-format on
        {T::reverb, "room_size", "房间大小", "", 0.3f, 1.5f, 1, false, false, {}, "房间大小：空间感与尾音密度"},
        {T::reverb, "damp_high", "高频阻尼", "Hz", 1000, 16000, 5000, true, false, {}, "高频阻尼截止：越低尾音越暗"},
        {T::delay, "time_ms", "时间", "ms", 1, 2000, 300, true, false, {}, "延迟时间（对数刻度；链接模式下同写左右）"},
        {T::delay, "feedback", "反馈", "", 0, 0.99f, 0.3f, false, false, {}, "反馈量：回声重复次数（过高会自激）"},
        // clang-format off
        {T::delay, "sync_r", "右音符值", "", 0, 7, 1, false, true,
         {"1/4", "1/8", "1/8.", "1/16", "1/16.", "1/32", "1/4三", "1/8三"}, "右声道同步音符值"},
        // clang-format on
        {T::delay, "pingpong", "乒乓", "", 0, 1, 0, false, true, {"关", "开"}, "乒乓延迟：回声左右交替"},
        {T::chorus, "rate_hz", "速率", "Hz", 0.1f, 10, 1.5f, true, false, {}, "调制速率（对数刻度）"},
        {T::flanger, "rate_hz", "速率", "Hz", 0.05f, 5, 0.5f, true, false, {}, "调制速率（对数刻度）"},
        // clang-format off
        {T::stereoWiden, "width", "宽度", "", 0, 2, 1, false, false, {}, "立体声展宽量（0=单声道收敛，1=原样，>1=加宽）"},
        {T::distortion, "character", "模式", "", 0, 2, 1, false, true, {"过载", "失真", "法兹"}, "失真模式"},
        {T::distortion, "oversample", "过采样", "", 0, 2, 1, false, true, {"关", "2x", "4x"}, "过采样倍率（消除高频混叠）"},
        {T::phaser, "feedback", "反馈", "", 0, 0.9f, 0.4f, false, false, {}, "反馈量：陷波锐度"},
        {T::tremolo, "waveform", "波形", "", 0, 2, 0, false, true, {"正弦", "三角", "方波"}, "颤音波形（正弦平滑/三角稍硬/方波门控）"},
        // clang-format on
        {T::eq, "band0_freq", "Band1 频率", "Hz", 20, 20000, 31, true, false, {}, "第 1 段中心频率（对数刻度）"},
        {T::eq, "band1_freq", "Band2 频率", "Hz", 20, 20000, 47, true, false, {}, "第 2 段中心频率（对数刻度）"},
        {T::eq, "band9_q", "Band10 Q值", "", 0.1f, 24, 0.7f, false, false, {}, "第 10 段品质因数（越小带宽越宽）"},
        {T::eq, "band15_freq", "Band16 频率", "Hz", 20, 20000, 16000, true, false, {}, "第 16 段中心频率（对数刻度）"},
        {T::eq, "band15_enabled", "Band16 启用", "", 0, 1, 1, false, true, {"关", "开"}, "第 16 段启用开关"},
        // clang-format off
        {T::eq, "band15_type", "Band16 类型", "", 0, 6, 0, false, true,
         {"关闭", "钟形", "低搁架", "高搁架", "低切", "高切", "陷波"}, "第 16 段滤波器类型"},
        // clang-format on
    };
    for (const Spot& s : spots) {
        // Puts a name such as the effect followed by ".ratio" in the failure output, because many
        // rows share a key.
        SCOPED_TRACE(std::string(toString(s.type)) + "." + s.key);
        const auto defs = EffectParamDef::defaults(s.type);
        // Rows are found by key, so this test does not depend on position; KeysPerTypeInOrder
        // covers that.
        auto it = std::find_if(defs.begin(), defs.end(), [&](const EffectParamDef& d) { return d.key == s.key; });
        // Has to stop the test on a miss, since the end iterator is dereferenced below.
        ASSERT_NE(it, defs.end());
        // Values are passed by position, and the three floats in a row would compile even if
        // swapped, so keep them as minimum, maximum, default.
        const EffectParamDef expected{s.key,          s.label, s.unit,    s.minValue, s.maxValue,
                                      s.defaultValue, s.log,   s.integer, s.choices,  s.description};
        EXPECT_EQ(*it, expected);
    }
}

TEST(EffectParamDefTest, EveryDefinitionIsConsistent) {
    for (EffectType type : effect_type::allCases) {
        std::set<std::string> seen;
        for (const auto& def : EffectParamDef::defaults(type)) {
            SCOPED_TRACE(def.key);
            // insert reports false in second when the key was already present.
            EXPECT_TRUE(seen.insert(def.key).second) << "duplicate key";
            // sanitized replaces a non-finite value with the default, so a default outside the
            // range would let an invalid value through.
            EXPECT_LE(def.minValue, def.defaultValue);
            EXPECT_LE(def.defaultValue, def.maxValue);
            // A choice is stored as an index into its labels, which ties the range to their
            // number: the seven filter types give 0 to 6. Adding a label means raising maxValue
            // too.
            if (!def.enumValues.empty()) {
                EXPECT_TRUE(def.isInteger);
                EXPECT_EQ(def.minValue, 0);
                EXPECT_EQ(def.maxValue, static_cast<float>(def.enumValues.size() - 1));
            }
            // Interface-only keys must stay out of the effect tables, or they would be accepted as
            // real effect parameters.
            EXPECT_FALSE(EffectParamDef::uiOnlyKeys().count(def.key));
        }
    }
}

TEST(EffectParamDefTest, EqualiserBandsFollowTheirScheme) {
    const auto defs = EffectParamDef::defaults(EffectType::eq);
    // The loops below index up to 15 * 5 + 4 = 79, so a shorter table must end the test here.
    ASSERT_EQ(defs.size(), 80u);
    EXPECT_EQ(defs.front().key, "band0_freq");
    EXPECT_EQ(defs.back().key, "band15_type");
    // The position of a suffix is its offset within a band's group of five, the same layout other
    // code uses to reach a definition by arithmetic.
    const char* suffixes[] = {"_freq", "_gain", "_q", "_enabled", "_type"};
    for (int band = 0; band < 16; ++band) {
        for (int k = 0; k < 5; ++k) {
            const auto& def = defs[static_cast<size_t>(band * 5 + k)];
            EXPECT_EQ(def.key, "band" + std::to_string(band) + suffixes[k]);
        }
        // The default frequencies exist both as an array and inside the table; this keeps the two
        // equal.
        EXPECT_EQ(defs[static_cast<size_t>(band * 5)].defaultValue,
                  EffectParamDef::eqDefaultFreqs[static_cast<size_t>(band)]);
        // A fresh equaliser: every band enabled but of type off.
        EXPECT_EQ(defs[static_cast<size_t>(band * 5 + 3)].defaultValue, 1);
        // Type 0 is off, so a new equaliser shapes nothing until a band is given a type.
        EXPECT_EQ(defs[static_cast<size_t>(band * 5 + 4)].defaultValue, 0);
    }
}

TEST(EffectParamDefTest, DelayTimeLinkStandsAlone) {
    // This switch has a full definition so it can be described like the others, but it is not
    // listed among the delay's parameters.
    const EffectParamDef& link = EffectParamDef::delayTimeLink();
    EXPECT_EQ(
        link,
        (EffectParamDef{
            "time_link", "链接左右", "", 0, 1, 1, false, true, {"关", "开"}, "链接左右延迟时间（关=分别调节左右）"}));
    EXPECT_EQ(EffectParamDef::uiOnlyKeys(), std::set<std::string>{"time_link"});
    for (EffectType type : effect_type::allCases) {
        // The delay is included in this loop: even there the link switch is refused as a
        // parameter.
        EXPECT_FALSE(EffectParamDef::sanitized("time_link", 1, type).has_value());
    }
}

TEST(EffectParamDefTest, Sanitized) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* key;
        float value;
        EffectType type;
        // Empty means the effect has no such key, which is a different outcome from a value that
        // was corrected.
        std::optional<float> expected;
    };
    // There are three outcomes. A finite value is clamped, so ratio 35 becomes 20. A non-finite
    // one becomes the default, so infinite ratio gives 4 and not the maximum of 20. An unknown key
    // gives nothing, and keys must match exactly: Ratio, band01_freq and band16_freq are all
    // refused.
    const Case cases[] = {
        {"ratio", 0.5f, EffectType::compressor, 1.0f},
        {"ratio", 35, EffectType::compressor, 20.0f},
        {"ratio", 7.5f, EffectType::compressor, 7.5f},
        {"ratio", inf, EffectType::compressor, 4.0f},
        {"ratio", -inf, EffectType::compressor, 4.0f},
        {"ratio", nan, EffectType::compressor, 4.0f},
        {"ratio", 2, EffectType::limiter, std::nullopt},
        {"Ratio", 2, EffectType::compressor, std::nullopt},
        {"feedback", 1, EffectType::delay, 0.99f},
        {"oversample", 1.4f, EffectType::compressor, 1.4f},  // not snapped to a whole number
        {"detection", 1.4f, EffectType::compressor, 1.0f},   // but still clamped to the range
        {"threshold", -50, EffectType::limiter, -24.0f},
        {"threshold", -50, EffectType::compressor, -50.0f},
        {"band15_freq", nan, EffectType::eq, 16000.0f},
        {"band3_gain", 30, EffectType::eq, 18.0f},
        {"band0_q", 0, EffectType::eq, 0.1f},
        {"band16_freq", 100, EffectType::eq, std::nullopt},
        {"band01_freq", 100, EffectType::eq, std::nullopt},
        {"band_freq", 100, EffectType::eq, std::nullopt},
        {"band3_freq", 100, EffectType::reverb, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(toString(c.type)));
        EXPECT_EQ(EffectParamDef::sanitized(c.key, c.value, c.type), c.expected);
    }
}

TEST(EffectParamDefTest, JsonRoundTripAndRequiredKeys) {
    // Between them these two effects cover logarithmic, whole-number and choice parameters.
    for (EffectType type : {EffectType::delay, EffectType::eq}) {
        for (const auto& def : EffectParamDef::defaults(type)) {
            // Going through text, not just a Json object, also exercises number formatting and the
            // non-ASCII labels.
            const std::string text = json::write(def.toJson());
            EXPECT_EQ(EffectParamDef::fromJson(json::parse(text)), def) << text;
        }
    }
    // Index 5 is detection, picked because it has choices; a definition without them would leave
    // enumValues empty.
    const Json full = EffectParamDef::defaults(EffectType::compressor)[5].toJson();
    EXPECT_EQ(full.size(), 10u);
    EXPECT_EQ(full["enumValues"], Json({"峰值", "RMS"}));
    for (const auto& [key, value] : full.items()) {
        // Each change is made on a copy, because erasing from full would disturb the iteration
        // over it.
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(EffectParamDef::fromJson(missing), JsonError) << key;
        Json nulled = full;
        // A null counts as a failure just like an absent key; neither falls back to a default.
        nulled[key] = nullptr;
        EXPECT_THROW(EffectParamDef::fromJson(nulled), JsonError) << key;
    }
    Json wrongType = full;
    // A number is not converted to a boolean, so 1 does not pass for true.
    wrongType["isInteger"] = 1;
    EXPECT_THROW(EffectParamDef::fromJson(wrongType), JsonError);
}

}  // namespace
}  // namespace qarn
