#pragma once
// The working copy behind the piano roll: the notes and controller events of an open block (or of
// several blocks shown together), the selection, snapping, zoom and the lanes under the roll, and
// the geometry between ticks, pitches and coordinates. The shell calls its operations as the user
// draws, drags and clicks, reads its properties to draw, and commits the notes through the
// arranger. It records no undo and never touches the project. Main thread only.
//
// Horizontal positions are in one of three tick frames:
// - block ticks: from the block start, as notes and controller events store them;
// - document ticks: the roll's canvas, block tick + `blockStartDocTicks()`; operations taking a
//   document x (`...DocX`, points and rectangles) use it;
// - grid ticks: the song redrawn from bar 0 in the block's starting metre, block tick +
//   `absoluteBlockStartTick()`; snapping, grid lines and position labels use it.
//
// Edits clamp instead of failing: ticks at 0 and, where offsets would pass it, at 4294967295;
// pitches to 0...127; velocities to 1...127.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edit/CCWaveform.h"
#include "editors/pianoroll/Point.h"
#include "editors/pianoroll/Rect.h"
#include "editors/pianoroll/RollOwnerMap.h"
#include "editors/pianoroll/RollRandomSource.h"
#include "editors/pianoroll/VelocityAnchorMath.h"
#include "model/document/MIDICCEvent.h"
#include "model/document/MIDIControllerOption.h"
#include "model/document/MIDINote.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/mixer/AutomationPoint.h"
#include "platform/UUID.h"

namespace qarn {

using NoteIDSet = std::unordered_set<UUID>;

// Where each note of a move stood when the drag began.
struct RollMoveOrigin {
    uint32_t tick = 0;
    uint8_t note = 0;
};
// Where each note of a left-edge resize stood when the drag began.
struct RollLeftResizeOrigin {
    uint32_t tick = 0;
    uint32_t duration = 0;
};
using RollMoveOriginals = std::unordered_map<UUID, RollMoveOrigin>;
using RollResizeOriginals = std::unordered_map<UUID, uint32_t>;
using RollLeftResizeOriginals = std::unordered_map<UUID, RollLeftResizeOrigin>;
// The velocity each note had when a velocity gesture began.
using RollVelocityOriginals = std::unordered_map<UUID, uint8_t>;

struct RollNearestVelocity {
    UUID id;
    uint8_t velocity = 0;
    bool operator==(const RollNearestVelocity&) const = default;
};

struct RollSelectionStats {
    int64_t count = 0;
    uint8_t minVelocity = 0;
    uint8_t maxVelocity = 0;
    double avgVelocity = 0;
    bool operator==(const RollSelectionStats&) const = default;
};

struct RollNoteRange {
    uint8_t min = 0;
    uint8_t max = 0;
    bool operator==(const RollNoteRange&) const = default;
};

// The note a velocity-lane press picks, with the notes whose bars tie for nearest.
struct RollVelocityTarget {
    MIDINote target;
    std::vector<MIDINote> tie;
};

class RollDocumentModel {
public:
    static constexpr double pixelsPerQuarterMax = 480;
    static constexpr double noteHeightMin = 6;
    static constexpr double noteHeightMax = 40;
    static constexpr double zoomFactor = 1.25;
    static constexpr uint8_t lowNote = 0;
    static constexpr uint8_t highNote = 127;
    static constexpr int64_t marginBars = 8;
    static constexpr double velocityBarHitTolerance = 6;
    static constexpr double velocitySmearThreshold = 6;
    static constexpr uint32_t tpq = 480;
    static constexpr int noteRange = 128;

