// The assistant's controller-data and automation writes (the planners' plans applied) and its
// singing-voice tracks.
#include "ai/chat/AISession.h"
#include "ai/tools/AutomationDeleteService.h"
#include "ai/tools/AutomationWriteService.h"
#include "ai/tools/CCWriteService.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "edit/AutomationLaneVisibilityBus.h"
#include "editors/vocal/VocalSynthViewModel.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "model/settings/SettingsStore.h"
#include "platform/Unicode.h"

namespace qarn {

// The evaluation yields either an error or a plan. An error returns before the arranger is asked
// to change anything. A plan holds one operation, Write or Clear, and each branch logs, syncs and
// builds its receipt from the count the arranger reports.
ApplyOutcome AISession::applyCCCommand(const AICommand& command) {
    const auto result = CCWriteService::evaluate(command, arranger.arrangement());
    if (const auto* error = std::get_if<AICommandError>(&result)) return ApplyOutcome::failed(error->message());
    const CCWriteService::Plan& plan = std::get<CCWriteService::Plan>(result);
    const std::string controller = std::to_string(plan.controller);

    if (const auto* write = std::get_if<CCWriteService::Plan::Write>(&plan.operation)) {
        // The arranger writes into the layered parent for a layer, and only pushes its undo step
        // and assigns once the editor accepted the events.
        const CCEditor::EditResult edit = arranger.writeCCEvents(plan.trackID, plan.controller, write->events,
                                                                 plan.mode);
        // A refused edit leaves before onSync, so only an accepted write triggers a sync.
        if (edit.errorMessage) {
            Logger::warn("[AI] writeCC 失败：" + *edit.errorMessage);
            return ApplyOutcome::failed(*edit.errorMessage);
        }
        AIDebug::log("writeCC 写入 CC" + controller + " 共 " + std::to_string(edit.addedCount));
        if (onSync) onSync();
        // The receipt takes the number of events the edit reports as added, not the size of the
        // planned list.
        return ApplyOutcome::succeeded(plan.receipt(edit.addedCount));
    }

    // std::get throws when the variant holds something else, so a further kind of operation needs
    // its own branch above this line.
    const auto& clear = std::get<CCWriteService::Plan::Clear>(plan.operation);
    // Sums over all ranges. Bars 1 to 4 and bar 9 alone become two calls, 1.0 to 5.0 and 9.0 to
    // 10.0, and both counts are added here.
    int64_t removed = 0;
    // The arranger clears in the track that receives the blocks, and nothing (0) for a track it
    // cannot find.
    if (clear.barRanges.empty()) {
        // An empty range list means the whole controller on this track, not "nothing to do": both
        // bounds are left open.
        removed = arranger.clearCCEvents(plan.trackID, plan.controller, std::nullopt, std::nullopt);
        AIDebug::log("writeCC 清除 CC" + controller + "（空 events）移除 " + std::to_string(removed) + " 条");
    } else {
        // Ranges are inclusive of their last bar; the arranger takes an exclusive end.
        for (const CCPattern::BarRange& bars : clear.barRanges)
            removed += arranger.clearCCEvents(plan.trackID, plan.controller, static_cast<double>(bars.lower),
                                              static_cast<double>(bars.upper) + 1);
        AIDebug::log("writeCC 清除 CC" + controller + " 共 " + std::to_string(removed));
    }
    // Clearing where nothing matched still syncs and succeeds; the receipt is then built from 0.
    if (onSync) onSync();
    return ApplyOutcome::succeeded(plan.receipt(removed));
}

ApplyOutcome AISession::applyWriteAutomationCommand(const AICommand& command) {
    const auto result = AutomationWriteService::evaluate(command, arranger.arrangement());
    if (const auto* error = std::get_if<AICommandError>(&result)) return ApplyOutcome::failed(error->message());
    const AutomationWriteService::Plan& plan = std::get<AutomationWriteService::Plan>(result);
    // The plan already holds the merged points, so they are handed over whole, and the feedback
    // comes from the plan rather than from this call.
    arranger.upsertAutomationPoints(plan.trackID, plan.target, plan.mergedPoints);
    // Called after the points are written, so the bus hears of a lane that has been committed. A
    // non-empty note is joined to the feedback.
    const std::string note = AutomationLaneVisibilityBus::shared()->laneCommitted(plan.trackID);
    return ApplyOutcome::succeeded(note.empty() ? plan.feedback : plan.feedback + "；" + note);
}

ApplyOutcome AISession::applyDeleteAutomationCommand(const AICommand& command) {
    const auto result = AutomationDeleteService::evaluate(command, arranger.arrangement());
    if (const auto* error = std::get_if<AICommandError>(&result)) return ApplyOutcome::failed(error->message());
    const AutomationDeleteService::Plan& plan = std::get<AutomationDeleteService::Plan>(result);
    // The optional decides between two deletions: with ticks, only points on the lane go; without,
    // the whole lane goes. A present but empty list still takes the first path and does not remove
    // the lane.
    if (plan.ticksToRemove) arranger.deleteLanePoints(plan.trackID, plan.laneID, *plan.ticksToRemove);
    else arranger.removeLane(plan.trackID, plan.laneID);
    return ApplyOutcome::succeeded(plan.feedback);
}

// --- Singing-voice tracks ----------------------------------------------------------------------

bool AISession::applyVocalSynthCommand(const AICommand& command) {
    // The result is a plain bool, so an unknown action, an unresolved track and a failed start all
    // look alike to the caller; the reasons logged below are the only distinction.
    const std::string& action = command.action();
    if (action == "addVocalSynthTrack") {
        const std::string name = newTrackName(command);
        arranger.addVocalSynthTrack(name);
        AIDebug::log("addVocalSynthTrack name=" + name);
        if (onSync) onSync();
        return true;
    }
    if (action != "renderVocal") return false;
    const auto reference = command.track();
    const auto& tracks = arranger.arrangement().tracks;
    // Resolution goes from reference to ID to index, and a miss at any stage ends as an empty
    // index. A set index therefore implies a set trackID, which the later dereferences rely on.
    const auto trackID = reference ? ArrangementQuery::resolveTrackID(*reference, tracks) : std::nullopt;
    const auto index = trackID ? ArrangementQuery::trackIndex(*trackID, tracks) : std::nullopt;
    if (!index) return false;
    // A copy, because tracks refers to the arranger's own list, which may change while the render
    // is being started.
    const Track track = tracks[*index];
    if (!track.isVocalSynth) {
        Logger::warn("[AI] renderVocal 失败：轨道 " + *trackID + " 不是虚拟歌手轨");
        AIDebug::log("renderVocal 失败：非虚拟歌手轨");
        return false;
    }
    const std::string lyrics = command.string("lyrics").value_or("");
    // Also a copy: the steps override below holds for this render and does not alter the stored
    // settings.
    VocalSynthSettings settings = settingsStore.settings().vocalSynth;
    // Out-of-range values are pulled to the nearest bound: 0 becomes 1, 250 becomes 100, 30 stays.
    if (const auto steps = command.integer("steps")) settings.steps = std::clamp<int64_t>(*steps, 1, 100);

    // The view model is created on the first render and stored, so later renders reuse the same
    // one.
    auto model = vocalSynth.get();
    if (!model) {
        model = VocalSynthViewModel::create();
        vocalSynth.set(model);
    }
    // The session's arranger belongs to its owner and outlives the session and its renders.
    const std::shared_ptr<Arranger> owner(&arranger, [](Arranger*) {});
    model->render(track, lyrics, settings, owner, projectRoot);
    // Read straight after render returns, so it shows only a failure known by then. True means the
    // render has started, not that it has finished.
    if (const auto error = model->errorMessage.get()) {
        Logger::warn("[AI] renderVocal 启动失败：" + *error);
        AIDebug::log("renderVocal 启动失败：" + *error);
        return false;
    }
    AIDebug::log("renderVocal 已启动（异步渲染）track=" + *trackID + " 歌词=" +
                 (lyrics.empty() ? std::string("音符自带") : std::to_string(unicode::characterCount(lyrics)) + " 字"));
    if (onSync) onSync();
    return true;
}

}  // namespace qarn
