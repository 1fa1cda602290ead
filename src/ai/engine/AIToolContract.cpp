/*
 * Combines a built-in table of tool contracts with the tool entries a host supplies, and derives
 * scheduling and approval answers from the result. The table is built once and lookups hand out
 * copies, which resolveContract may then change. For a name in the table the host can replace only
 * the schema and the description. An unlisted tool takes its flags from the host entry, with
 * defaults that put it in the serial lane. The JSON helpers return pointers into the entry they
 * are given, so that entry must outlive their results.
 */
#include "ai/engine/AIToolContract.h"

#include <map>

namespace qarn {
namespace {

using Scope = AIToolContract::SideEffectScope;
using Risk = AIToolContract::RiskLevel;

// The order must follow the enum: toString uses the enum value as an index, and the parser casts
// the index back. A new scope needs a name at the same position and a higher bound in
// sideEffectScopeFromString.
constexpr const char* scopeNames[] = {"none", "arrangement", "transport", "audition", "filesystem"};
// Tied to RiskLevel in the same way, so index 1 is both "medium" and RiskLevel::medium.
constexpr const char* riskNames[] = {"low", "medium", "high"};

std::string joinLines(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        // The newline goes in front of every line but the first, so the text ends without one.
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// readOnly and concurrentSafe are neighbouring bools, so swapping them in a row still compiles but
// changes the lane and the approval level.
AIToolContract tableRow(const char* name, bool readOnly, bool concurrentSafe, Scope scope, Risk risk,
                        bool needsApproval, std::optional<int64_t> budget, std::string description) {
    AIToolContract c;
    c.name = name;
    // The table carries no schemas. The empty object stays in place until resolveContract finds a
    // schema in the host's entry.
    c.inputSchema = Json::object();
    c.description = std::move(description);
    c.readOnly = readOnly;
    c.concurrentSafe = concurrentSafe;
    c.sideEffectScope = scope;
    c.riskLevel = risk;
    c.needsApproval = needsApproval;
    c.resultBudget = budget;
    return c;
}

struct ContractTable {
    std::vector<AIToolContract> rows;
    // Holds the row names in row order, so that p0ToolNames can return a reference instead of
    // building a list at each call.
    std::vector<std::string> names;
};

const ContractTable& contractTable() {
    // A local static is initialised once, even when several threads arrive together, and lives
    // until the program ends. References to the rows and names therefore stay valid for callers.
    static const ContractTable table = [] {
        ContractTable t;
        // The flags decide how each tool is run. The three get tools and previewAudition are
        // read-only, concurrent-safe and without side effects, so they reach the parallel lane.
        // undo and redo are marked read-only but have the arrangement scope and are not
        // concurrent-safe, so they run serially. Only getTrackNotes (4096) and suggestFill (3072)
        // carry a result budget, and only setSectionArrangement needs approval.
        t.rows = {
            tableRow(
                "getProjectSummary", true, true, Scope::none, Risk::low, false, std::nullopt,
                joinLines({"获取当前工程概要：轨数/BPM/调性/段落/和弦进行摘要。这是了解工程全貌的第一步，输出短小。",
                           "环境事实：工程为 JSON fixture（TPQ=480，4/4 一小节=1920 "
                           "tick）；概要里每轨只给音符数不给音符本体；和弦进行压缩成进行串（如 C–G–Am–F）。",
                           "IMPORTANT：想看音符本体时不要反复调用本工具——改用 "
                           "getTrackNotes（按轨道+小节区间取音符），或 getChordTrack（查和弦区间明细）。",
                           "输出：工程摘要 "
                           "JSON（name/bpm/key/totalBars/sections/tracks[]/"
                           "chordProgression）。写操作后无需重调本工具验证——写工具的返回已含结果数字。"})),
            tableRow(
                "getChordTrack", true, true, Scope::none, Risk::low, false, std::nullopt,
                joinLines({"查询和弦轨明细（区间查询）：每段和弦的根音/性质/品质标记/起始小节/跨小节数。",
                           "环境事实：和弦段以 startBar+bars "
                           "小节词汇寻址；返回全局区间内全部和弦段，无截断（和弦段数量级小）。",
                           "IMPORTANT：查音符（含鼓/贝斯/旋律轨）不要用本工具——用 getTrackNotes；本工具只覆盖和弦轨。",
                           "输出：chords[]（含 label 如 Cmaj7、startBar 从 0 计、bars 跨度）。"})),
            tableRow("getTrackNotes", true, true, Scope::none, Risk::low, false, 4096,
                     joinLines(
                         {"按轨道+小节区间查询音符（note/velocity/startTick/durationTicks），带预算截断。",
                          "环境事实：startTick 为全局 tick（0=全曲第 1 拍；480=一拍，1920=一小节）；返回同时附 "
                          "bar:beat 位置串（如 5:3.0=第5小节第3拍）方便对拍；默认最多返回 maxNotes=200 "
                          "个音符（从头取），超出截断——截断行为是本工具的常态而非错误；maxNotes=1 为合法计数探针（只取 "
                          "1 个音符，totalNotes 仍报区间全量数）。",
                          "IMPORTANT：不要用本工具一次 dump 全轨音符来\"看看有什么\"——先 getProjectSummary "
                          "看每轨音符数，再用 fromBar/toBar 收窄区间；被截断或需要更多时优先收窄区间重试，不要提高 "
                          "maxNotes 对抗截断，也不要原样重发。",
                          "输出：notes[]（≤maxNotes 条）+ totalNotes（区间全量数）+ truncated 标志。被截断时 "
                          "truncated=true。"})),
            tableRow(
                "addNotes", false, false, Scope::arrangement, Risk::medium, false, std::nullopt,
                joinLines(
                    {"向指定轨道批量写音符（声明式入参）：notes 数组 + 目标小节区，mode=merge 叠加 / replace "
                     "先清目标区再写。",
                     "环境事实：notes[].startTick 为相对 startBar 的局部坐标（0=startBar 第 1 拍，480=第 2 "
                     "拍，1920=下一小节）；note=MIDI 音高 0-127（鼓轨用 GM 键位：36 底鼓/38 军鼓/42 闭镲/46 "
                     "开镲/49 吊镲）；velocity 1-127；durationTicks≥1。",
                     "IMPORTANT：不要用本工具凭空手写鼓 fill 或整段织体——先试 "
                     "suggestFill（声明风格/密度由引擎生成候选），只在改写引擎结果或写引擎覆盖不了的内容时用本工具；负 "
                     "tick/越界音符会被整批判回（不会部分写入）。",
                     "输出：结果数字（written/removed/覆盖小节区）+ 当前 undo 深度。写入即落盘，无需再查询验证。"})),
            tableRow(
                "writeCC", false, false, Scope::arrangement, Risk::medium, false, std::nullopt,
                joinLines(
                    {"向轨道写 CC 控制器车道，声明式形状（pattern/curve/waveform/followChords 四选一，~128B "
                     "意图即可展开成事件）。",
                     "环境事实：controller 可用母语别名 sustain(=64 "
                     "延音踏板)/expression(11)/volume(7)/modwheel(1)/pan(10) 或编号 0-127；startBar+bars "
                     "小节词汇寻址。四种形状——pattern：按 every(bar/2beats/beat/half/quarter) 网格重复 value（可 "
                     "alternateValue 交替）；curve：from→to 渐变，ease=linear/easeInOut；waveform：wave=sine/"
                     "square/triangle/saw 周期波形，cyclesPerBar 每小节周期数+depth "
                     "深度+baseline 基线；followChords：延音踏板跟和弦轨自动踩抬（和弦轨有内容时的踏板首选）。",
                     "IMPORTANT：禁止逐点枚举 CC 事件（几百条 value/tick "
                     "对）——那正是本工具的四形状要消灭的；长音踏板（sustain "
                     "跟和声）用 followChords，不要手工 curve 模拟；写音符不是本工具的事，用 addNotes/suggestFill。",
                     "输出：结果数字（生成了多少 CC 事件/覆盖小节区/控制器名）+ undo 深度。replace=true "
                     "时先清该控制器车道目标区再写。"})),
            tableRow(
                "setSectionArrangement", false, false, Scope::arrangement, Risk::high, true, std::nullopt,
                joinLines(
                    {"设置全曲段落编排（结构意图轨）：段落名/起始小节/跨小节数/该段参与的轨道/编曲意图注记。整表替换。",
                     "环境事实：段落必须从 0 小节起连续铺满不重叠（有缝隙/越界会被拒）；tracks "
                     "填轨道名列表表示该段编曲上的参与声部；intent 是自由文本编曲愿景（如「sparse pads only」「full "
                     "band + lead」）。",
                     "IMPORTANT：本工具只写结构意图，不产生任何音符——段落内容仍需 suggestFill/addNotes/writeCC "
                     "逐段落笔；改某一段不要重发全表——本工具当前为整表替换，重发时把未变段落原样带上。",
                     "输出：段落表确认（每段 name/bars/tracks）+ undo 深度。"})),
            tableRow(
                "suggestFill", false, false, Scope::arrangement, Risk::medium, false, 3072,
                joinLines({"伴奏填充/声部生成：按风格密度等意图调用本地 fillengine 引擎，返回 N "
                           "张候选卡并把指定候选写入目标轨。",
                           "环境事实：kind=drum_fill（styles 如 rock/pop/jazz/80s/latin + density "
                           "0~1）/bass（跟和弦轨，目标区间有和弦即可）/"
                           "melody（取目标轨前文 1~2 小节续写，与既有织体衔接）；seed 相同则候选逐字节可复现，重发同 "
                           "seed+candidateIndex 可换候选。",
                           "IMPORTANT：手写整段鼓 "
                           "fill/贝斯线前先本工具——引擎候选是真实语料模板，比逐音符枚举快且省；生成后想微调用 "
                           "addNotes 的 replace 模式改区间，不要把候选抄一遍再发。",
                           "输出：候选卡列表（candidateIndex/source/noteCount/notes）+ "
                           "已写入确认（第几张/多少音符/覆盖小节）。写入即落盘，undo 可回退。"})),
            tableRow(
                "previewAudition", true, true, Scope::none, Risk::low, false, std::nullopt,
                joinLines(
                    {"触发区间试听（占位 stub）：登记一段试听引用，供宿主面板异步渲染播放。",
                     "环境事实：P0 阶段无音频引擎，本工具只返回 auditionId 引用（状态恒 queued），不产生声音；fromBar/"
                     "toBar+可选轨道圈定试听范围。",
                     "IMPORTANT：不要轮询本工具等播放完成——stub 不会变更状态；确认内容正确用 getTrackNotes "
                     "查音符而不是试听。",
                     "输出：auditionId/范围/状态。无效引用不占用 undo。"})),
            tableRow(
                "undo", true, false, Scope::arrangement, Risk::low, false, std::nullopt,
                joinLines({"撤销最近一次写操作（addNotes/writeCC/setSectionArrangement/suggestFill 均在 undo "
                           "单元内），一次一层。",
                           "环境事实：undo 栈深度随每次成功写操作 +1（上限 64），每张写工具返回里带 "
                           "undoDepth；撤销把工程整体状态回滚到该操作前。",
                           "IMPORTANT：想撤销多步就多次调用 undo，不要试图一次传参数批量撤；redo 只回放刚撤销的那层。",
                           "输出：回滚结果（撤销了哪个操作的 tag）+ 剩余 undo 深度；栈空时报错并提示下一步。"})),
            tableRow("redo", true, false, Scope::arrangement, Risk::low, false, std::nullopt,
                     joinLines({"重做最近一次被 undo 撤销的操作（一次一层），仅在 undo 之后、下一次新写操作之前有效。",
                                "环境事实：新写操作会清空 redo 栈（标准编辑器语义）；redoDepth 在 undo 返回里可查。",
                                "IMPORTANT：连续 redo 多层就多次调用；redo 栈空说明没有可回放的操作。",
                                "输出：回放结果（回放了哪个操作的 tag）+ 当前深度；栈空时报错并提示下一步。"})),
        };
        // Deriving the names from the rows keeps the two lists equal when a row is added or
        // removed.
        for (const auto& row : t.rows) t.names.push_back(row.name);
        return t;
    }();
    return table;
}

// The `function` object of an entry, when the entry is a non-empty object that has one.
const Json* functionOf(const Json& entry) {
    if (!entry.is_object() || entry.empty()) return nullptr;
    auto found = entry.find("function");
    // The result points into the entry and is not a copy. A "function" member that is not an
    // object counts as absent.
    return found != entry.end() && found->is_object() ? &*found : nullptr;
}

const std::string* functionName(const Json& entry) {
    const Json* function = functionOf(entry);
    if (!function) return nullptr;
    auto name = function->find("name");
    // Null covers a missing function object, a missing name and a name that is not a string, so
    // callers need just one check.
    return name != function->end() && name->is_string() ? &name->get_ref<const std::string&>() : nullptr;
}

// The value of `key` at the top level of the entry, else inside its `function` object, taking
// only values for which `accept` holds.
template <class Accept> const Json* metaValue(const Json& entry, const char* key, Accept accept) {
    // A top-level value of the wrong type does not block the inner one: with a text readOnly at
    // the top and true inside the function object, a boolean lookup finds true. A top-level false
    // is of the right type, so it wins over an inner true.
    auto top = entry.find(key);
    if (top != entry.end() && accept(*top)) return &*top;
    if (const Json* function = functionOf(entry)) {
        auto inner = function->find(key);
        if (inner != function->end() && accept(*inner)) return &*inner;
    }
    return nullptr;
}

std::optional<std::string> metaString(const Json* entry, const char* key) {
    // A null entry is allowed here and in the two helpers below, because resolveContract passes
    // null when the host has no entry for the tool.
    if (!entry || !entry->is_object()) return std::nullopt;
    const Json* v = metaValue(*entry, key, [](const Json& j) { return j.is_string(); });
    return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

bool metaBool(const Json* entry, const char* key) {
    if (!entry || !entry->is_object()) return false;
    const Json* v = metaValue(*entry, key, [](const Json& j) { return j.is_boolean(); });
    // An absent flag reads as false. For readOnly and concurrentSafe that is the cautious side,
    // since it keeps the tool out of the parallel lane.
    return v && v->get<bool>();
}

Json schemaOf(const Json* entry) {
    if (!entry || !entry->is_object()) return Json::object();
    auto top = entry->find("parameters");
    // An empty top-level object is passed over, so a filled schema inside the function object can
    // still be found.
    if (top != entry->end() && top->is_object() && !top->empty()) return *top;
    if (const Json* function = functionOf(*entry)) {
        auto inner = function->find("parameters");
        if (inner != function->end() && inner->is_object() && !inner->empty()) return *inner;
    }
    // The empty object tells resolveContract that the host gave no schema.
    return Json::object();
}

}  // namespace

AIToolSchedulerLane AIToolContract::schedulerLane() const {
    // All three conditions must hold. getChordTrack meets them; undo is read-only yet fails the
    // other two and becomes serial.
    return readOnly && concurrentSafe && sideEffectScope == SideEffectScope::none ? AIToolSchedulerLane::readParallel
                                                                                  : AIToolSchedulerLane::serial;
}

AIApprovalLevel AIToolContract::approvalLevel(const Json&) const {
    // The arguments play no part, so the level is the same for every call of a tool. undo and redo
    // come out silent because their rows say read-only, while addNotes gets the card.
    return readOnly ? AIApprovalLevel::silent : AIApprovalLevel::postHocCard;
}

// The cast index is not range-checked, so the value must be one of the declared enumerators.
const char* toString(AIToolContract::SideEffectScope scope) { return scopeNames[static_cast<int>(scope)]; }
const char* toString(AIToolContract::RiskLevel level) { return riskNames[static_cast<int>(level)]; }
const char* toString(AIToolSchedulerLane lane) {
    return lane == AIToolSchedulerLane::readParallel ? "readParallel" : "serial";
}
const char* toString(AIApprovalLevel level) { return level == AIApprovalLevel::silent ? "silent" : "postHocCard"; }

std::optional<AIToolContract::SideEffectScope> sideEffectScopeFromString(std::string_view text) {
    // The bound is the length of scopeNames. Matching is exact, including case, so "None" gives no
    // value.
    for (int i = 0; i < 5; ++i)
        if (text == scopeNames[i]) return static_cast<AIToolContract::SideEffectScope>(i);
    return std::nullopt;
}

std::optional<AIToolContract::RiskLevel> riskLevelFromString(std::string_view text) {
    // The bound is the length of riskNames and has to grow with it.
    for (int i = 0; i < 3; ++i)
        if (text == riskNames[i]) return static_cast<AIToolContract::RiskLevel>(i);
    return std::nullopt;
}

std::optional<AIToolSchedulerLane> schedulerLaneFromString(std::string_view text) {
    if (text == "readParallel") return AIToolSchedulerLane::readParallel;
    if (text == "serial") return AIToolSchedulerLane::serial;
    // Unknown text gives no value, which leaves the choice of a default to the caller.
    return std::nullopt;
}

std::optional<AIApprovalLevel> approvalLevelFromString(std::string_view text) {
    if (text == "silent") return AIApprovalLevel::silent;
    if (text == "postHocCard") return AIApprovalLevel::postHocCard;
    return std::nullopt;
}

namespace AIToolContractTable {

std::optional<AIToolContract> contract(std::string_view name) {
    // A linear scan is enough for ten rows. The row is returned as a copy, so changing it does not
    // touch the shared table.
    for (const auto& row : contractTable().rows)
        if (row.name == name) return row;
    return std::nullopt;
}

const std::vector<std::string>& p0ToolNames() { return contractTable().names; }

}  // namespace AIToolContractTable

namespace AIEngineToolRegistry {

std::vector<Json> filterTools(const std::vector<Json>& tools, const std::set<std::string>* whitelist) {
    // A null whitelist means no filtering, while an empty one keeps nothing. Entries without a
    // readable name survive only in the unfiltered case.
    if (!whitelist) return tools;
    std::vector<Json> kept;
    for (const auto& entry : tools) {
        const std::string* name = functionName(entry);
        // Kept entries stay in their original order, and entries sharing a whitelisted name are
        // all kept.
        if (name && whitelist->count(*name)) kept.push_back(entry);
    }
    return kept;
}

AIToolContract resolveContract(std::string_view name, const std::optional<std::vector<Json>>& hostTools) {
    const Json* entry = nullptr;
    // The first entry with the name wins and later duplicates are ignored. With no list or no
    // match, entry stays null and the helpers return their defaults.
    if (hostTools)
        for (const auto& candidate : *hostTools) {
            const std::string* candidateName = functionName(candidate);
            if (candidateName && *candidateName == name) {
                entry = &candidate;
                break;
            }
        }
    Json schema = schemaOf(entry);
    std::string description = metaString(entry, "description").value_or("");
    // For a tool in the table, the flags, scope, risk and budget stay as the table has them. A
    // host entry that calls addNotes read-only therefore cannot move it into the parallel lane.
    if (auto row = AIToolContractTable::contract(name)) {
        // Empty host values are skipped so that they do not wipe what the row already holds.
        // Moving from schema is fine because this branch returns before the second use below.
        if (!schema.empty()) row->inputSchema = std::move(schema);
        if (!description.empty()) row->description = std::move(description);
        return *row;
    }
    // From here on the tool is unknown to the table, and the host entry is the only source for its
    // contract. A name the host does not list either still gets a contract, made of defaults.
    AIToolContract c;
    c.name = std::string(name);
    c.inputSchema = std::move(schema);
    c.description = std::move(description);
    c.readOnly = metaBool(entry, "readOnly");
    c.concurrentSafe = metaBool(entry, "concurrentSafe");
    c.needsApproval = metaBool(entry, "needsApproval");
    // An unrecognised scope becomes filesystem, which is not none, so the tool stays serial even
    // if both of its flags are true.
    c.sideEffectScope = sideEffectScopeFromString(metaString(entry, "sideEffectScope").value_or(""))
                            .value_or(AIToolContract::SideEffectScope::filesystem);
    // An unrecognised risk becomes medium, the same default as in the struct.
    c.riskLevel =
        riskLevelFromString(metaString(entry, "riskLevel").value_or("")).value_or(AIToolContract::RiskLevel::medium);
    // No budget is read from the host entry, so a tool outside the table has none.
    c.resultBudget = std::nullopt;
    return c;
}

}  // namespace AIEngineToolRegistry

}  // namespace qarn