    RollDocumentModel(std::vector<MIDINote> notes, std::vector<MIDICCEvent> ccEvents, double blockStartTick,
                      std::vector<TimeSignatureSlot> timeSignatures, uint32_t blockTicks, double pixelsPerQuarter,
                      double noteHeight, int64_t transpose);
    // For a context without a time-signature map: one slot of the given metre from tick 0, the
    // block starting at the 0-based bar `startBar`.
    RollDocumentModel(std::vector<MIDINote> notes, std::vector<MIDICCEvent> ccEvents, int64_t beatsPerBar,
                      int64_t beatUnit, double startBar, uint32_t blockTicks, double pixelsPerQuarter,
                      double noteHeight, int64_t transpose);
    // A model is one open roll; the shell shares it rather than copying it.
    RollDocumentModel(const RollDocumentModel&) = delete;
    RollDocumentModel& operator=(const RollDocumentModel&) = delete;

    // --- Stored state the shell reads and writes ---
    // The notes being edited, in block ticks. List order is the drawing order: later notes lie on
    // top. Written through `setNotes` so that the hit tests' index of note boxes stays true.
    const std::vector<MIDINote>& notes() const { return notes_; }
    void setNotes(std::vector<MIDINote> notes);
    std::vector<MIDICCEvent> ccEvents;
    // May hold ids of notes that no longer exist; readers look notes up by id.
    NoteIDSet selectedNoteIDs;
    uint32_t snapTicks = 240;
    bool snapEnabled = true;
    uint8_t editVelocity = 80;
    double pixelsPerQuarter;
    double noteHeight;
    double scrollX = 0;
    double scrollY = 0;
    uint32_t blockTicks;
    // Kept for the owner of the model: whether the notes it last saved lay partly outside the block.
    bool savedNotesHadOutside = false;
    // The end (block ticks) notes are pulled back to and the block may grow to when fitted.
    std::optional<uint32_t> maxEndTickLimit;
    // Owners (block identifier texts) of the notes and events of a multi-block working copy.
    OwnerMap noteOwners;
    OwnerMap ccOwners;
    std::optional<std::string> newNoteOwner;
    // Transposition of each owning block: a note's pitch is shown transposed, and edits keep it
    // where its block can store it.
    std::unordered_map<std::string, int64_t> ownerTransposes;
    // Where velocity randomising and noise-shaped lines draw from.
    RollRandomSource random = RollRandomSource::system();

    // --- Read-only state ---
    int64_t transpose() const { return transpose_; }
    const std::vector<RollLaneSlot>& controllerLanes() const { return controllerLanes_; }
    double blockStartTick() const { return blockStartTick_; }
    const std::vector<TimeSignatureSlot>& timeSignatures() const { return timeSignatures_; }
    // The metre in force at the block start; the roll uses it for its whole width.
    const TimeSignatureSlot& startSlot() const { return startSlot_; }
    // The smallest start the last move or left resize asked for before clamping at 0.
    std::optional<int64_t> lastMoveWantedMinStartTick() const { return lastMoveWantedMinStartTick_; }

    MIDIControllerOption selectedController() const;
    void setSelectedController(const MIDIControllerOption& option);
    int64_t beatsPerBar() const { return startSlot_.beatsPerBar; }
    int64_t beatUnit() const { return startSlot_.beatUnit; }

    void setBlockStartTick(double tick);
    // Clamped to -24...24.
    void setTranspose(int64_t semitones);
    uint8_t soundingPitch(uint8_t pitch) const;
    void setLaneOption(int64_t index, const MIDIControllerOption& option);
    void setOwnership(OwnerMap noteOwners, OwnerMap ccOwners, std::optional<std::string> newNoteOwner);
    std::optional<std::string> ownerOfNote(const UUID& id) const;
    std::optional<std::string> ownerOfCC(const UUID& id) const;

    // --- Time grid and frames ---
    // The block's 0-based fractional bar in the song.
    double startBar() const { return startBar_; }
    uint32_t beatTicks() const;
    uint32_t ticksPerBar() const;
    // The grid map: one slot of the start metre from tick 0.
    const std::vector<TimeSignatureSlot>& tsSlots() const { return tsSlots_; }
    double absoluteBlockStartTick() const { return absoluteBlockStartTick_; }
    uint32_t blockStartOffsetTicks() const;
    int64_t leftMarginBars() const;
    uint32_t blockStartDocTicks() const;
    double viewOffsetX() const { return pixelsPerTick() * blockStartDocTicks(); }
    double pixelsPerTick() const { return pixelsPerQuarter / tpq; }
    double gridHeight() const { return noteHeight * noteRange; }
    std::optional<RollNoteRange> contentNoteRange() const;

