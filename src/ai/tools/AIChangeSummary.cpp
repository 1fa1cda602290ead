/*
 * Turns a turn's edit commands into readable change lines, as a list of items or as plain text.
 * buildItems walks the edits in order, tallies note edits per track label, hands commands it has
 * no branch for to globalItem, and then joins the groups in a fixed order. The argument helpers
 * treat a wrong type as a missing value, so a malformed edit gets a vaguer line. Names come from
 * the maps passed in, or from the Naming that namingFor made for one edit. Bars count from 0 in
 * arguments and items, and from 1 in the text.
 */
#include "ai/tools/AIChangeSummary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "edit/CCControllerCatalog.h"
#include "foundation/L10n.h"
#include "model/catalogue/InstrumentName.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "model/mixer/PanScale.h"
#include "platform/Unicode.h"

namespace qarn::AIChangeSummary {

namespace {

// barOf converts note ticks at this resolution, so it has to match the scale of the ticks in the
// edits.
constexpr double ticksPerQuarter = 480;

// The pointer reaches into the object and lasts only as long as the object stays alive and
// unchanged. A key that holds JSON null still gives a pointer, so null here means that the key is
// absent or the value is no object.
const Json* field(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringArg(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A number that a 64-bit integer can hold once cut toward zero; anything else counts as missing.
std::optional<int64_t> truncatedArg(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    // Integers are read without passing through double, which would lose digits above 2^53.
    if (value->is_number_integer()) {
        // The library keeps large positive integers as unsigned, and reading one above INT64_MAX
        // as signed would turn it negative.
        if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return value->get<int64_t>();
    }
    const double number = std::trunc(value->get<double>());
    // The limits are -2^63, which fits, and 2^63, which does not, hence the uneven comparisons.
    // Cutting comes first, so 7.9 gives 7 and -0.5 gives 0.
    if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(number);
}

// Stricter than truncatedArg: a float is refused even when whole, so 4.0 counts as missing here
// and gives 4 there.
std::optional<int64_t> integerArg(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value->get<int64_t>();
}

std::optional<double> numberArg(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

std::optional<bool> boolArg(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Tries more digits until the text reads back as the same double: 2.5 fails at one digit and stops
// at two. Seventeen digits are enough for a finite double, so the loop ends with an exact text.
std::string shortestDouble(double value) {
    char buffer[40];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

// A tempo as the arranger stores it: held to the tempo range, in its shortest exact digits.
std::optional<std::string> tempoText(const Json& edit) {
    const auto tempo = numberArg(edit, "tempo");
    if (!tempo) return std::nullopt;
    // The clamp makes the line show the held value: a request above bpmMax is reported as bpmMax,
    // not as asked.
    const double stored = std::clamp(*tempo, AppConstants::bpmMin, AppConstants::bpmMax);
    char buffer[64];
    // Without a precision this writes the fewest digits that read back exactly, and the fixed
    // format rules out an exponent: 120.0 becomes "120" and 120.5 stays "120.5". No terminating
    // zero is written, so the string is cut at the returned pointer.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, stored, std::chars_format::fixed);
    return std::string(buffer, written.ptr) + " BPM";
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string level(double decibels) {
    const float single = static_cast<float>(decibels);
    // Values at or below -60 dB read as silence. The test runs before rounding, so -59.96 still
    // prints as "-60.0".
    if (single <= -60.0f) return "-∞";
    return fixed(static_cast<double>(single), 1);
}

std::string instrumentName(int64_t program) {
    // Guards the table index: programs outside 0 to 127 are shown by number, such as "音色 #130".
    if (program >= 0 && program <= 127)
        return std::string(InstrumentName::gmProgramNames[static_cast<size_t>(program)]);
    return "音色 #" + std::to_string(program);
}

// The bar of a tick, rounded down; nothing when it does not fit.
std::optional<int64_t> barOf(double tick, const std::vector<TimeSignatureSlot>& signatures) {
    const double bar = std::floor(AppConstants::tickToBar(tick, signatures, ticksPerQuarter));
    // The bar must be checked before the cast, and the limit lies a little inside the 64-bit range
    // so that callers can add 1 for display without overflow.
    if (!std::isfinite(bar) || bar < -9.2e18 || bar > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(bar);
}

std::optional<int64_t> truncatedTick(double tick) {
    const double cut = std::trunc(tick);
    if (!std::isfinite(cut) || cut < -9.2e18 || cut > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(cut);
}

// Running totals of the note edits under one track label. The tick bounds grow only from added
// notes that carry a tick, so a track with nothing but deletions has no range.
struct NoteDelta {
    int64_t added = 0;
    int64_t removed = 0;
    int64_t updated = 0;
    bool cleared = false;
    std::optional<double> minTick;
    std::optional<double> maxTick;
    std::optional<std::string> trackRef;
};

// Names the track and, when the tick bounds are known, the span: in bars if time signatures were
// given, else in raw ticks. Bars 0 and 3 read as "第 1~4 小节", and a single bar is written once.
std::string noteLocation(const std::string& label, const NoteDelta& delta,
                         const std::vector<TimeSignatureSlot>& timeSignatures) {
    const std::string track = "轨道「" + label + "」";
    if (!delta.minTick || !delta.maxTick) return track;
    if (!timeSignatures.empty()) {
        const auto a = barOf(*delta.minTick, timeSignatures);
        const auto b = barOf(*delta.maxTick, timeSignatures);
        // A bar that does not fit drops the span altogether; it does not fall back to ticks.
        if (!a || !b) return track;
        if (*a == *b) return track + "· 第 " + std::to_string(*a + 1) + " 小节";
        return track + "· 第 " + std::to_string(*a + 1) + "~" + std::to_string(*b + 1) + " 小节";
    }
    const auto low = truncatedTick(*delta.minTick);
    const auto high = truncatedTick(*delta.maxTick);
    if (!low || !high) return track;
    return track + "· tick " + std::to_string(*low) + "~" + std::to_string(*high);
}

// Compared in lower case, so "Master" matches too. chainTarget asks this only to decide names that
// belong to no known track or bus.
bool isMasterAlias(const std::string& text) {
    const std::string lower = unicode::lowercased(text);
    return lower == "master" || lower == "主总线" || lower == "主输出" || lower == "0.0.0.0";
}

// A track number as a reference writes it: decimal digits only.
bool isTrackNumber(const std::string& reference) {
    // A sign or a decimal point disqualifies the reference, so "-1" and "2.5" are treated as
    // names. The empty test is needed because all_of is true for an empty string.
    return !reference.empty() &&
           std::all_of(reference.begin(), reference.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a mix or effect command went: the bus or the master it named, else its track.
std::optional<std::string> targetLocation(const Json* value, const TrackNames& trackNames,
                                          const std::vector<std::string>& busNames) {
    const std::string target = chainTarget(value, trackNames, busNames);
    // Relies on the exact opening that chainTarget gives to a track, so the two must change
    // together. For a track the longer form is returned, which adds the number; with no reference
    // at all the result is empty.
    if (!target.starts_with("轨道「")) return target;
    return trackLocation(value, trackNames);
}

// A change point of the tempo, key or time-signature map: "~ 第n小节<what>变更 → value" and the like,
// with the bar as its location; the generic line has none.
struct ChangePointTexts {
    const char* what;     // "速度", "调性", "拍号"
    const char* generic;  // the generic line's noun: "速度变更点"
};

// Fills in the line and location of an item that globalItem has already created. The action must
// be one that changePointTexts accepted, since the last branch takes whatever is neither add,
// update nor remove to be a move.
void changePointItem(AIChangeItem& item, const std::string& action, const Json& edit, const ChangePointTexts& texts,
                     const std::optional<std::string>& value) {
    const std::string what = texts.what;
    const std::string point = texts.generic;
    auto set = [&](std::string line, std::optional<std::string> where) {
        item.line = std::move(line);
        item.location = std::move(where);
    };
    const auto bar = truncatedArg(edit, "atBar");
    // INT64_MAX is refused because the bar is shown with 1 added, which would overflow.
    const bool usable = bar && *bar < INT64_MAX;
    const std::string n = usable ? std::to_string(*bar + 1) : "";
    if (action.starts_with("add") || action.starts_with("update")) {
        const bool add = action.starts_with("add");
        // With atBar 8 and "128 BPM", adding gives "~ 第9小节速度变更 → 128 BPM" and updating gives "~
        // 第9小节速度 → 128 BPM". If either the bar or the value is unusable, the generic line is used
        // without a location.
        if (usable && value)
            set("~ 第" + n + (add ? "小节" + what + "变更 → " : "小节" + what + " → ") + *value, "第 " + n + " 小节");
        else set(add ? "~ 添加" + point : "~ 修改" + point, std::nullopt);
    } else if (action.starts_with("remove")) {
        if (usable) set("~ 删除第" + n + "小节" + what + "变更", "第 " + n + " 小节");
        else set("~ 删除" + point, std::nullopt);
    } else {
        const auto to = truncatedArg(edit, "toBar");
        // A move names both bars or neither: atBar 4 and toBar 8 read as "第5→第9小节".
        if (usable && to && *to < INT64_MAX) {
            const std::string t = std::to_string(*to + 1);
            set("~ " + what + "变更 第" + n + "→第" + t + "小节", "第 " + n + "→" + t + " 小节");
        } else {
            set("~ 移动" + point, std::nullopt);
        }
    }
}

// The value a tempo, key or time-signature change point takes, when its arguments are usable.
std::optional<std::string> changePointValue(const std::string& action, const Json& edit) {
    // What is neither a tempo nor a key is read as a time signature, which holds because the
    // caller has already matched the action in changePointTexts. Removing and moving ignore the
    // result.
    if (action.ends_with("TempoChange")) return tempoText(edit);
    if (action.ends_with("KeyChange")) return stringArg(edit, "key");
    const auto beats = integerArg(edit, "beatsPerBar");
    const auto unit = integerArg(edit, "beatUnit");
    if (!beats || !unit) return std::nullopt;
    return std::to_string(*beats) + "/" + std::to_string(*unit);
}

std::optional<ChangePointTexts> changePointTexts(const std::string& action) {
    for (const char* verb : {"add", "remove", "update", "move"}) {
        if (!action.starts_with(verb)) continue;
        // The rest after the verb must match in full, so an action that merely begins like a
        // change point is left to the other branches.
        const std::string_view rest = std::string_view(action).substr(std::strlen(verb));
        if (rest == "TempoChange") return ChangePointTexts{"速度", "速度变更点"};
        if (rest == "KeyChange") return ChangePointTexts{"调性", "调性变更点"};
        if (rest == "TimeSignatureChange") return ChangePointTexts{"拍号", "拍号变更点"};
    }
    return std::nullopt;
}

// A lane name without a translation is shown as it was given.
std::string automationTarget(const std::string& target) {
    if (target == "volume") return "音量";
    if (target == "pan") return "声像";
    if (target == "effectParam") return "效果参数";
    if (target == "effectMix") return "干湿比";
    return target;
}

// A name as the document stores it.
std::optional<std::string> storedName(const Json& object, const char* key) {
    // A name that cleaning leaves empty counts as missing, so the callers use their unnamed
    // wording and do not print empty brackets.
    const auto name = stringArg(object, key);
    if (!name) return std::nullopt;
    std::string cleaned = RecordName::cleaned(*name);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace

// Brings a reference to one spelling, so that 2, 2.0 and "2" all become "2" and find the same key
// in the track names. The result is empty only when the field is absent; JSON null becomes the
// text "null".
std::optional<std::string> trackRefValue(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Whole floats lose their decimal part here, and the size limit keeps the cast within 64
        // bits. Others, such as 2.5, keep their shortest digits.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18)
            return std::to_string(static_cast<int64_t>(number));
        return shortestDouble(number);
    }
    return value->dump();
}

// Looks the reference up as a key of the names; a label is not searched for, because an unmatched
// name already serves as its own label. An unlisted "2" becomes "轨2".
std::string trackLabel(const Json* value, const TrackNames& trackNames) {
    const auto reference = trackRefValue(value);
    if (!reference) return "未知轨道";
    auto found = trackNames.find(*reference);
    if (found != trackNames.end()) return found->second;
    // A number names a track by its number; a name or identifier is its own label.
    return isTrackNumber(*reference) ? "轨" + *reference : *reference;
}

std::optional<std::string> trackLocation(const Json* value, const TrackNames& trackNames) {
    const auto reference = trackRefValue(value);
    if (!reference) return std::nullopt;
    const std::string track = "轨道「" + trackLabel(value, trackNames) + "」";
    // The number is appended only if the reference was itself a number, so a track referred to by
    // name is shown without its position.
    return isTrackNumber(*reference) ? track + "· 第 " + *reference + " 轨" : track;
}

// Decides whether a mix or effect command names a bus, the master or a track. A known track wins
// over a bus of the same name, and both win over a master alias, so a track called "Master" is
// still shown as a track. Only strings can name a bus or the master.
std::string chainTarget(const Json* value, const TrackNames& trackNames, const std::vector<std::string>& busNames) {
    if (value && value->is_string()) {
        const std::string text = value->get<std::string>();
        // The names are keyed by reference, so finding a match by label needs a scan of the
        // values.
        const bool known = trackNames.count(text) > 0 ||
                           std::any_of(trackNames.begin(), trackNames.end(),
                                       [&](const auto& entry) { return entry.second == text; });
        const bool isBus = std::find(busNames.begin(), busNames.end(), text) != busNames.end();
        if (isBus && !known) return "FX 轨「" + text + "」";
        if (isMasterAlias(text) && !known && !isBus) return "主总线";
    }
    return "轨道「" + trackLabel(value, trackNames) + "」";
}

// Returns the span twice: as text counted from 1, and as a pair counted from 0 for the item's bar
// fields. Chords in bars 4 and 7 give "第 5~8 小节" and the pair 4, 7. Chords without a usable bar
// are skipped; if none has one, the text is "全局" and the pair is empty.
std::pair<std::string, std::optional<std::pair<int64_t, int64_t>>> chordBarRange(const Json& chords) {
    std::optional<int64_t> low;
    std::optional<int64_t> high;
    if (chords.is_array())
        for (const Json& chord : chords) {
            const auto bar = truncatedArg(chord, "bar");
            if (!bar) continue;
            low = low ? std::min(*low, *bar) : *bar;
            high = high ? std::max(*high, *bar) : *bar;
        }
    if (!low) return {"全局", std::nullopt};
    return {"第 " + std::to_string(*low + 1) + "~" + std::to_string(*high + 1) + " 小节", std::make_pair(*low, *high)};
}

// Describes one command that buildItems does not group or tally. Mix and effect branches pair
// target with place, which can point to a bus or the master, while branches for a track alone pair
// named with location. Arguments that are missing or of the wrong type lead to a shorter wording,
// and an unknown action is shown by its own name.
AIChangeItem globalItem(const std::string& action, const Json& edit, const TrackNames& trackNames,
                        const std::vector<std::string>& busNames) {
    const Json* track = field(edit, "track");
    const std::string label = trackLabel(track, trackNames);
    const std::string target = chainTarget(track, trackNames, busNames);
    const std::optional<std::string> location = trackLocation(track, trackNames);
    const std::optional<std::string> place = targetLocation(track, trackNames, busNames);
    // The reference is kept whatever the branch, and stays empty when the command has no track.
    AIChangeItem item(action, "", std::nullopt, trackRefValue(track));
    const std::string global = "全局";
    auto set = [&](std::string line, std::optional<std::string> where) {
        item.line = std::move(line);
        item.location = std::move(where);
    };
    const std::string named = "轨道「" + label + "」";
    if (action == "renderVocal") {
        set("🎤 渲染人声", location);
    } else if (action == "setChords") {
        const Json* chords = field(edit, "chords");
        if (chords && chords->is_array()) {
            bool records = true;
            for (const Json& chord : *chords) records = records && chord.is_object();
            // One entry that is not an object makes the whole list unusable and leads to the
            // generic line below. An empty list passes, giving "~ 和弦：0 个" with "全局" and no bars.
            if (records) {
                auto [place, bars] = chordBarRange(*chords);
                set("~ 和弦：" + std::to_string(chords->size()) + " 个", place);
                if (bars) {
                    item.barFrom = bars->first;
                    item.barTo = bars->second;
                }
                // Leaves early, since the generic line after this block would otherwise overwrite
                // the one just set.
                return item;
            }
        }
        set("~ 设置和弦", global);
    } else if (action == "addSection") {
        std::string line = "~ 新增结构「" + stringArg(edit, "name").value_or("新段") + "」";
        if (auto length = truncatedArg(edit, "lengthBars")) line += "（" + std::to_string(*length) + " 小节）";
        set(line, global);
    } else if (action == "updateSection") {
        const std::string section = stringArg(edit, "section").value_or("");
        // The presence of the key decides, not its value, and a plan hides other changes made in
        // the same command.
        if (field(edit, "plan")) set("~ 结构「" + section + "」构思树更新", global);
        else set("~ 段落「" + section + "」更新（名/注释/颜色）", global);
    } else if (action == "removeSection") {
        set("~ 删除段落「" + stringArg(edit, "section").value_or("") + "」", global);
    } else if (action == "clearSections") {
        set("~ 清空全部段落", global);
    } else if (action == "setSectionLength") {
        const std::string section = stringArg(edit, "section").value_or("");
        const auto length = truncatedArg(edit, "lengthBars");
        set("~ 段落「" + section + "」长度 → " + (length ? std::to_string(*length) + " 小节" : std::string("?")),
            global);
    } else if (action == "setTempo") {
        const auto tempo = tempoText(edit);
        set(tempo ? "~ 速度 → " + *tempo : "~ 修改速度", global);
    } else if (action == "setKey") {
        const auto key = stringArg(edit, "key");
        set(key ? "~ 调性 → " + *key : "~ 修改调性", global);
    } else if (action == "setMode") {
        const auto mode = stringArg(edit, "mode");
        set(mode ? "~ 调式 → " + (*mode == "minor" ? std::string("小调") : *mode) : "~ 修改调式", global);
    } else if (action == "setTimeSignature") {
        // Both halves are needed for "3/4"; with one missing the line says only that the time
        // signature was changed.
        const auto beats = integerArg(edit, "beatsPerBar");
        const auto unit = integerArg(edit, "beatUnit");
        set(beats && unit ? "~ 拍号 → " + std::to_string(*beats) + "/" + std::to_string(*unit) : "~ 修改拍号", global);
    } else if (const auto point = changePointTexts(action)) {
        // The value is worked out here, so that changePointItem need not know which of the three
        // maps it describes.
        changePointItem(item, action, edit, *point, changePointValue(action, edit));
    } else if (action == "setInstrument") {
        // The program the table names; the assistant's tool names a sound instead.
        const auto program = integerArg(edit, "program");
        // When both are present the program wins and the sound is not shown.
        const auto sound = stringArg(edit, "sound");
        set(program ? "~ " + named + "音色 → " + instrumentName(*program)
            : sound ? "~ " + named + "音色 → " + *sound
                    : "~ " + named + "切换音色",
            location);
    } else if (action == "convertTrackSound") {
        const auto sound = stringArg(edit, "sound");
        set(sound ? "~ " + named + "散层/换音色 → " + *sound : "~ " + named + "散层/换音色", location);
    } else if (action == "removeTrackLayer") {
        // A layer's label already says it is one ("层Pad@轨2").
        set(label.starts_with("层") ? "- 删除「" + label + "」" : "- 删除聚合层「" + label + "」", location);
    } else if (action == "createTrackVersion") {
        const auto name = storedName(edit, "name");
        set(name ? "+ " + named + "存版本「" + *name + "」" : "+ " + named + "存版本", location);
    } else if (action == "switchTrackVersion") {
        const auto name = storedName(edit, "name");
        set(name ? "~ " + named + "切换到版本「" + *name + "」" : "~ " + named + "切换版本", location);
    } else if (action == "setBlockTranspose") {
        const auto bars = storedName(edit, "bars");
        const auto semitones = integerArg(edit, "semitones");
        // With bars given, the line speaks of the block at those bars, otherwise of the whole
        // track. A plus sign is added only above zero: 3 reads "+3", -3 has its own sign and 0 has
        // none.
        const std::string what = bars ? named + "小节 " + *bars + " 的块" : named;
        set(semitones ? "~ " + what + "移调 " + (*semitones > 0 ? "+" : "") + std::to_string(*semitones) + " 半音"
                      : "~ " + what + "移调",
            location);
    } else if (action == "writeCC") {
        std::optional<int64_t> controller = integerArg(edit, "controller");
        // The controller may come as a number or as a name. A string gives no integer above, so it
        // counts only if the catalogue knows it; otherwise the generic line is used.
        if (const auto name = stringArg(edit, "controller"))
            if (const auto number = CCControllerCatalog::controllerNumber(*name)) controller = *number;
        // The range must hold before the cast to eight bits, which would turn 300 into 44 and name
        // the wrong controller.
        if (controller && *controller >= 0 && *controller <= 127) {
            const std::string cc = "CC" + std::to_string(*controller);
            // A display name equal to the plain "CC" label is not repeated in brackets.
            const std::string shown = CCControllerCatalog::displayName(static_cast<uint8_t>(*controller));
            set("~ " + named + "写 " + cc + (shown != cc ? "（" + shown + "）" : ""), location);
        } else {
            set("~ " + named + "写控制器数据", location);
        }
    } else if (action == "writeAutomation" || action == "deleteAutomation") {
        const bool write = action == "writeAutomation";
        const auto lane = stringArg(edit, "target");
        const auto span = storedName(edit, "span");
        std::string line = write ? "~ " + named + "画自动化" : "- " + named + "删自动化";
        // Lane and span are added independently, so either may be missing: with both, the line
        // ends like "画自动化 音量（小节 5-8）".
        if (lane) line += " " + automationTarget(*lane);
        if (span) line += "（小节 " + *span + "）";
        set(line, location);
    } else if (action == "shapeToEQ") {
        const Json* anchors = field(edit, "anchors");
        set(anchors && anchors->is_array() && !anchors->empty()
                ? "~ " + target + "EQ 整形（" + std::to_string(anchors->size()) + " 个锚点）"
                : "~ " + target + "EQ 整形",
            place);
    } else if (action == "clearEffects") {
        set("- " + named + "清空效果链", location);
    } else if (action == "applyEffectPreset") {
        const auto preset = stringArg(edit, "preset");
        set(preset ? "+ " + target + "套用效果链「" + *preset + "」" : "+ " + target + "套用效果链", place);
    } else if (action == "applyTrackPreset") {
        const auto preset = storedName(edit, "preset");
        // Comparing with a filled optional makes a missing target count as not selected, so the
        // line then speaks of a new track.
        const bool replace = stringArg(edit, "target") == std::optional<std::string>("selected");
        const std::string base = replace ? "~ 选中的聚合轨换为乐器" : "+ 用乐器建轨";
        set(preset ? base + "「" + *preset + "」" : base, std::nullopt);
    } else if (action == "applyPresetSet") {
        const auto chosen = storedName(edit, "set");
        const bool selected = stringArg(edit, "scope") == std::optional<std::string>("selected");
        set(std::string("~ 套用乐器组") + (chosen ? "「" + *chosen + "」" : "") +
                (selected ? "（选中轨）" : "（全工程）"),
            std::nullopt);
    } else if (action == "addAudioTrack") {
        const auto name = storedName(edit, "name");
        set(name ? "+ 新增音频轨「" + *name + "」" : "+ 新增音频轨", std::nullopt);
    } else if (action == "generateAudio") {
        const auto style = storedName(edit, "style");
        set(style ? "+ " + named + "生成音频（" + *style + "）" : "+ " + named + "生成音频", location);
    } else if (action == "restoreSnapshot") {
        const auto name = storedName(edit, "name");
        set(name ? "~ 恢复快照「" + *name + "」" : "~ 恢复快照", global);
    } else if (action == "setBrief") {
        set("~ 更新创作简报", global);
    } else if (action == "setVolume") {
        // level writes one decimal, so -6.02 is shown as "-6.0 dB", and -60 or lower as "-∞ dB".
        const auto volume = numberArg(edit, "volume");
        set(volume ? "~ " + target + "音量 → " + level(*volume) + " dB" : "~ " + target + "调整音量", place);
    } else if (action == "setPan") {
        const auto pan = numberArg(edit, "pan");
        set(pan ? "~ " + target + "声像 → " + PanScale::display(static_cast<float>(*pan)) : "~ " + target + "调整声像",
            place);
    } else if (action == "addBus" || action == "removeBus") {
        const auto name = stringArg(edit, "name");
        const std::string base = action == "addBus" ? "+ 建混音总线" : "- 删混音总线";
        set(name ? base + "「" + *name + "」" : base, std::nullopt);
    } else if (action == "setTrackOutput") {
        const auto bus = stringArg(edit, "bus");
        set(bus ? "~ " + named + "输出 → " + *bus : "~ " + named + "改输出路由", location);
    } else if (action == "setSend") {
        const auto bus = stringArg(edit, "bus");
        // Bus and amount are shown together or not at all.
        const auto amount = numberArg(edit, "amount");
        set(bus && amount ? "~ " + named + "send →「" + *bus + "」" + level(*amount) + " dB" : "~ " + named + "设 send",
            location);
    } else if (action == "removeSend") {
        const auto bus = stringArg(edit, "bus");
        set(bus ? "~ " + named + "删 send →「" + *bus + "」" : "~ " + named + "删 send", location);
    } else if (action == "addEffect") {
        const auto type = stringArg(edit, "type");
        set(type ? "+ " + target + "添加效果器 " + *type : "+ " + target + "添加效果器", place);
    } else if (action == "setEffectParam") {
        const auto key = stringArg(edit, "key");
        // Needs the key as well as the value, which is rounded to two decimals for display: 0.456
        // reads "0.46".
        const auto value = numberArg(edit, "value");
        set(key && value ? "~ " + target + "参数 " + *key + " → " + fixed(*value, 2) : "~ " + target + "调整参数",
            place);
    } else if (action == "setEffectMix") {
        const auto mix = numberArg(edit, "mix");
        set(mix ? "~ " + target + "干湿比 → " + fixed(*mix, 2) : "~ " + target + "调整干湿比", place);
    } else if (action == "setEffectBypass") {
        // An explicit false is a real answer and reads as "启用"; only a missing flag gives the
        // neutral toggle wording. Mute and solo work the same way.
        const auto bypassed = boolArg(edit, "bypassed");
        set(bypassed ? "~ " + target + "效果器" + (*bypassed ? "旁通" : "启用") : "~ " + target + "切换效果器旁通",
            place);
    } else if (action == "muteTrack") {
        const auto muted = boolArg(edit, "muted");
        set(muted ? "~ " + target + (*muted ? "静音" : "取消静音") : "~ " + target + "切换静音", place);
    } else if (action == "soloTrack") {
        const auto solo = boolArg(edit, "solo");
        set(solo ? "~ " + target + (*solo ? "独奏" : "取消独奏") : "~ " + target + "切换独奏", place);
    } else if (action == "rename") {
        // What was renamed, as its reference named it when the rename ran, and the name it took.
        const auto name = storedName(edit, "name");
        const auto bars = storedName(edit, "bars");
        const std::string what = bars ? named + "小节 " + *bars + " 的块" : named;
        set(name ? "~ " + what + "改名 →「" + *name + "」" : "~ " + what + "改名", location);
    } else if (action == "undo") {
        set("~ 撤销", std::nullopt);
    } else if (action == "redo") {
        set("~ 重做", std::nullopt);
    } else if (action == "reset") {
        set("🗑 重置编曲", std::nullopt);
    } else {
        set("~ " + action, std::nullopt);
    }
    return item;
}

// Keeps just the names that one edit needs, so buildItems can describe it with these instead of
// the maps given for the whole list. An edit without a track reference gets the identifier but no
// names.
Naming namingFor(const Json& edit, const TrackNames& trackNames, const std::vector<std::string>& busNames,
                 const std::optional<std::string>& trackID) {
    Naming naming;
    naming.trackID = trackID;
    const auto reference = trackRefValue(field(edit, "track"));
    if (!reference) return naming;
    // A reference may match a key or a label, and several tracks may share a label, so the loop
    // does not stop at the first match.
    for (const auto& [key, label] : trackNames)
        if (key == *reference || label == *reference) naming.trackNames.emplace(key, label);
    // A name, or an identifier in another case, names the track it resolved to.
    if (trackID)
        if (const auto resolved = trackNames.find(*trackID); resolved != trackNames.end())
            naming.trackNames.insert_or_assign(*reference, resolved->second);
    // The bus is kept beside any matching track; chainTarget later settles which of the two the
    // text means.
    if (std::find(busNames.begin(), busNames.end(), *reference) != busNames.end())
        naming.busNames.push_back(*reference);
    return naming;
}

// Builds the list in two passes: the loop sorts edits into groups and tallies, and the part after
// it writes them out. The order is additions, removals, note totals, range edits and then the
// others, so items do not follow the order of the edits across groups.
std::vector<AIChangeItem> buildItems(const std::vector<Json>& edits, const TrackNames& givenTrackNames,
                                     const std::vector<std::string>& givenBusNames,
                                     const std::vector<TimeSignatureSlot>& timeSignatures, const EditTags& editTags,
                                     const EditNamings& editNamings) {
    std::vector<AIChangeItem> additions;
    std::vector<AIChangeItem> removals;
    std::vector<AIChangeItem> ranges;
    std::vector<AIChangeItem> others;
    // Keyed by label, so edits that refer to a track by number and by name add up if both lead to
    // the same label. The map is sorted, so note lines appear in label order.
    std::map<std::string, NoteDelta> deltas;
    std::map<std::string, std::vector<std::string>> tags;

    for (size_t i = 0; i < edits.size(); ++i) {
        const auto action = stringArg(edits[i], "action");
        // Skipped edits still use up their index, which must stay the position in edits because
        // the tags and namings are looked up by it.
        if (!action) continue;
        const auto naming = editNamings.find(static_cast<int64_t>(i));
        const bool named = naming != editNamings.end();
        // Comes before the tallies, so notes meant for a deleted track are not counted as written.
        if (named && naming->second.deletedTrack) {
            others.emplace_back(*action, L10n::shared().t("chat.change.trackDeletedNothingWritten",
                                                          {{"track", *naming->second.deletedTrack}}));
            continue;
        }
        // Stays null unless the naming replaces the reference, so the edit is copied only in that
        // case. The copy is an object, as its action was found, so the null test below tells the
        // two cases apart.
        Json shown;
        if (named && naming->second.reference) {
            shown = edits[i];
            shown["track"] = *naming->second.reference;
        }
        const Json& edit = shown.is_null() ? edits[i] : shown;
        // A naming replaces the given names entirely for its edit; the two are not merged.
        const TrackNames& trackNames = named ? naming->second.trackNames : givenTrackNames;
        const std::vector<std::string>& busNames = named ? naming->second.busNames : givenBusNames;
        const Json* track = field(edit, "track");
        const std::string label = trackLabel(track, trackNames);
        const auto location = trackLocation(track, trackNames);
        const auto reference = trackRefValue(track);
        auto item = [&](std::string line) { return AIChangeItem(*action, std::move(line), location, reference); };
        auto noteTally = [&]() -> NoteDelta& {
            // Creates the entry on first use. The reference of the latest edit replaces earlier
            // ones, so the note items of a track share a single reference.
            NoteDelta& delta = deltas[label];
            if (reference) delta.trackRef = reference;
            return delta;
        };
        if (*action == "addCustomTrack") {
            const bool drum = boolArg(edit, "drum").value_or(false);
            additions.push_back(
                item("+ 新增轨道「" + storedName(edit, "name").value_or("轨道") + "」" + (drum ? "（鼓）" : "")));
        } else if (*action == "addVocalSynthTrack") {
            const auto name = storedName(edit, "name");
            additions.push_back(item(name ? "+ 新增轨道「" + *name + "」（虚拟歌手）" : "+ 新增虚拟歌手轨"));
        } else if (*action == "removeTrack") {
            removals.push_back(item("- 删除轨道「" + label + "」"));
        } else if (*action == "addNotes" || *action == "writeNotes") {
            NoteDelta& delta = noteTally();
            if (auto tag = editTags.find(static_cast<int64_t>(i)); tag != editTags.end() && !tag->second.empty()) {
                auto& list = tags[label];
                // Tags are kept once for a label, in the order first met, for the brackets after
                // the note count.
                if (std::find(list.begin(), list.end(), tag->second) == list.end()) list.push_back(tag->second);
            }
            const Json* notes = field(edit, "notes");
            std::vector<const Json*> records;
            if (notes && notes->is_array()) {
                bool allRecords = true;
                for (const Json& note : *notes) allRecords = allRecords && note.is_object();
                // One entry that is not an object discards the list, so no ticks are read from a
                // partly broken one.
                if (allRecords)
                    for (const Json& note : *notes) records.push_back(&note);
            }
            // A command without usable notes still counts as one, so it leaves a line in the
            // summary: 8 notes followed by a command without a list give +9.
            delta.added += std::max<int64_t>(1, static_cast<int64_t>(records.size()));
            for (const Json* note : records) {
                const auto tick = numberArg(*note, "tick");
                // A note without a tick is already in the count; it just does not widen the span.
                if (!tick) continue;
                delta.minTick = delta.minTick ? std::min(*delta.minTick, *tick) : *tick;
                delta.maxTick = delta.maxTick ? std::max(*delta.maxTick, *tick) : *tick;
            }
        } else if (*action == "deleteNotes" || *action == "updateNotes") {
            // No identifiers is no list of notes: the edit went by its filter.
            const Json* ids = field(edit, "ids");
            bool strings = ids && ids->is_array() && !ids->empty();
            // The count is trusted only if the identifiers are all strings; a single other value
            // turns the edit into a range line without a number.
            if (strings)
                for (const Json& id : *ids) strings = strings && id.is_string();
            const bool remove = *action == "deleteNotes";
            if (strings) {
                NoteDelta& delta = noteTally();
                (remove ? delta.removed : delta.updated) += static_cast<int64_t>(ids->size());
            } else {
                ranges.push_back(
                    item(remove ? "- 轨道「" + label + "」按区间删除音符" : "~ 轨道「" + label + "」按区间修改音符"));
            }
        } else if (*action == "clearNotes") {
            noteTally().cleared = true;
        } else if (*action == "removeFromSection") {
            ranges.push_back(item("- 轨道「" + label + "」删除段内内容"));
        } else {
            others.push_back(globalItem(*action, edit, trackNames, busNames));
        }
    }

    std::vector<AIChangeItem> result = std::move(additions);
    for (AIChangeItem& removal : removals) result.push_back(std::move(removal));
    for (const auto& [label, delta] : deltas) {
        const std::string where = noteLocation(label, delta, timeSignatures);
        std::optional<int64_t> barFrom;
        std::optional<int64_t> barTo;
        // Follows the same conditions as noteLocation, so the bar fields agree with the location
        // text. The fields stay counted from 0: where the text says 1~4, they hold 0 and 3.
        if (delta.minTick && delta.maxTick && !timeSignatures.empty()) {
            barFrom = barOf(*delta.minTick, timeSignatures);
            barTo = barOf(*delta.maxTick, timeSignatures);
            // Keeps the rule that both bars are present or both absent.
            if (!barFrom || !barTo) barFrom = barTo = std::nullopt;
        }
        // The binding captured by name: C++20 allows it, clang 14 does not.
        auto line = [&, &trackRef = delta.trackRef](const char* action, std::string text) {
            result.emplace_back(action, std::move(text), where, trackRef, barFrom, barTo);
        };
        const std::string track = "轨道「" + label + "」";
        // A label can give up to four lines in this fixed order, whatever the order of its edits,
        // and they share one location and bar span. Adding 8 and then 4 notes and deleting 2 gives
        // a "+12" line followed by a "-2" line.
        if (delta.cleared) line("clearNotes", "- " + track + "清空音符");
        if (delta.added > 0) {
            std::string text = "+ " + track + "+" + std::to_string(delta.added) + " 音符";
            if (auto found = tags.find(label); found != tags.end() && !found->second.empty()) {
                text += "（";
                // Joins the tags with a plus sign, so two of them read as "（A+B）".
                for (size_t i = 0; i < found->second.size(); ++i) text += (i ? "+" : "") + found->second[i];
                text += "）";
            }
            line("addNotes", std::move(text));
        }
        if (delta.removed > 0) line("deleteNotes", "- " + track + "-" + std::to_string(delta.removed) + " 音符");
        if (delta.updated > 0) line("updateNotes", "~ " + track + "修改 " + std::to_string(delta.updated) + " 音符");
    }
    for (AIChangeItem& range : ranges) result.push_back(std::move(range));
    for (AIChangeItem& other : others) result.push_back(std::move(other));
    return result;
}

std::string build(const std::vector<Json>& edits, const TrackNames& trackNames,
                  const std::vector<std::string>& busNames, const EditTags& editTags, const EditNamings& editNamings) {
    std::string text;
    // Passes no time signatures: they affect only the location and the bar fields, which the text
    // leaves out, so the lines are the same as those of the full items.
    for (const AIChangeItem& item : buildItems(edits, trackNames, busNames, {}, editTags, editNamings)) {
        if (!text.empty()) text += "\n";
        text += item.line;
    }
    return text;
}

}  // namespace qarn::AIChangeSummary
