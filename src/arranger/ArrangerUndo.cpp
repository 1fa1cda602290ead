#include <algorithm>
#include <utility>

#include "arranger/Arranger.h"
#include "platform/NotificationCenter.h"

namespace qarn {

std::optional<std::string> Arranger::stepBack(bool forward, const char* logLabel) {
    auto step = forward ? undoStack_.redoWithLabel(arrangement_) : undoStack_.undoWithLabel(arrangement_);
    if (!step) return std::nullopt;
    adjustOpenTurns(forward ? 1 : -1);
    notifyMutation(logLabel);
    publish(std::move(step->arrangement));
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    return std::move(step->label);
}

void Arranger::undo() { stepBack(false, "undo()"); }
void Arranger::redo() { stepBack(true, "redo()"); }
std::optional<std::string> Arranger::undoReportingAction() { return stepBack(false, "undoReportingAction()"); }
std::optional<std::string> Arranger::redoReportingAction() { return stepBack(true, "redoReportingAction()"); }

int64_t Arranger::stepsSince(const OpenTurn& turn) const {
    return static_cast<int64_t>(undoPushCount() - turn.pushMark) + turn.adjustment;
}

void Arranger::adjustOpenTurns(int64_t delta) {
    for (auto& turn : openTurns_) turn.adjustment += delta;
}

int64_t Arranger::beginAITurn() {
    const auto preDepth = static_cast<int64_t>(undoStack_.depth());
    openTurns_.push_back({undoPushCount(), 0});
    pushUndoSnapshot();
    const int64_t before = aiTurnDepth_++;
    if (before == 0) NotificationCenter::defaultCenter().post(aiTurnStarted, UserInfo{{"object", this}});
    return preDepth;
}

void Arranger::finishAITurn(int64_t preDepth, bool applied) {
    if (!openTurns_.empty()) {
        // Positions shift once the stack is full and every push evicts its oldest step, so the
        // turn is folded by the number of steps it pushed, not by `preDepth`.
        const OpenTurn turn = openTurns_.back();
        openTurns_.pop_back();
        const int64_t held = std::clamp(stepsSince(turn), int64_t{0}, static_cast<int64_t>(undoStack_.depth()));
        const int64_t drop = applied ? std::max(held - 1, int64_t{0}) : held;
        for (int64_t i = 0; i < drop; ++i) undoStack_.dropLastPush();
        adjustOpenTurns(-drop);
    } else if (applied) {
        undoStack_.collapse(preDepth);
    } else {
        undoStack_.dropLastPush();
    }
    const int64_t before = aiTurnDepth_;
    aiTurnDepth_ = std::max<int64_t>(0, aiTurnDepth_ - 1);
    if (before <= 1) NotificationCenter::defaultCenter().post(aiTurnFinished, UserInfo{{"object", this}});
}

void Arranger::replaceArrangement(Arrangement next) {
    publish(std::move(next));
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    notifyMutation("replaceArrangement(_:)");
}

}  // namespace qarn