    double tickToX(uint32_t tick) const { return pixelsPerTick() * tick; }
    uint32_t xToTick(double x) const;
    // Top of the row the pitch sounds in (with transpose).
    double noteToY(uint8_t pitch) const;
    uint8_t yToNote(double y) const;
    double pitchToY(uint8_t pitch) const;
    // Block-local x of a song bar position.
    double xForPlaybackBar(double bar) const;
    // The song bar at a block-local x.
    double bar(double atBlockLocalX) const;
    static double ccValueToY(uint8_t value, double laneHeight);
    static uint8_t yToCCValue(double y, double laneHeight);

    // The row height at which the pitch range just fills the view.
    static double verticalFillFloor(double viewportHeight, int64_t noteRange, double minHeight, double maxHeight);
    // The zoom at which a span fills 80 % of the view.
    static double zoomToSelectionPpq(uint32_t spanTicks, double viewportPx, double currentPpq, double minPpq);
    static uint8_t snapPitchBend(uint8_t value);
    static uint16_t pitchBend14Bit(uint8_t ccValue);

    // --- Snapping and grid (grid ticks, results in block ticks) ---
    uint32_t snappedTick(uint32_t tick) const;
    // The grid line at or before the tick: where a drawn note starts.
    uint32_t creationSnappedTick(uint32_t tick) const;
    // The crossing snap of a drag; `current` carries the last snapped block tick between calls.
    int64_t crossingSnapWorldTick(double tick, double& current) const;
    // A document tick d lies on the grid when d + the phase is a multiple of the step.
    int64_t quantPhaseTicks(uint32_t snap) const;
    uint32_t docSpanTicks() const;
    // The canvas width grown to the furthest note end.
    uint32_t gridSpanTicks() const;
    // "bar.beat.tick", counted from 1 (ticks from 0).
    std::string formatPosition(uint32_t tick) const;

    // --- Hit testing and selection (document coordinates) ---
    // The topmost note whose rectangle contains the point.
    std::optional<MIDINote> note(Point at) const;
    // Every note whose rectangle contains the point, topmost first.
    std::vector<MIDINote> notes(Point at) const;
    bool isNearLeftEdge(const MIDINote& note, double x, double tolerance) const;
    bool isNearRightEdge(const MIDINote& note, double x, double tolerance) const;
    bool isOutsideBlock(const MIDINote& note) const { return note.startTick >= blockTicks; }
    NoteIDSet noteIDs(Rect in) const;
    void selectNotes(Rect in, bool additive);
    void toggleSelection(const UUID& id);
    void selectAllSamePitch();
    void selectAll();
    std::optional<MIDINote> note(const UUID& id) const;
    std::optional<MIDINote> selectedSingleNote() const;

    // --- Velocity lane (document x) ---
    // The notes whose bars are nearest to x within the hit tolerance, topmost first.
    std::vector<MIDINote> velocityBarTie(double atDocX) const;
    std::optional<RollVelocityTarget> velocityLaneTarget(double atDocX, uint32_t tick) const;
    std::optional<MIDINote> velocityLaneHit(uint32_t atTick) const;
    bool velocityBarHitsSelected(double atDocX) const;
    VelocityAnchorBand velocityAnchorBand(double atDocX) const;
    // The notes a smear at x paints.
    std::vector<MIDINote> velocityNotes(double atDocX) const;
    bool paintVelocities(double atDocX, uint8_t value);
    // Every note the segment of one drag step swept, including bars within the tolerance of it.
    bool paintVelocities(double fromDocX, double toDocX, uint8_t value);
    static uint8_t clampedVelocity(uint8_t value);
    static bool isVelocitySmear(double anchorX, double x);

