/*
 * Holds the pitch editor's state and moves it between analysis, stored edits, selection and undo
 * history. Loading replaces the notes and clears both stacks, while reload swaps in the clip's
 * stored edit and leaves the history alone. Undo steps are whole note lists: an edit pushes the
 * list as it was, and undo and redo exchange the current list with the top of a stack. Selection
 * and note indices are positions in the current list, so a restored list is followed by pruning
 * the selection and renumbering the notes.
 */
#include "editors/audio/PitchEditStore.h"

#include <algorithm>

namespace qarn {

PitchEditStore& PitchEditStore::shared() {
    static PitchEditStore* store = new PitchEditStore();  // lives for the process
    return *store;
}

void PitchEditStore::setNotes(NoteList notes) {
    objectWillChange.send();
    notes_ = std::move(notes);
}

void PitchEditStore::setSelectedIndices(IndexSet indices) {
    objectWillChange.send();
    selectedIndices_ = std::move(indices);
}

void PitchEditStore::setKey(int64_t key) {
    objectWillChange.send();
    key_ = key;
}

void PitchEditStore::setIsMajor(bool isMajor) {
    objectWillChange.send();
    isMajor_ = isMajor;
}

void PitchEditStore::setRenderError(std::optional<std::string> error) {
    objectWillChange.send();
    renderError_ = std::move(error);
}

void PitchEditStore::setAuditionEnabled(bool enabled) {
    objectWillChange.send();
    auditionEnabled_ = enabled;
}

void PitchEditStore::setHistoryFlags(bool canUndo, bool canRedo) {
    objectWillChange.send();
    canUndo_ = canUndo;
    canRedo_ = canRedo;
}

// One announcement covers all the fields. The audition switch and the undo hook keep their values.
void PitchEditStore::reset() {
    objectWillChange.send();
    analysisID_ = UUID::random();
    frames.clear();
    notes_.clear();
    baseNotes_.clear();
    voicedRatio = 0;
    selectedIndices_.clear();
    key_ = 0;
    isMajor_ = true;
    renderError_.reset();
    undoStack_.clear();
    redoStack_.clear();
    canUndo_ = false;
    canRedo_ = false;
}

void PitchEditStore::loadFresh(const std::vector<HumFrame>& analysisFrames, double ratio, NoteList notes) {
    objectWillChange.send();
    analysisID_ = UUID::random();
    frames = analysisFrames;
    voicedRatio = ratio;
    // Copied before the move below empties the parameter; here base and current notes start out
    // equal.
    baseNotes_ = notes;
    notes_ = std::move(notes);
    selectedIndices_.clear();
    undoStack_.clear();
    redoStack_.clear();
    canUndo_ = false;
    canRedo_ = false;
}

void PitchEditStore::load(const PitchAnalyzer::Result& analysis) {
    loadFresh(analysis.frames, analysis.voicedRatio(), analysis.notes);
}

void PitchEditStore::load(const PitchAnalyzer::Result& analysis, const std::optional<AudioClipPitchEdit>& persisted,
                          const std::optional<std::string>& assetKey) {
    // Key and mode come from the stored edit even when its notes are turned down below.
    setKey(persisted ? persisted->key : 0);
    setIsMajor(persisted ? persisted->isMajor : true);
    bool belongs = persisted && !persisted->notes.empty();
    if (belongs) {
        // With a key on both sides the keys alone decide, whatever the note counts. Otherwise the
        // counts must match: 12 stored notes against 14 analysed ones are dropped.
        if (persisted->assetKey && assetKey) belongs = *persisted->assetKey == *assetKey;
        else belongs = persisted->notes.size() == analysis.notes.size();
    }
    if (!belongs) {
        load(analysis);
        return;
    }
    loadFresh(analysis.frames, analysis.voicedRatio(), persisted->notes);
    // Must follow loadFresh, which made the stored notes the base. The base has to be the analysis
    // itself, since reload falls back to it when the clip has no stored notes.
    baseNotes_ = analysis.notes;
}

void PitchEditStore::reload(const std::optional<AudioClipPitchEdit>& fromModel) {
    objectWillChange.send();
    key_ = fromModel ? fromModel->key : 0;
    isMajor_ = fromModel ? fromModel->isMajor : true;
    notes_ = fromModel && !fromModel->notes.empty() ? fromModel->notes : baseNotes_;
    keepSelectionInside();
}

void PitchEditStore::pushUndo() { pushUndoSnapshot(notes_); }

// The snapshot must be the list from before the edit, so callers push first and change the notes
// afterwards.
void PitchEditStore::pushUndoSnapshot(NoteList snapshot) {
    if (onUndoCheckpoint) onUndoCheckpoint();
    // At the limit the oldest step goes, so the latest undoLimit steps stay reachable.
    if (undoStack_.size() >= undoLimit) undoStack_.erase(undoStack_.begin());
    undoStack_.push_back(std::move(snapshot));
    // A new edit starts from the current notes, so the undone states no longer follow from it.
    redoStack_.clear();
    setHistoryFlags(true, false);
}

bool PitchEditStore::undo() {
    if (undoStack_.empty()) return false;
    NoteList restored = std::move(undoStack_.back());
    undoStack_.pop_back();
    objectWillChange.send();
    // The current list moves to the redo stack before it is overwritten, which is what lets redo
    // bring it back.
    redoStack_.push_back(std::move(notes_));
    notes_ = std::move(restored);
    keepSelectionInside();
    reindex();
    canUndo_ = !undoStack_.empty();
    canRedo_ = true;
    return true;
}

bool PitchEditStore::redo() {
    if (redoStack_.empty()) return false;
    NoteList restored = std::move(redoStack_.back());
    redoStack_.pop_back();
    objectWillChange.send();
    // No limit check is needed: undo and redo each move one step across, so the two stacks
    // together do not grow.
    undoStack_.push_back(std::move(notes_));
    notes_ = std::move(restored);
    keepSelectionInside();
    reindex();
    canUndo_ = true;
    canRedo_ = !redoStack_.empty();
    return true;
}

// Indices are dropped, not remapped: with three notes left, {1, 4} becomes {1}.
void PitchEditStore::keepSelectionInside() {
    const auto count = static_cast<int64_t>(notes_.size());
    std::erase_if(selectedIndices_, [count](int64_t i) { return i < 0 || i >= count; });
}

void PitchEditStore::reindex() {
    for (std::size_t i = 0; i < notes_.size(); ++i) notes_[i].index = static_cast<int64_t>(i);
}

void PitchEditStore::pickSelection(std::optional<int64_t> index, bool additive) {
    // A pick that hits no note clears the selection, unless it is additive.
    if (!index || !isValid(*index)) {
        if (!additive) setSelectedIndices({});
        return;
    }
    IndexSet selection = selectedIndices_;
    // In the additive case erase returns how many it removed, so a selected note is toggled off
    // and an unselected one is added.
    if (!additive) selection = {*index};
    else if (!selection.erase(*index)) selection.insert(*index);
    setSelectedIndices(std::move(selection));
}

void PitchEditStore::selectSegments(IndexSet indices) { setSelectedIndices(std::move(indices)); }

bool PitchEditStore::hasTargets() const {
    return std::any_of(notes_.begin(), notes_.end(), [](const TunedNote& note) { return note.hasOverlay(); });
}

// Reads the analysis frames, so corrections to the notes do not affect it. Sorted pitches 60, 61,
// 62, 64 give element 4 / 2, which is 62.
double PitchEditStore::centerMidi(double start, double end, double fallback) const {
    std::vector<double> pitches;
    for (const HumFrame& frame : frames) {
        if (frame.voiced && frame.timeSec >= start && frame.timeSec <= end) pitches.push_back(frame.midi);
    }
    if (pitches.empty()) return fallback;
    std::sort(pitches.begin(), pitches.end());
    return pitches[pitches.size() / 2];
}

}  // namespace qarn
