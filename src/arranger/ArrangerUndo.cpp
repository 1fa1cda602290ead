#include <algorithm>
#include <utility>

#include "arranger/Arranger.h"
#include "model/document/ArrangementRevert.h"
#include "platform/NotificationCenter.h"

namespace qarn {

std::optional<std::string> Arranger::stepBack(bool forward, const char* logLabel) {
    auto step = forward ? undoStack_.redoWithLabel(arrangement_) : undoStack_.undoWithLabel(arrangement_);
    if (!step) return std::nullopt;
    notifyMutation(logLabel);
    steppingBack_ = true;
    publish(std::move(step->arrangement));
    steppingBack_ = false;
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    return std::move(step->label);
}

void Arranger::undo() { stepBack(false, "undo()"); }
void Arranger::redo() { stepBack(true, "redo()"); }
std::optional<std::string> Arranger::undoReportingAction() { return stepBack(false, "undoReportingAction()"); }
std::optional<std::string> Arranger::redoReportingAction() { return stepBack(true, "redoReportingAction()"); }

Arranger::StepAuthor Arranger::nextStepAuthor(bool redo) const {
    const size_t count = redo ? undoStack_.redoDepth() : undoStack_.depth();
    if (count == 0) return StepAuthor::none;
    const uint64_t serial = redo ? undoStack_.redoSerialAt(count - 1) : undoStack_.serialAt(count - 1);
    // Innermost first: a nested turn's opening snapshot is an edit of the turn around it.
    for (auto turn = openTurns_.rbegin(); turn != openTurns_.rend(); ++turn) {
        if (serial <= turn->pushMark) continue;
        if (std::find(turn->outside.begin(), turn->outside.end(), serial) != turn->outside.end())
            return StepAuthor::outside;
        return serial == turn->pushMark + 1 ? StepAuthor::turnOpening : StepAuthor::turn;
    }
    return StepAuthor::earlier;
}

bool Arranger::nextStepIsOpenTurns(bool redo) const {
    const StepAuthor author = nextStepAuthor(redo);
    return author == StepAuthor::turnOpening || author == StepAuthor::turn;
}

bool Arranger::storeNeedsOwnStep() const {
    if (openTurns_.empty() || steppingBack_) return false;
    const StepAuthor top = nextStepAuthor(false);
    const bool own = outsideEditDepth_ > 0 ? top == StepAuthor::outside
                                           : top == StepAuthor::turnOpening || top == StepAuthor::turn;
    return !own || undoStack_.redoDepth() > 0;
}

void Arranger::claimStepBeforeStore(const Arrangement& next) {
    if (!storeNeedsOwnStep() || sameContent(next, arrangement_)) return;
    recordUndo("pushUndoSnapshot()");
}

void Arranger::giveBackClearedRedo(uint64_t serial, const Arrangement& stepSnapshot) {
    const auto cleared = clearedRedos_.find(serial);
    if (cleared == clearedRedos_.end()) return;
    if (undoStack_.redoDepth() == 0 && sameContent(arrangement_, stepSnapshot))
        undoStack_.restoreRedo(std::move(cleared->second));
    clearedRedos_.erase(cleared);
}

bool Arranger::foldTurn(const OpenTurn& turn) {
    // The turn's steps are the newest ones: counted by push serial, since positions shift once the
    // stack is full, and undo and redo inside the turn move steps without changing their serial.
    const size_t depth = undoStack_.depth();
    size_t first = depth;
    while (first > 0 && undoStack_.serialAt(first - 1) > turn.pushMark) --first;
    auto outside = [&](size_t position) {
        return std::find(turn.outside.begin(), turn.outside.end(), undoStack_.serialAt(position)) != turn.outside.end();
    };
    bool newestIsTurns = false;
    // From the newest run down, so that erasing never moves a position still to be visited.
    size_t end = depth;
    while (end > first) {
        if (outside(end - 1)) {
            --end;
            continue;
        }
        size_t start = end;
        while (start > first && !outside(start - 1)) --start;
        // A run that changed the document keeps its step even when the turn reports nothing
        // applied (a stopped reply's streamed writes): the change must stay undoable on its own.
        // One that changed nothing but the edit stamp would answer an undo with success and
        // change nothing: it goes, whatever the turn applied.
        const bool newest = end == undoStack_.depth();
        const bool changed = !sameContent(undoStack_.snapshotAt(start),
                                          newest ? arrangement_ : undoStack_.snapshotAt(end));
        if (changed) {
            for (size_t position = end; position-- > start + 1;) undoStack_.eraseStep(position);
            undoStack_.relabelStep(start, "pushUndoSnapshot()");
            newestIsTurns = newestIsTurns || newest;
        } else {
            for (size_t position = end; position-- > start;) undoStack_.eraseStep(position);
        }
        end = start;
    }
    return newestIsTurns;
}

void Arranger::takeBackChanges(const std::vector<DocumentChange>& changes, uint64_t mark,
                               const std::set<uint64_t>& pushedForChanges) {
    const auto revise = [&](Arrangement& document) {
        for (auto change = changes.rbegin(); change != changes.rend(); ++change)
            if (change->before && change->after) revertChange(document, *change->before, *change->after);
    };
    Arrangement next = arrangement_;
    revise(next);
    if (!(next == arrangement_)) {
        // History rewritten, not an edit: no step takes it.
        steppingBack_ = true;
        publish(std::move(next));
        steppingBack_ = false;
        reconcileMuteSoloAfterStructureChange(std::nullopt, {});
        notifyMutation("replaceArrangement(_:)");
    }
    undoStack_.reviseSnapshots(mark, revise);
    // A redo side cleared since the mark may come back below: it must not bring the changes back.
    for (auto& [serial, side] : clearedRedos_)
        if (serial > mark)
            for (Arrangement& snapshot : side.snapshots) revise(snapshot);
    // Serials grow up the stack: the steps pushed after the mark are the newest ones.
    for (size_t position = undoStack_.depth(); position-- > 0;) {
        const uint64_t serial = undoStack_.serialAt(position);
        if (serial <= mark) break;
        if (!pushedForChanges.count(serial)) continue;
        const bool newest = position + 1 == undoStack_.depth();
        if (!sameContent(undoStack_.snapshotAt(position), newest ? arrangement_ : undoStack_.snapshotAt(position + 1)))
            continue;
        std::optional<Arrangement> snapshot;
        if (newest) snapshot = undoStack_.snapshotAt(position);
        undoStack_.eraseStep(position);
        if (snapshot) giveBackClearedRedo(serial, *snapshot);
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

bool Arranger::finishAITurn(int64_t preDepth, bool applied) {
    bool newestIsTurns = false;
    if (!openTurns_.empty()) {
        // Positions shift once the stack is full and every push evicts its oldest step, so the
        // turn is folded by the serials of the steps it pushed, not by `preDepth`.
        const OpenTurn turn = std::move(openTurns_.back());
        openTurns_.pop_back();
        newestIsTurns = foldTurn(turn);
        if (openTurns_.empty()) clearedRedos_.clear();
    } else if (applied) {
        undoStack_.collapse(preDepth);
        newestIsTurns = preDepth >= 0 && undoStack_.depth() > static_cast<uint64_t>(preDepth);
    } else {
        undoStack_.dropLastPush();
    }
    const int64_t before = aiTurnDepth_;
    aiTurnDepth_ = std::max<int64_t>(0, aiTurnDepth_ - 1);
    if (before <= 1) NotificationCenter::defaultCenter().post(aiTurnFinished, UserInfo{{"object", this}});
    return newestIsTurns;
}

void Arranger::replaceArrangement(Arrangement next) {
    publish(std::move(next));
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    notifyMutation("replaceArrangement(_:)");
}

}  // namespace qarn
