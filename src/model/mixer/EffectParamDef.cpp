/*
 * Holds the parameter tables of the built-in effects and answers questions from them: the full
 * list for a type, or a legal value for one key. Most effects have one table row per parameter,
 * while the equaliser has five row templates that are expanded for sixteen bands. defaults builds
 * owned definitions from these rows, and sanitized searches the same rows directly, so both agree
 * on ranges and defaults. The remaining functions store, read and compare single definitions,
 * including ones that did not come from the tables.
 */
#include "model/mixer/EffectParamDef.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <span>

#include "model/mixer/TextRules.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using Choices = std::span<const char* const>;

// In this and the following choice lists the position is the parameter's numeric value. Reordering
// entries would change what stored numbers mean, and a row's maximum must equal the list length
// minus one.
constexpr const char* kOffOn[] = {"关", "开"};
constexpr const char* kOversample[] = {"关", "2x", "4x"};
constexpr const char* kDetection[] = {"峰值", "RMS"};
// Eight entries for the range 0 to 7; the delay's default of 1 selects "1/8".
constexpr const char* kSyncNotes[] = {"1/4", "1/8", "1/8.", "1/16", "1/16.", "1/32", "1/4三", "1/8三"};
constexpr const char* kCharacter[] = {"过载", "失真", "法兹"};
constexpr const char* kWaveform[] = {"正弦", "三角", "方波"};
// The display names of the equaliser band types, in their numeric order.
constexpr const char* kBandTypes[] = {"关闭", "钟形", "低搁架", "高搁架", "低切", "高切", "陷波"};

// One table line, kept as pointers to literals and a view of a static choice list, so the table
// owns no strings. makeDef copies it into an EffectParamDef.
struct Row {
    EffectType type;
    const char* key;
    const char* label;
    const char* unit;
    float minValue;
    float maxValue;
    float defaultValue;
    bool isLogarithmic;
    bool isInteger;
    Choices choices;
    const char* description;
};

// Names for the two adjacent flags in the rows, scale first and number kind second. All four are
// plain bools, so the compiler does not notice when they are swapped.
constexpr bool LOG = true, LIN = false, INT = true, REAL = false;
using T = EffectType;

