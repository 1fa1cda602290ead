// The assistant's song-wide edits: tempo, key, metre and their changes along the song, the chord
// list, the creative brief, section metadata, renames, block transposition and audio tracks.
#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/tools/AICommandValidator.h"
#include "ai/tools/SectionPatchService.h"
#include "arranger/Arranger.h"
#include "arranger/PresetReportText.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"

namespace qarn {

namespace ai_song_commands_detail {

// Runs an undoable arranger edit and tells whether it wrote anything: the arranger's refusals
// push no undo step.
template <class Edit> bool wrote(Arranger& arranger, Edit&& edit) {
    // Counts pushes instead of comparing the stack depth, because at the undo cap the depth stops
    // growing while an edit still pushes its step.
    const uint64_t before = arranger.undoPushCount();
    edit();
    return arranger.undoPushCount() != before;
}

// The ids of the track's blocks that overlap the bar span.
std::set<std::string> blocksInBars(const Arrangement& arrangement, const Track& track,
                                   const AICommandValidator::BarSpan& span) {
    // Both ends go through the time signature list, since bars differ in length once the metre
    // changes. The end is exclusive: start 4 with length 2 ends where bar 6 begins.
    const double start = AppConstants::barToTick(double(span.start), arrangement.timeSignatures, 480);
    const double end = AppConstants::barToTick(double(span.start + span.length), arrangement.timeSignatures, 480);
    std::set<std::string> ids;
    // A block must overlap the span; touching its edge is not enough. For a span from tick 1920 to
    // 3840, a block at 0 of length 1920 is left out, and so is one at 3840, while one at 1800 of
    // length 240 is taken because it ends at 2040.
    for (const Block& block : track.blocks)
        if (block.startTick < end && block.startTick + block.lengthTicks > start) ids.insert(block.id.string());
    return ids;
}

// The MIDI track the "track" parameter names.
const Track* namedTrack(const Arrangement& arrangement, const AICommand& command) {
    // Only arrangement.tracks is searched, so an audio track gives null, as a missing or
    // unresolvable reference does; applyRenameCommand relies on that to go on to the audio tracks.
    // The pointer leads into the arrangement and holds only until its track list changes.
    const auto reference = command.track();
    if (!reference) return nullptr;
    const auto id = ArrangementQuery::resolveTrackID(*reference, arrangement.tracks);
    if (!id) return nullptr;
    const auto index = ArrangementQuery::trackIndex(*id, arrangement.tracks);
    return index ? &arrangement.tracks[*index] : nullptr;
}

}  // namespace ai_song_commands_detail

// --- Tempo, key and metre -------------------------------------------------------------------------
// Each answers true only when something was written, so a missing value, a bar without a change
// or an arranger refusal reaches the model as a failure.

bool AISession::applyMusicSettingCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    if (command.action() == "setChords") {
        // The entries reach the arranger as raw JSON. A list it refuses shows only as a missing
        // undo step, which wrote turns into false.
        const Json* chords = command.array("chords");
        if (!chords) return false;
        const std::vector<Json> entries(chords->begin(), chords->end());
        if (!d::wrote(arranger, [&] { arranger.setChords(entries); })) return false;
        if (onSync) onSync();
        return true;
    }
    // A handler returns false both for an action it doesn't know and for an edit that failed, and
    // the chain goes on either way. That is harmless because no action name appears in two
    // handlers: a refused setKey passes the other three unmatched and ends as false. A new action
    // must keep to one handler.
    return applyTempoKeyCommand(command) || applyTimeSignatureCommand(command) || applyTempoChangeCommand(command) ||
           applyKeyChangeCommand(command);
}

