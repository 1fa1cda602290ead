// The model's undo and redo inside its turn, and the declaration of the next note-stream target.
#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/chat/AISessionStreamingDetail.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"

namespace qarn {

// An empty result means the action is not handled here, while a refusal is a failed outcome whose
// text goes back to the model. Callers must keep the two apart.
std::optional<ApplyOutcome> AISession::applyMiscCommand(const AICommand& command) {
    const std::string& action = command.action();
    if (action == "undo") {
        // Outside a turn none of these checks apply, and undo simply takes the arranger's top
        // step.
        if (const auto& turn = streaming.activeAITurn) {
            using Author = Arranger::StepAuthor;
            // The arranger knows whose each step is; without its turn, counted in pushes since the
            // turn's anchor (right also once the full stack drops its oldest steps), else by
            // stack positions.
            const Author author = arranger.aiTurnDepth() > 0 ? arranger.nextStepAuthor(false) : Author::turn;
            // When the next step belongs to someone else, the turn's last call may still be taken
            // back from beneath it. That path counts as one undo of the turn and returns before
            // the plain undo below, which would remove the other party's step.
            if (author == Author::outside && takeBackLastCallUnderOthers()) {
                ++streaming.turnUndosTaken;
                if (onSync) onSync();
                return ApplyOutcome::succeeded();
            }
            if (author == Author::outside)
                return ApplyOutcome::failed(
                    "不能撤销：下一步是本轮暂停期间别人（如外部代理）对工程的修改，不是本轮的编辑，撤销会改掉"
                    "别人的内容。本轮更早的编辑请用 updateNotes/deleteNotes 等命令直接修正。");
            // With a push mark, three pushes and two undos taken allow one more undo, while three
            // and three refuse it. Without a mark the stack depth decides: for a preDepth of 4,
            // depth 6 may be undone and depth 5 may not, so the step at preDepth + 1 stays.
            const bool pastAnchor = author != Author::turn ||
                                    (arranger.aiTurnDepth() == 0 &&
                                     (streaming.turnPushMark
                                          ? int64_t(arranger.undoStack().pushesSince(*streaming.turnPushMark)) <=
                                                streaming.turnUndosTaken
                                          : int64_t(arranger.undoStack().depth()) <= turn->preDepth + 1));
            if (pastAnchor)
                return ApplyOutcome::failed(
                    "本轮编辑不能撤销到本轮之前（本轮编辑是一个撤销单元，撤到轮前会破坏回合折"
                    "叠）。请用 updateNotes/deleteNotes 修正本轮内容，或结束本轮后再撤销。");
            ++streaming.turnUndosTaken;
        }
        // The top step's serial has to be read before the undo removes that step. An empty stack
        // gives 0, but then the depth does not shrink and takeBackRestOfLastCall is skipped.
        const size_t depth = arranger.undoStack().depth();
        const uint64_t undone = depth > 0 ? arranger.undoStack().serialAt(depth - 1) : 0;
        arranger.undo();
        if (streaming.activeAITurn && arranger.undoStack().depth() < depth) takeBackRestOfLastCall(undone);
        streaming.lastCall.reset();
        if (onSync) onSync();
        return ApplyOutcome::succeeded();
    }
    if (action == "redo") {
        if (streaming.activeAITurn) return ApplyOutcome::failed("本轮进行中不支持重做；请结束本轮后再重做。");
        arranger.redo();
        if (onSync) onSync();
        return ApplyOutcome::succeeded();
    }
    if (action == "beginNoteStream") {
        const auto reference = command.string("track");
        const auto trackID = reference ? ArrangementQuery::resolveTrackID(*reference, arranger.arrangement().tracks)
                                       : std::nullopt;
        if (!trackID) return ApplyOutcome::failed("beginNoteStream：未找到轨道「" + reference.value_or("?") + "」");
        // The target is kept twice. The queue entry serves one note write and is then removed,
        // while the single ID stays as the fallback once the queue is empty. Declaring a track
        // twice queues it twice.
        streaming.streamingTargetTrackID = *trackID;
        streaming.streamingTargetQueue.push_back(*trackID);
        AIDebug::log("beginNoteStream → track=" + *trackID + " 入队后=[" +
                     ai_streaming_detail::joinedQueue(streaming.streamingTargetQueue) + "]");
        if (onSync) onSync();
        return ApplyOutcome::succeeded();
    }
    return std::nullopt;
}

}  // namespace qarn