// The parameter table of every built-in effect but the equaliser, grouped by type, each group in
// the order its readers list the parameters. The equaliser's eighty rows come from kEqBandRows.
const Row kRows[] = {
    {T::gain, "gain_db", "增益", "dB", -60, 24, 0, LIN, REAL, {}, "输出增益：正数放大、负数衰减"},

    {T::compressor, "threshold", "阈值", "dB", -60, 0, -20, LIN, REAL, {}, "压缩阈值：信号超过才开始压缩"},
    {T::compressor, "ratio", "压缩比", ":1", 1, 20, 4, LIN, REAL, {}, "压缩比（1=不压缩）"},
    {T::compressor, "attack", "启动", "ms", 0.1f, 200, 10, LIN, REAL, {}, "启动时间：压缩器响应速度"},
    {T::compressor, "release", "释放", "ms", 10, 1000, 100, LIN, REAL, {}, "释放时间：压缩器恢复速度"},
    {T::compressor, "knee", "膝宽", "dB", 0, 12, 6, LIN, REAL, {}, "膝宽：阈值附近过渡的软硬程度"},
    {T::compressor, "detection", "检测", "", 0, 1, 0, LIN, INT, kDetection,
     "检测方式：峰值（瞬态快）或 RMS（平均响度）"},
    {T::compressor, "oversample", "过采样", "", 0, 2, 0, LIN, INT, kOversample, "过采样倍率（降低非线性失真混叠）"},
    {T::compressor, "makeup", "补偿", "dB", 0, 24, 0, LIN, REAL, {}, "补偿增益：压缩后补回音量"},

    {T::limiter, "threshold", "阈值", "dB", -24, 0, -1, LIN, REAL, {}, "限制阈值：信号超过才开始压"},
    {T::limiter, "ceiling", "上限", "dB", -12, 0, -1, LIN, REAL, {}, "输出上限：低于阈值时按它压，保证不穿顶"},
    {T::limiter, "release", "释放", "ms", 10, 1000, 100, LIN, REAL, {}, "释放时间：压完恢复原音量的速度"},
    // clang-format off
    {T::limiter, "lookahead", "预延迟", "ms", 0, 20, 5, LIN, REAL, {}, "预延迟：提前看到峰值再压，瞬态不穿顶（增加延迟）"},
    {T::limiter, "oversample", "过采样", "", 0, 2, 2, LIN, INT, kOversample, "过采样真峰值检测（捕捉样本间峰值，母带级防穿顶）"},

    {T::optoCompressor, "drive", "驱动", "dB", -6, 6, 0, LIN, REAL, {}, "光学压感：等效压低压缩阈值（越大压得越狠）"},
    {T::optoCompressor, "release", "释放", "ms", 50, 2000, 500, LIN, REAL, {}, "释放基准时长：压缩量越大释放越快（程序依赖）"},
    // clang-format on
    {T::optoCompressor, "makeup", "补偿", "dB", 0, 24, 0, LIN, REAL, {}, "补偿增益：压缩后补回音量"},

    {T::reverb, "room_size", "房间大小", "", 0.3f, 1.5f, 1, LIN, REAL, {}, "房间大小：空间感与尾音密度"},
    {T::reverb, "decay", "衰减", "s", 0.1f, 10, 2, LIN, REAL, {}, "混响衰减时长（RT60 近似）"},
    {T::reverb, "predelay", "预延迟", "ms", 0, 200, 20, LIN, REAL, {}, "预延迟：直达声与混响起点的间隔"},
    {T::reverb, "damp_high", "高频阻尼", "Hz", 1000, 16000, 5000, LOG, REAL, {}, "高频阻尼截止：越低尾音越暗"},
    {T::reverb, "width", "宽度", "", 0, 1, 1, LIN, REAL, {}, "立体声宽度"},

    {T::delay, "time_ms", "时间", "ms", 1, 2000, 300, LOG, REAL, {}, "延迟时间（对数刻度；链接模式下同写左右）"},
    {T::delay, "time_l", "左时间", "ms", 1, 2000, 300, LOG, REAL, {}, "左声道延迟时间（对数刻度）"},
    {T::delay, "time_r", "右时间", "ms", 1, 2000, 300, LOG, REAL, {}, "右声道延迟时间（对数刻度）"},
    {T::delay, "feedback", "反馈", "", 0, 0.99f, 0.3f, LIN, REAL, {}, "反馈量：回声重复次数（过高会自激）"},
    {T::delay, "tone", "音色", "Hz", 200, 12000, 3000, LOG, REAL, {}, "反馈回路音色：低通截止频率"},
    {T::delay, "sync_mode", "节拍同步", "", 0, 1, 0, LIN, INT, kOffOn, "延迟时间按节拍同步开关"},
    {T::delay, "sync_l", "左音符值", "", 0, 7, 1, LIN, INT, kSyncNotes, "左声道同步音符值"},
    {T::delay, "sync_r", "右音符值", "", 0, 7, 1, LIN, INT, kSyncNotes, "右声道同步音符值"},
    {T::delay, "pingpong", "乒乓", "", 0, 1, 0, LIN, INT, kOffOn, "乒乓延迟：回声左右交替"},

    {T::chorus, "rate_hz", "速率", "Hz", 0.1f, 10, 1.5f, LOG, REAL, {}, "调制速率（对数刻度）"},
    {T::chorus, "depth", "深度", "", 0, 1, 0.4f, LIN, REAL, {}, "调制深度"},

    {T::flanger, "rate_hz", "速率", "Hz", 0.05f, 5, 0.5f, LOG, REAL, {}, "调制速率（对数刻度）"},
    {T::flanger, "depth", "深度", "", 0, 1, 0.6f, LIN, REAL, {}, "调制深度"},
    {T::flanger, "feedback", "反馈", "", 0, 0.9f, 0.5f, LIN, REAL, {}, "反馈量：梳状滤波强度"},

    {T::stereoWiden, "width", "宽度", "", 0, 2, 1, LIN, REAL, {}, "立体声展宽量（0=单声道收敛，1=原样，>1=加宽）"},

    {T::distortion, "drive", "驱动", "", 0, 1, 0.5f, LIN, REAL, {}, "驱动量：失真强度"},
    {T::distortion, "bias", "偏置", "", 0, 1, 0.5f, LIN, REAL, {}, "偏置：波形不对称度"},
    {T::distortion, "tone", "音色", "", 0, 1, 0.6f, LIN, REAL, {}, "音色明暗"},
    {T::distortion, "level", "音量", "dB", -24, 12, 0, LIN, REAL, {}, "失真后输出音量"},
    {T::distortion, "character", "模式", "", 0, 2, 1, LIN, INT, kCharacter, "失真模式"},
    {T::distortion, "oversample", "过采样", "", 0, 2, 1, LIN, INT, kOversample, "过采样倍率（消除高频混叠）"},

    {T::phaser, "rate_hz", "速率", "Hz", 0.05f, 8, 0.5f, LOG, REAL, {}, "扫频速率（对数刻度）"},
    {T::phaser, "depth", "深度", "", 0, 1, 0.6f, LIN, REAL, {}, "扫频深度"},
    {T::phaser, "feedback", "反馈", "", 0, 0.9f, 0.4f, LIN, REAL, {}, "反馈量：陷波锐度"},

    {T::tremolo, "rate_hz", "速率", "Hz", 0.1f, 20, 5, LOG, REAL, {}, "颤音速率（对数刻度）"},
    {T::tremolo, "depth", "深度", "", 0, 1, 0.5f, LIN, REAL, {}, "颤音深度"},
    {T::tremolo, "waveform", "波形", "", 0, 2, 0, LIN, INT, kWaveform, "颤音波形（正弦平滑/三角稍硬/方波门控）"},
};