bool AISession::applyTempoKeyCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    const std::string& action = command.action();
    bool written = false;
    if (action == "setTempo") {
        // setTempo reports through its own result, so it isn't wrapped in wrote as setKey and
        // setMode are. Testing tempo first keeps a missing value from being dereferenced.
        const auto tempo = command.real("tempo");
        written = tempo && arranger.setTempo(*tempo);
    } else if (action == "setKey") {
        const auto key = command.string("key");
        written = key && d::wrote(arranger, [&] { arranger.setKey(*key); });
    } else if (action == "setMode") {
        const auto mode = command.string("mode");
        written = mode && d::wrote(arranger, [&] { arranger.setMode(*mode); });
    } else {
        return false;
    }
    if (written && onSync) onSync();
    return written;
}

bool AISession::applyTimeSignatureCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    const std::string& action = command.action();
    bool written = false;
    if (action == "setTimeSignature") {
        // Each value is read only when the one before it was found, so a filled unit proves that
        // beats is filled too and both dereferences are valid. With beatsPerBar 3 and no beatUnit,
        // unit is empty, the arranger isn't called and the answer is false.
        const auto beats = command.integer("beatsPerBar");
        const auto unit = beats ? command.integer("beatUnit") : std::nullopt;
        written = unit && arranger.setTimeSignature(*beats, *unit);
    } else if (action == "addTimeSignatureChange") {
        const auto bar = command.real("atBar");
        const auto beats = bar ? command.integer("beatsPerBar") : std::nullopt;
        const auto unit = beats ? command.integer("beatUnit") : std::nullopt;
        written = unit && d::wrote(arranger, [&] { arranger.addTimeSignatureChange(*bar, *beats, *unit); });
    } else if (action == "removeTimeSignatureChange") {
        const auto bar = command.real("atBar");
        // The command names a change by its bar, the arranger by its id. A bar without a change
        // gives no id, and the removal isn't attempted.
        const auto id = bar ? arranger.timeSignatureChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.removeTimeSignatureChange(*id); });
    } else if (action == "updateTimeSignatureChange") {
        const auto bar = command.real("atBar");
        const auto beats = bar ? command.integer("beatsPerBar") : std::nullopt;
        const auto unit = beats ? command.integer("beatUnit") : std::nullopt;
        // Looked up last, so an id is there only when bar, beats and unit are too. An update
        // doesn't create a change: at a bar without one it fails.
        const auto id = unit ? arranger.timeSignatureChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.updateTimeSignatureChange(*id, *beats, *unit); });
    } else if (action == "moveTimeSignatureChange") {
        const auto bar = command.real("atBar");
        const auto to = bar ? command.real("toBar") : std::nullopt;
        const auto id = to ? arranger.timeSignatureChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.moveTimeSignatureChange(*id, *to); });
    } else {
        return false;
    }
    if (written && onSync) onSync();
    return written;
}

bool AISession::applyTempoChangeCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    const std::string& action = command.action();
    bool written = false;
    if (action == "addTempoChange") {
        const auto bar = command.real("atBar");
        const auto tempo = bar ? command.real("tempo") : std::nullopt;
        written = tempo && d::wrote(arranger, [&] { arranger.addTempoChange(*bar, *tempo); });
    } else if (action == "removeTempoChange") {
        const auto bar = command.real("atBar");
        const auto id = bar ? arranger.tempoChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.removeTempoChange(*id); });
    } else if (action == "updateTempoChange") {
        const auto bar = command.real("atBar");
        const auto tempo = bar ? command.real("tempo") : std::nullopt;
        // With atBar 9 and tempo 96, the change at bar 9 gets the new tempo. If bar 9 has none, id
        // stays empty and the command fails instead of adding one.
        const auto id = tempo ? arranger.tempoChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.updateTempoChange(*id, *tempo); });
    } else if (action == "moveTempoChange") {
        const auto bar = command.real("atBar");
        const auto to = bar ? command.real("toBar") : std::nullopt;
        const auto id = to ? arranger.tempoChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.moveTempoChange(*id, *to); });
    } else {
        return false;
    }
    if (written && onSync) onSync();
    return written;
}

