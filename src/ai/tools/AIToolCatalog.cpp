/*
 * Defines the tools offered to the model and turns a whitelist into the JSON list of the tools it
 * names. The first call to catalog builds the definitions, their JSON objects and the name indexes
 * together, and they stay unchanged from then on. A whitelist becomes a key with one bit per
 * catalogue position, and toolsFor picks the objects whose bits are set. For text output,
 * serialised looks the same key up in a cache behind a mutex and writes the list only on a miss.
 * Positions in the specs list tie these parts together.
 */
#include "ai/tools/AIToolCatalog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/tools/AIPresetSetScope.h"
#include "ai/tools/AITrackPresetTarget.h"
#include "model/mixer/EffectChainPreset.h"
#include "model/mixer/EffectType.h"

namespace qarn {

namespace ai_tool_catalog_detail {

// One parameter of a tool. An empty optional means the matching schema key is left out by
// paramJSON, not written as null.
struct Param {
    std::string type;
    std::string description;
    std::optional<std::vector<std::string>> enumValues;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::string> itemsType;  // the "type" of one element of an array
};

// params is a vector, so parameters keep the order they are written in. required repeats names
// from params and nothing here compares the two, so a renamed parameter has to be changed in both.
struct ToolDef {
    std::string name;
    std::string description;
    std::vector<std::pair<std::string, Param>> params;
    std::vector<std::string> required;
};

// The braces are positional: the four empty ones leave enumValues, minimum, maximum and itemsType
// unset. A field added to Param has to keep this order in step.
Param typed(std::string type, std::string description) {
    return Param{std::move(type), std::move(description), {}, {}, {}, {}};
}
// The type words passed here and below go into the schema and are also what paramType returns, so
// changing one changes both.
Param text(std::string description) { return typed("string", std::move(description)); }
Param integer(std::string description) { return typed("integer", std::move(description)); }
Param number(std::string description) { return typed("number", std::move(description)); }
Param boolean(std::string description) { return typed("boolean", std::move(description)); }
Param object(std::string description) { return typed("object", std::move(description)); }
// A string parameter limited to the given values, which reach the schema's "enum" in the order
// passed.
Param oneOf(std::string description, std::vector<std::string> values) {
    Param param = text(std::move(description));
    param.enumValues = std::move(values);
    return param;
}
// itemsType describes one element and goes one level deep: the members of an object element, such
// as tick, dur and note for addNotes, appear only in the description text.
Param arrayOf(std::string itemsType, std::string description) {
    Param param = typed("array", std::move(description));
    param.itemsType = std::move(itemsType);
    return param;
}
// An array of objects.
Param arr(std::string description) { return arrayOf("object", std::move(description)); }
Param strings(std::string description) { return arrayOf("string", std::move(description)); }
// Wraps the result of another builder, as in bounded(integer(...), -24, 24) for the semitones of
// setBlockTranspose. Other ranges, such as 0-127 in writeCC, are only words in a description and
// produce no minimum or maximum.
Param bounded(Param param, double minimum, double maximum) {
    param.minimum = minimum;
    param.maximum = maximum;
    return param;
}

// The raw values of an enumeration's cases, in the order given.
template <class Cases> std::vector<std::string> rawValues(const Cases& cases) {
    // Each name is copied into a string of its own, so the list does not depend on the lifetime of
    // what toString returns.
    std::vector<std::string> names;
    for (auto value : cases) names.emplace_back(toString(value));
    return names;
}

// These three lists come from the enumerations themselves, so the values offered to the model
// follow toString and the case lists without a second spelling here.
std::vector<std::string> effectTypeNames() { return rawValues(effect_type::implemented); }
std::vector<std::string> trackPresetTargets() { return rawValues(ai_track_preset_target::allCases); }
std::vector<std::string> presetSetScopes() { return rawValues(ai_preset_set_scope::allCases); }

// Read once, while the catalogue is being built; the names offered for applyEffectPreset are fixed
// from then on.
std::vector<std::string> effectPresetNames() {
    std::vector<std::string> names;
    for (const auto& preset : EffectChainPreset::builtIns()) names.push_back(preset.name);
    return names;
}

// Every parameter of a change-point tool is required, listed in code-point order.
ToolDef changePoint(std::string name, std::string description, std::vector<std::pair<std::string, Param>> params) {
    // Names are copied out here, before params is moved into the result below.
    std::vector<std::string> required;
    for (const auto& param : params) required.push_back(param.first);
    // Sorting can change the written order: addTimeSignatureChange declares atBar, beatsPerBar,
    // beatUnit, but requires atBar, beatUnit, beatsPerBar, since "U" sorts before "s".
    std::sort(required.begin(), required.end());
    return ToolDef{std::move(name), std::move(description), std::move(params), std::move(required)};
}

// Each entry reads name, description, parameters, required names; a tool without parameters has
// two empty braces. The order written here is the catalogue order, which fixes both the order of
// the JSON list and the bit of each tool in a key. Names have to be unique, because the indexes
// find one position per name. Moving an entry shifts later positions, which is harmless to the
// keys, as they are computed afresh in each process.
std::vector<ToolDef> buildSpecs() {
    // clang-format off
    std::vector<ToolDef> specs{
        {"getInfo", "查询", {{"info", strings("key/tempo/timeSignature/trackList[:N]/trackGroup/chordChanges/notes:N:起-止/cc/sectionTracks/soundList/snapshots/full")}}, {"info"}},
        {"searchWeb", "联网搜索", {{"query", text("搜索词")}}, {"query"}},
        {"fetchURL", "抓取网页", {{"url", text("网址")}}, {"url"}},
        {"readExternalFile", "读本地文件", {{"path", text("绝对路径")}, {"maxBytes", integer("字节上限(缺省256KB)")}}, {"path"}},
        {"analyzeMix", "混音分析", {{"track", text("轨道")}, {"bars", text("起-止")}, {"compare", boolean("对比")}}, {}},
        {"shapeToEQ", "EQ整形", {{"track", text("轨道")}, {"anchors", arr("锚点[{freq,gainDb}]间隔≥1/4倍频程")}, {"mode", oneOf("模式", {"add", "replace"})}}, {"track", "anchors"}},
        {"writeAutomation", "画车道", {{"track", text("轨道")}, {"target", oneOf("目标", {"volume", "pan", "effectParam", "effectMix"})}, {"span", text("小节")}, {"shape", oneOf("形状", {"constant", "linear", "ease", "oscillation"})}, {"points", arr("锚点[{bar,value}]（volume 目标 value=dB）")}, {"value", number("值（volume=dB）")}, {"paramKey", text("参数key")}, {"moduleIndex", integer("效果序号")}, {"rate", number("周期小节")}}, {"track", "target", "span", "shape"}},
        {"deleteAutomation", "删车道", {{"track", text("轨道")}, {"target", oneOf("目标", {"volume", "pan", "effectParam", "effectMix"})}, {"span", text("小节(缺省整道删)")}, {"paramKey", text("参数key")}, {"moduleIndex", integer("效果序号")}}, {"track", "target"}},
        {"askClarification", "提问", {{"question", text("问题")}, {"type", oneOf("类型", {"text", "single", "multi"})}, {"options", strings("选项")}, {"allowCustom", boolean("自定义")}}, {"question"}},
        {"addCustomTrack", "加音符轨", {{"track", text("轨道")}, {"name", text("名称")}, {"sound", text("音色名如'失真吉他'（缺省钢琴/鼓组）")}, {"drum", boolean("鼓轨")}, {"plain", boolean("裸音色轨（跳过乐器优选）")}}, {"track", "name"}},
        {"createTrackVersion", "存版本", {{"track", text("轨道")}, {"name", text("版本")}}, {"track"}},
        {"switchTrackVersion", "换版本", {{"track", text("轨道")}, {"name", text("版本")}}, {"track", "name"}},
        {"saveSnapshot", "存快照", {{"name", text("快照名")}}, {"name"}},
        {"getCapabilities", "能力清单", {}, {}},
        {"listSnapshots", "列快照", {}, {}},
        {"restoreSnapshot", "恢复快照", {{"name", text("快照名")}}, {"name"}},
        {"addNotes", "加音符", {{"track", text("轨道")}, {"notes", arr("音符[{tick,dur,note}]")}}, {"track", "notes"}},
        {"beginNoteStream", "流式定轨", {{"track", text("轨道")}}, {"track"}},
        {"updateNotes", "改音符", {{"track", text("轨道")}, {"ids", strings("id/filter")}, {"filter", object("区间{bar/note/vel/tick}")}, {"changes", object("改{note,vel,tick,dur}")}}, {"track", "changes"}},
        {"deleteNotes", "删音符", {{"track", text("轨道")}, {"ids", strings("id/filter")}, {"filter", object("区间{bar/note/vel/tick}")}}, {"track"}},
        {"clearNotes", "清音符", {{"track", text("轨道")}}, {"track"}},
        {"writeCC", "写CC", {{"track", text("轨道")}, {"controller", text("名称/编号")}, {"bars", text("小节")}, {"pattern", oneOf("粒度", {"hold", "bar", "beat", "chord", "phrase", "off"})}, {"value", integer("0-127")}, {"events", arr("[{tick,value}]")}, {"curve", oneOf("曲线", {"linear", "step", "easeIn", "easeOut", "easeInOut"})}, {"points", arr("[{bar,value}]")}, {"waveform", oneOf("波形", {"sine", "square", "sawtooth", "triangle", "linear", "easeIn", "easeOut", "easeInOut", "step", "noise"})}, {"periodBars", number("周期")}, {"min", integer("最小0-127")}, {"max", integer("最大0-127")}, {"mode", oneOf("模式", {"merge", "replace"})}}, {"track", "controller"}},
        {"goalComplete", "目标完成", {}, {}},
        {"enterPlanMode", "进计划模式（探索后 submitPlan 提交计划）", {}, {}},
        {"updateGoalTasks", "任务清单", {{"tasks", arr("任务")}}, {"tasks"}},
        {"submitPlan", "提交计划", {{"title", text("标题")}, {"summary", text("摘要")}, {"steps", arr("步骤[{title}]")}}, {"title", "steps"}},
        {"setBrief", "落盘简报(批准后,增量)", {{"vibe", text("气质")}, {"intent", object("{rhythm 律动,melody 旋律,harmony 和声,layering 分层}")}, {"narrative", text("段落剧本")}, {"boundary", text("边界(正向)")}, {"mix", text("混音")}}, {}},
        {"addVocalSynthTrack", "人声轨", {{"name", text("名称")}, {"track", text("轨道")}}, {}},
        {"renderVocal", "渲染人声", {{"track", text("轨道")}, {"lyrics", text("歌词")}}, {"track"}},
        {"addAudioTrack", "加音频轨", {{"name", text("轨道名")}}, {}},
        {"generateAudio", "生成音频（非音符）", {{"track", text("轨道")}, {"style", text("drums/synth/fm/pluck")}, {"bars", text("小节")}, {"waveform", text("波形")}, {"notes", strings("音符名")}, {"voices", arr("鼓点[{voice,beats}]")}, {"opts", object("选项")}}, {"track", "style", "bars"}},
        {"removeTrack", "删轨道", {{"track", text("轨道")}}, {"track"}},
        {"muteTrack", "静音", {{"track", text("轨道或 FX 轨名（master=主输出）")}, {"muted", boolean("静音")}}, {"track", "muted"}},
        {"soloTrack", "独奏", {{"track", text("轨道或 FX 轨名（master=主输出）")}, {"solo", boolean("独奏")}}, {"track", "solo"}},
        {"setInstrument", "换音色", {{"track", text("轨道")}, {"sound", text("音色名如'失真吉他'")}}, {"track", "sound"}},
        {"removeTrackLayer", "删聚合层", {{"track", text("轨道")}}, {"track"}},
        {"convertTrackSound", "散层/换主音色（聚合散为单音色，内容不动）", {{"track", text("轨道")}, {"sound", text("音色名如'指弹贝斯'")}}, {"track", "sound"}},
        {"rename", "命名轨道或块（必须给新名字）", {{"track", text("轨道")}, {"bars", text("块小节起止如4-8；省略=改轨道名")}, {"name", text("新名（必填）")}}, {"track", "name"}},
        {"setBlockTranspose", "块变调", {{"track", text("轨道")}, {"bars", text("块小节起止如4-8")}, {"semitones", bounded(integer("半音变化量（升为正）"), -24, 24)}}, {"track", "bars", "semitones"}},
        {"setVolume", "音量", {{"track", text("轨道或 FX 轨名（master=主输出）")}, {"volume", number(std::to_string(-60) + "~6 dB（0=原样，-6≈减半，+3 明显变响；TD-939）")}}, {"track", "volume"}},
        {"setPan", "声像", {{"track", text("轨道或 FX 轨名（master=主输出）")}, {"pan", number("-100~100（0=中，负=左 L，正=右 R；TD-940）")}}, {"track", "pan"}},
        {"addBus", "建 FX 轨（旧称总线）", {{"name", text("唯一 FX 轨名")}}, {"name"}},
        {"removeBus", "删 FX 轨", {{"name", text("FX 轨名（旧称总线名）")}}, {"name"}},
        {"setTrackOutput", "轨道输出路由", {{"track", text("轨道")}, {"bus", text("FX 轨名或 master（主输出）")}}, {"track", "bus"}},
        {"setSend", "设send量", {{"track", text("轨道")}, {"bus", text("FX 轨名（旧称总线名）")}, {"amount", number(std::to_string(-60) + "~6 dB（0=原样，-∞=关）")}}, {"track", "bus", "amount"}},
        {"removeSend", "删send", {{"track", text("轨道")}, {"bus", text("FX 轨名（旧称总线名）")}}, {"track", "bus"}},
        {"setTempo", "速度", {{"tempo", number("BPM")}}, {}},
        {"setKey", "调性", {{"key", text("调名")}}, {}},
        {"setMode", "调式", {{"mode", text("调式")}}, {}},
        {"setTimeSignature", "拍号", {{"beatsPerBar", integer("拍数")}, {"beatUnit", integer("单位")}}, {"beatsPerBar", "beatUnit"}},
        {"setChords", "和弦", {{"chords", arr("和弦")}}, {}},
        {"addEffect", "加效果器", {{"track", text("轨道或 FX 轨名（master=主输出）")}, {"type", oneOf("效果器类型", effectTypeNames())}}, {"track", "type"}},
        {"clearEffects", "清效果", {{"track", text("轨道")}}, {"track"}},
        {"applyEffectPreset", "套链预设", {{"track", text("轨道或 FX 轨名（master=主输出）")}, {"preset", oneOf("预设名", effectPresetNames())}}, {"track", "preset"}},
        {"listTrackPresets", "查乐器", {{"query", text("关键词")}, {"category", text("分类")}, {"source", oneOf("来源", {"factory", "user", "cloud"})}}, {}},
        {"applyTrackPreset", "用乐器建轨", {{"preset", text("名称或id")}, {"target", oneOf("selected=替换选中聚合轨", trackPresetTargets())}}, {"preset"}},
        {"listPresetSets", "查乐器组", {}, {}},
        {"applyPresetSet", "换音色", {{"set", text("套名或id")}, {"scope", oneOf("范围", presetSetScopes())}}, {"set"}},
        {"setEffectParam", "效果参数", {{"track", text("轨道")}, {"moduleIndex", integer("序号")}, {"key", text("key")}, {"value", number("值")}}, {"track", "moduleIndex", "key", "value"}},
        {"setEffectBypass", "旁通", {{"track", text("轨道")}, {"moduleIndex", integer("序号")}, {"bypassed", boolean("旁通")}}, {"track", "moduleIndex", "bypassed"}},
        {"setEffectMix", "干湿比", {{"track", text("轨道")}, {"moduleIndex", integer("序号")}, {"mix", number("0-1")}}, {"track", "moduleIndex", "mix"}},
        {"setSectionLength", "调段长", {{"section", text("段名")}, {"lengthBars", number("小节")}, {"moveContent", boolean("联动")}}, {"section", "lengthBars"}},
        {"addSection", "加结构", {{"name", text("段名")}, {"startBar", number("起始")}, {"lengthBars", number("长度")}, {"planText", text("构思")}}, {"name"}},
        {"updateSection", "改段", {{"section", text("段名")}, {"newName", text("段名")}, {"planText", text("构思")}, {"colorIndex", number("颜色")}, {"plan", object("树")}}, {"section"}},
        {"removeSection", "删段", {{"section", text("段名")}}, {"section"}},
        {"clearSections", "清段", {}, {}},
        {"removeFromSection", "删段内块", {{"track", text("轨道")}, {"startBar", number("起始")}, {"endBar", number("结束")}}, {"track", "startBar"}},
        {"reset", "清空", {}, {}},
        {"undo", "撤销", {}, {}},
        {"redo", "重做", {}, {}},
    };
    // Four actions for each of time signature, tempo and key. They are kept apart from the list
    // above so that changePoint can derive their required names, and are appended after it, at
    // positions 70 to 81.
    std::vector<ToolDef> changePoints{
        changePoint("addTimeSignatureChange", "插拍", {{"atBar", number("小节")}, {"beatsPerBar", integer("拍数")}, {"beatUnit", integer("单位")}}),
        changePoint("removeTimeSignatureChange", "删拍", {{"atBar", number("小节")}}),
        changePoint("updateTimeSignatureChange", "改拍", {{"atBar", number("小节")}, {"beatsPerBar", integer("拍数")}, {"beatUnit", integer("单位")}}),
        changePoint("moveTimeSignatureChange", "移拍", {{"atBar", number("小节")}, {"toBar", number("目标")}}),
        changePoint("addTempoChange", "插速", {{"atBar", number("小节")}, {"tempo", number("BPM")}}),
        changePoint("removeTempoChange", "删速", {{"atBar", number("小节")}}),
        changePoint("updateTempoChange", "改速", {{"atBar", number("小节")}, {"tempo", number("BPM")}}),
        changePoint("moveTempoChange", "移速", {{"atBar", number("小节")}, {"toBar", number("目标")}}),
        changePoint("addKeyChange", "插调", {{"atBar", number("小节")}, {"key", text("调名")}}),
        changePoint("removeKeyChange", "删调", {{"atBar", number("小节")}}),
        changePoint("updateKeyChange", "改调", {{"atBar", number("小节")}, {"key", text("调名")}}),
        changePoint("moveKeyChange", "移调", {{"atBar", number("小节")}, {"toBar", number("目标")}}),
    };
    // clang-format on
    for (auto& def : changePoints) specs.push_back(std::move(def));
    return specs;
}

// Bounds are reals; whole ones are written as integers ("minimum":-24).
Json boundJSON(double value) {
    // The size check comes before the cast, so a huge or infinite value is never converted to
    // int64_t; it stays a real, as does a fraction such as 0.5. NaN fails the first comparison and
    // also stays a real.
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) return Json(static_cast<int64_t>(value));
    return Json(value);
}

// For semitones this gives type "integer", the description, minimum -24 and maximum 24, with no
// "enum" or "items" key.
Json paramJSON(const Param& param) {
    Json out = Json::object();
    out["type"] = param.type;
    out["description"] = param.description;
    if (param.enumValues) out["enum"] = Json(*param.enumValues);
    if (param.minimum) out["minimum"] = boundJSON(*param.minimum);
    if (param.maximum) out["maximum"] = boundJSON(*param.maximum);
    if (param.itemsType) out["items"] = Json{{"type", *param.itemsType}};
    return out;
}

// Wraps one definition as {"type":"function","function":{...}}. "properties" and "required" are
// left out when empty, so getCapabilities gets parameters of just {"type":"object"}.
Json toolJSON(const ToolDef& def) {
    Json parameters = Json::object();
    parameters["type"] = "object";
    if (!def.params.empty()) {
        Json properties = Json::object();
        for (const auto& [name, param] : def.params) properties[name] = paramJSON(param);
        parameters["properties"] = std::move(properties);
    }
    if (!def.required.empty()) parameters["required"] = Json(def.required);
    Json function = Json::object();
    function["name"] = def.name;
    function["description"] = def.description;
    function["parameters"] = std::move(parameters);
    return Json{{"type", "function"}, {"function", std::move(function)}};
}

// The hash slot of a name: its first and last eight bytes and its length, mixed.
size_t slotOf(std::string_view name) {
    // Names shorter than eight bytes are packed into head alone and tail stays 0: "undo" gives
    // head 0x756E646F. From eight bytes on, both ends are loaded whole, and they overlap for names
    // under sixteen bytes, which does no harm to a hash.
    uint64_t head = 0;
    uint64_t tail = 0;
    if (name.size() >= 8) {
        // memcpy reads the bytes without any alignment demand. The value depends on the machine's
        // byte order, which is fine because the table is built and searched in the same process.
        std::memcpy(&head, name.data(), 8);
        std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else {
        for (char c : name) head = (head << 8) | static_cast<unsigned char>(c);
    }
    const uint64_t hash = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ name.size()) * 0xBF58476D1CE4E5B9ull;
    // The top eight bits give 0 to 255, so the result is a valid index only while
    // Catalog::slotCount is 256; the two have to change together.
    return static_cast<size_t>(hash >> 56);  // 256 slots
}

// Written by hand and read only by the static_assert on the key width, so it has to be updated
// whenever buildSpecs gains or loses a tool.
constexpr size_t toolCount = 82;

// specs and json run in parallel: the same index means the same tool. There are two ways from a
// name to that index: slots, used by keyFor for whitelists, and positions, used by paramType. Both
// hold views into the strings of specs, so specs must not change once they are filled.
struct Catalog {
    std::vector<ToolDef> specs;
    std::vector<Json> json;  // one object per tool, in catalogue order
    // Owns copies of the names. allToolNames hands this very object out, and keyFor recognises it
    // by address.
    std::set<std::string, std::less<>> names;
    // Catalogue positions by name, open addressing: a whitelist of every name is looked up on
    // each request, in a few nanoseconds per name.
    static constexpr size_t slotCount = 256;
    // Free is told by a null data pointer, which a default string_view has; a stored name always
    // points at its string.
    struct Slot {
        std::string_view name;  // no data when free
        size_t position = 0;
    };
    std::array<Slot, slotCount> slots;
    // The key with the bit of each catalogue position set, computed once so that the full name set
    // needs no lookups.
    std::array<uint64_t, 2> everyToolKey{0, 0};
    std::unordered_map<std::string_view, size_t> positions;
};

// The static's initialiser runs once even when several threads arrive together; the others wait
// for it. The object is never deleted, so references and views into it, such as the result of
// paramType, stay valid until the process ends.
const Catalog& catalog() {
    static const Catalog* built = [] {
        auto* c = new Catalog();
        c->specs = buildSpecs();
        for (size_t i = 0; i < c->specs.size(); ++i) {
            c->json.push_back(toolJSON(c->specs[i]));
            c->names.insert(c->specs[i].name);
        }
        // Starts only after specs is complete, because views taken while the vector could still
        // grow would dangle once its strings moved.
        for (size_t i = 0; i < c->specs.size(); ++i) {
            c->positions.emplace(c->specs[i].name, i);
            // On a collision the entry goes to the next free slot, wrapping from 255 to 0 through
            // the mask, which needs slotCount to be a power of two. keyFor has to walk the slots
            // in the same way.
            size_t slot = slotOf(c->specs[i].name);
            while (c->slots[slot].name.data()) slot = (slot + 1) & (Catalog::slotCount - 1);
            c->slots[slot] = {c->specs[i].name, i};
            // Position 70 sets bit 6 of the second word: 70 / 64 is 1 and 70 % 64 is 6.
            c->everyToolKey[i / 64] |= uint64_t{1} << (i % 64);
        }
        return c;
    }();
    return *built;
}

// The tools a whitelist offers, as one bit per catalogue position. The last bit, which no tool
// has, marks "no whitelist", so that neither a whitelist {"all"} nor any other set of names can
// meet that entry.
using OfferKey = std::array<uint64_t, 2>;
// A key has 128 bits, numbered 0 to 127. Tools may take 0 to 126 at most, as 127 is the marker.
static_assert(toolCount < 127, "the marker bit must stay clear of the tools");
// Differs from everyToolKey, although both yield the full list; the two are therefore cached as
// separate entries.
constexpr OfferKey allToolsKey{0, uint64_t{1} << 63};

// Turns names into position bits. The order of the names plays no part, so equal sets give equal
// keys and share one cache entry. An empty whitelist gives {0, 0}, which offers no tools.
OfferKey keyFor(const std::set<std::string, std::less<>>& whitelist) {
    const Catalog& c = catalog();
    // The turn driver passes the catalogue's own name set when a turn has no whitelist.
    if (&whitelist == &c.names) return c.everyToolKey;
    OfferKey key{0, 0};
    for (const std::string& name : whitelist) {
        // The loop has no bound of its own. It ends because 82 names in 256 slots leave free ones,
        // and a probe reaches either the name or a free slot.
        for (size_t slot = slotOf(name);; slot = (slot + 1) & (Catalog::slotCount - 1)) {
            const Catalog::Slot& entry = c.slots[slot];
            // A free slot proves the name is not in the catalogue, since insertion would have used
            // that slot. The name is skipped and sets no bit.
            if (entry.name.data() == nullptr) break;
            // The full comparison is needed because different names can share a hash slot or sit
            // in each other's probe path.
            if (entry.name == name) {
                key[entry.position / 64] |= uint64_t{1} << (entry.position % 64);
                break;
            }
        }
    }
    return key;
}

// Inverse of the bit setting in keyFor: for position 70 it shifts the second word right by 6 and
// tests the lowest bit.
bool offers(const OfferKey& key, size_t position) { return (key[position / 64] >> (position % 64)) & 1u; }

// Builds a new array on each call, with copies of the prepared objects, so a caller may change the
// result without touching the catalogue. Walking by position keeps catalogue order whatever the
// order of the whitelist.
Json toolsFor(const OfferKey& key) {
    const Catalog& c = catalog();
    Json list = Json::array();
    // The marker key carries no tool bits, so it has to be recognised here; tested bit by bit it
    // would give an empty list.
    const bool all = key == allToolsKey;
    for (size_t i = 0; i < c.json.size(); ++i)
        if (all || offers(key, i)) list.push_back(c.json[i]);
    return list;
}

// Returns shared text for a key. Entries are never removed, so the cache grows by one for each
// distinct set of offered tools, and repeated requests get the same string object.
std::shared_ptr<const std::string> serialised(const OfferKey& key) {
    static std::mutex lock;
    static std::map<OfferKey, std::shared_ptr<const std::string>> cache;
    // Held through the serialisation as well, so threads that ask for the same new key at once do
    // the work once; requests for other keys wait meanwhile.
    std::lock_guard<std::mutex> guard(lock);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    std::shared_ptr<const std::string> bytes;
    // Only JsonError becomes nullptr; any other exception, such as a failed allocation, passes to
    // the caller, with the guard releasing the lock.
    try {
        bytes = std::make_shared<const std::string>(json::write(toolsFor(key)));
    } catch (const JsonError&) {
        return nullptr;  // nothing stored: the next call tries again
    }
    cache.emplace(key, bytes);
    return bytes;
}

}  // namespace ai_tool_catalog_detail