// One equaliser band: key "band<i><suffix>", label "Band<n><label>", description "第 <n><desc>".
// A NaN default stands for the band's entry of eqDefaultFreqs.
struct BandRow {
    // Includes the leading underscore. parseBandKey compares it with everything after the digits.
    const char* keySuffix;
    const char* labelSuffix;
    const char* unit;
    float minValue;
    float maxValue;
    // Must be read through bandDefault, since NaN is a marker here and not a usable value.
    float defaultValue;
    bool isLogarithmic;
    bool isInteger;
    Choices choices;
    const char* descriptionSuffix;
};

// The order of these five rows is the order of parameters within each band in defaults. The type
// row ends at 6, the number of the notch, so a new band type needs a higher maximum and another
// name in kBandTypes.
const BandRow kEqBandRows[] = {
    {"_freq", " 频率", "Hz", 20, 20000, NAN, LOG, REAL, {}, " 段中心频率（对数刻度）"},
    {"_gain", " 增益", "dB", -18, 18, 0, LIN, REAL, {}, " 段增益"},
    {"_q", " Q值", "", 0.1f, 24, 0.7f, LIN, REAL, {}, " 段品质因数（越小带宽越宽）"},
    {"_enabled", " 启用", "", 0, 1, 1, LIN, INT, kOffOn, " 段启用开关"},
    {"_type", " 类型", "", 0, 6, 0, LIN, INT, kBandTypes, " 段滤波器类型"},
};

// Must not exceed the size of eqDefaultFreqs, which bandDefault indexes without a check.
constexpr int kEqBands = 16;

