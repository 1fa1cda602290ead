#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/document/Arrangement.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// Whole-document snapshots of the open project, for undo and redo. Holds complete arrangements,
// never differences; at most `maxSteps` undo steps. Main thread only; no operation throws.
class UndoStack {
public:
    static constexpr size_t maxSteps = 200;

    // The persisted form: each entry is the compact JSON text of one arrangement, oldest first.
    // Labels are not kept.
    struct State {
        std::vector<std::vector<uint8_t>> undoStack;
        std::vector<std::vector<uint8_t>> redoStack;

        static State empty() { return {}; }
        // {"undoStack": [Base64...], "redoStack": [Base64...]}.
        Json toJson() const;
        // Both keys required; every item must be a canonical Base64 string. Throws JsonError.
        static State fromJson(const Json& json, const std::string& path = {});
        bool operator==(const State&) const = default;
    };

    struct Step {
        Arrangement arrangement;
        std::string label;
    };

    UndoStack() = default;

    void push(const Arrangement& before, const std::string& label);
    std::optional<Step> undoWithLabel(const Arrangement& current);
    std::optional<Step> redoWithLabel(const Arrangement& current);
    std::optional<Arrangement> undo(const Arrangement& current);
    std::optional<Arrangement> redo(const Arrangement& current);

    // Keeps the undo steps up to and including position `depth` (oldest first); the redo side is
    // left alone.
    void collapse(int64_t toDepth);
    void dropLastPush();
    // Empties both sides; the command label stays.
    void reset();

    // Every push counts, also one that evicted the oldest step or was dropped later; nothing else
    // changes the count. A caller keeps `pushCount()` as a mark and later asks `pushesSince(mark)`:
    // positions shift once the stack is full, the count does not.
    uint64_t pushCount() const { return pushCount_; }
    uint64_t pushesSince(uint64_t mark) const { return mark < pushCount_ ? pushCount_ - mark : 0; }

    // Each undo step keeps the push count that made it (0 for an imported step); undo and redo carry
    // it across, so a caller finds the steps pushed after a mark whatever moved them.
    uint64_t serialAt(size_t position) const { return position < undoSerials_.size() ? undoSerials_[position] : 0; }
    // The same for the redo side, position 0 the oldest redo step (the last that redo reaches).
    uint64_t redoSerialAt(size_t position) const { return position < redoSerials_.size() ? redoSerials_[position] : 0; }
    const Arrangement& snapshotAt(size_t position) const { return undoSnaps_.at(position); }
    const Arrangement& redoSnapshotAt(size_t position) const { return redoSnaps_.at(position); }
    // Every snapshot taken (by a push, an undo or a redo) counts, and each keeps the count it was
    // taken at: a snapshot taken after a mark of `captureCount()` was a copy of the document as it
    // stood after that moment (imported ones count as taken at 0).
    uint64_t captureCount() const { return captures_; }
    // Hands `revise` every undo snapshot whose step was pushed after push count `mark`, and every
    // redo snapshot, with the count it was taken at; labels, serials and the order stay.
    void reviseSnapshots(uint64_t mark, const std::function<void(Arrangement&, uint64_t taken)>& revise);
    // Hands `revise` every snapshot on either side, imported ones included.
    void reviseEverySnapshot(const std::function<void(Arrangement&)>& revise);
    // Takes out one undo step: the step below it then leads to the document the removed one led to.
    void eraseStep(size_t position);
    // The same, handing back the step's snapshot (none for a position past the newest).
    std::optional<Arrangement> takeStep(size_t position);
    // Undoes the step below the newest, the newest staying on top as a step that changes nothing:
    // its snapshot becomes the document the undo leads to. For a newest step that changes nothing
    // (an anchor); nothing when there are fewer than two steps.
    std::optional<Step> undoUnderTop(const Arrangement& current);
    // The same for the redo side (position 0 the oldest): the redo step above it then leads to
    // the document the removed one led to.
    void eraseRedoStep(size_t position);
    void relabelStep(size_t position, std::string label);

    // The redo side as it stands, to put back later with `restoreRedo` when nothing has been
    // pushed in between that stays.
    struct RedoSide {
        std::vector<Arrangement> snapshots;
        std::vector<std::string> labels;
        std::vector<uint64_t> serials;
        std::vector<uint64_t> taken;
    };
    RedoSide redoSide() const { return {redoSnaps_, redoLabels_, redoSerials_, redoTaken_}; }
    // The same, taken out: the redo side is empty after it.
    RedoSide takeRedoSide();
    // Only onto an empty redo side; false (and nothing changed) otherwise.
    bool restoreRedo(RedoSide side);
    // Empties the redo side; the undo side stays.
    void dropRedo();

    size_t depth() const { return undoSnaps_.size(); }
    size_t redoDepth() const { return redoSnaps_.size(); }
    bool canUndo() const { return canUndo_; }
    bool canRedo() const { return canRedo_; }

    // While set, every push records this label instead of its own.
    std::optional<std::string> commandLabel;

    State exportState() const;
    std::pair<std::vector<Arrangement>, std::vector<Arrangement>> exportSnapshots() const {
        return {undoSnaps_, redoSnaps_};
    }
    static State makeState(const std::vector<Arrangement>& undo, const std::vector<Arrangement>& redo);
    // Entries that do not decode are skipped; every step gets the label "restored".
    void importState(const State& state);
    void restampWorldTokens(const UUID& token);

private:
    uint64_t pushCount_ = 0;
    // The limit is logged at the first drop only: past it, every edit drops a step.
    bool loggedLimit_ = false;
    bool canUndo_ = false;
    bool canRedo_ = false;
    std::vector<Arrangement> undoSnaps_;
    std::vector<Arrangement> redoSnaps_;
    std::vector<std::string> undoLabels_;
    std::vector<std::string> redoLabels_;
    std::vector<uint64_t> undoSerials_;
    std::vector<uint64_t> redoSerials_;
    uint64_t captures_ = 0;
    std::vector<uint64_t> undoTaken_;
    std::vector<uint64_t> redoTaken_;
};

}  // namespace qarn
