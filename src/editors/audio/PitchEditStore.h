#pragma once
// The pitch-correction model of one analysed audio clip: its analysis frames, the notes with the
// user's corrections, a selection, the key used for snapping and an undo history of its own (apart
// from the arranger's). Main thread only; every change of a published value is announced through
// `objectWillChange` before it is stored.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/sources/PitchAnalyzer.h"
#include "model/document/AudioClipPitchEdit.h"
#include "platform/Subject.h"
#include "platform/UUID.h"
#include "theory/HumAnalysis.h"

namespace qarn {

class PitchEditStore {
public:
    using TunedNote = PitchAnalyzer::TunedNote;
    using NoteList = std::vector<TunedNote>;
    using IndexSet = std::set<int64_t>;

    enum class BoundaryEdge { start, end };

    static constexpr int64_t maxTargetSemis = 12;
    static constexpr float maxSegmentGain = 2.0f;
    static constexpr double glueMaxGapSec = 0.06;
    static constexpr double minSegmentSec = 0.06;
    static constexpr double maxBoundaryShiftSec = 2.0;
    static constexpr double bendMergeRadius = 0.08;
    static constexpr double maxBendSemis = 24.0;
    static constexpr std::size_t undoLimit = 100;

    PitchEditStore() = default;
    PitchEditStore(const PitchEditStore&) = delete;
    PitchEditStore& operator=(const PitchEditStore&) = delete;

    static PitchEditStore& shared();

    // --- State -----------------------------------------------------------------------------
    // Sent before any published value (analysis identity, notes, selection, key, mode, render
    // error, audition switch, undo and redo availability) changes.
    Subject<void> objectWillChange;
    // The owner's hook, called once for every undo step the store records.
    std::function<void()> onUndoCheckpoint;

    std::vector<HumFrame> frames;
    double voicedRatio = 0;

    const UUID& analysisID() const { return analysisID_; }
    const NoteList& notes() const { return notes_; }
    void setNotes(NoteList notes);
    const NoteList& baseNotes() const { return baseNotes_; }
    const IndexSet& selectedIndices() const { return selectedIndices_; }
    void setSelectedIndices(IndexSet indices);
    int64_t key() const { return key_; }
    void setKey(int64_t key);
    bool isMajor() const { return isMajor_; }
    void setIsMajor(bool isMajor);
    const std::optional<std::string>& renderError() const { return renderError_; }
    void setRenderError(std::optional<std::string> error);
    bool auditionEnabled() const { return auditionEnabled_; }
    void setAuditionEnabled(bool enabled);
    bool canUndo() const { return canUndo_; }
    bool canRedo() const { return canRedo_; }

    // --- Loading, history, selection --------------------------------------------------------
    void reset();
    // A fresh analysis: new identity, frames and notes; selection and history cleared.
    void load(const PitchAnalyzer::Result& analysis);
    // As load(analysis), restoring the stored notes when they belong to this analysis (same asset
    // key, or, without one on either side, as many notes).
    void load(const PitchAnalyzer::Result& analysis, const std::optional<AudioClipPitchEdit>& persisted,
              const std::optional<std::string>& assetKey);
    // The clip's stored edit changed underneath the editor: key, mode and notes from it; frames
    // and history stay.
    void reload(const std::optional<AudioClipPitchEdit>& fromModel);

    void pushUndo();
    void pushUndoSnapshot(NoteList snapshot);
    bool undo();
    bool redo();

    void pickSelection(std::optional<int64_t> index, bool additive);
    void selectSegments(IndexSet indices);

    // Some note carries an edit.
    bool hasTargets() const;

    // --- Note edits -------------------------------------------------------------------------
    // Targets from the bases minus the row offset (rows count downward); no undo step.
    void dragTargets(const IndexSet& indices, int64_t deltaRows, const std::map<int64_t, int64_t>& baseTargets);
    // One step whenever the set is not empty and the step not 0, even when nothing changes.
    void nudgeTargets(const IndexSet& indices, int64_t deltaSemis);
    // Always one step.
    void snapToKey();
    void setSegmentGain(float gain, const IndexSet& indices, bool push);
    void setSegmentStraighten(float amount, const IndexSet& indices, bool push);
    void setBendPoint(int64_t index, double u, double semis, bool push);
    void moveBendPoint(int64_t index, int64_t pointIndex, double u, double semis);
    void clearBend(int64_t index);
    void resetSegment(int64_t index);
    void toggleMute(const IndexSet& indices);
    void remove(const IndexSet& indices);

    // --- Boundaries, split and glue ---------------------------------------------------------
    bool setBoundary(int64_t index, BoundaryEdge edge, double sec, bool push);
    bool splitNote(int64_t index, double atSec);
    bool glueNote(int64_t index);

    // The upper median of the voiced frames' pitch in start...end (ends included), else fallback.
    double centerMidi(double start, double end, double fallback) const;

private:
    bool isValid(int64_t index) const { return index >= 0 && index < static_cast<int64_t>(notes_.size()); }
    void reindex();
    void keepSelectionInside();
    void setHistoryFlags(bool canUndo, bool canRedo);
    void loadFresh(const std::vector<HumFrame>& analysisFrames, double ratio, NoteList notes);
    TunedNote boundaryNote(const TunedNote& note, std::optional<double> startSec, std::optional<double> endSec) const;

    UUID analysisID_ = UUID::random();
    NoteList notes_;
    NoteList baseNotes_;
    IndexSet selectedIndices_;
    int64_t key_ = 0;
    bool isMajor_ = true;
    std::optional<std::string> renderError_;
    bool auditionEnabled_ = true;
    bool canUndo_ = false;
    bool canRedo_ = false;
    std::vector<NoteList> undoStack_;
    std::vector<NoteList> redoStack_;
};

}  // namespace qarn
