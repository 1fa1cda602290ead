/*
 * Holds the rules that tool parameters must meet before a command runs, and the exact message for
 * each refusal. validate returns either an AICommand, possibly with a normalised parameter, or an
 * AICommandError, and the outcome helper reduces that to one string so that cases can stand in
 * tables. Checks run in a fixed order and the first failure is the one reported, so a case with
 * several faults also fixes that order. Values that read as absent often pass, because many
 * optional parameters are checked only when they have the right type.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "ai/tools/AICommandValidator.h"
#include "edit/CCControllerCatalog.h"

namespace qarn {
namespace {

// The message of the refusal, or "" for a success.
std::string outcome(const std::string& action, const std::string& params) {
    auto result = AICommandValidator::validate(action, Json::parse(params));
    // The result is a variant, and get_if gives null when it holds the accepted command.
    if (auto* error = std::get_if<AICommandError>(&result)) return error->message();
    return "";
}

// One call and the outcome it must have. The parameters are kept as JSON text, so a row shows
// exactly what a model would send.
struct Case {
    const char* action;
    const char* params;
    const char* message;  // "" for success
};

void expectOutcomes(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        // Names the action and its parameters in the failure output, since the rows of a table
        // share one assertion.
        SCOPED_TRACE(std::string(c.action) + " " + c.params);
        EXPECT_EQ(outcome(c.action, c.params), c.message);
    }
}

TEST(AICommandValidator, ParseBarsReadsRangesLoosely) {
    using Span = AICommandValidator::BarSpan;
    // The expected span is a start bar and a length, not a start and an end.
    struct BarsCase {
        const char* text;
        std::optional<Span> span;
    };
    // The text is split at the hyphens, and pieces that are no whole number are dropped; exactly
    // two numbers must remain. That is why "-4-8", "4--8" and "4-x-8" all read as 4 to 8, giving
    // start 4 and length 4, while "4-8-12" leaves three and "1.5-3" only one. Spaces, tabs and the
    // ideographic space around a piece are ignored, but a line feed is not. The end must lie after
    // the start, and numbers must fit in a signed 64-bit integer.
    const BarsCase cases[] = {
        {"4-8", Span{4, 4}},
        {" 4 - 8 ", Span{4, 4}},
        {"0-1", Span{0, 1}},
        {"+2-+5", Span{2, 3}},
        {"-4-8", Span{4, 4}},
        {"4--8", Span{4, 4}},
        {"4-x-8", Span{4, 4}},
        {"\t4\xE3\x80\x80-8", Span{4, 4}},
        {"8-4", std::nullopt},
        {"4-4", std::nullopt},
        {"4", std::nullopt},
        {"4-8-12", std::nullopt},
        {"", std::nullopt},
        {"4-8\n", std::nullopt},
        {"1.5-3", std::nullopt},
        {"a-b", std::nullopt},
        {"0-9223372036854775807", Span{0, 9223372036854775807}},
        {"0-9223372036854775808", std::nullopt},
    };
    for (const BarsCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AICommandValidator::parseBars(c.text), c.span);
    }
}

TEST(AICommandValidator, UnknownToolsAndToolsWithoutRulesPassUnchanged) {
    // An unusual parameter that no rule knows, to show that nothing is removed or converted on the
    // way through.
    const Json params = Json::parse(R"({"anything": [1, "x"]})");
    // Some of these are real tools without rules and some are not tools at all; the validator
    // treats both alike, so refusing an unknown tool is not its task.
    for (const char* action : {"listTrackPresets", "noSuchTool", "addAudioTrack", "clearSections", "undo", ""}) {
        auto result = AICommandValidator::validate(action, params);
        ASSERT_TRUE(std::holds_alternative<AICommand>(result)) << action;
        EXPECT_EQ(std::get<AICommand>(result).params(), params);
    }
    EXPECT_EQ(outcome("addAudioTrack", "{}"), "");
}

// The rows for one tool go through its checks in order. For setEffectParam the track comes first,
// then moduleIndex, key and value: the row with an empty key has a valid index, and the row with a
// text value has a valid key.
TEST(AICommandValidator, EffectAndTrackMessages) {
    // A boolean moduleIndex counts as a whole number, while 1.5 is refused instead of being cut,
    // and no upper limit applies, since 9 gets through to the next check. A bypassed value of 1 is
    // accepted but 2 is not, which is stricter than AICommand::boolean. Preset names are trimmed
    // before the lookup. Volume is only checked to be a number, so 20 passes. soloTrack takes its
    // boolean from "muted" as well as from "solo". A track of one space passes, as only an empty
    // one counts as missing.
    expectOutcomes({
        {"setEffectParam", R"({"moduleIndex": 0, "key": "k", "value": 1})", "setEffectParam 缺少 track"},
        {"setEffectParam", R"({"track": "T", "moduleIndex": -1, "key": "k", "value": 1})",
         "setEffectParam moduleIndex 需为非负整数"},
        {"setEffectParam", R"({"track": "T", "moduleIndex": 1.5, "key": "k", "value": 1})",
         "setEffectParam moduleIndex 需为非负整数"},
        {"setEffectParam", R"({"track": "T", "moduleIndex": 9, "key": "", "value": 1})", "setEffectParam 缺少 key"},
        {"setEffectParam", R"({"track": "T", "moduleIndex": 9, "key": "k", "value": "1"})",
         "setEffectParam value 需为数字"},
        {"setEffectParam", R"({"track": "T", "moduleIndex": true, "key": "k", "value": 1e9})", ""},
        {"setEffectMix", R"({"track": "T", "moduleIndex": 0, "mix": null})", "setEffectMix mix 需为数字"},
        {"setEffectBypass", R"({"track": "T", "moduleIndex": 0, "bypassed": 2})", "setEffectBypass bypassed 需为布尔"},
        {"setEffectBypass", R"({"track": "T", "moduleIndex": 0, "bypassed": 1})", ""},
        {"addEffect", R"({"track": "T", "type": "eq"})",
         "addEffect type 无效，可选：Gain/EQ/Compressor/Limiter/OptoCompressor/Reverb/Delay/Distortion/Chorus/"
         "Flanger/Phaser/Tremolo/StereoWiden"},
        {"addEffect", R"({"track": "T", "type": "StereoWiden"})", ""},
        {"applyEffectPreset", R"({"track": "T", "preset": "nope"})",
         "applyEffectPreset 预设无效，可选：人声增亮/人声总线/主总线母带/极光空间"},
        {"applyEffectPreset", R"({"track": "T", "preset": " 极光空间 "})", ""},
        {"setVolume", R"({"track": "T", "volume": 20})", ""},
        {"setVolume", R"({"track": "T", "volume": "loud"})", "setVolume volume 需为数字（dB：-60~+6，0=原样——TD-939）"},
        {"setPan", R"({"track": "T"})", "setPan pan 需为数字（-100~+100，0=中）"},
        {"soloTrack", R"({"track": "T", "muted": true})", ""},
        {"soloTrack", R"({"track": "T", "solo": "yes"})", "soloTrack 需布尔参数"},
        {"soloTrack", R"({"track": "", "solo": true})", "soloTrack 缺少 track"},
        {"muteTrack", R"({"track": " ", "muted": 0})", ""},
        {"setInstrument", R"({"track": "T"})", "setInstrument 缺少 sound（音色名）"},
        {"addCustomTrack", R"({"track": "T"})", "addCustomTrack 缺少 name"},
        {"removeTrackLayer", "{}", "removeTrackLayer 缺少 track（聚合子层）"},
        {"convertTrackSound", "{}", "convertTrackSound 缺少 track"},
        {"convertTrackSound", R"({"track": "T", "sound": ""})", "convertTrackSound 缺少 sound（音色名）"},
        {"addVocalSynthTrack", "{}", ""},
        {"renderVocal", R"({"track": 1})", "renderVocal 缺少 track"},
        {"switchTrackVersion", R"({"track": "T"})", "switchTrackVersion 缺少 name（目标版本名）"},
    });
}

// These tools differ in how they treat a value of the wrong type. Where it is required, as with
// tempo, the text "120" is refused. Where it is optional, a value that cannot be read is mostly
// passed over: startBar "-3" is a string and is ignored, while the number -1 is read and refused.
// moveContent is the exception, as a null there is refused.
TEST(AICommandValidator, MusicSettingSectionMiscAndPresetMessages) {
    // Tempo limits are inclusive, so 40 and 300 pass and 39.9 and 300.5 do not. A section name is
    // trimmed of spaces only, so a line feed alone is accepted, whereas a preset name is trimmed
    // of line feeds too. getInfo asks only that its key is present, even as null. A question type
    // of "Single" is refused here, although the request reader takes it as text. Tasks are checked
    // one after the other, so the unknown status of the first is reported before the missing title
    // of the second.
    expectOutcomes({
        {"setTempo", R"({"tempo": 40})", ""},
        {"setTempo", R"({"tempo": 300})", ""},
        {"setTempo", R"({"tempo": 39.9})", "setTempo tempo 需为 40~300"},
        {"setTempo", R"({"tempo": 300.5})", "setTempo tempo 需为 40~300"},
        {"setTempo", R"({"tempo": "120"})", "setTempo tempo 需为 40~300"},
        {"updateTempoChange", R"({"tempo": 20})", "updateTempoChange tempo 需为 40~300"},
        {"setKey", R"({"key": ""})", "setKey 缺少 key"},
        {"addKeyChange", "{}", "addKeyChange 缺少 key"},
        {"setTimeSignature", R"({"beatsPerBar": 7, "beatUnit": 12})", "setTimeSignature beatUnit 需为 1/2/4/8/16/32"},
        {"setTimeSignature", R"({"beatsPerBar": 7.5, "beatUnit": 4})", "setTimeSignature beatsPerBar 需为 1~32 整数"},
        {"setTimeSignature", R"({"beatsPerBar": 7.0, "beatUnit": 8.0})", ""},
        {"updateTimeSignatureChange", R"({"beatsPerBar": 3})", "updateTimeSignatureChange beatUnit 需为 1/2/4/8/16/32"},
        {"setChords", R"({"chords": []})", "setChords chords 需为非空数组"},
        {"setSectionLength", R"({"section": "A", "lengthBars": 0})", "setSectionLength lengthBars 需为正数"},
        {"setSectionLength", R"({"section": "A", "lengthBars": 2, "moveContent": null})",
         "setSectionLength moveContent 需为布尔"},
        {"addSection", R"({"name": "  "})", "addSection 缺少 name"},
        {"addSection", R"({"name": "\n"})", ""},
        {"addSection", R"({"name": "A", "startBar": "-3"})", ""},
        {"addSection", R"({"name": "A", "startBar": -1})", "addSection startBar 不能为负"},
        {"addSection", R"({"name": "A", "lengthBars": 0})", "addSection lengthBars 需为正数"},
        {"updateSection", R"({"section": "A", "colorIndex": -1})", "updateSection colorIndex 需在 0-11"},
        {"updateSection", R"({"section": "A", "colorIndex": 12})", "updateSection colorIndex 需在 0-11"},
        {"updateSection", R"({"section": "A", "colorIndex": 3.5})", ""},
        {"removeSection", "{}", "removeSection 缺少 section"},
        {"removeFromSection", "{}", "removeFromSection 缺少 track"},
        {"getInfo", R"({"info": null})", ""},
        {"getInfo", "{}", "getInfo 缺少 info"},
        {"askClarification", R"({"question": "Q"})", ""},
        {"askClarification", R"({"question": "Q", "type": "single"})", "askClarification 单选/多选必须提供 options"},
        {"askClarification", R"({"question": "Q", "type": "multi", "options": ["1","2","3","4","5","6","7","8","9"]})",
         "askClarification options 最多 8 个"},
        {"askClarification", R"({"question": "Q", "type": "Single", "options": ["a"]})",
         "askClarification type 需为 text/single/multi"},
        {"askClarification", R"({"question": "Q", "type": 3})", ""},
        {"updateGoalTasks", R"({"tasks": [{"title": "a", "status": "later"}, {}]})",
         "updateGoalTasks status 需为 pending/inProgress/done"},
        {"updateGoalTasks", R"({"tasks": [{"title": "a", "status": 1}, {"title": ""}]})",
         "updateGoalTasks 每条任务必须有 title"},
        {"submitPlan", R"({"title": "P", "steps": [{"title": "s"}, {"title": 2}]})",
         "submitPlan 每条 step 必须有 title"},
        {"applyTrackPreset", R"({"preset": " \n\u3000"})",
         "applyTrackPreset 缺少 preset（预设名或 id——先 listTrackPresets 查询）"},
        // U+2028 is no space or newline of this rule: something is left.
        {"applyTrackPreset", R"({"preset": "\u2028"})", ""},
        {"applyTrackPreset", R"({"preset": "Piano", "target": "new"})",
         "applyTrackPreset 的 target 只能是 new_aggregate / selected"},
        {"applyTrackPreset", R"({"preset": "Piano", "target": 3})", ""},
        {"applyPresetSet", R"({"set": "S", "scope": "none"})", "applyPresetSet 的 scope 只能是 all / selected"},
        {"applyPresetSet", R"({"set": ""})", "applyPresetSet 缺少 set（套名或 id——先 listPresetSets 查询）"},
    });
}

// Ticks of new notes are absolute and must fit in 32 unsigned bits, from 0 to 4294967295, so
// 4294967296 is the first value refused. The tick inside the changes of updateNotes is an offset
// instead: it may be negative and is limited to 100000000 either way, limits included.
TEST(AICommandValidator, NoteMessages) {
    // A tick that is no number is passed over, and -0.5 is cut to 0 and passes. Values too large
    // for 64 bits must still be refused and quoted in the message, not lost as absent, hence the
    // rows with 1e30 and 18446744073709551615. A duration has to be at least 1. To locate notes,
    // an empty ids array is enough, since the updateNotes row then fails only for its missing
    // changes, but an array of objects is not, because ids must be strings.
    expectOutcomes({
        {"addNotes", R"({"notes": []})", "addNotes notes 需为非空数组"},
        {"addNotes", R"({"notes": [{"tick": 4294967296}]})",
         "notes.tick 必须为 0~4294967295 的绝对全局 tick，收到 4294967296"},
        {"addNotes", R"({"notes": [{"tick": 0, "dur": 0}]})", "notes.dur 必须为 1~4294967295，收到 0"},
        {"writeNotes", R"({"notes": [{"tick": -480}]})", "notes.tick 必须为 0~4294967295 的绝对全局 tick，收到 -480"},
        {"addNotes", R"({"notes": [{"tick": "x", "dur": 1}, {"tick": -0.5}]})", ""},
        {"addNotes", R"({"notes": [{"tick": 1e30}]})", "notes.tick 必须为 0~4294967295 的绝对全局 tick，收到 1e+30"},
        {"addNotes", R"({"notes": [{"tick": 18446744073709551615}]})",
         "notes.tick 必须为 0~4294967295 的绝对全局 tick，收到 18446744073709551615"},
        {"updateNotes", R"({"track": "T", "changes": {}})", "updateNotes 需要 ids 或 filter 定位音符"},
        {"updateNotes", R"({"track": "T", "ids": []})", "updateNotes 缺少 changes"},
        {"updateNotes", R"({"track": "T", "changes": {"tick": 200000000}, "ids": ["a"]})",
         "updateNotes changes.tick 是相对偏移（正=延后、负=提前），当前值 200000000 超出合理范围（±100000000 tick）"},
        {"updateNotes", R"({"track": "T", "changes": {"tick": -100000000}, "ids": []})", ""},
        {"updateNotes", R"({"track": "T", "changes": {"tick": -100000001}, "filter": {}})",
         "updateNotes changes.tick 是相对偏移（正=延后、负=提前），当前值 -100000001 超出合理范围（±100000000 tick）"},
        {"updateNotes", R"({"track": "T", "changes": {"dur": 0}, "filter": {}})",
         "updateNotes changes.dur 必须为 1~4294967295"},
        {"deleteNotes", R"({"track": "T", "ids": [{"id": "a"}]})", "deleteNotes 需要 ids 或 filter 定位音符"},
        {"deleteNotes", R"({"track": "T", "ids": ["a"]})", ""},
        {"clearNotes", "{}", "clearNotes 缺少 track"},
    });
}

// writeCC has four ways to give its data: pattern, events, curve and waveform. Exactly one of them
// must be used, and each brings its own requirements, which are checked only after the track and
// the controller have passed.
TEST(AICommandValidator, ControllerDataMessagesAndNormalisedController) {
    // A pattern and a waveform need a bar range, and a curve needs at least two anchor points. The
    // number of points is checked before the curve's name is reported, and names are
    // case-sensitive, so "Linear" fails. The periodic waveforms also need periodBars; noise has no
    // period and passes without it. An event may give its position as startTick, and the refused
    // -1 shows that this key is checked too. An event without any position passes.
    expectOutcomes({
        {"writeCC", R"({"controller": 1, "events": []})", "writeCC 缺少 track"},
        {"writeCC", R"({"track": "T", "controller": 128, "events": []})",
         "writeCC controller 无效：请输入 0-127 编号或常用名称（sustain/expression/volume/mod/soft 等）"},
        {"writeCC", R"({"track": "T", "controller": -1, "events": []})",
         "writeCC controller 无效：请输入 0-127 编号或常用名称（sustain/expression/volume/mod/soft 等）"},
        {"writeCC", R"({"track": "T", "controller": "nonsense", "events": []})",
         "writeCC controller 无效：请输入 0-127 编号或常用名称（sustain/expression/volume/mod/soft 等）"},
        {"writeCC", R"({"track": "T", "controller": 64, "pattern": "bar", "curve": "linear"})",
         "writeCC pattern / events / curve / waveform 只能选一种"},
        {"writeCC", R"({"track": "T", "controller": 64, "pattern": "bar"})",
         "writeCC pattern 模式需要 bars 小节范围（如 \"0-8\"）"},
        {"writeCC", R"({"track": "T", "controller": 11, "curve": "linear", "points": [{}]})",
         "writeCC curve 模式需要至少 2 个锚点 points"},
        {"writeCC", R"({"track": "T", "controller": 11, "curve": "Linear", "points": [{}, {}]})",
         "writeCC curve 无效（linear/step/easeIn/easeOut/easeInOut）"},
        {"writeCC", R"({"track": "T", "controller": 11, "waveform": "ease", "bars": "0-4"})",
         "writeCC waveform 无效（sine/square/sawtooth/triangle/linear/ease/noise/step）"},
        {"writeCC", R"({"track": "T", "controller": 11, "waveform": "noise"})",
         "writeCC waveform 模式需要 bars 小节范围"},
        {"writeCC", R"({"track": "T", "controller": 11, "waveform": "sine", "bars": "0-4"})",
         "writeCC 周期波形（sine/square/sawtooth/triangle）需要 periodBars（周期小节数）"},
        {"writeCC", R"({"track": "T", "controller": 11, "waveform": "noise", "bars": "0-4"})", ""},
        {"writeCC", R"({"track": "T", "controller": 11, "events": [{"value": 3}, {"startTick": -1}]})",
         "writeCC events.tick 必须为 0~4294967295 的绝对全局 tick，收到 -1"},
        {"writeCC", R"({"track": "T", "controller": 11, "events": [{"tick": "x", "startTick": 5}]})", ""},
        {"writeCC", R"({"track": "T", "controller": 11})", "writeCC 需要 pattern / events / curve / waveform 之一"},
    });

    // The accepted command is not the one that was sent: the controller's name is replaced by its
    // number, so later code has to handle numbers only.
    auto result = AICommandValidator::validate("writeCC", Json::parse(R"({"track": "T", "controller": "sustain",
                                                                           "pattern": "hold", "bars": "0-4"})"));
    ASSERT_TRUE(std::holds_alternative<AICommand>(result));
    const AICommand& command = std::get<AICommand>(result);
    EXPECT_EQ(command.action(), "writeCC");
    // Compared with the catalogue and then with the plain number, so a wrong entry in the
    // catalogue cannot agree with itself.
    EXPECT_EQ(command.params()["controller"], Json(*CCControllerCatalog::controllerNumber("sustain")));
    EXPECT_EQ(command.params()["controller"], Json(64));
    // The parameters beside the controller must come through the rewriting unchanged.
    EXPECT_EQ(command.params()["bars"], "0-4");
    // The schema gives the controller as text, a name or a number.
    for (const auto& [given, controller] : std::vector<std::pair<std::string, int>>{{"11", 11}, {" 7 ", 7}}) {
        // Text that is a number is converted like a name, and spaces around it are ignored, so " 7
        // " gives 7.
        const auto byText = AICommandValidator::validate(
            "writeCC", Json{{"track", "T"}, {"controller", given}, {"pattern", "hold"}, {"bars", "0-4"}});
        ASSERT_TRUE(std::holds_alternative<AICommand>(byText)) << given;
        EXPECT_EQ(std::get<AICommand>(byText).params()["controller"], Json(controller)) << given;
    }

    // A fractional controller is cut to a whole number and stored that way, 7.9 as 7. The empty
    // events array passes here, whereas addNotes refuses an empty list of notes.
    auto truncated = AICommandValidator::validate("writeCC", Json::parse(R"({"track": "T", "controller": 7.9,
                                                                              "events": []})"));
    ASSERT_TRUE(std::holds_alternative<AICommand>(truncated));
    EXPECT_EQ(std::get<AICommand>(truncated).params()["controller"], Json(7));
}

// The style decides which parameters are needed. Drums take voices with beats, the other styles
// take note names, synth also needs a waveform, and pluck and fm have number ranges of their own.
// The track, style and bars are checked first for all of them.
TEST(AICommandValidator, GeneratedAudioMessages) {
    // Many settings may stand at the top level or inside opts under a shorter name, such as source
    // for renderSource or env for envelope. The top-level key wins even when its value cannot be
    // read: pluckDamping "x" hides the 0.5 in opts, and nothing is left to check against the
    // range. Beats run from 0 to 127, and 2.5 and true both count as numbers. One bad note name
    // such as H3 refuses the whole list. Velocity is cut before the check, so 127.9 counts as 127.
    // An unknown renderSource is refused for drums only, while "sfz" is refused for fm.
    expectOutcomes({
        {"generateAudio", R"({"style": "drums", "bars": "0-4"})", "generateAudio 缺少 track"},
        {"generateAudio", R"({"track": "T", "style": "Drums", "bars": "0-4"})",
         "generateAudio style 无效（drums/synth/fm/pluck）"},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "4"})",
         "generateAudio bars 需为 \"起-止\" 小节范围（如 0-16）"},
        {"generateAudio", R"({"track": "T", "style": "drums", "bars": "0-4", "notes": ["A2"]})",
         "generateAudio drums 需要 voices 数组"},
        {"generateAudio",
         R"({"track": "T", "style": "drums", "bars": "0-4", "voices": [{"voice": "kick", "beats": [0, 128]}]})",
         "voices 需要 voice(kick/snare/hihat/tom) + beats(0-127 拍位)"},
        {"generateAudio",
         R"({"track": "T", "style": "drums", "bars": "0-4", "voices": [{"voice": "clap", "beats": [0]}]})",
         "voices 需要 voice(kick/snare/hihat/tom) + beats(0-127 拍位)"},
        {"generateAudio",
         R"({"track": "T", "style": "drums", "bars": "0-4", "voices": [{"voice": "kick", "beats": [0, 2.5, true]}], "renderSource": "xyz"})",
         "renderSource 无效（math/sfz）"},
        {"generateAudio",
         R"({"track": "T", "style": "drums", "bars": "0-4", "voices": [{"voice": "kick", "beats": [0]}], "opts": {"source": "sfz"}})",
         ""},
        {"generateAudio",
         R"({"track": "T", "style": "synth", "bars": "0-4", "notes": ["A2", "H3"], "waveform": "sine"})",
         "generateAudio 合成器需要有效 notes 音符名数组（如 A2/C#4）"},
        {"generateAudio", R"({"track": "T", "style": "synth", "bars": "0-4", "notes": ["A2"], "waveform": "easeIn"})",
         ""},
        {"generateAudio", R"({"track": "T", "style": "synth", "bars": "0-4", "notes": ["A2"]})",
         "generateAudio synth 需要有效 waveform"},
        {"generateAudio",
         R"({"track": "T", "style": "pluck", "bars": "0-4", "notes": ["C#4"], "opts": {"damping": 0.95}})", ""},
        {"generateAudio",
         R"({"track": "T", "style": "pluck", "bars": "0-4", "notes": ["C#4"], "opts": {"damping": 0.5}})",
         "pluckDamping 需 0.9-1"},
        {"generateAudio",
         R"({"track": "T", "style": "pluck", "bars": "0-4", "notes": ["C#4"], "pluckDamping": "x", "opts": {"damping": 0.5}})",
         ""},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "fmRatio": 17})",
         "fmRatio 需 0.01-16"},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "opts": {"fmIndex": -1}})",
         "fmIndex 需 0-50"},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "renderSource": "xyz"})",
         ""},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "renderSource": "sfz"})",
         "renderSource=sfz 仅 drums 支持（鼓组真实渲染）"},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "opts": {"env": "swell"}})",
         "envelope 无效（pluck/hit/pad/tone）"},
        {"generateAudio", R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "velocity": 0})",
         "velocity 需 1-127"},
        {"generateAudio",
         R"({"track": "T", "style": "fm", "bars": "0-4", "notes": ["C4"], "velocity": 127.9, "envelope": 3})", ""},
    });
}

// Both tools work on a bar range, but only setBlockTranspose insists on one. A missing range and
// one that cannot be parsed give different messages, so that the model can tell what to correct.
TEST(AICommandValidator, BatchEditMessages) {
    // The limits of 24 semitones either way are inclusive. A value of 3.5 is not cut to 3 but
    // treated as missing, which gives the other message. For rename the name may be left out when
    // bars is present, and any value of bars will do, even the number 7. An empty track is refused
    // there, while a track that is no string passes.
    expectOutcomes({
        {"setBlockTranspose", R"({"track": "T", "bars": "4-8", "semitones": 24})", ""},
        {"setBlockTranspose", R"({"track": "T", "bars": "4-8", "semitones": 25})", "semitones 需 −24…+24"},
        {"setBlockTranspose", R"({"track": "T", "bars": "4-8", "semitones": 3.5})",
         "setBlockTranspose 需要 semitones（−24…+24）"},
        {"setBlockTranspose", R"({"track": "T", "semitones": 2})", "setBlockTranspose 需要 bars（如 4-8）"},
        {"setBlockTranspose", R"({"track": "T", "bars": "8-4", "semitones": 2})", "bars 格式应为「起-止」（如 4-8）"},
        {"rename", R"({"track": "T", "bars": "2-4"})", ""},
        {"rename", R"({"track": "T"})", "rename 需要 name（显式新名）"},
        {"rename", R"({"track": "", "name": "N"})", "track 不得为空"},
        {"rename", R"({"track": 3, "bars": 7})", ""},
    });
}

TEST(AICommandValidator, ErrorsCompareByMessageAndDescribeThemselves) {
    const AICommandError a("x");
    // Two separate errors are equal when their messages are, which lets a test compare a refusal
    // with one it builds itself.
    EXPECT_EQ(a, AICommandError("x"));
    EXPECT_FALSE(a == AICommandError("y"));
    // EXPECT_STREQ compares the characters; what returns a C string, and a plain comparison would
    // only look at the pointers.
    EXPECT_STREQ(a.what(), "x");
    // The description puts the message in quotation marks, while what gives it bare.
    EXPECT_EQ(a.describe(), "AICommandError(message: \"x\")");
}

}  // namespace
}  // namespace qarn