float bandDefault(const BandRow& row, int band) {
    // isnan is needed because NaN compares unequal even to itself. For band 0 the frequency row
    // gives 31, while the gain row keeps its own 0.
    return std::isnan(row.defaultValue) ? EffectParamDef::eqDefaultFreqs[static_cast<size_t>(band)] : row.defaultValue;
}

// An empty view gives an empty list, which is how a parameter without named choices appears.
std::vector<std::string> choiceList(Choices choices) { return {choices.begin(), choices.end()}; }

EffectParamDef makeDef(const Row& row) {
    // The values are matched to the fields by position, so this order must follow the member order
    // of EffectParamDef. The same holds for makeBandDef.
    return {row.key,           row.label,     row.unit,
            row.minValue,      row.maxValue,  row.defaultValue,
            row.isLogarithmic, row.isInteger, choiceList(row.choices),
            row.description};
}

EffectParamDef makeBandDef(const BandRow& row, int band) {
    // Keys count bands from 0 and visible text counts from 1: band 3 gets the key "band3_freq" and
    // a label starting with "Band4".
    const std::string i = std::to_string(band);
    const std::string n = std::to_string(band + 1);
    return {"band" + i + row.keySuffix,
            "Band" + n + row.labelSuffix,
            row.unit,
            row.minValue,
            row.maxValue,
            bandDefault(row, band),
            row.isLogarithmic,
            row.isInteger,
            choiceList(row.choices),
            "第 " + n + row.descriptionSuffix};
}

// Splits "band<i><suffix>" with i written as the table writes it (no sign, no leading zero).
bool parseBandKey(std::string_view key, int& band, const BandRow*& row) {
    // substr from position 0 cannot throw, so a key shorter than four characters simply fails the
    // comparison.
    if (key.substr(0, 4) != "band") return false;
    size_t pos = 4;
    size_t digitsEnd = pos;
    while (digitsEnd < key.size() && key[digitsEnd] >= '0' && key[digitsEnd] <= '9') ++digitsEnd;
    const size_t digits = digitsEnd - pos;
    // "band0_q" passes this test and "band03_q" does not, which leaves one spelling per band. The
    // limit of two digits also keeps the index at 99 or less, so the sum below cannot overflow.
    if (digits == 0 || digits > 2 || (digits == 2 && key[pos] == '0')) return false;
    int index = 0;
    for (size_t k = pos; k < digitsEnd; ++k) index = index * 10 + (key[k] - '0');
    // "band15_q" is the last band accepted; "band16_q" is refused.
    if (index >= kEqBands) return false;
    const std::string_view suffix = key.substr(digitsEnd);
    for (const BandRow& candidate : kEqBandRows) {
        if (suffix == candidate.keySuffix) {
            // The outputs are written only on success; on false the caller's values are untouched.
            band = index;
            row = &candidate;
            return true;
        }
    }
    return false;
}

float sanitize(float value, float minValue, float maxValue, float defaultValue) {
    // Must run before the clamping: NaN would fail both comparisons and pass through, and an
    // infinity would end at a limit instead of the default.
    if (!std::isfinite(value)) return defaultValue;
    if (value < minValue) value = minValue;
    if (value > maxValue) value = maxValue;
    return value;
}

}  // namespace

const std::set<std::string>& EffectParamDef::uiOnlyKeys() {
    // Holds the key of delayTimeLink; the two spellings must stay equal for that parameter to be
    // recognised as belonging to the interface.
    static const std::set<std::string> keys{"time_link"};
    return keys;
}

const EffectParamDef& EffectParamDef::delayTimeLink() {
    // Range 0 to 1 with default 1, so the two delay times start out linked. Because it is absent
    // from kRows, sanitized returns nothing for "time_link".
    static const EffectParamDef def{
        "time_link", "链接左右", "", 0, 1, 1, false, true, {"关", "开"}, "链接左右延迟时间（关=分别调节左右）"};
    return def;
}