    // --- Creating, duplicating and deleting notes ---
    // A note of the snap length (at least 60 ticks) at `editVelocity`, becoming the selection.
    UUID addNote(uint32_t atTick, uint8_t note);
    // Copies with fresh ids, appended; the selection stays.
    NoteIDSet insertNotes(const std::vector<MIDINote>& notes);
    // Copies of the selection placed right after its span, becoming the selection.
    NoteIDSet duplicateSelectionAfterSpan();
    std::unordered_map<UUID, UUID> duplicateNotesMapping(const NoteIDSet& ids);
    NoteIDSet duplicateNotes(const NoteIDSet& ids);
    void toggleMute(const NoteIDSet& ids);
    void setNotePitch(const UUID& id, uint8_t note);
    void setVelocity(uint8_t velocity, const NoteIDSet& ids);
    void setLyrics(const std::optional<std::string>& lyrics, const UUID& id);
    void deleteSelected();
    void deleteNote(const UUID& id);
    void deleteNotes(const NoteIDSet& ids);

    // --- Moves, resizes, splits and merges ---
    // Drags pass the positions the notes had when the drag began and the total offset so far.
    void moveNotesFromOriginals(const RollMoveOriginals& originals, int64_t byTick, int64_t byNote);
    void resizeNotesFromOriginals(const RollResizeOriginals& originals, int64_t byTicks);
    // Moves the left edge and keeps the right edge in place.
    void resizeNotesLeftFromOriginals(const RollLeftResizeOriginals& originals, int64_t byTicks);
    void splitNote(const UUID& id, uint32_t atTick);
    int64_t splitNotes(const NoteIDSet& ids, uint32_t atTick);
    // Each group of one owner and pitch becomes its first note, spanning to the group's latest end.
    // Returns the number of notes removed.
    int64_t mergeSamePitchNotes(const NoteIDSet& ids);
    void transposeSelected(int64_t semitones);
    void quantizeSelected();

    // --- Setters and block fitting ---
    void setNotePitch(uint8_t pitch, const UUID& id);
    void setNoteStart(uint32_t start, const UUID& id);
    void setNoteDuration(uint32_t duration, const UUID& id);
    void extendBlock(uint32_t to);
    void unmuteAll();
    // Notes ending past the limit moved left to end on it (and shortened when longer than it).
    static std::vector<MIDINote> clampedNoteEnds(const std::vector<MIDINote>& notes, std::optional<uint32_t> limit);
    void clampNoteEnds(std::optional<uint32_t> limit);
    // Grows the block to its notes and controller events (up to `maxEndTickLimit`); whether
    // anything changed.
    bool fitBlockToNotesAtTail();
    // How far the last move or left resize wanted to reach before the block start; clears it.
    uint32_t consumeWantedLeftOverflow();
    void clearWantedLeftOverflow() { lastMoveWantedMinStartTick_.reset(); }
    void zoomInVertical();
    void zoomOutVertical();
    // The pitches an edit may give the note: 0...127, or for a note of a transposed block the
    // shown pitches whose stored pitch lies in 0...127.
    RollNoteRange editablePitchRange(const UUID& id) const;

    // --- Velocity value edits (velocities clamped to 1...127) ---
    // Each selected note moves by its own draw from -r...r, r = range clamped to 1...40.
    void randomizeSelectedVelocity(uint8_t range);
    // From the gesture's starting velocities, each change weighted by the note's place relative
    // to the anchor; a repeated call replaces the previous one.
    void adjustVelocitiesWeightedFromOriginals(const RollVelocityOriginals& originals, double anchorX, int64_t byDelta);
    // Spreads or narrows the starting velocities around their mean by factor (0.1...3).
    void scaleVelocitiesAroundMeanFromOriginals(const RollVelocityOriginals& originals, double factor);
    std::optional<RollNearestVelocity> nearestSelectedVelocity(double anchorX) const;
    // Velocities along a shaped line between two (tick, fraction of 127) pairs, selected or not.
    void applyVelocityLine(uint32_t startTick, float startValue, uint32_t endTick, float endValue,
                           CCWaveform::Shape shape);
    void adjustSelectedVelocity(int64_t delta);
    std::optional<RollSelectionStats> selectionStats() const;

