// The assistant's note writes and edits, and the coverage summary the model reads after a write.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <variant>

#include "ai/chat/AISession.h"
#include "ai/tools/ArrangementCoverageQuery.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "edit/StrictNoteFilter.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "platform/Unicode.h"

namespace qarn {

// Removes only the first entry for this track, so repeated declarations serve repeated writes:
// taking A from [A, B, A] leaves [B, A]. The method returns right after the erase, because the
// iterator is no longer valid then.
bool AISession::StreamingState::consumeDeclaredTarget(std::string_view trackID) {
    for (auto it = streamingTargetQueue.begin(); it != streamingTargetQueue.end(); ++it) {
        if (*it != trackID) continue;
        streamingTargetQueue.erase(it);
        return true;
    }
    return false;
}

namespace ai_note_commands_detail {

constexpr const char* missingNotes = "addNotes 轨道不存在或 notes 缺失";

// The refusal of a filter, in the words of the assistant's other refusals.
std::string filterRefusalText(const std::string& action, const NoteEditor::NoteFilterRefusal& refusal) {
    using Kind = NoteEditor::NoteFilterRefusal::Kind;
    // The two kinds that can name a field return their own text. An empty filter leaves the switch
    // and gets the general message below, which lists the usable keys.
    switch (refusal.kind) {
        case Kind::unknownKey:
            return action + "：「" + refusal.field + "」不是可用的键（可用：" + refusal.takes + "），未做任何修改";
        case Kind::unusableBound:
            return action + "：「" + refusal.field +
                   "」给不出范围（应为数字、[min, max]、{\"min\", \"max\"} 或 \"2-4\" 这样的文本），未做任何修改";
        case Kind::empty: break;
    }
    return action + "：filter 为空或没有可用的键（bar/tick/note/vel），未做任何修改";
}

// Rounds to one decimal, so 12.34 becomes "12.3". snprintf never writes past the buffer and would
// cut a longer number short.
std::string oneDecimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace ai_note_commands_detail

ApplyOutcome AISession::applyNoteWriteCommand(const AICommand& command) {
    namespace d = ai_note_commands_detail;
    const std::string& action = command.action();
    const Json* notes = command.array("notes");
    if (command.params().empty() || !notes) return ApplyOutcome::failed(d::missingNotes);

    std::optional<std::string> trackID;
    // A named track always wins, and a name that cannot be resolved fails the write instead of
    // falling back to the queue. Its declared entry is used up too, or a later write without a
    // track would land on it again.
    if (const auto reference = command.track()) {
        trackID = ArrangementQuery::resolveTrackID(*reference, arranger.arrangement().tracks);
        if (trackID) streaming.consumeDeclaredTarget(*trackID);
    } else if (!streaming.streamingTargetQueue.empty()) {
        // Declared targets are served in order: after declaring A and then B, two writes without a
        // track go to A and B. The entry is removed before the notes are written, so a write that
        // fails afterwards has still used it.
        trackID = streaming.streamingTargetQueue.front();
        streaming.streamingTargetQueue.erase(streaming.streamingTargetQueue.begin());
    } else {
        // With the queue empty, the last declared track stays the target, so further writes
        // without a track keep going there.
        trackID = streaming.streamingTargetTrackID;
        if (trackID) streaming.consumeDeclaredTarget(*trackID);
    }
    if (!trackID) return ApplyOutcome::failed(d::missingNotes);

    std::vector<NoteEditor::NoteInput> inputs;
    inputs.reserve(notes->size());
    for (const Json& object : *notes)
        if (auto input = NoteEditor::NoteInput::fromJson(object)) inputs.push_back(std::move(*input));
    // Entries that cannot be parsed are skipped and the rest are still written: ten entries with
    // eight readable ones give two dropped. The count goes to the log, not into the answer to the
    // model.
    const size_t dropped = notes->size() - inputs.size();
    if (dropped > 0) {
        Logger::warn("[AI] " + action + " 有 " + std::to_string(dropped) + " 条音符无法解析，已跳过");
        // Something was dropped, so the list has at least one entry and front() is valid. The
        // guard avoids building the dump when debugging is off.
        if (AIDebug::enabled)
            AIDebug::log("TD-952 音符解析失败形态：" + unicode::truncated(notes->front().dump(), 200));
    }

    // Pushes the undo snapshot before any check, so a refused write still leaves one step.
    const NoteEditor::EditResult result = arranger.addNotes(*trackID, inputs);
    if (result.errorMessage) {
        Logger::warn("[AI] " + action + " 失败：" + *result.errorMessage);
        AIDebug::log(action + " 失败：" + *result.errorMessage);
        return ApplyOutcome::failed(*result.errorMessage);
    }
    if (AIDebug::enabled) AIDebug::log(action + " " + result.report().dump());
    if (onSync) onSync();
    // The answer describes the whole track after the write, not just the notes of this call, so
    // the model can judge what it has covered so far.
    return ApplyOutcome::succeeded(noteCoverageFeedback(*trackID));
}

std::string AISession::noteCoverageFeedback(const std::string& trackID) const {
    namespace d = ai_note_commands_detail;
    const Arrangement& arrangement = arranger.arrangement();
    // The three answers go from least to most known: the track is gone, it has no coverage yet, or
    // it has notes with their count, extent and, where available, pitch spread.
    if (!ArrangementQuery::trackIndex(trackID, arrangement.tracks)) return "已执行";
    const auto coverage = ArrangementCoverageQuery::trackCoverage(arrangement, trackID);
    if (!coverage) return "已执行（该轨暂无音符）";
    std::string text = "该轨共 " + std::to_string(coverage->noteCount) + " 音符（" + coverage->displayName + "），" +
                       "覆盖 0-" + d::oneDecimal(coverage->maxEndBar) + " 小节（最大 tick " +
                       std::to_string(coverage->maxEndTick) + "）";
    if (const auto histogram = ArrangementCoverageQuery::noteHistogram(arrangement, trackID))
        text += "，音高分布：" + *histogram;
    return text;
}

std::optional<ApplyOutcome> AISession::applyNoteEditCommand(const AICommand& command) {
    namespace d = ai_note_commands_detail;
    const std::string& action = command.action();
    const auto reference = command.track();
    // In this method nullopt means the edit was not carried out: parameters or track missing,
    // track unknown, action unknown, or an error from the editor. Only a refused filter comes back
    // as a failed outcome with its own text.
    if (command.params().empty() || !reference) return std::nullopt;
    const auto trackID = ArrangementQuery::resolveTrackID(*reference, arranger.arrangement().tracks);
    if (!trackID) return std::nullopt;

    std::optional<NoteEditor::NoteIDs> ids;
    if (const auto list = command.stringArray("ids")) ids = NoteEditor::NoteIDs(list->begin(), list->end());
    // The agent's reading: a filter that would select more than it says is refused before anything changes.
    std::optional<NoteEditor::NoteFilter> filter;
    // clearNotes works on the whole track and takes no selection, so a filter sent along is not
    // read and cannot cause a refusal.
    if (action != "clearNotes")
        if (const Json* object = command.dict("filter")) {
            auto read = NoteEditor::readStrictNoteFilter(*object);
            if (const auto* refusal = std::get_if<NoteEditor::NoteFilterRefusal>(&read))
                return ApplyOutcome::failed(d::filterRefusalText(action, *refusal));
            filter = std::get<NoteEditor::NoteFilter>(read);
        }
    NoteEditor::EditResult result;
    std::string done;
    if (action == "updateNotes") {
        const Json* changes = command.dict("changes");
        // Missing changes are passed as an empty NoteChanges, which leaves the verdict on such a
        // call to the editor. IDs and filter go along as optionals, so an absent selection stays
        // distinct from an empty one.
        result = arranger.updateNotes(
            *trackID, ids, filter, changes ? NoteEditor::NoteChanges::fromJson(*changes) : NoteEditor::NoteChanges{});
        done = "修改 " + std::to_string(result.changed) + " 个音符";
    } else if (action == "deleteNotes") {
        result = arranger.deleteNotes(*trackID, ids, filter);
        done = "删除 " + std::to_string(result.changed) + " 个音符";
    } else if (action == "clearNotes") {
        // Leaves `done` empty on purpose, which later selects the plain success without a count.
        result = arranger.clearNotes(*trackID);
    } else {
        return std::nullopt;
    }
    // The reason is written to the logs only; the caller just learns that nothing came of the
    // command.
    if (result.errorMessage) {
        Logger::warn("[AI] " + action + " 失败：" + *result.errorMessage);
        AIDebug::log(action + " 失败：" + *result.errorMessage);
        return std::nullopt;
    }
    if (AIDebug::enabled) AIDebug::log(action + " " + result.report().dump());
    if (onSync) onSync();
    // The count lets the model see a selection wider or narrower than it meant.
    if (done.empty()) return ApplyOutcome::succeeded();
    return ApplyOutcome::succeeded("已执行（" + action + "）：" + done);
}

}  // namespace qarn