bool AISession::applyKeyChangeCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    const std::string& action = command.action();
    bool written = false;
    if (action == "addKeyChange") {
        const auto bar = command.real("atBar");
        // The key name isn't checked here. One the arranger refuses pushes no undo step, so wrote
        // returns false and the model hears of the failure.
        const auto key = bar ? command.string("key") : std::nullopt;
        written = key && d::wrote(arranger, [&] { arranger.addKeyChange(*bar, *key); });
    } else if (action == "removeKeyChange") {
        const auto bar = command.real("atBar");
        const auto id = bar ? arranger.keyChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.removeKeyChange(*id); });
    } else if (action == "updateKeyChange") {
        const auto bar = command.real("atBar");
        const auto key = bar ? command.string("key") : std::nullopt;
        const auto id = key ? arranger.keyChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.updateKeyChange(*id, *key); });
    } else if (action == "moveKeyChange") {
        const auto bar = command.real("atBar");
        const auto to = bar ? command.real("toBar") : std::nullopt;
        const auto id = to ? arranger.keyChangeID(*bar) : std::nullopt;
        written = id && d::wrote(arranger, [&] { arranger.moveKeyChange(*id, *to); });
    } else {
        return false;
    }
    if (written && onSync) onSync();
    return written;
}

// --- Creative brief and sections ------------------------------------------------------------------

ApplyOutcome AISession::applySetBriefCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    // A working copy: slots the command doesn't mention keep their stored text, and nothing
    // reaches the arrangement until setCreativeBrief is called.
    CreativeBrief brief;
    if (const auto& stored = arranger.arrangement().creativeBrief) {
        brief = *stored;
    } else {
        brief.updatedAt = Date::now();
    }
    std::vector<std::string> changed;
    // Fills one slot and notes its key for the reply. A missing or empty value is skipped without
    // an error, so this command can't clear a slot. From {"vibe": "calm", "mix": ""} only vibe is
    // written, changed holds just "vibe", and the stored mix text stays.
    const auto take = [&](const Json& params, const char* key, std::string& slot) {
        const Json* value = ai_value::find(params, key);
        if (!ai_value::isNonEmptyText(value)) return;
        slot = *ai_value::text(value);
        changed.emplace_back(key);
    };
    const Json& params = command.params();
    take(params, "vibe", brief.vibe);
    if (const Json* intent = command.dict("intent")) {
        take(*intent, "rhythm", brief.intent.rhythm);
        take(*intent, "melody", brief.intent.melody);
        take(*intent, "harmony", brief.intent.harmony);
        take(*intent, "layering", brief.intent.layering);
    }
    take(params, "narrative", brief.narrative);
    take(params, "boundary", brief.boundary);
    take(params, "mix", brief.mix);
    if (changed.empty()) {
        return ApplyOutcome::failed(
            "setBrief 需至少一个槽位参数（vibe/intent{rhythm,melody,harmony,layering}/narrative/boundary/mix）");
    }
    arranger.setCreativeBrief(brief);
    AIDebug::log("[TD-1273] 简报落盘：" + preset_report_text::joined(changed, "/"));
    return ApplyOutcome::succeeded("创作简报已更新（" + preset_report_text::joined(changed, "、") +
                                   "）——后续创作按简报执行");
}