std::vector<EffectParamDef> EffectParamDef::defaults(EffectType type) {
    std::vector<EffectParamDef> defs;
    if (type == EffectType::eq) {
        // 16 bands of 5 rows, 80 entries, so the list grows without reallocating.
        defs.reserve(kEqBands * std::size(kEqBandRows));
        // All five parameters of one band come before those of the next, so band b starts at
        // position 5 * b.
        for (int band = 0; band < kEqBands; ++band) {
            for (const BandRow& row : kEqBandRows) defs.push_back(makeBandDef(row, band));
        }
        return defs;
    }
    // A type without rows gives an empty list.
    for (const Row& row : kRows) {
        if (row.type == type) defs.push_back(makeDef(row));
    }
    return defs;
}

std::optional<float> EffectParamDef::sanitized(std::string_view key, float value, EffectType type) {
    if (type == EffectType::eq) {
        int band = 0;
        const BandRow* row = nullptr;
        // Parsing the key avoids building the 80 definitions for one lookup. "band0_freq" with 5
        // gives 20, "band2_gain" with 30 gives 18, and "band0_freq" with NaN gives 31.
        if (!parseBandKey(key, band, row)) return std::nullopt;
        return sanitize(value, row->minValue, row->maxValue, bandDefault(*row, band));
    }
    // Type and key must both match because keys recur with different ranges: "release" at 1500
    // becomes 1000 for the compressor but stays 1500 for the opto compressor.
    for (const Row& row : kRows) {
        if (row.type == type && key == row.key) return sanitize(value, row.minValue, row.maxValue, row.defaultValue);
    }
    return std::nullopt;
}

Json EffectParamDef::toJson() const {
    // The key names must match those in fromJson, which requires them.
    Json j = Json::object();
    j["key"] = key;
    j["label"] = label;
    j["unit"] = unit;
    j["minValue"] = json::fromFloat(minValue);
    j["maxValue"] = json::fromFloat(maxValue);
    j["defaultValue"] = json::fromFloat(defaultValue);
    j["isLogarithmic"] = isLogarithmic;
    j["isInteger"] = isInteger;
    j["enumValues"] = enumValues;
    j["description"] = description;
    return j;
}

EffectParamDef EffectParamDef::fromJson(const Json& json, const std::string& path) {
    // The path goes to the reader to say where in the document this object sits. Range and default
    // are taken as read, with no check that they fit together.
    const JsonReader r(json, path);
    EffectParamDef def;
    def.key = r.require<std::string>("key");
    def.label = r.require<std::string>("label");
    def.unit = r.require<std::string>("unit");
    def.minValue = r.require<float>("minValue");
    def.maxValue = r.require<float>("maxValue");
    def.defaultValue = r.require<float>("defaultValue");
    def.isLogarithmic = r.require<bool>("isLogarithmic");
    def.isInteger = r.require<bool>("isInteger");
    def.enumValues = r.list<std::string>("enumValues", true);
    def.description = r.require<std::string>("description");
    return def;
}

bool EffectParamDef::operator==(const EffectParamDef& other) const {
    using text_rules::canonicallyEqual;
    // Numbers must match exactly, so a definition holding a NaN is not equal even to its own copy.
    // The list sizes are compared here so that the loop below can index both lists.
    if (!canonicallyEqual(key, other.key) || !canonicallyEqual(label, other.label) ||
        !canonicallyEqual(unit, other.unit) || minValue != other.minValue || maxValue != other.maxValue ||
        defaultValue != other.defaultValue || isLogarithmic != other.isLogarithmic || isInteger != other.isInteger ||
        enumValues.size() != other.enumValues.size()) {
        return false;
    }
    for (size_t i = 0; i < enumValues.size(); ++i) {
        // Choices are compared position by position, since the position is the value; the same
        // names in another order make a different parameter.
        if (!canonicallyEqual(enumValues[i], other.enumValues[i])) return false;
    }
    return canonicallyEqual(description, other.description);
}

}  // namespace qarn
