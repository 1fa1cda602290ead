#include <algorithm>
#include <utility>

#include "arranger/Arranger.h"
#include "platform/NotificationCenter.h"

namespace qarn {

std::optional<std::string> Arranger::stepBack(bool forward, const char* logLabel) {
    auto step = forward ? undoStack_.redoWithLabel(arrangement_) : undoStack_.undoWithLabel(arrangement_);
    if (!step) return std::nullopt;
    notifyMutation(logLabel);
    publish(std::move(step->arrangement));
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    return std::move(step->label);
}

void Arranger::undo() { stepBack(false, "undo()"); }
void Arranger::redo() { stepBack(true, "redo()"); }
std::optional<std::string> Arranger::undoReportingAction() { return stepBack(false, "undoReportingAction()"); }
std::optional<std::string> Arranger::redoReportingAction() { return stepBack(true, "redoReportingAction()"); }

bool Arranger::nextStepIsOpenTurns(bool redo) const {
    if (openTurns_.empty()) return false;
    const size_t count = redo ? undoStack_.redoDepth() : undoStack_.depth();
    if (count == 0) return false;
    const uint64_t serial = redo ? undoStack_.redoSerialAt(count - 1) : undoStack_.serialAt(count - 1);
    return std::any_of(openTurns_.begin(), openTurns_.end(), [&](const OpenTurn& turn) {
        return serial > turn.pushMark &&
               std::find(turn.outside.begin(), turn.outside.end(), serial) == turn.outside.end();
    });
}

void Arranger::foldTurn(const OpenTurn& turn, bool applied) {
    // The turn's steps are the newest ones: counted by push serial, since positions shift once the
    // stack is full, and undo and redo inside the turn move steps without changing their serial.
    const size_t depth = undoStack_.depth();
    size_t first = depth;
    while (first > 0 && undoStack_.serialAt(first - 1) > turn.pushMark) --first;
    auto outside = [&](size_t position) {
        return std::find(turn.outside.begin(), turn.outside.end(), undoStack_.serialAt(position)) != turn.outside.end();
    };
    // From the newest run down, so that erasing never moves a position still to be visited.
    size_t end = depth;
    while (end > first) {
        if (outside(end - 1)) {
            --end;
            continue;
        }
        size_t start = end;
        while (start > first && !outside(start - 1)) --start;
        const bool unchanged = end < undoStack_.depth() && undoStack_.snapshotAt(start) == undoStack_.snapshotAt(end);
        const size_t keep = applied && !unchanged ? start + 1 : start;
        for (size_t position = end; position-- > keep;) undoStack_.eraseStep(position);
        if (keep > start) undoStack_.relabelStep(start, "pushUndoSnapshot()");
        end = start;
    }
}

int64_t Arranger::beginAITurn() {
    const auto preDepth = static_cast<int64_t>(undoStack_.depth());
    openTurns_.push_back({undoPushCount(), {}});
    pushUndoSnapshot();
    const int64_t before = aiTurnDepth_++;
    if (before == 0) NotificationCenter::defaultCenter().post(aiTurnStarted, UserInfo{{"object", this}});
    return preDepth;
}

void Arranger::finishAITurn(int64_t preDepth, bool applied) {
    if (!openTurns_.empty()) {
        // Positions shift once the stack is full and every push evicts its oldest step, so the
        // turn is folded by the serials of the steps it pushed, not by `preDepth`.
        const OpenTurn turn = std::move(openTurns_.back());
        openTurns_.pop_back();
        foldTurn(turn, applied);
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
