/*
 * Checks the parameters of one tool call by looking its name up in a table of rule families and
 * running that family's rule function. A rule function reads the parameter map through Args and
 * returns the message of its first failing check, or nothing when the call may pass. The checks
 * rest on the parameters and on fixed lists of effect types and presets, with no look at a
 * project, so a named track or section may still not exist. The validate overloads turn the
 * outcome into either a command or an error. writeCC is the exception, since its rule also hands
 * back rewritten parameters.
 */
#include "ai/tools/AICommandValidator.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "ai/tools/AIClarificationRequest.h"
#include "ai/tools/AIPresetSetScope.h"
#include "ai/tools/AITrackPresetTarget.h"
#include "edit/LooseJson.h"
#include "model/mixer/EffectChainPreset.h"
#include "model/mixer/EffectType.h"
#include "platform/Unicode.h"

namespace qarn {

namespace ai_validator_detail {

// Selects the rule function in validate. The switch there has no default, so a family without a
// case would leave the failure empty and let its calls pass unchecked.
enum class Family { effect, track, notes, cc, none, generateAudio, musicSetting, section, misc, presets, batch };

// Filled on the first call and never freed, so it can still be read while other static objects are
// being destroyed. The keys are views, which works because they point at string literals.
const std::unordered_map<std::string_view, Family>& families() {
    static const auto* table = [] {
        auto* map = new std::unordered_map<std::string_view, Family>();
        auto add = [&](Family family, std::initializer_list<std::string_view> names) {
            // emplace keeps an existing entry, so a name listed under two families would stay with
            // the first one added.
            for (auto name : names) map->emplace(name, family);
        };
        add(Family::effect, {"setEffectParam", "setEffectMix", "setEffectBypass", "addEffect", "applyEffectPreset"});
        add(Family::track, {"setVolume", "setPan", "muteTrack", "soloTrack", "setInstrument", "addCustomTrack",
                            "removeTrack", "removeTrackLayer", "convertTrackSound", "addVocalSynthTrack", "renderVocal",
                            "beginNoteStream", "createTrackVersion", "switchTrackVersion"});
        add(Family::notes, {"addNotes", "updateNotes", "deleteNotes", "clearNotes", "writeNotes"});
        add(Family::cc, {"writeCC"});
        add(Family::none, {"addAudioTrack"});
        add(Family::generateAudio, {"generateAudio"});
        add(Family::musicSetting,
            {"setTempo", "setKey", "setTimeSignature", "addTimeSignatureChange", "updateTimeSignatureChange",
             "addTempoChange", "updateTempoChange", "addKeyChange", "updateKeyChange", "setChords"});
        add(Family::section,
            {"setSectionLength", "removeFromSection", "addSection", "updateSection", "removeSection", "clearSections"});
        add(Family::misc, {"getInfo", "askClarification", "goalComplete", "updateGoalTasks", "submitPlan", "reset",
                           "undo", "redo", "clearEffects"});
        add(Family::presets, {"applyTrackPreset", "applyPresetSet"});
        add(Family::batch, {"rename", "setBlockTranspose"});
        return map;
    }();
    return *table;
}

// Spaces of every width, the tab, the line terminators U+000A to U+000D and U+0085; the line and
// paragraph separators U+2028 and U+2029 stay.
bool isSpaceOrNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || unicode::isBlank(c); }

// Whether anything is left of the text once spaces and newlines are trimmed from both ends.
bool hasTextBeyondSpacesAndNewlines(std::string_view text) {
    // Stops at the first character that is not a space or newline. Bytes that do not decode count
    // as text, and an empty string has none.
    for (size_t offset = 0; offset < text.size();) {
        auto decoded = unicode::decodeUTF8(text, offset);
        if (!decoded.valid || !isSpaceOrNewline(decoded.value)) return true;
        offset += decoded.length;
    }
    return false;
}

bool hasTextBeyondBlanks(std::string_view text) { return !unicode::trimmedBlanks(text).empty(); }

// Puts the separator between items and not around them: "a", "b", "c" with "/" give "a/b/c", a
// single item stands alone, and no items give an empty string.
std::string joined(const std::vector<std::string_view>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The accepted addEffect types in one line for the error message, built at the first failure that
// needs it and then reused. The names are collected as views, so toString has to return text that
// outlives the loop.
const std::string& effectTypeList() {
    static const std::string list = [] {
        std::vector<std::string_view> names;
        for (EffectType type : effect_type::implemented) names.push_back(toString(type));
        return joined(names, "/");
    }();
    return list;
}

const std::string& effectPresetList() {
    static const std::string list = [] {
        std::vector<std::string_view> names;
        // Stores a view of the preset's own name, which is read after this loop has ended, so the
        // built-in presets must stay alive at least until the list is joined.
        for (const auto& preset : EffectChainPreset::builtIns()) names.push_back(preset.name);
        return joined(names, "/");
    }();
    return list;
}

// Lists the spellings of a whole enum for an error message, such as "a / b". It takes the array of
// cases, so a case added there shows up in the message without a change here.
template <class E, size_t N> std::string rawValueList(const std::array<E, N>& cases) {
    std::vector<std::string_view> names;
    for (E value : cases) names.push_back(toString(value));
    return joined(names, " / ");
}

// The reads the rules share, on one parameter map.
class Args {
public:
    // Keeps a reference and copies nothing, so an Args must not outlive the map it reads. The
    // rules here build it as a local on their own parameter.
    explicit Args(const Json& params) : params_(params) {}
    // The pointer leads into the parameter map, and null stands for a missing key. The helpers
    // below pass that null straight on to ai_value, so a missing parameter and an unusable one can
    // be refused by the same test.
    const Json* operator[](std::string_view key) const { return ai_value::find(params_, key); }
    bool present(std::string_view key) const { return (*this)[key] != nullptr; }
    bool nonEmptyText(std::string_view key) const { return ai_value::isNonEmptyText((*this)[key]); }
    std::optional<double> number(std::string_view key) const { return ai_value::floatNumber((*this)[key]); }
    std::optional<int64_t> whole(std::string_view key) const { return ai_value::wholeNumber((*this)[key]); }

private:
    const Json& params_;
};

}  // namespace ai_validator_detail

using namespace ai_validator_detail;

// Builds a temporary command and hands it to the other overload. The result holds its command by
// value, so nothing in it refers to the temporary.
AICommandValidator::Result AICommandValidator::validate(std::string action, Json params) {
    return validate(AICommand(std::move(action), std::move(params)));
}

AICommandValidator::Result AICommandValidator::validate(const AICommand& command) {
    const auto& table = families();
    auto found = table.find(command.action());
    // A name outside the table goes through unchanged, so a new tool has no argument checks until
    // it is added to a family.
    if (found == table.end()) return command;
    const std::string_view action = command.action();
    const Json& params = command.params();
    // Empty means that no check failed. The family "none" leaves it so, and its calls always pass.
    Failure failure;
    switch (found->second) {
        case Family::effect: failure = validateEffect(action, params); break;
        case Family::track: failure = validateTrack(action, params); break;
        case Family::notes: failure = validateNotes(action, params); break;
        // The variant holds a message on failure and parameters on success. The command is rebuilt
        // from those parameters, because returning the one given would lose the resolved
        // controller.
        case Family::cc: {
            auto checked = validateCC(params);
            if (auto* message = std::get_if<std::string>(&checked)) return AICommandError(std::move(*message));
            return AICommand(command.action(), std::move(std::get<Json>(checked)));
        }
        case Family::none: break;
        case Family::generateAudio: failure = validateGenerateAudio(params); break;
        case Family::musicSetting: failure = validateMusicSetting(action, params); break;
        case Family::section: failure = validateSection(action, params); break;
        case Family::misc: failure = validateMisc(action, params); break;
        case Family::presets: failure = validatePresets(action, params); break;
        case Family::batch: failure = validateBatchTool(action, params); break;
    }
    if (failure) return AICommandError(std::move(*failure));
    return command;
}

AICommandValidator::Failure AICommandValidator::validateEffect(std::string_view action, const Json& params) {
    const Args args(params);
    const std::string name(action);
    // Comes before the branches because all five effect tools act on a track.
    if (!args.nonEmptyText("track")) return name + " 缺少 track";
    // This tool and applyEffectPreset return before the moduleIndex check below, so a call to them
    // needs no index.
    if (action == "addEffect") {
        const std::string* type = ai_value::text(args["type"]);
        if (!type || !fromString<EffectType>(*type)) return "addEffect type 无效，可选：" + effectTypeList();
        return std::nullopt;
    }
    if (action == "applyEffectPreset") {
        const std::string* preset = ai_value::text(args["preset"]);
        if (!preset || !EffectChainPreset::builtIn(*preset))
            return "applyEffectPreset 预设无效，可选：" + effectPresetList();
        return std::nullopt;
    }
    auto index = args.whole("moduleIndex");
    // Index 0 passes and -1 fails. No upper limit is tested, as the parameters do not tell how
    // many modules the track has.
    if (!index || *index < 0) return name + " moduleIndex 需为非负整数";
    if (action == "setEffectParam") {
        if (!args.nonEmptyText("key")) return std::string("setEffectParam 缺少 key");
        if (!args.number("value")) return std::string("setEffectParam value 需为数字");
    } else if (action == "setEffectMix") {
        if (!args.number("mix")) return std::string("setEffectMix mix 需为数字");
    } else if (action == "setEffectBypass") {
        // Asks whether there is a boolean at all, not whether it is true. This relies on
        // strictBoolean returning an optional; with a plain bool, a request to switch the bypass
        // off would be refused.
        if (!ai_value::strictBoolean(args["bypassed"])) return std::string("setEffectBypass bypassed 需为布尔");
    }
    return std::nullopt;
}

AICommandValidator::Failure AICommandValidator::validateTrack(std::string_view action, const Json& params) {
    const Args args(params);
    const std::string name(action);
    // These two tools are handled ahead of the track check, so neither has to name an existing
    // track: this one passes without any check, and addCustomTrack needs just a name.
    if (action == "addVocalSynthTrack") return std::nullopt;
    if (action == "addCustomTrack") {
        if (!args.nonEmptyText("name")) return std::string("addCustomTrack 缺少 name");
        return std::nullopt;
    }
    if (!args.nonEmptyText("track")) {
        if (action == "removeTrackLayer") return std::string("removeTrackLayer 缺少 track（聚合子层）");
        return name + " 缺少 track";
    }
    if (action == "setVolume") {
        if (!args.number("volume"))
            return "setVolume volume 需为数字（dB：" + std::to_string(-60) + "~+6，0=原样——TD-939）";
    } else if (action == "setPan") {
        if (!args.number("pan")) return std::string("setPan pan 需为数字（-100~+100，0=中）");
    } else if (action == "muteTrack" || action == "soloTrack") {
        if (!ai_value::strictBoolean(args["muted"]) && !ai_value::strictBoolean(args["solo"]))
            return name + " 需布尔参数";
    } else if (action == "setInstrument" || action == "convertTrackSound") {
        if (!args.nonEmptyText("sound")) return name + " 缺少 sound（音色名）";
    } else if (action == "switchTrackVersion") {
        if (!args.nonEmptyText("name")) return std::string("switchTrackVersion 缺少 name（目标版本名）");
    }
    // Tools without a branch above, such as removeTrack or renderVocal, get here with nothing but
    // their track checked.
    return std::nullopt;
}

AICommandValidator::Failure AICommandValidator::validateMusicSetting(std::string_view action, const Json& params) {
    const Args args(params);
    const std::string name(action);
    if (action == "setTempo" || action == "addTempoChange" || action == "updateTempoChange") {
        auto tempo = args.number("tempo");
        // Both limits are included and fractions are allowed: 40, 120.5 and 300 pass, while 39.9
        // fails. A missing tempo fails as well, also for updateTempoChange.
        if (!tempo || *tempo < 40 || *tempo > 300) return name + " tempo 需为 40~300";
    } else if (action == "setKey" || action == "addKeyChange" || action == "updateKeyChange") {
        if (!args.nonEmptyText("key")) return name + " 缺少 key";
    } else if (action == "setTimeSignature" || action == "addTimeSignatureChange" ||
               action == "updateTimeSignatureChange") {
        auto beats = args.whole("beatsPerBar");
        if (!beats || *beats < 1 || *beats > 32) return name + " beatsPerBar 需为 1~32 整数";
        auto unit = args.whole("beatUnit");
        // Note values are powers of two up to 32. A 6/8 bar passes with beatsPerBar 6 and beatUnit
        // 8, while a beatUnit of 3 or 64 is refused.
        if (!unit || (*unit != 1 && *unit != 2 && *unit != 4 && *unit != 8 && *unit != 16 && *unit != 32))
            return name + " beatUnit 需为 1/2/4/8/16/32";
    } else if (action == "setChords") {
        const Json* chords = args["chords"];
        // The list test has to come first and be false for null, because chords is null when the
        // key is missing and empty() would then be called through it.
        if (!ai_value::isObjectList(chords) || chords->empty()) return std::string("setChords chords 需为非空数组");
    }
    return std::nullopt;
}

// clearSections has no branch here and passes without any parameter.
AICommandValidator::Failure AICommandValidator::validateSection(std::string_view action, const Json& params) {
    const Args args(params);
    if (action == "setSectionLength") {
        if (!args.nonEmptyText("section")) return std::string("setSectionLength 缺少 section");
        auto length = args.number("lengthBars");
        // Any length above zero will do, so half a bar (0.5) passes and 0 does not.
        if (!length || *length <= 0) return std::string("setSectionLength lengthBars 需为正数");
        // Optional, so a missing moveContent passes, but one that is given must be a boolean.
        if (args.present("moveContent") && !ai_value::strictBoolean(args["moveContent"]))
            return std::string("setSectionLength moveContent 需为布尔");
    } else if (action == "addSection") {
        const std::string* name = ai_value::text(args["name"]);
        // A name made up of blanks alone is refused like a missing one.
        if (!name || !hasTextBeyondBlanks(*name)) return std::string("addSection 缺少 name");
        // A value of another class (a text, say) is not held against the bounds.
        if (auto start = args.number("startBar"); start && *start < 0)
            return std::string("addSection startBar 不能为负");
        if (auto length = args.number("lengthBars"); length && *length <= 0)
            return std::string("addSection lengthBars 需为正数");
    } else if (action == "updateSection") {
        if (!args.nonEmptyText("section")) return std::string("updateSection 缺少 section");
        // Optional: without a whole number here the condition is false and the call passes. With
        // one, 0 to 11 pass and 12 is refused.
        if (auto color = args.whole("colorIndex"); color && (*color < 0 || *color > 11))
            return std::string("updateSection colorIndex 需在 0-11");
    } else if (action == "removeSection") {
        if (!args.nonEmptyText("section")) return std::string("removeSection 缺少 section");
    } else if (action == "removeFromSection") {
        if (!args.nonEmptyText("track")) return std::string("removeFromSection 缺少 track");
    }
    return std::nullopt;
}

// Tools with no branch here, such as undo, redo, reset and goalComplete, need no parameters and
// pass.
AICommandValidator::Failure AICommandValidator::validateMisc(std::string_view action, const Json& params) {
    const Args args(params);
    if (action == "getInfo") {
        if (!args.present("info")) return std::string("getInfo 缺少 info");
    } else if (action == "askClarification") {
        if (!args.nonEmptyText("question")) return std::string("askClarification 缺少 question");
        const std::string* type = ai_value::text(args["type"]);
        // A type that is missing or not a text counts as "text", so a plain question needs no
        // type. A text that names no kind is still an error.
        auto kind = fromString<AIClarificationRequest::Kind>(type ? std::string_view(*type) : "text");
        if (!kind) return std::string("askClarification type 需为 text/single/multi");
        if (*kind != AIClarificationRequest::Kind::text) {
            const Json* options = args["options"];
            // Anything but a list of texts counts as zero options, so a missing list, a wrong one
            // and an empty one share one message. From 1 to 8 options pass, and a ninth is
            // refused.
            const size_t count = ai_value::isTextList(options) ? options->size() : 0;
            if (count == 0) return std::string("askClarification 单选/多选必须提供 options");
            if (count > 8) return std::string("askClarification options 最多 8 个");
        }
    } else if (action == "updateGoalTasks") {
        const Json* tasks = args["tasks"];
        if (!ai_value::isObjectList(tasks) || tasks->empty()) return std::string("updateGoalTasks tasks 需为非空数组");
        // The first bad task rejects the whole call, so a task list is taken complete or not at
        // all.
        for (const Json& task : *tasks) {
            if (!ai_value::isNonEmptyText(ai_value::find(task, "title")))
                return std::string("updateGoalTasks 每条任务必须有 title");
            const std::string* status = ai_value::text(ai_value::find(task, "status"));
            // The status may be left out. One that is not a text gives a null pointer and is
            // passed over too, so the comparison is made on texts alone.
            if (status && *status != "pending" && *status != "inProgress" && *status != "done")
                return std::string("updateGoalTasks status 需为 pending/inProgress/done");
        }
    } else if (action == "submitPlan") {
        if (!args.nonEmptyText("title")) return std::string("submitPlan 缺少 title");
        const Json* steps = args["steps"];
        if (!ai_value::isObjectList(steps) || steps->empty()) return std::string("submitPlan steps 需为非空数组");
        for (const Json& step : *steps)
            if (!ai_value::isNonEmptyText(ai_value::find(step, "title")))
                return std::string("submitPlan 每条 step 必须有 title");
    }
    return std::nullopt;
}

AICommandValidator::Failure AICommandValidator::validatePresets(std::string_view action, const Json& params) {
    const Args args(params);
    if (action == "applyTrackPreset") {
        const std::string* preset = ai_value::text(args["preset"]);
        // Checks just that there is something to look up. Whether a preset with this name or id
        // exists is not known here.
        if (!preset || !hasTextBeyondSpacesAndNewlines(*preset))
            return std::string("applyTrackPreset 缺少 preset（预设名或 id——先 listTrackPresets 查询）");
        const std::string* target = ai_value::text(args["target"]);
        // The target is optional, and one that is not a text is treated as absent. A text has to
        // match one of the cases that the message lists.
        if (target && !fromString<AITrackPresetTarget>(*target))
            return "applyTrackPreset 的 target 只能是 " + rawValueList(ai_track_preset_target::allCases);
    } else {
        // Reached for every name but applyTrackPreset. The family holds only applyPresetSet
        // besides it, so a third name added there would be checked by these rules until it gets a
        // branch.
        const std::string* set = ai_value::text(args["set"]);
        if (!set || !hasTextBeyondSpacesAndNewlines(*set))
            return std::string("applyPresetSet 缺少 set（套名或 id——先 listPresetSets 查询）");
        const std::string* scope = ai_value::text(args["scope"]);
        if (scope && !fromString<AIPresetSetScope>(*scope))
            return "applyPresetSet 的 scope 只能是 " + rawValueList(ai_preset_set_scope::allCases);
    }
    return std::nullopt;
}

}  // namespace qarn
