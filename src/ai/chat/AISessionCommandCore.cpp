// The single entry of the assistant's edits: dispatch by action, the texts for commands nobody
// applied, the mix-surface reaction, track references, the turn's undo anchor and the track-list
// feedback.
#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/ContextText.h"
#include "arranger/Arranger.h"
#include "arranger/PresetReportText.h"
#include "edit/ArrangementQuery.h"
#include "edit/MixSurfaceVisibilityBus.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "model/document/RecordName.h"

namespace qarn {

namespace ai_command_core_detail {

// Passes a command down a chain of comparisons on its action text until a handler claims it, so
// the order of the tests decides who answers. applyEdit is the outer layer: it opens an edit
// scope, runs applyCommandCore, lets attachMixSurfaceReaction add a note to a successful outcome,
// then asks the scope whether the document changed. The lookup and label helpers read the
// arranger's current document, so a reply text built after an edit shows the state the edit left.
// The turn state sits in `streaming`, is created on demand by ensureAITurn and is dropped by
// clearActiveAITurn.
constexpr size_t candidateLimit = 6;

// The comparison is exact and case-sensitive, so "AddNotes" does not match "addNotes"; an empty
// list matches nothing.
bool isOneOf(const std::string& action, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (action == name) return true;
    return false;
}

}  // namespace ai_command_core_detail

// Handlers come in three shapes. One returning ApplyOutcome has the last word; one returning an
// optional passes the command on when it is empty; one returning bool can only say "applied", so
// its false lets the command run on towards the general failure text at the end.
ApplyOutcome AISession::applyCommandCore(const AICommand& command) {
    namespace d = ai_command_core_detail;
    const std::string& action = command.action();
    if (action == "writeCC") return applyCCCommand(command);
    if (action == "reset") return applyResetCommand(command);
    if (action == "setBrief") return applySetBriefCommand(command);
    if (action == "applyTrackPreset") return applyTrackPresetCommand(command);
    if (action == "applyPresetSet") return applyPresetSetCommand(command);
    if (action == "shapeToEQ") return applyShapeToEQCommand(command);
    if (action == "writeAutomation") return applyWriteAutomationCommand(command);
    if (action == "deleteAutomation") return applyDeleteAutomationCommand(command);
    if (d::isOneOf(action, {"addNotes", "writeNotes"})) return applyNoteWriteCommand(command);
    // An empty result does not end the command here: it falls through to the later tests.
    if (d::isOneOf(action, {"updateNotes", "deleteNotes", "clearNotes"}))
        if (auto outcome = applyNoteEditCommand(command)) return *outcome;
    if (d::isOneOf(action, {"addAudioTrack", "generateAudio"})) return applyAudioGenerateCommand(command);
    if (action == "removeTrack") return applyRemoveTrackCommand(command);
    if (action == "removeTrackLayer") return applyRemoveTrackLayerCommand(command);
    if (action == "convertTrackSound") return applyConvertTrackSoundCommand(command);
    if (d::isOneOf(action, {"addBus", "removeBus", "setTrackOutput", "setSend", "removeSend"}))
        return applyBusRoutingToolCommand(command);
    if (action == "updateSection") return applyUpdateSectionCommand(command);
    if (d::isOneOf(action, {"createTrackVersion", "switchTrackVersion"})) return applyTrackVersionCommand(command);
    // A true result becomes a success without feedback text. False does not tell a refusal from an
    // action the handler does not know, so both continue down the chain.
    if (applyMusicSettingCommand(command)) return ApplyOutcome::succeeded();
    if (applyTrackCommand(command)) return ApplyOutcome::succeeded();
    if (action == "rename") return applyRenameCommand(command);
    if (action == "setBlockTranspose") return applySetBlockTransposeCommand(command);
    if (auto outcome = applyTrackControlCommand(command)) return *outcome;
    if (auto outcome = applyEffectCommand(command)) return *outcome;
    if (auto outcome = applyMiscCommand(command)) return *outcome;

    // Reached when no handler gave an outcome. The catalog separates a real tool that could not be
    // carried out, where other arguments may help, from a name that does not exist.
    const auto& names = AIToolCatalog::allToolNames();
    const bool known = names.find(action) != names.end();
    std::string text;
    if (known) {
        text = "执行失败（" + action + "：参数无效、轨道引用不存在或前置条件不满足——请检查参数后重试或换轨道引用）";
        const auto reference = command.track();
        // The general text is replaced only when a reference was given, it does not resolve among
        // the tracks, and at least one candidate can be offered. The list holds up to
        // candidateLimit labels, so a reply stays short in a large arrangement.
        if (reference && !reference->empty()) {
            const auto& tracks = arranger.arrangement().tracks;
            if (!ArrangementQuery::resolveTrackID(*reference, tracks)) {
                const auto labels = ArrangementQuery::trackCandidates(*reference, tracks, d::candidateLimit);
                if (!labels.empty()) {
                    text = "执行失败（" + action + "：轨道引用「" + *reference +
                           "」无法唯一解析（同名多轨或名称不匹配）。当前轨道：" +
                           preset_report_text::joined(labels, "、") +
                           "——请改用轨编号（如 track:\"1\"）或完整唯一轨名重试";
                }
            }
        }
    } else {
        text = "未知 action: " + action + "（工具不存在，请换用可用工具）";
    }
    Logger::info("[AI] 命令未执行 action=" + action + " known=" + (known ? "true" : "false"));
    return ApplyOutcome::failed(std::move(text));
}

// The command is taken by reference because it may be swapped for a copy marked as having changed
// nothing; a caller should read it after the call, not before.
ApplyOutcome AISession::applyEdit(AICommand& command) {
    namespace d = ai_command_core_detail;
    // A render lands in the document when it is done, after the call: what it starts is its change.
    if (d::isOneOf(command.action(), {"renderVocal", "generateAudio"}))
        return attachMixSurfaceReaction(applyCommandCore(command), command);
    // Opened before the command runs, so that finish() can tell whether the document differs
    // afterwards. finish() stands first in the condition below and therefore runs for failed
    // commands too, while the marking is for successful ones only.
    Arranger::EditScope edit(arranger);
    ApplyOutcome outcome = attachMixSurfaceReaction(applyCommandCore(command), command);
    // A write of what was already there still stamps the modification time; it changed nothing,
    // is no step and is not listed among the reply's changes.
    if (!edit.finish() && outcome.success) command = command.withChangedNothing();
    return outcome;
}

// Takes the outcome by value and hands it back, unchanged when the command failed, the action does
// not touch the mix surface, no target is found, or the bus has nothing to say.
ApplyOutcome AISession::attachMixSurfaceReaction(ApplyOutcome outcome, const AICommand& command) {
    namespace d = ai_command_core_detail;
    if (!outcome.success) return outcome;
    const std::string& action = command.action();
    // The two lists share no action, and each selects a different call on the visibility bus.
    // Actions in neither, such as setEffectParam, leave the outcome as it is.
    const bool chain = d::isOneOf(action, {"addEffect", "applyEffectPreset", "clearEffects", "shapeToEQ"});
    const bool mix = d::isOneOf(
        action, {"setVolume", "setPan", "setSend", "removeSend", "setTrackOutput", "addBus", "removeBus"});
    if (!chain && !mix) return outcome;
    const auto target = mixSurfaceTarget(command);
    if (!target) return outcome;
    auto& bus = *MixSurfaceVisibilityBus::shared();
    const std::string note = chain ? bus.effectChainChanged(*target) : bus.mixSurfaceTouched(*target);
    if (note.empty()) return outcome;
    // The note goes after existing feedback: "A" with the note "B" becomes "A；B". Without feedback
    // the note stands alone.
    outcome.feedback = outcome.feedback ? *outcome.feedback + "；" + note : note;
    return outcome;
}

// Gives the key under which the visibility bus knows the touched surface: a "bus:" name text for
// addBus and removeBus, otherwise an identifier.
std::optional<std::string> AISession::mixSurfaceTarget(const AICommand& command) const {
    // By the time applyEdit asks, the command has already run, so a removed bus may no longer be
    // found in the document. The key is built from the command's own name instead: "Reverb" gives
    // "bus:Reverb".
    if (command.action() == "addBus" || command.action() == "removeBus") {
        const auto name = command.string("name");
        if (!name) return std::nullopt;
        return "bus:" + *name;
    }
    // Tracks are tried before buses, so a reference that fits both yields the track.
    if (auto id = resolveAnyTrackID(command)) return id;
    if (const auto reference = command.track()) return arranger.busID(*reference);
    return std::nullopt;
}

// Searches MIDI and audio tracks together; a command without a track reference gives nothing.
std::optional<std::string> AISession::resolveAnyTrackID(const AICommand& command) const {
    const auto reference = command.track();
    if (!reference) return std::nullopt;
    const Arrangement& arrangement = arranger.arrangement();
    return ArrangementQuery::resolveAnyTrackID(*reference, arrangement.tracks, arrangement.audioTracks);
}

// Falls back to the identifier text itself, so a track that has since been removed still yields
// something printable.
std::string AISession::trackDisplayName(const std::string& trackID) const {
    for (const Track& track : arranger.arrangement().tracks)
        if (track.id.string() == trackID) return context_text::displayName(track);
    for (const AudioTrackItem& track : arranger.arrangement().audioTracks)
        if (track.id.string() == trackID) return track.name;
    return trackID;
}

// Repeated calls within a turn return the same state, which keeps the undo anchor where the first
// call set it. Call it before the turn's first edit. The returned reference points into the
// optional and ends with clearActiveAITurn.
AISession::AITurnState& AISession::ensureAITurn() {
    if (streaming.activeAITurn) return *streaming.activeAITurn;
    const int64_t preDepth = arranger.beginAITurn();
    streaming.activeAITurn = AITurnState{preDepth, {}};
    // Read after beginAITurn, so a push made by that call lies before the mark and does not count
    // as one of the turn's edits.
    streaming.turnPushMark = arranger.undoPushCount();
    streaming.turnUndosTaken = 0;
    AIDebug::log("TD-381 AI 回合开始 preDepth=" + std::to_string(preDepth) +
                 " 栈深=" + std::to_string(arranger.undoStack().depth()));
    return *streaming.activeAITurn;
}

// Harmless without an active turn. The push mark and the undo count keep their old values until
// ensureAITurn overwrites them for the next turn.
void AISession::clearActiveAITurn(const std::string& reason) {
    if (streaming.activeAITurn) AIDebug::log("TD-381 回合清空 reason=" + reason);
    streaming.activeAITurn.reset();
}

MixdownRequest AISession::makeAnalysisMixdownRequest() const {
    return arranger.makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f, projectRoot, {}, {}, std::nullopt);
}