using namespace ai_tool_catalog_detail;

// Both overloads build a fresh list per call; toolsData is the cached route for callers that need
// only the text.
Json AIToolCatalog::toolsJSON() { return toolsFor(allToolsKey); }

Json AIToolCatalog::toolsJSON(const std::set<std::string, std::less<>>& whitelist) {
    return toolsFor(keyFor(whitelist));
}

std::shared_ptr<const std::string> AIToolCatalog::toolsData() { return serialised(allToolsKey); }

// The key is computed before serialised takes its lock, so the name lookups of different threads
// do not wait for each other.
std::shared_ptr<const std::string> AIToolCatalog::toolsData(const std::set<std::string, std::less<>>& whitelist) {
    return serialised(keyFor(whitelist));
}

// Pass this reference on as it is to use the shortcut in keyFor. A copy gives the same key, only
// through a lookup per name.
const std::set<std::string, std::less<>>& AIToolCatalog::allToolNames() { return catalog().names; }

// Works by exclusion: a new tool counts as editing until its name is added to this list, so one
// that only reads has to be entered here as well as in buildSpecs. The comparison is exact and
// case-sensitive.
bool AIToolCatalog::editsProject(std::string_view action) {
    static constexpr std::array<std::string_view, 16> readers{
        "getInfo",         "searchWeb",        "fetchURL",         "readExternalFile",
        "analyzeMix",      "askClarification", "saveSnapshot",     "getCapabilities",
        "listSnapshots",   "beginNoteStream",  "goalComplete",     "enterPlanMode",
        "updateGoalTasks", "submitPlan",       "listTrackPresets", "listPresetSets"};
    return std::find(readers.begin(), readers.end(), action) == readers.end();
}

// For example, "setVolume" with "volume" gives "number", while "setVolume" with "pan" gives
// nothing, because the key is sought only among that tool's own parameters. The view points into
// the catalogue and needs no copy.
std::optional<std::string_view> AIToolCatalog::paramType(std::string_view action, std::string_view key) {
    const Catalog& c = catalog();
    auto tool = c.positions.find(action);
    if (tool == c.positions.end()) return std::nullopt;
    // A linear search is enough here, as the longest parameter list, that of writeCC, has thirteen
    // entries.
    for (const auto& [name, param] : c.specs[tool->second].params)
        if (name == key) return std::string_view(param.type);
    return std::nullopt;
}

}  // namespace qarn