bool AISession::updateCreativeBrief(const std::map<std::string, std::string>& fields) {
    static const std::map<std::string, std::string, std::less<>> intentKeys = {{"intentRhythm", "rhythm"},
                                                                               {"intentMelody", "melody"},
                                                                               {"intentHarmony", "harmony"},
                                                                               {"intentLayering", "layering"}};
    Json params = Json::object();
    Json intent = Json::object();
    // Turns the flat fields into the nested form that applySetBriefCommand reads and drops unknown
    // ones: {"intentMelody": "rising", "title": "x"} becomes {"intent": {"melody": "rising"}}.
    // With no known field, params stays empty and the call ends before a command is built.
    for (const auto& [field, text] : fields) {
        if (field == "vibe" || field == "narrative" || field == "boundary" || field == "mix") {
            params[field] = text;
        } else if (auto inner = intentKeys.find(field); inner != intentKeys.end()) {
            intent[inner->second] = text;
        }
    }
    if (!intent.empty()) params["intent"] = std::move(intent);
    if (params.empty()) return false;
    const AICommand command("setBrief", std::move(params));
    // Runs as a setBrief command instead of writing the brief directly, so both ways in share one
    // set of rules. Fields whose texts are all empty get this far, but setBrief refuses them,
    // which gives a log line and false.
    const ApplyOutcome outcome = attachMixSurfaceReaction(applyCommandCore(command), command);
    if (outcome.success) return true;
    AIDebug::log("[TD-1273] brief.update 落盘失败：" + outcome.message.value_or(""));
    return false;
}

ApplyOutcome AISession::applyUpdateSectionCommand(const AICommand& command) {
    const auto result = SectionPatchService::apply(command, arranger);
    if (const auto* error = std::get_if<AICommandError>(&result)) return ApplyOutcome::failed(error->message());
    if (onSync) onSync();
    return ApplyOutcome::succeeded(std::get<std::string>(result));
}

// --- Renames and block transposition --------------------------------------------------------------

ApplyOutcome AISession::applyRenameCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    const Arrangement& arrangement = arranger.arrangement();
    // The name is cleaned before it is tested, so it can be given and still end up empty; the
    // checks below cover both cases. They come after the target checks, so a bad track is reported
    // before a missing name.
    const auto given = command.string("name");
    const std::optional<std::string> name = given ? std::optional<std::string>(RecordName::cleaned(*given))
                                                  : std::nullopt;
    const Track* track = d::namedTrack(arrangement, command);
    if (!track) {
        // An audio track has no blocks: only its own name can change.
        const auto audioID = resolveAnyTrackID(command);
        if (!audioID || !arranger.audioTrackIndex(*audioID))
            return ApplyOutcome::failed("rename：轨道引用无效（用轨编号或完整轨名）");
        // Refused, not ignored: otherwise a command meant for some blocks would rename the whole
        // audio track.
        if (command.string("bars")) return ApplyOutcome::failed("rename：音频轨没有 MIDI 块（bars 只用于 MIDI 轨）");
        if (!name || name->empty()) return ApplyOutcome::failed("rename：缺 name（给轨道起个名字）");
        // An unchanged name is answered here as a success, because a false from renameAudioTrack
        // is reported as an invalid track reference.
        if (trackDisplayName(*audioID) == *name)
            return ApplyOutcome::succeeded("轨道已叫「" + *name + "」（无需改写）");
        if (!arranger.renameAudioTrack(*audioID, *name))
            return ApplyOutcome::failed("rename：轨道引用无效（用轨编号或完整轨名）");
        return ApplyOutcome::succeeded("已重命名轨道为「" + *name + "」");
    }
    // With bars, the overlapping blocks are renamed and the track keeps its own name. A block that
    // lies only partly in the span is renamed as a whole.
    if (const auto bars = command.string("bars")) {
        const auto span = AICommandValidator::parseBars(*bars);
        if (!span) return ApplyOutcome::failed("rename：bars 格式应为「起-止」（如 4-8）");
        const auto ids = d::blocksInBars(arrangement, *track, *span);
        if (ids.empty()) return ApplyOutcome::failed("rename：小节 " + *bars + " 内无 MIDI 块（getInfo 查看块位置）");
        if (!name || name->empty()) return ApplyOutcome::failed("rename：缺 name（给块起个名字）");
        const BatchRenameReceipt receipt = arranger.renameBlocks(ids, *name);
        if (receipt.errorMessage) return ApplyOutcome::failed("rename：" + *receipt.errorMessage);
        return ApplyOutcome::succeeded("已重命名 " + std::to_string(receipt.renamedCount) + " 块为「" + *name + "」");
    }
    if (!name || name->empty()) return ApplyOutcome::failed("rename：缺 name（给轨道起个名字）");
    const BatchRenameReceipt receipt = arranger.renameTracks({track->id.string()}, *name);
    if (receipt.errorMessage) return ApplyOutcome::failed("rename：" + *receipt.errorMessage);
    // A count of zero without an error means the track already had this name, which is a success
    // and not a failure to report to the model.
    if (receipt.renamedCount < 1) return ApplyOutcome::succeeded("轨道已叫「" + *name + "」（无需改写）");
    return ApplyOutcome::succeeded("已重命名轨道为「" + *name + "」");
}