// Builds texts such as "1 Piano、2 Strings（层：Violin/Cello）", with the numbers that commands accept
// as references.
std::string AISession::numberedTrackOrder() const {
    const TrackList& tracks = arranger.arrangement().tracks;
    std::string order;
    const std::vector<size_t> numbered = ArrangementQuery::numberedTracks(tracks);
    // n counts positions in `numbered`, not in the track list: if `numbered` holds 0 and 3, the
    // track at index 3 is shown as number 2.
    for (size_t n = 0; n < numbered.size(); ++n) {
        const Track& track = tracks[numbered[n]];
        if (!order.empty()) order += "、";
        order += std::to_string(n + 1) + " " + context_text::displayName(track);
        // A layer has no number: it is named under its track as the commands reach it.
        std::string layers;
        // A layer identifier with no matching track is left out without a placeholder.
        for (const UUID& layerID : track.layerIDs)
            if (const auto layer = ArrangementQuery::trackIndex(layerID.string(), tracks))
                layers += (layers.empty() ? "" : "/") + ArrangementQuery::commandReference(tracks[*layer], tracks);
        if (!layers.empty()) order += "（层：" + layers + "）";
    }
    return order;
}

// Cleaning comes before the test for emptiness, so a name that cleaning leaves empty also gets the
// default. The default is for vocal synth tracks only; for other actions the result may be empty.
std::string AISession::newTrackName(const AICommand& command) {
    std::string name = RecordName::cleaned(command.string("name").value_or(""));
    if (name.empty() && command.action() == "addVocalSynthTrack") return "虚拟歌手";
    return name;
}