    // --- Controller lanes ---
    // False when a lane with an equal option exists.
    bool addLane(const MIDIControllerOption& option);
    // The last lane stays.
    void removeLane(int64_t index);
    void setLaneHeight(int64_t index, double height);
    // The velocity lane keeps its curve.
    void setLaneCurve(int64_t index, RollLaneCurve curve);
    // Lanes repeating an earlier lane's controller are dropped; an empty list changes nothing.
    void setControllerLanes(const std::vector<RollLaneSlot>& lanes);
    double lanesTotalHeight() const;
    // The catalogue name with "(CC n)", or "CC n" for a controller it does not name.
    static std::string ccName(uint8_t controller);

    // --- Controller events (block ticks) ---
    // The events a lane shows (none for the velocity lane), in list order.
    std::vector<MIDICCEvent> ccEventsFor(const MIDIControllerOption& option) const;
    bool hasData(const MIDIControllerOption& option) const;
    // The events of the first lane when it is a controller lane.
    std::vector<MIDICCEvent> selectedCCEvents() const;
    void clearSelectedCC();
    // The tick of the event nearest to `atTick` within half a snap step (at least 1 tick).
    std::optional<uint32_t> ccHitTick(uint8_t controller, uint32_t atTick) const;
    // The event moves under a fresh identifier that keeps its owner; onto an event already at
    // `toTick` it merges, giving that event its value.
    void relocateCCEvent(uint8_t controller, uint32_t fromTick, uint32_t toTick, uint8_t value);
    void deleteCCEvent(uint8_t controller, uint32_t atTick);
    // Writes a drawn stroke (values as fractions of 127) into the controller's events: every
    // event under the stroke follows its line, every point becomes an event, and with `ramp` the
    // gaps are filled on the half grid. Events of different owners at one tick stay apart, and
    // events outside the stroke are left as they are.
    void mergeCCDraw(uint8_t controller, const std::vector<AutomationPoint>& points, bool ramp);

private:
    struct OwnerPitchKey {
        std::optional<std::string> owner;
        uint8_t pitch = 0;
        bool operator==(const OwnerPitchKey&) const = default;
    };
    struct OwnerPitchKeyHash {
        size_t operator()(const OwnerPitchKey& key) const noexcept;
    };

    // Where each note lies, in the order of `notes_`: the hit tests scan this instead of the
    // full records. Rebuilt on first use after the notes changed.
    struct NoteBox {
        uint32_t startTick;
        uint32_t durationTicks;
        uint8_t note;
    };
    const std::vector<NoteBox>& noteBoxes() const;
    // Every change of the notes goes through here.
    std::vector<MIDINote>& editNotes() {
        boxesFresh_ = false;
        return notes_;
    }

    void recomputeGrid();
    std::optional<MIDINote> preferredVelocityTarget(const std::vector<MIDINote>& candidates) const;
    bool paintVelocities(const NoteIDSet& ids, uint8_t value);
    void inheritOwner(const UUID& from, const UUID& to);
    MIDINote* firstNote(const UUID& id);
    const MIDINote* firstNote(const UUID& id) const;

    std::vector<MIDINote> notes_;
    mutable std::vector<NoteBox> boxes_;
    mutable bool boxesFresh_ = false;
    int64_t transpose_;
    std::vector<RollLaneSlot> controllerLanes_;
    double blockStartTick_;
    std::vector<TimeSignatureSlot> timeSignatures_;
    TimeSignatureSlot startSlot_;
    std::optional<int64_t> lastMoveWantedMinStartTick_;
    // Derived from the block start and its metre; kept, since every pointer event reads them.
    std::vector<TimeSignatureSlot> tsSlots_;
    double startBar_ = 0;
    double absoluteBlockStartTick_ = 0;
};

}  // namespace qarn