ApplyOutcome AISession::applySetBlockTransposeCommand(const AICommand& command) {
    namespace d = ai_song_commands_detail;
    const Arrangement& arrangement = arranger.arrangement();
    const Track* track = d::namedTrack(arrangement, command);
    if (!track) return ApplyOutcome::failed("setBlockTranspose：轨道引用无效（用轨编号或完整轨名）");
    const auto bars = command.string("bars");
    // Missing bars and bars that don't parse both leave span empty and share one message. A filled
    // span also proves that bars is filled, which the later uses of *bars depend on.
    const auto span = bars ? AICommandValidator::parseBars(*bars) : std::nullopt;
    if (!span) return ApplyOutcome::failed("setBlockTranspose：需要小节区间 bars（如 \"4-8\"）");
    const auto semitones = command.integer("semitones");
    if (!semitones) return ApplyOutcome::failed("setBlockTranspose：需要 semitones（半音变化量，−24…+24）");
    // Answered before the blocks are looked up, so a shift of zero succeeds even for a span
    // without blocks.
    if (*semitones == 0) return ApplyOutcome::succeeded("变化量为 0——无需变调");
    const auto ids = d::blocksInBars(arrangement, *track, *span);
    if (ids.empty()) return ApplyOutcome::failed("setBlockTranspose：小节 " + *bars + " 内无 MIDI 块");
    const BlockTransposeSetReceipt receipt = arranger.shiftBlocksTranspose(ids, *semitones);
    if (receipt.appliedBlocks <= 0) return ApplyOutcome::succeeded("区间 " + *bars + " 块已在目标值（无需变调）");
    // The plus sign is added by hand, since std::to_string writes only the minus: 3 gives "+3" and
    // -5 gives "-5". Zero has already returned above.
    std::string text = "已变调 " + std::to_string(receipt.appliedBlocks) + " 块（" + (*semitones >= 1 ? "+" : "") +
                       std::to_string(*semitones) + " 半音）";
    if (receipt.clampedNotes > 0) text += "——" + std::to_string(receipt.clampedNotes) + " 个音符越 MIDI 音域将被钳制";
    return ApplyOutcome::succeeded(std::move(text));
}

// --- Audio tracks and generated audio -------------------------------------------------------------

ApplyOutcome AISession::applyAudioGenerateCommand(const AICommand& command) {
    // Used when the session has no audio service set. It lives for this one call, so nothing may
    // keep a reference to it.
    AIAudioGeneration fallback;
    AIAudioGeneration& service = audioGeneration ? *audioGeneration : fallback;
    // The service answers with text whether it worked or refused, so only isRefusal below tells
    // the two apart.
    std::string text;
    if (command.action() == "addAudioTrack") {
        text = service.addAudioTrack(arranger, command.string("name"), command.boolean("mono"));
    } else if (command.action() == "generateAudio") {
        text = service.generateAudio(arranger, command);
    } else {
        return ApplyOutcome::failed("未知 action: " + command.action());
    }
    // A refusal is a failure: it must neither count as applied nor hold the turn's undo anchor.
    if (AIAudioGeneration::isRefusal(text)) return ApplyOutcome::failed(std::move(text));
    return ApplyOutcome::succeeded(std::move(text));
}

}  // namespace qarn