// Must run after the edit, because order and numbers are read from the current document. Gives
// nothing when `baseline` is false or the action has no text here.
std::optional<std::string> AISession::trackChangeFeedback(const std::string& action, bool baseline,
                                                          const AICommand& command) const {
    if (!baseline) return std::nullopt;
    const Arrangement& arrangement = arranger.arrangement();
    const std::string order = numberedTrackOrder();
    if (action == "beginNoteStream") {
        const std::string reference = command.track().value_or("");
        const auto id = ArrangementQuery::resolveTrackID(reference, arrangement.tracks);
        const auto index = id ? ArrangementQuery::trackIndex(*id, arrangement.tracks) : std::nullopt;
        // Stays in place when the reference does not resolve, or when the track has neither a
        // number of its own nor a parent.
        std::string target = "第 0 轨「?」";
        if (index) {
            const Track& track = arrangement.tracks[*index];
            const std::string name = context_text::displayName(track);
            if (const auto number = ArrangementQuery::trackNumber(*id, arrangement.tracks)) {
                target = "第 " + std::to_string(*number) + " 轨「" + name + "」";
            } else if (track.aggregateID) {
                // A layer is described through its parent, as in "第 2 轨「Strings」的层「Violin」".
                // Number and name of the parent are looked up separately, and each falls back to
                // "?".
                const std::string parentID = track.aggregateID->string();
                const auto parent = ArrangementQuery::trackIndex(parentID, arrangement.tracks);
                const auto parentNumber = ArrangementQuery::trackNumber(parentID, arrangement.tracks);
                target = "第 " + (parentNumber ? std::to_string(*parentNumber) : std::string("?")) + " 轨「" +
                         (parent ? context_text::displayName(arrangement.tracks[*parent]) : std::string("?")) +
                         "」的层「" + name + "」";
            }
        }
        return "已指定" + target + "作为流式写入目标（当前顺序：" + order + "；引用：" + reference + "）";
    }
    if (action == "addCustomTrack" || action == "addVocalSynthTrack") {
        // Named as stored: the answer never carries control characters the model sent.
        const std::string name = newTrackName(command);
        const size_t topLevel = ArrangementQuery::numberedTracks(arrangement.tracks).size();
        // The count of numbered tracks is only a first value, right when the new track is the last
        // one. The last entry of the display order is taken as the newest track, and its own
        // number replaces the count if it has one.
        std::string number = std::to_string(topLevel);
        const auto display = arrangement.userTrackDisplayOrder();
        if (!display.empty()) {
            if (const auto newest = ArrangementQuery::trackNumber(display.back(), arrangement.tracks))
                number = std::to_string(*newest);
            if (auto index = ArrangementQuery::trackIndex(display.back(), arrangement.tracks)) {
                const Track& last = arrangement.tracks[*index];
                // A layered track stored under another name than the requested one means the
                // request was met by a library instrument, so the reply gives both names and the
                // layer count.
                if (last.isAggregate && last.customName != name) {
                    return "已添加「" + name + "」为第 " + number + " 轨——建轨优选命中乐器「" +
                           last.customName.value_or("") + "」（" + std::to_string(last.layerIDs.size()) +
                           " 层）；当前顺序：" + order;
                }
            }
        }
        return "已添加「" + name + "」为第 " + number + " 轨（当前顺序：" + order + "）";
    }
    if (action == "removeTrack") return "已删除轨道（当前顺序：" + order + "）";
    return std::nullopt;
}

// True means applied. False covers a refusal as well as an action that belongs elsewhere, and the
// caller gets no reason with it.
bool AISession::applyTrackCommand(const AICommand& command) {
    namespace d = ai_command_core_detail;
    const std::string& action = command.action();
    if (action == "addCustomTrack") return applyTrackCRUDCommand(command);
    if (d::isOneOf(action, {"addVocalSynthTrack", "renderVocal"})) return applyVocalSynthCommand(command);
    if (d::isOneOf(action, {"writeNotes", "addNotes"})) return applyNoteWriteCommand(command).success;
    if (d::isOneOf(action, {"setSectionLength", "removeFromSection", "addSection", "removeSection", "clearSections"}))
        return applySectionCommand(command);
    return false;
}

}  // namespace qarn
