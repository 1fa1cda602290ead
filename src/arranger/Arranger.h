#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "arranger/AggregatePresetApplyOutcome.h"
#include "arranger/ArrangementEditor.h"
#include "arranger/BlockTransposeSetReceipt.h"
#include "arranger/LayerPresetApplyOutcome.h"
#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"
#include "arranger/PresetSetApplyOutcome.h"
#include "arranger/RollBlockCommit.h"
#include "arranger/TrackMonitorPlan.h"
#include "audio/mix/MixdownRequest.h"
#include "audio/playback/ArrangerPlayer.h"
#include "audio/playback/AuditionTargetPlan.h"
#include "edit/CCEditor.h"
#include "edit/NoteEditor.h"
#include "model/catalogue/PresetLibraryLookup.h"
#include "model/catalogue/PresetSet.h"
#include "model/catalogue/Sound.h"
#include "model/catalogue/TrackPreset.h"
#include "model/document/Arrangement.h"
#include "model/document/BlockAnnotation.h"
#include "model/mixer/AutomationTarget.h"
#include "model/settings/AutoColorScheme.h"
#include "model/settings/TrackRowHeightPolicy.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Subject.h"
#include "platform/Subscription.h"
#include "platform/UUID.h"
#include "storage/ArrangerDocument.h"
#include "storage/UndoStack.h"

namespace qarn {

namespace WaveformExtractor {
struct Peaks;
}
namespace AudioFileProcessor {
struct Result;
}

// What a batch rename did: names changed, identifiers that changed nothing, and why nothing was
// done when that is the case.
struct BatchRenameReceipt {
    int64_t renamedCount = 0;
    int64_t skippedCount = 0;
    std::optional<std::string> errorMessage;

    bool operator==(const BatchRenameReceipt&) const = default;
};

// The export found no block in any MIDI track.
class MIDIExportError : public Error {
public:
    static constexpr const char* domain = "Qarn";
    static constexpr int code = 1;
    MIDIExportError() : Error("没有可导出的内容") {}
    std::string describe() const override { return "nothingToExport"; }
};

// A track to audition and the content to play for it.
struct TrackAudition {
    std::string trackID;
    TrackSnapshot snapshot;
    bool soloOnly = false;
};

// The one object that owns the open project. Every edit, whoever makes it, is a method of this
// object and runs on the main thread. An undoable edit pushes the document as it was, then
// changes it field by field; every assignment is one publication (observers are told before the
// value is stored), and the last one stamps `modifiedAt`. An edit that refuses changes nothing:
// no undo step, no publication, no log entry. Where a method below trims a name it stores it as
// `RecordName::cleaned` gives it (control characters as blanks, trimmed, at most 120 characters),
// and so do the track creations the assistant uses (`addCustomTrack`, `addVocalSynthTrack`, the
// provisional tracks, `addAudioTrack`, `addAudioTrackWithClip`); look-ups by name only trim.
class Arranger : public ArrangerDocument {
public:
    using AuditionTargetPlan = qarn::AuditionTargetPlan;

    struct MutationLogEntry {
        std::string name;
        Date at;
    };

    // Where a MIDI block sits: positions in `tracks` and in that track's blocks.
    struct BlockLocation {
        size_t trackIndex = 0;
        size_t blockIndex = 0;
        bool operator==(const BlockLocation&) const = default;
    };

    static constexpr size_t mutationLogLimit = 64;
    static constexpr const char* aiTurnStarted = "AITurnStarted";
    static constexpr const char* aiTurnFinished = "AITurnFinished";

    // The default project ("New Arrangement", C major, 4/4, 120 BPM) and an empty undo stack;
    // nothing is published.
    Arranger();
    ~Arranger() override;
    Arranger(const Arranger&) = delete;
    Arranger& operator=(const Arranger&) = delete;

    // --- The document ----------------------------------------------------------------------
    const Arrangement& arrangement() const override { return arrangement_; }
    // One publication: will-change, the value stream, store, the embedded-sound hook.
    void setArrangement(Arrangement next);
    // Receives every assigned value before it is stored (arranger.arrangement() still gives the
    // previous one meanwhile).
    Subscription subscribeArrangement(std::function<void(const Arrangement&)> observer);
    // Fired before every publication and by every notifyMutation().
    Subject<void>& objectWillChange() { return objectWillChange_; }

    // --- State -----------------------------------------------------------------------------
    UndoStack& undoStack() { return undoStack_; }
    const UndoStack& undoStack() const { return undoStack_; }
    bool canUndo() const { return undoStack_.canUndo(); }
    bool canRedo() const { return undoStack_.canRedo(); }
    ArrangementEditor& arrangementEditor() { return *arrangementEditor_; }
    const std::vector<MutationLogEntry>& mutationLog() const { return mutationLog_; }
    int64_t aiTurnDepth() const { return aiTurnDepth_; }

    AutoColorScheme autoColorScheme = AutoColorScheme::off;
    // While present, playback sounds these blocks in place of the named tracks' own.
    std::optional<std::map<std::string, std::vector<Block>>> auditionBlocksOverride;
    // Tracks whose override entry went stale because one of their blocks was edited.
    std::set<std::string> auditionInvalidatedTrackIDs;
    // Lets the shell write its own state into an exported copy of the document; never applied to
    // the live one.
    std::function<void(Arrangement&)> externalStateCapture;
    // Called with the document's embedded sounds on every publication.
    std::function<void(const std::vector<Sound>&)> embeddedSoundAdopter;

    // The attached engine, held without ownership; nothing once it is freed elsewhere.
    std::shared_ptr<ArrangerPlayer> mixPlayer() const { return mixPlayer_.lock(); }
    void setMixPlayer(const std::shared_ptr<ArrangerPlayer>& player);

    // --- Mutation log ----------------------------------------------------------------------
    void notifyMutation(const std::string& label);
    // Distinct labels logged strictly after `since`, in order of first appearance.
    std::vector<std::string> mutations(Date since) const;

    void pushUndoSnapshot();

    // --- Lookups (identifiers compared as exact text) ---------------------------------------
    std::optional<size_t> trackIndex(std::string_view trackID) const;
    std::optional<size_t> audioTrackIndex(std::string_view trackID) const;
    std::optional<BlockLocation> locateBlock(std::string_view blockID) const;
    std::optional<std::string> ownerTrackID(std::string_view blockID) const;

    std::optional<int64_t> autoTrackColorIndex() const;
    int64_t autoSectionColorIndex() const;
    void invalidateAuditionOverride(std::string_view blockID);

    // Undoable. Refuses (false) an identifier that a MIDI or audio track already has.
    bool addAudioTrack(const AudioTrackItem& item);

    // === Blocks, clipboard paste, piano-roll commits, block lists, track removal and order ======
    // (ArrangerBlocks.cpp, ArrangerClipboard.cpp, ArrangerBlockCommit.cpp, ArrangerBlockLists.cpp,
    // ArrangerTrackOrder.cpp). Bars count from 0 and become ticks over the document's time
    // signatures at 480 per quarter. Bars, lengths and ticks that are not finite are refused;
    // starts never land before tick 0.

    // --- Single blocks ---
    // Splits at the exact tick; content is divided at the whole-tick offset. The new right
    // block's identifier; nothing at or outside the edges or less than one tick after the start.
    // No undo step, log entry or stamp: callers record.
    std::optional<UUID> splitBlockCore(size_t trackIndex, size_t blockIndex, double splitTickAbs);
    // The new right block's identifier, or nothing when refused.
    std::optional<UUID> splitBlock(std::string_view blockID, double atBar);
    // The number of splits made (a repeated identifier finds its left half and is not split again).
    int64_t splitBlocks(const std::vector<std::string>& blockIDs, double atBar);
    // Bars below 0 count as bar 0.
    void moveBlock(std::string_view blockID, double toBar);
    // With the next block on its track, else the previous one; the merged (left) block's identifier.
    std::optional<UUID> mergeBlock(std::string_view blockID);
    // The number of blocks changed.
    int64_t setBlocksMuted(const std::vector<std::string>& ids, bool muted);
    // The new mute state.
    std::optional<bool> toggleBlockMuted(std::string_view blockID);
    // An empty block of at least a quarter bar; a layer's block lands on its parent.
    std::optional<UUID> addBlockToCustomTrack(const std::string& trackID, double atBar, double lengthBars);
    // Stable start order on every track; no undo step, log entry or stamp.
    void sortAllBlocksByStartTick();
    void sortAllAudioClipsByStartTick();

    // --- Clipboard ---
    // Copies with new identifiers (their notes and controller events too); the earliest lands on
    // the bar, the others keep their distances. The new identifiers in the given order.
    std::vector<UUID> pasteBlocks(const std::vector<Block>& blocks, const std::string& trackID, double atBar);

    // --- Piano-roll commits ---
    struct BlockCommitPlan {
        std::string blockID;
        size_t trackIndex = 0;
        size_t blockIndex = 0;
        double newStart = 0;
        double newLength = 0;
        std::vector<MIDINote> notes;
        std::vector<MIDICCEvent> ccEvents;
        // How far the start moves left; 0 when it stays.
        double shift = 0;
        bool operator==(const BlockCommitPlan&) const = default;
    };
    // Nothing for an unknown block, a commit that changes nothing, or an `extendTo` that is not
    // finite. Reads only.
    std::optional<BlockCommitPlan> blockCommitPlan(std::string_view blockID, const std::vector<MIDINote>& notes,
                                                   const std::vector<MIDICCEvent>& ccEvents,
                                                   std::optional<double> extendTo, double extendLeftTicks,
                                                   std::optional<double> startTickOverride) const;
    // Writes one plan made against the current document; no undo step or log entry.
    void applyBlockCommit(const BlockCommitPlan& plan);
    void setBlockNotes(std::string_view blockID, const std::vector<MIDINote>& notes,
                       const std::vector<MIDICCEvent>& ccEvents, std::optional<double> extendTo = std::nullopt,
                       double extendLeftTicks = 0, std::optional<double> startTickOverride = std::nullopt);
    // One undo step for all; plans see the document as it was before the call.
    void setBlocksNotes(const std::map<std::string, RollBlockCommit>& commits);

    // --- Block lists ---
    // A MIDI track (with its layers, or leaving its parent's layer list) or an audio track.
    void removeTrack(const std::string& trackID);
    // Blocks of the track starting in [fromBar, toBar); records an undo step even when none match.
    void removeBlocksInRange(const std::string& trackID, double fromBar, double toBar);
    // Records an undo step even for an unknown block.
    void removeBlock(const std::string& blockID);
    // False for an unknown block or a length that is not a finite positive number.
    bool updateBlockLength(const std::string& blockID, double ticks, bool undo);
    // Trimmed; blank clears the name. False for an unknown block.
    bool renameBlock(const std::string& blockID, std::string_view name);
    void removeBlocks(const std::set<std::string>& ids);
    // Rows are positions in `tracks`, clamped; a block landing on a layer goes to its parent.
    void moveBlocks(const std::set<std::string>& ids, double byDeltaBars, int64_t deltaTrackIndices);
    // Copies with new identifiers (their notes and controller events too); their identifiers.
    std::vector<std::string> duplicateBlocks(const std::set<std::string>& ids, double deltaBars,
                                             int64_t deltaTrackIndices);
    // A new audio track with one clip referring to the file where it lies.
    std::optional<AudioTrackItem> importAudioFile(const std::filesystem::path& url, double atBar);
    // Where a clip's waveform buckets are cut at a fraction of its length.
    static int64_t splitIndex(int64_t count, double fraction);
    static std::vector<float> leftBuckets(const std::vector<float>& buckets, double fraction);
    static std::vector<float> rightBuckets(const std::vector<float>& buckets, double fraction);

    // --- Track removal, order and master level ---
    // A layer stands for its whole layered track.
    void deleteTracks(const std::vector<std::string>& ids);
    // Exactly the named tracks, MIDI and audio, in one undo step.
    void removeTracks(const std::vector<std::string>& ids);
    // Records an undo step even for an unknown identifier.
    void removeAudioTrack(const std::string& trackID);
    struct RemovedTrackCounts {
        int64_t midi = 0;
        int64_t audio = 0;
        bool operator==(const RemovedTrackCounts&) const = default;
    };
    RemovedTrackCounts clearProjectTracks();
    // Moves within the display order; the index is clamped.
    void moveTrack(const std::string& id, int64_t toIndex);
    // Clamped to -120...6 dB (not a number: -120); no undo step.
    void setMasterVolume(float volumeDb);
    void setMasterMuted(bool muted);
    // === End of blocks, clipboard, commits, block lists, track removal and order ===============

    // === Selections, audio clip batches and loop-recording laps ================================
    // (ArrangerSelection.cpp, ArrangerClipBatch.cpp, ArrangerLaps.cpp). Selections hold block and
    // clip identifiers; MIDI and audio tracks are separate row lists, each clamped at its ends;
    // blocks bound for a layer land on its parent. Copies get new identifiers, their notes and
    // controller events too. Each call past its early refusal is one undo step.
    struct SelectionCopies {
        std::vector<std::string> blockIDs;
        std::vector<std::string> clipIDs;
        bool operator==(const SelectionCopies&) const = default;
    };
    struct SelectionSplitCounts {
        int64_t blocks = 0;
        int64_t clips = 0;
        bool operator==(const SelectionSplitCounts&) const = default;
    };
    // Copies placed right after the stretch of time the whole selection covers (at least 1 tick).
    SelectionCopies duplicateSelectionAfterSpan(const std::set<std::string>& blockIDs,
                                                const std::set<std::string>& clipIDs);
    SelectionSplitCounts splitSelectionBlocksAndClips(const std::set<std::string>& blockIDs,
                                                      const std::set<std::string>& clipIDs, double atBar);
    // The lowest-row record of each kind lands on its own source track (or the first one when
    // that is gone); the others keep their row and tick offsets from it.
    SelectionCopies pasteSelection(double atTick, const std::vector<PasteboardBlock>& blocks,
                                   const std::vector<PasteboardClip>& clips);
    SelectionCopies duplicateSelectionBlocksAndClips(const std::set<std::string>& blockIDs, double byDeltaBars,
                                                     int64_t midiDeltaTrackIndices,
                                                     const std::set<std::string>& clipIDs,
                                                     int64_t audioDeltaTrackIndices);
    // Records an undo step once any delta is not 0, even when nothing matches.
    void moveSelectionBlocksAndClips(const std::set<std::string>& blockIDs, double byDeltaBars,
                                     int64_t midiDeltaTrackIndices, const std::set<std::string>& clipIDs,
                                     int64_t audioDeltaTrackIndices);
    // Records an undo step even when nothing matches.
    void removeSelectionBlocksAndClips(const std::set<std::string>& blockIDs, const std::set<std::string>& clipIDs);

    // --- Audio clip batches ---
    // Cuts the clip at a timeline tick; the right part keeps the rate and starts the same amount
    // of source later. Nothing when the cut is not strictly inside the audible material. No undo
    // step, log entry or stamp: callers record.
    std::optional<UUID> splitAudioClipCore(size_t trackIndex, size_t clipIndex, double splitTick);
    // The clip that starts at the split tick afterwards (normally the new right part).
    std::optional<UUID> splitAudioClip(const std::string& trackID, const std::string& clipID, double atBar);
    // The number of split attempts (a repeated identifier counts each time).
    int64_t splitAudioClips(const std::vector<std::string>& clipIDs, double atBar);
    void moveAudioClips(const std::set<std::string>& ids, double byDeltaBars, int64_t deltaTrackIndices);
    std::vector<std::string> duplicateAudioClips(const std::set<std::string>& ids, double byDeltaBars,
                                                 int64_t deltaTrackIndices);

    // --- Loop-recording laps ---
    // The clips of one recording pass, one per lap number, ascending.
    struct AudioLapGroup {
        std::string groupID;
        std::vector<AudioClip> laps;
        // The earliest start among the laps; 0 when there is none.
        double homeTick() const;
        bool operator==(const AudioLapGroup&) const = default;
    };
    struct MIDILapGroup {
        std::string groupID;
        std::vector<int64_t> laps;
        bool operator==(const MIDILapGroup&) const = default;
    };
    static constexpr double lapSegmentFadeSec = 0.005;
    // Groups by home tick (stable); a group of a single lap is listed.
    static std::vector<AudioLapGroup> audioLapGroups(const std::vector<AudioClip>& clips);
    // Groups by identifier text, lap numbers ascending.
    static std::vector<MIDILapGroup> midiLapGroups(const std::vector<MIDINote>& notes,
                                                   const std::vector<MIDICCEvent>& ccs);
    // Keeps one lap of a group of at least two, at the first free place from the group's home.
    bool adoptAudioLap(const std::string& trackID, const std::string& groupID, int64_t lapIndex);
    // The block is found on whichever MIDI track holds it. False when the group has no such lap.
    bool adoptMIDILap(const std::string& trackID, const std::string& blockID, const std::string& groupID,
                      int64_t lapIndex);
    // A clip of its own for seconds [lo, hi] of the lap's audio counted from its trim start.
    static std::optional<AudioClip> materializedLapClip(const AudioClip& source,
                                                        std::pair<double, double> selectionSec);
    // Places the segment at the group's home and moves the whole group later by its length.
    bool materializeAudioLapSegment(const std::string& trackID, const std::string& sourceClipID,
                                    std::pair<double, double> selectionSec);
    // === End of selections, audio clip batches and laps ========================================

    // === Track creation, audio tracks, groups, versions, single clip edits, recorded MIDI =======
    // (ArrangerTrackCreation.cpp, ArrangerAudioTracks.cpp, ArrangerTrackGroups.cpp,
    // ArrangerTrackVersions.cpp, ArrangerClipEdits.cpp, ArrangerRecording.cpp)
    // --- Audio tracks and clip placement ---
    // Clips from outside with numbers that are not finite are refused; a negative start becomes 0.
    // A new audio track (not added to `trackOrder`) holding the clip alone.
    void addAudioTrackWithClip(const std::string& name, const AudioClip& clip);
    // Appended unsorted; nothing for an unknown audio track.
    void addAudioClipToTrack(const std::string& trackID, const AudioClip& clip);
    // At the first free start from the requested tick (not above 0: 0), then sorted by start.
    // False for an unknown audio track or a requested tick that is not finite.
    bool placeRecordedAudioClip(const std::string& trackID, const AudioClip& clip, double desiredStartTick);
    // A pitch edit made for the old asset follows the clip to the new one.
    bool relinkAudioClipAsset(const std::string& trackID, const std::string& clipID, const ClipAssetRef& to);
    // A copy with a new identifier appended unsorted at the bar (negative or not a number: bar 0).
    bool duplicateAudioClip(const std::string& trackID, const std::string& clipID, double toBar);
    // Stored as given; no undo step or time stamp.
    void setAudioTrackMonitorMode(const std::string& trackID, const std::string& mode);
    // The (start, end) ticks each clip occupies, in list order.
    std::vector<std::pair<double, double>> occupiedClipSpans(const std::vector<AudioClip>& clips) const;
    // The first clip of that audio track with the identifier text.
    std::optional<size_t> audioClipIndex(size_t audioTrackIndex, std::string_view clipID) const;

    // --- Track creation, import and provisional tracks ---
    // A name containing "drum", "percussion", "鼓" or "打击", letter case aside.
    static bool isDrumName(std::string_view name);
    // "drumkit-<program>" with the drum flag, bank 128, or program 0 under a drum name; else
    // "gm-<program>". The bank is not stored.
    void addCustomTrack(const std::string& name, uint8_t program, bool isDrum, uint16_t bank);
    // The sound identifier is stored as given; only the drum flag falls back to "gm-0".
    void addCustomTrack(const std::string& name, const std::string& soundID);
    void addVocalSynthTrack(const std::string& name);
    // Always a new track, with no undo step; its identifier.
    std::string ensureProvisionalTrack(const std::optional<std::string>& name, std::optional<uint8_t> program,
                                       std::optional<bool> isDrum, bool isVocal);
    // No undo step. A vocal adoption only renames; otherwise absent arguments keep what is set.
    bool adoptProvisionalTrack(const std::string& id, const std::optional<std::string>& name,
                               std::optional<uint8_t> program, std::optional<bool> isDrum, bool isVocal);
    // Whole and unchanged, outside `trackOrder`; no undo step.
    void importAppendTracks(const std::vector<Track>& tracks);
    void importReplaceTrack(const std::string& trackID, const Track& track);
    // One character per note in time order; notes past the last character lose their lyrics.
    void setVocalLyricsBulk(const std::string& trackID, std::string_view lyrics);
    void setVocalRender(const std::string& trackID, const std::optional<ClipAssetRef>& ref);

    // --- Track groups (MIDI tracks sharing a `groupID`) ---
    // Links the tracks and the whole groups they belong to under a new group; one undo step once
    // at least two identifiers are given, even when none names a track. The number of tracks
    // changed.
    int64_t groupTracks(const std::vector<std::string>& ids);
    // In track order; the given text alone for an unknown or ungrouped track.
    std::vector<std::string> groupMemberIDs(const std::string& trackID) const;
    // Dissolves the track's whole group; the number of tracks changed.
    int64_t ungroupTrack(const std::string& trackID);
    // 0...359, the same for every member of a group.
    static int64_t groupHue(const UUID& groupID);

    // --- Track versions (newest first) ---
    static constexpr size_t trackVersionLimit = 20;
    // No undo step; nothing (and a warning) once the track holds the limit.
    std::optional<TrackVersion> saveTrackVersion(const std::string& trackID, TrackVersion::Source source,
                                                 const std::optional<std::string>& name);
    // Keeps the current content as a rollback version in front, whatever the count; past the
    // limit, older rollback versions make room (saved versions stay).
    bool switchTrackVersion(const std::string& trackID, const UUID& versionID);
    // Trimmed; no undo step.
    bool renameTrackVersion(const std::string& trackID, const UUID& versionID, std::string_view name);
    bool deleteTrackVersion(const std::string& trackID, const UUID& versionID);

    // --- Single audio clip edits ---
    void removeAudioClip(const std::string& trackID, const std::string& clipID);
    // Bars below 0 count as bar 0; the clip keeps its list position.
    void moveAudioClip(const std::string& trackID, const std::string& clipID, double toBar);
    // Points the clip at the processed file with its length and peaks, trims reset.
    bool applyAudioFileProcessing(const std::string& trackID, const std::string& clipID,
                                  const AudioFileProcessor::Result& result);

    // --- Recorded MIDI (a layer's material lands on its parent) ---
    // Positions are relative to the bar, which counts from 0 (before the song: tick 0).
    std::optional<UUID> addRecordedMIDIBlock(const std::string& trackID, const std::vector<MIDINote>& notes,
                                             const std::vector<MIDICCEvent>& ccEvents, double atBar);
    // Into the block that starts exactly at the bar, else a new block.
    std::optional<UUID> mergeRecordedMIDINotes(const std::string& trackID, const std::vector<MIDINote>& notes,
                                               const std::vector<MIDICCEvent>& ccEvents, double atBar);
    // === End of track creation, audio tracks, groups, versions, clip edits, recorded MIDI =====

    // --- Song settings ---------------------------------------------------------------------
    // Refuses (false) a tempo that is not finite or not above 0; clamps to 40...300.
    bool setTempo(double bpm);
    void setKey(const std::string& key);
    void setMode(const std::string& mode);
    // Refuses (false) fewer than 1 beat or a beat unit below 1.
    bool setTimeSignature(int64_t beatsPerBar, int64_t beatUnit);
    // Absent arguments keep the current values. False when the range is empty or not finite.
    bool setLoop(std::optional<bool> enabled, std::optional<double> startBar, std::optional<double> endBar);
    void setLoopRange(double start, double end);
    void setLoopEnabled(bool enabled);
    bool setProjectName(std::string_view name);
    bool setFrameRate(SMPTEFrameRate rate);

    // --- Chord track -----------------------------------------------------------------------
    void setChordSlots(std::vector<ChordSlot> slots);
    // Entries are loosely typed objects with "bar", "lengthBars" and "chord".
    void setChords(const std::vector<Json>& entries);
    void setChord(double atBar, const Chord& chord, double totalBars);
    void removeChord(double atBar, double totalBars);
    void removeChordSlots(const std::set<std::string>& ids, double totalBars);
    bool moveChordSlot(const std::string& id, double toStartTick);
    void replaceChordSlots(const std::vector<ChordSlot>& slots, double startTick, double endTick);
    // Replaces the whole chord track; no undo step of its own.
    void applyChords(std::vector<ChordSlot> slots);
    // As setChords without an undo step; the number of slots written.
    int64_t setChordsPreview(const std::vector<Json>& entries);
    // The slots setChords would lay out for these entries, leaving the document as it is.
    std::vector<ChordSlot> chordSlotsFor(const std::vector<Json>& entries) const;

    // ===== Notes, controller data, automation, timing changes, sections and markers ==========
    // --- Notes and controller data (the named track's blocks; controller edits write to a
    // layer's parent). Refusals come back as results with their message.
    // Undoable; the snapshot is pushed before any check.
    NoteEditor::EditResult addNotes(const std::string& trackID, const std::vector<NoteEditor::NoteInput>& inputs);
    // No undo step and no merge of the blocks written to.
    NoteEditor::EditResult addNotesPreview(const std::string& trackID,
                                           const std::vector<NoteEditor::NoteInput>& inputs);
    NoteEditor::EditResult updateNotes(const std::string& trackID, const std::optional<NoteEditor::NoteIDs>& ids,
                                       const std::optional<NoteEditor::NoteFilter>& filter,
                                       const NoteEditor::NoteChanges& changes);
    NoteEditor::EditResult deleteNotes(const std::string& trackID, const std::optional<NoteEditor::NoteIDs>& ids,
                                       const std::optional<NoteEditor::NoteFilter>& filter);
    NoteEditor::EditResult clearNotes(const std::string& trackID);
    NoteEditor::EditResult clearNotesPreview(const std::string& trackID);
    // Takes back notes written earlier for the same call, matched by their values; no undo step.
    NoteEditor::EditResult deleteNotesPreview(const std::string& trackID,
                                              const std::vector<NoteEditor::NoteInput>& inputs);
    // No undo step; what the merge reports.
    int64_t coalesceTrackRegion(const std::string& trackID, uint32_t minTick, uint32_t maxEndTick);
    CCEditor::EditResult writeCCEvents(const std::string& trackID, uint8_t controller,
                                       const std::vector<CCEditor::CCInput>& events, CCEditor::WriteMode mode);
    // Whether another author (an agent's request) wrote the controller's point at a song tick of
    // the track receiving the data, while an assistant turn is open, also where the write changed
    // nothing: such a write leaves no step, yet what it wrote is that author's.
    bool othersWroteControllerPoint(const std::string& trackID, uint8_t controller, uint32_t tick) const {
        return othersControllerPoints_.count({trackID, controller, tick}) != 0;
    }
    // Merges; no undo step; an empty list is no error here.
    CCEditor::EditResult writeCCEventsPreview(const std::string& trackID, uint8_t controller,
                                              const std::vector<CCEditor::CCInput>& events);
    // Undoable even when nothing is removed; the number removed.
    int64_t clearCCEvents(const std::string& trackID, uint8_t controller, std::optional<double> barFrom,
                          std::optional<double> barTo);
    // The first block touching the region (ends inclusive); no undo step, `modifiedAt` kept.
    bool annotateBlock(const std::string& trackID, uint32_t minTick, uint32_t maxEndTick,
                       const BlockAnnotation& annotation);
    // That block's position in the track, or none.
    static std::optional<size_t> blockTouching(const Track& track, uint32_t minTick, uint32_t maxEndTick);
    // The common ending of an edit without an undo step of its own: log, then stamp.
    void stampEdit(const std::string& label);

    // --- Block transposition (no undo step of its own) -------------------------------------
    struct TransposeRange {
        int64_t lowerBound;
        int64_t upperBound;
    };
    static constexpr TransposeRange blockTransposeRange{-24, 24};
    BlockTransposeSetReceipt shiftBlocksTranspose(const std::set<std::string>& ids, int64_t by);
    BlockTransposeSetReceipt setBlocksTranspose(const std::set<std::string>& ids, int64_t to);

    // --- Automation lanes, by owner key (not checked against the tracks) ---------------------
    // Normalises the points in the target's domain and writes them as the target's lane; the
    // lane's identifier, also when nothing changed.
    std::optional<UUID> upsertAutomationPoints(const std::string& trackID, const AutomationTarget& target,
                                               const std::vector<AutomationPoint>& points);
    void deleteLanePoints(const std::string& trackID, const UUID& laneID, const std::set<uint32_t>& ticks);
    void removeLane(const std::string& trackID, const UUID& laneID);
    void clearLane(const std::string& trackID, const UUID& laneID);
    // None when the owner already has a lane for the target.
    std::optional<UUID> addLane(const std::string& trackID, const AutomationTarget& target);
    // The points are clamped into the new target's domain.
    void setLaneTarget(const std::string& trackID, const UUID& laneID, const AutomationTarget& target);
    // No undo step.
    void setLaneMuted(const std::string& trackID, const UUID& laneID, bool muted);

    // --- Tempo, time-signature and key changes ----------------------------------------------
    // Bars count from 0; a change is found at a bar only on its exact tick. Adding at an occupied
    // tick overwrites that slot; the slot at tick 0 or earlier is never removed; a move lands no
    // earlier than bar 1 and never onto another slot. Tempos are clamped to 40...300. Bars and
    // tempos that are not finite are refused.
    void addTempoChange(double atBar, double tempo);
    std::optional<std::string> tempoChangeID(double atBar) const;
    void removeTempoChange(const std::string& id);
    void updateTempoChange(const std::string& id, double tempo);
    void moveTempoChange(const std::string& id, double toBar);
    void addTimeSignatureChange(double atBar, int64_t beatsPerBar, int64_t beatUnit);
    std::optional<std::string> timeSignatureChangeID(double atBar) const;
    void removeTimeSignatureChange(const std::string& id);
    void updateTimeSignatureChange(const std::string& id, int64_t beatsPerBar, int64_t beatUnit);
    void moveTimeSignatureChange(const std::string& id, double toBar);
    void addKeyChange(double atBar, const std::string& key);
    std::optional<std::string> keyChangeID(double atBar) const;
    void removeKeyChange(const std::string& id);
    void updateKeyChange(const std::string& id, const std::string& key);
    void moveKeyChange(const std::string& id, double toBar);
    // The opening key (a slot at tick 0 when there is none) and, when given, the mode.
    void setKeyAndMode(const std::string& key, const std::optional<std::string>& mode);

    // --- Song sections ----------------------------------------------------------------------
    // Names are trimmed; they are unique ignoring case, compared under canonical equivalence.
    // Colours are stored modulo 12. Each edit logs its label before and after the change.
    enum class SectionMarkerEditError { notFound, emptyName, duplicateName, invalidRange };
    bool addSection(double startBar, double lengthBars, const std::string& name, const std::string& planText,
                    std::optional<int64_t> colorIndex);
    // Refuses a span that overlaps a section (touching is fine).
    bool addDrawnSection(double startBar, double lengthBars);
    // Splits the section that holds the bar, or adds a four-bar section there.
    void addSection(double atBar);
    std::optional<SectionMarkerEditError> updateSectionMarker(const std::string& name,
                                                              const std::optional<std::string>& newName,
                                                              std::optional<double> startBar,
                                                              std::optional<double> lengthBars);
    bool updateSectionMetadata(const std::string& id, const std::optional<std::string>& name,
                               std::optional<int64_t> colorIndex, const std::optional<SectionPlanNode>& plan);
    void removeSection(const std::string& id);
    void removeSections(const std::set<std::string>& ids);
    void clearSections();
    // Resizing with content scales what starts inside (contents, chords, clips, timing changes,
    // markers, automation) from the section's start, splits blocks that cross its end, and shifts
    // everything at or after the end by the change of length.
    bool setSectionLength(const std::string& name, double newLengthBars, bool moveContent);
    bool resizeSection(const std::string& id, double newLengthTicks, bool moveContent);
    // With content, blocks and clips are cut at the section's edges and what starts inside moves.
    bool moveSection(const std::string& id, double toTick, bool moveContent);

    // --- Timeline markers -------------------------------------------------------------------
    // A tick below 0 becomes 0; an infinite one is refused.
    void addTimelineMarker(double tick, const std::string& name);
    void renameTimelineMarker(const std::string& id, const std::string& name);
    void removeTimelineMarker(const std::string& id);
    // ===== End of notes, automation, timing changes, sections and markers ====================

    // --- Undo, redo and assistant turns ----------------------------------------------------
    void undo();
    void redo();
    std::optional<std::string> undoReportingAction();
    std::optional<std::string> redoReportingAction();
    // The number of undo steps held before the turn's own snapshot.
    int64_t beginAITurn();
    // True when the newest undo step is then the turn's own: the step that undoes the turn.
    bool finishAITurn(int64_t preDepth, bool applied);
    // No undo step; the stacks stay as they are.
    void replaceArrangement(Arrangement next);
    // Undo pushes ever made, also those evicted or dropped since: a mark to count one edit's pushes.
    uint64_t undoPushCount() const { return undoStack_.pushCount(); }

    // Held while someone other than the assistant edits (an agent request): the undo steps pushed
    // meanwhile stay their own steps when an open assistant turn folds, instead of joining the
    // turn's step.
    class OutsideEditScope {
    public:
        explicit OutsideEditScope(Arranger& arranger) : arranger_(arranger) { ++arranger_.outsideEditDepth_; }
        ~OutsideEditScope() { --arranger_.outsideEditDepth_; }
        OutsideEditScope(const OutsideEditScope&) = delete;
        OutsideEditScope& operator=(const OutsideEditScope&) = delete;

    private:
        Arranger& arranger_;
    };
    // One author's edit from its start to its end (an agent request, an assistant tool call). A
    // step it pushed that leaves the document as it found it goes again when it ends, and the
    // redo side that the push cleared comes back: an edit that changes nothing is no step and
    // costs no redo. `finish()` is the one answer to whether the edit changed the document.
    class EditScope {
    public:
        explicit EditScope(Arranger& arranger);
        ~EditScope() { finish(); }
        EditScope(const EditScope&) = delete;
        EditScope& operator=(const EditScope&) = delete;
        // Ends the edit (once; later calls repeat the answer): true when the document is not
        // what it was when the edit began, the edit stamp aside.
        bool finish();

    private:
        friend class Arranger;
        Arranger& arranger_;
        uint64_t pushMark_;
        // The document before the edit's first store; nothing while it has stored nothing.
        std::optional<Arrangement> before_;
        std::optional<bool> changed_;
    };
    // Who made the step that the next undo (or redo) would move, seen from the open assistant turns.
    enum class StepAuthor {
        none,         // nothing on that side
        earlier,      // no turn is open, or the step is older than every open turn
        turnOpening,  // an open turn's opening snapshot
        turn,         // one of an open turn's own edits
        outside,      // pushed inside an OutsideEditScope while a turn was open
    };
    StepAuthor nextStepAuthor(bool redo) const;
    // The same for the step of push count `serial`.
    StepAuthor authorOf(uint64_t serial) const;
    // Whether that step is an open turn's: its opening snapshot or one of its own edits.
    bool nextStepIsOpenTurns(bool redo) const;
    // Whether the next undo passes over an open turn's opening that has changed nothing yet, to
    // the step of another author's under it (the opening stays on top).
    bool undoPassesOpening() const;
    // While claimed, the next store that changes the document during an open turn is a step of
    // its own (then the claim is spent).
    void claimStepForNextStore(bool claim) { stepClaimed_ = claim; }
    // One change of the document, as the document was before and after it, and the snapshots
    // history had taken when it began (`snapshotsTaken()`): none of those holds any of it. The
    // undo pushes its own stores made (push counts) hold the document from before it, whenever
    // they were taken again since (an undo and redo of them).
    struct DocumentChange {
        std::shared_ptr<const Arrangement> before, after;
        uint64_t snapshotsBefore = 0;
        std::set<uint64_t> pushed = {};
    };
    // Takes the changes (oldest first) back out of history: out of the document, of every undo
    // step pushed after push count `mark` and of every redo step that holds them, keeping
    // everything else anyone changed (`revertChange`, over all of them at once), each element by
    // its value before the first change that touched it and after the last. By provenance: a
    // controller value or chord slot that a later step of another author wrote (whatever value)
    // keeps its value in every state that step leads to, and that step's undo goes back to the
    // value from before the changes; an undone step keeps a value only in the redo states it leads
    // to, and keeps no track the changes made. A step of another author that keeps something so
    // stays, whatever it now changes. Any other step among
    // `pushedForChanges` (undo push counts), or one not of an open assistant turn, that then
    // changes nothing where it changed something before is dropped, on either side; when a step
    // of `pushedForChanges` was the newest and nothing waits to be redone, the redo side its push
    // cleared comes back. No undo step, stamp or log entry of its own.
    void takeBackChanges(const std::vector<DocumentChange>& changes, uint64_t mark,
                         const std::set<uint64_t>& pushedForChanges);
    // Grows with every store of the document: a mark to tell whether anyone but a known writer
    // changed it since.
    uint64_t storeCount() const { return stores_; }
    // Grows with every snapshot history takes: a mark to tell which snapshots hold a change made
    // since.
    uint64_t snapshotsTaken() const { return undoStack_.captureCount(); }
    // Stores made inside `edit` push no step: they complete what every snapshot taken since mark
    // `snapshotMark` already holds (a streamed call's notes, say), so `sameEdit` makes the same
    // change in those snapshots, and it belongs to the step that holds the rest.
    void amendSince(uint64_t snapshotMark, const std::function<void()>& edit,
                    const std::function<void(Arrangement&)>& sameEdit);

    // --- Mute and solo ---------------------------------------------------------------------
    // New layers inherit a muted or soloed parent; then the attached engine gets the whole map.
    void reconcileMuteSoloAfterStructureChange(const std::optional<UUID>& parentID,
                                               const std::vector<UUID>& newLayerIDs);
    SoloMuteStateMap soloMuteStateMap() const;

    // === Tracks and mixer: track edits, sound settings, clips, batch renames, buses, sends, ======
    // === effect chains and parent effect buses ====================================================
    // Single-track edits. No match: nothing is pushed, logged, stamped or published. Otherwise an
    // optional snapshot, the change, the log entry and the time stamp, all labelled with the
    // wrapper's own name.
    void mutateTrack(std::string_view trackID, bool undo, const std::function<void(Track&)>& mutation);
    void mutateAudioTrack(std::string_view trackID, bool undo, const std::function<void(AudioTrackItem&)>& mutation);
    // False for a blank name or an unknown track; true without change when the name is already set.
    bool renameTrack(std::string_view trackID, std::string_view name);
    // Undoable; the sound identifier is stored unchecked.
    Track addTrackWithSound(const std::string& soundID, const std::string& name);
    void setTrackInstrument(int64_t trackIndex, const std::string& soundID);
    // Appends to `tracks` and `trackOrder`; no undo, log or stamp (the caller's).
    void appendRegistered(const Track& track);
    // A plug-in instrument whose category names drums, or a library sound flagged as a drum kit.
    static bool isDrumSound(const std::string& soundID);
    // Volume -120...6 dB and pan -100...100 (NaN: the lower bound), undoable; the enabled and solo
    // switches push no undo step and bring the engine's mute and solo sets along.
    void setTrackVolume(std::string_view trackID, float volume);
    void setAudioTrackVolume(std::string_view trackID, float volume);
    void setTrackPan(std::string_view trackID, float pan);
    void setAudioTrackPan(std::string_view trackID, float pan);
    void setTrackEnabled(std::string_view trackID, bool enabled);
    void setAudioTrackEnabled(std::string_view trackID, bool enabled);
    void setTrackSolo(std::string_view trackID, bool solo);
    void setAudioTrackSolo(std::string_view trackID, bool solo);

    // Glide settings of a MIDI track, each followed by the engine's glide notice.
    void setTrackGlideEnabled(std::string_view trackID, bool enabled);
    void setTrackGlideTimeMs(std::string_view trackID, double timeMs);
    void setTrackGlideRangeSemitones(std::string_view trackID, double rangeSemitones);
    void setTrackGlideSamplePolicy(std::string_view trackID, GlideSamplePolicy samplePolicy);
    void setTrackGlideTimeAdaptive(std::string_view trackID, bool timeAdaptive);
    void setTrackGlideTimePerSemitoneMs(std::string_view trackID, double timePerSemitoneMs);
    void setTrackGlideCurve(std::string_view trackID, SoloTrackGlide::GlideCurve curve);
    // Load-time overrides: whole milliseconds, attack 0...2000, release 0...5000; no undo step.
    void setTrackSoundEnvelope(std::string_view trackID, std::optional<double> attackMs,
                               std::optional<double> releaseMs);
    void setTrackSoundReverse(std::string_view trackID, bool enabled);
    void setTrackVelocityResponse(std::string_view trackID, std::optional<std::vector<uint8_t>> curve, double keyTilt);
    // Every MIDI track with a load-time override, by identifier text.
    std::map<std::string, SoundLoadInjection> trackSoundInjectionMap() const;

    // The chord pad track, generated from the chord slots.
    void setChordVoiceTrack(const std::optional<std::string>& trackID);
    void createChordPadTrack();
    std::vector<Block> chordBlocks() const;
    void updateChordPadMIDI();

    // Audio clip parameters; every change is labelled "mutateAudioTrack(_:undo:_:)".
    void setAudioClipParams(std::string_view trackID, std::string_view clipID, bool undo, float gain, double fadeInSec,
                            double fadeOutSec);
    void setAudioClipHeadTrim(std::string_view trackID, std::string_view clipID, bool undo, double startTick,
                              double trimStart, double trimLength);
    void setAudioClipTrim(std::string_view trackID, std::string_view clipID, bool undo, double trimStart,
                          double trimLength);
    void setAudioClipPitchEdit(std::string_view trackID, std::string_view clipID, bool undo,
                               const std::optional<AudioClipPitchEdit>& edit);
    void setAudioClipWaveform(std::string_view trackID, std::string_view clipID, const WaveformExtractor::Peaks& peaks);
    void setAudioClipPlaybackRate(std::string_view trackID, std::string_view clipID, double rate);
    bool renameAudioClip(std::string_view clipID, std::string_view name);
    bool renameAudioTrack(std::string_view trackID, std::string_view name);

    // One undo step for the whole batch.
    BatchRenameReceipt renameBlocks(const std::set<std::string>& ids, std::string_view name);
    BatchRenameReceipt renameTracks(const std::set<std::string>& ids, const std::optional<std::string>& name);

    // Buses. Ids are compared as exact text; names trimmed and compared without letter case.
    std::optional<size_t> busesIndex(std::string_view busID) const;
    // The one bus of that name; absent when none or several match.
    std::optional<std::string> busID(std::string_view named) const;
    bool hasBusName(std::string_view name) const;
    std::optional<std::string> trackOutputBusID(std::string_view trackID) const;
    std::vector<BusSend> trackSends(std::string_view trackID) const;
    // Display names of the tracks that output or send to the bus: MIDI tracks, then audio tracks.
    std::vector<std::string> trackNamesReferencing(std::string_view busID) const;
    std::optional<int64_t> autoBusColorIndex() const;
    std::optional<UUID> addBus(std::string_view name);
    bool renameBus(std::string_view busID, std::string_view name);
    // Refuses a bus that any track still outputs or sends to.
    bool removeBus(std::string_view busID);
    void clearBuses();
    // Absent bus id: the master.
    bool setTrackOutputBus(std::string_view trackID, const std::optional<std::string>& busID);
    bool setTrackSend(std::string_view trackID, std::string_view busID, float amount);
    bool removeTrackSend(std::string_view trackID, std::string_view busID);
    void setBusMuted(std::string_view busID, bool muted);
    void setBusSolo(std::string_view busID, bool solo);
    void setBusVolume(std::string_view busID, float volume);
    void setBusPan(std::string_view busID, float pan);

    // Insert chains. Structural edits push an undo step, realtime ones (one slot changed in place)
    // do not. Refusals are silent; append and insert return the slot's own id in every case.
    using EffectSlotChange = std::function<void(EffectSlot&)>;
    void setTrackEffects(int64_t trackIndex, std::vector<EffectSlot> effects);
    UUID addEffect(int64_t trackIndex, const EffectSlot& slot);
    UUID insertEffect(int64_t trackIndex, int64_t at, const EffectSlot& slot);
    void updateEffect(int64_t trackIndex, int64_t effectIndex, const EffectSlotChange& change);
    void removeEffect(int64_t trackIndex, int64_t at);
    void moveEffect(int64_t trackIndex, int64_t from, int64_t to);
    void setAudioEffects(int64_t audioTrackIndex, std::vector<EffectSlot> effects);
    UUID addAudioEffect(int64_t audioTrackIndex, const EffectSlot& slot);
    UUID insertAudioEffect(int64_t audioTrackIndex, int64_t at, const EffectSlot& slot);
    void updateAudioEffect(int64_t audioTrackIndex, int64_t effectIndex, const EffectSlotChange& change);
    void removeAudioEffect(int64_t audioTrackIndex, int64_t at);
    void moveAudioEffect(int64_t audioTrackIndex, int64_t from, int64_t to);
    void setMasterEffects(std::vector<EffectSlot> effects);
    UUID addMasterEffect(const EffectSlot& slot);
    void updateMasterEffect(int64_t effectIndex, const EffectSlotChange& change);
    void removeMasterEffect(int64_t at);
    void moveMasterEffect(int64_t from, int64_t to);
    void setBusEffects(std::string_view busID, std::vector<EffectSlot> effects);
    UUID addBusEffect(std::string_view busID, const EffectSlot& slot);
    void updateBusEffect(std::string_view busID, int64_t effectIndex, const EffectSlotChange& change);
    void removeBusEffect(std::string_view busID, int64_t at);
    void moveBusEffect(std::string_view busID, int64_t from, int64_t to);

    // The effect bus of a layered track: found, or made and fed by the parent's layers.
    std::optional<std::string> parentEffectBus(std::string_view trackID);
    bool migrateParentEffectsToBus(std::string_view trackID);
    std::optional<std::string> existingParentEffectBusID(std::string_view trackID) const;
    // The undo-less pieces: no snapshot, stamp or log entry (the caller's).
    std::optional<std::string> parentEffectBusCore(std::string_view trackID);
    void claimOwnerIfVacant(std::string_view busID, std::string_view trackID);
    void routeUnroutedLayers(const std::vector<UUID>& layerIDs, std::string_view busID);
    // === End of tracks and mixer ===================================================================

    // === Layered tracks: structure, groups, live values, monitoring, track and layer presets ===
    // (ArrangerAggregates.cpp, ArrangerAggregateGroups.cpp, ArrangerAggregatePresets.cpp,
    // ArrangerLayerPresets.cpp). A parent holds the blocks and lists its layers; a layer names its
    // parent, has no blocks and is never in `trackOrder`. Refusals change nothing: no undo step, no
    // publication, no log entry.

    // --- Structure ---
    // Trimmed name not blank, layer identifiers distinct and new to the document, every layer a
    // plain track.
    bool validateAggregate(const std::string& name, const std::vector<Track>& layers) const;
    // The new parent ("gm-0", the trimmed name, an automatic colour), appended with its layers.
    std::optional<Track> createAggregate(const std::string& name, const std::vector<Track>& layers);
    // The same without undo step, stamp, log entry or mute and solo reconciliation.
    std::optional<Track> createAggregate_noUndo(const std::string& name, const std::vector<Track>& layers);
    // Removes the parent, its listed layers and every track naming it as parent, with their rows
    // and automation; buses stay.
    bool deleteAggregate(const UUID& parentID);
    bool addLayer(const Track& layer, const UUID& parentID);
    // The layer as a plain track right after its former parent, holding a copy of its blocks.
    std::optional<Track> removeLayer(const UUID& layerID);
    // False for a track that is no layer or a filter equal to the stored one once normalised.
    bool setLayerFilter(std::string_view trackID, const std::optional<LayerFilter>& filter);
    // Blank scripts clear the stored ones; an absent pan keeps the stored pan.
    bool setLayerRouting(std::string_view trackID, const std::optional<LayerFilter>& filter,
                         const std::optional<std::string>& script, const std::optional<std::string>& ccScript,
                         std::optional<float> pan);
    // A parent answers itself, a layer its `aggregateID` (existing or not), a plain track nothing.
    std::optional<std::string> aggregateParentID(std::string_view trackID) const;
    std::optional<Track> aggregateParentTrack(const Track& track) const;
    // The parent, then its listed layers in document order; empty for anything but a parent.
    std::vector<std::string> aggregateGroupTrackIDs(const UUID& parentID) const;

    // --- Groups, live values, monitoring and audition ---
    // Called per group member (parent first) after a change, to reach the running engine at once.
    using GroupRuntimeApply = std::function<void(const std::string& trackID, bool value)>;
    // The parent and every listed layer take the value; no undo step.
    bool setAggregateMuted(const UUID& parentID, bool muted, const GroupRuntimeApply& runtimeApply = {});
    bool setAggregateSolo(const UUID& parentID, bool solo, const GroupRuntimeApply& runtimeApply = {});
    // A dragged fader or pan straight to the engine: a parent's layers get the value plus their
    // own, a layer the value plus its parent's, within the mixer's range. The document is kept.
    void applyLiveVolume(float volumeDb, std::string_view trackID, ArrangerPlayer& player) const;
    void applyLivePan(float pan, std::string_view trackID, ArrangerPlayer& player) const;
    // Parents stand for their layers; nothing when no track remains.
    std::optional<TrackMonitorPlan> monitorPlan(const std::vector<std::string>& selectedTrackIDs,
                                                const std::optional<std::string>& focusID) const;
    // Where recorded notes land: a layer's parent, else the track itself.
    std::optional<std::string> recordingTargetID(std::string_view trackID) const;

    // --- Track presets ---
    struct PresetLayerTracks {
        std::vector<Track> tracks;
        std::vector<std::string> fallbackLayerNames;
        bool operator==(const PresetLayerTracks&) const = default;
    };
    std::optional<TrackPreset> exportAggregatePreset(std::string_view trackID) const;
    // Fresh plain tracks, one per preset layer; the document is only read.
    PresetLayerTracks makeLayerTracks(const TrackPreset& preset) const;
    // A new aggregate at the end; the bar plays no part.
    std::optional<AggregatePresetApplyOutcome> applyAggregatePreset(const TrackPreset& preset, double atBar);
    // A new aggregate at a display position (clamped).
    std::optional<AggregatePresetApplyOutcome> applyAggregatePresetAtIndex(const TrackPreset& preset, int64_t atIndex);
    // New layers for an existing aggregate.
    std::optional<AggregatePresetApplyOutcome> applyAggregatePreset(const TrackPreset& preset,
                                                                    std::string_view replacingParentID);
    // Steps of larger edits: no undo step, stamp or log entry.
    void replaceAggregateLayers_noUndo(const TrackPreset& preset, const std::vector<Track>& layerTracks,
                                       const UUID& parentID);
    bool convertTrackToAggregate_noUndo(const TrackPreset& preset, const std::vector<Track>& layerTracks,
                                        std::string_view trackID);

    // --- Layer presets ---
    struct ResolvedPresetSound {
        std::string id;
        bool fellBack = false;
        bool operator==(const ResolvedPresetSound&) const = default;
    };
    // What the glide writer changed.
    struct GlideFieldDelta {
        bool enabledChanged = false;
        bool rangeChanged = false;
        bool runtimeChanged = false;
        bool operator==(const GlideFieldDelta&) const = default;
    };
    std::optional<LayerPreset> exportLayerPreset(std::string_view childID) const;
    // One undo step; the player hears of glide and load-time changes.
    std::optional<LayerPresetApplyOutcome> applyLayerPreset(const LayerPreset& preset, std::string_view toChildID);
    // "ext:" sounds as they are; library and embedded sounds; else "gm-0", fallen back.
    ResolvedPresetSound resolvePresetSoundID(const std::string& soundID) const;
    // The optional fields a preset carries, limited; absent fields leave the track alone.
    static GlideFieldDelta applyGlideFields(const LayerPreset& preset, Track& track);
    static bool applySoundInjectionFields(const LayerPreset& preset, Track& track);
    static bool applyVelocityResponseFields(const LayerPreset& preset, Track& track);
    // The track already holds what those writers would store.
    static bool glideFieldsMatch(const LayerPreset& preset, const Track& track);
    // === End of layered tracks =================================================================

    // === Track kinds and sound changes ========================================================
    // (ArrangerTrackKinds.cpp). A MIDI track is single, an aggregate parent or a layer; these
    // operations move a track between kinds or change a sound with respect to its kind. Tracks are
    // found by exact identifier text. Every change of kind or sound ends, after the document is
    // written, with `trackStructureChangedNotification` on the default notification centre, user
    // info {"trackID": identifier text, "object": the arranger}. Refusals change nothing.
    static constexpr const char* trackStructureChangedNotification = "arranger.trackStructureChanged";
    // One undo step; a layer stands for its parent. Nothing for an unknown schema (warned), a
    // preset without layers or with a blank name, or a missing track. An aggregate that already
    // carries the preset comes back as it is, without step or notification.
    std::optional<AggregatePresetApplyOutcome> applyPresetToTrack(const TrackPreset& preset, std::string_view trackID);
    // An aggregate gets its layers replaced, any other track becomes one; no undo step, stamp or log.
    void applyPresetToTrack_noUndo(const TrackPreset& preset, std::string_view trackID,
                                   const std::vector<Track>& layerTracks);
    // A layer's parent identifier (existing or not), any other track's own; nothing when unknown.
    std::optional<std::string> topLevelTrackID(std::string_view trackID) const;
    // A single track takes the sound (false when it already has it); an aggregate is scattered into
    // a single track with it. False for a layer, an empty sound or an unknown track.
    bool setTrackSound(std::string_view trackID, const std::string& soundID);
    // False for anything but a layer, an empty sound or the layer's current sound.
    bool setLayerSound(std::string_view trackID, const std::string& soundID);
    // The aggregate becomes a single track with the sound; its layers (listed or naming it as
    // parent) go with their automation, and it moves to its layers' common bus when they have
    // one. One undo step only when `undo` is true; no notification.
    bool scatterAggregateToSingle_noUndo(std::string_view trackID, const std::string& soundID, bool undo);
    // The one existing bus that the routed layers of the aggregate at `trackIndex` share.
    std::optional<std::string> parentBusOf(size_t trackIndex) const;
    // A single track becomes a parent at 0 dB and pan 0 over a layer carrying its former sound and
    // mix and an empty "gm-0" layer; the empty layer's identifier text.
    std::optional<std::string> convertTrackToAggregateAddingLayer(std::string_view trackID);
    void postTrackStructureChanged(const std::string& trackID);
    // Same length and, position by position, the same kind, values, mix and switch; slot
    // identifiers play no part.
    static bool effectChainsMatch(const std::vector<EffectSlot>& lhs, const std::vector<EffectSlot>& rhs);
    // === End of track kinds and sound changes =================================================

    // === Preset sets, preset-first track creation and demo bindings ============================
    // (ArrangerPresetSets.cpp, ArrangerPresetSetTracks.cpp, ArrangerPresetFirstCreation.cpp,
    // ArrangerDemoBindings.cpp). Presets come through the preset library; only schema version 1
    // is used. Every call plans first and is at most one undo step.

    // Re-voices every candidate track that a preset of the set covers (by its sound, then by its
    // base sound, then by instrument group). `trackIDs` nothing: every top-level, non-vocal track;
    // a layer selects its parent.
    PresetSetApplyOutcome applyPresetSet(const PresetSet& set, const PresetLibraryLookup& library,
                                         const std::optional<std::vector<std::string>>& trackIDs = std::nullopt);

    // What creating empty tracks from a preset set did; reasons are "notFound", "schema",
    // "invalid" and "aggregateRejected".
    struct PresetSetTrackCreateOutcome {
        struct Created {
            std::string trackID;
            std::string trackName;
            std::string presetID;
            std::string presetName;
            int64_t layerCount = 0;
            bool operator==(const Created&) const = default;
        };
        struct Skipped {
            std::string presetID;
            std::string reason;
            bool operator==(const Skipped&) const = default;
        };
        std::string setName;
        std::vector<Created> created;
        std::vector<Skipped> skipped;
        std::vector<std::string> fallbackLayerNames;

        bool isNoOp() const { return created.empty(); }
        bool operator==(const PresetSetTrackCreateOutcome&) const = default;
    };
    // One new empty aggregate per usable preset (each identifier once), appended in the given order.
    PresetSetTrackCreateOutcome createEmptyTracks(const PresetSet& set, const std::vector<std::string>& presetIDs,
                                                  const PresetLibraryLookup& library);

    // The track that was added, and the preset it was built from when the preset path was taken.
    struct PreferredTrackCreation {
        Track track;
        std::optional<TrackPreset> preset;

        bool usedPreset() const { return preset.has_value(); }
        bool operator==(const PreferredTrackCreation&) const = default;
    };
    // The library's first preset mapping the sound (user, cloud, then factory), loaded; nothing
    // when switched off, when none maps the sound or when it does not load.
    std::optional<TrackPreset> preferredPreset(const std::string& soundID, const PresetLibraryLookup& library,
                                               bool enabled) const;
    // A new aggregate from the preferred preset when it applies, otherwise a plain track.
    PreferredTrackCreation addTrackPreferringPreset(const std::string& soundID, const std::string& name,
                                                    const PresetLibraryLookup& library, bool presetFirst);

    // Why demo bindings could not be materialised.
    class DemoMaterializeError : public Error {
    public:
        enum class Case { trackIndexOutOfRange, convertFailed };
        static DemoMaterializeError trackIndexOutOfRange(int64_t index);
        static DemoMaterializeError convertFailed(const std::string& trackID);
        Case kind() const { return kind_; }
        int64_t index() const { return index_; }
        const std::string& trackID() const { return trackID_; }
        // "trackIndexOutOfRange(3)", "convertFailed(\"…\")".
        std::string describe() const override;

    private:
        DemoMaterializeError(Case kind, int64_t index, std::string trackID, const std::string& message);
        Case kind_;
        int64_t index_ = 0;
        std::string trackID_;
    };
    using PresetLoader = std::function<TrackPreset(const std::string& presetID)>;
    // Each bound track (by position in `tracks`, ascending) becomes an aggregate built from its
    // preset and keeps its volume and pan. Done on a private arranger without history; the
    // arrangement is replaced only when every binding succeeds. Throws DemoMaterializeError or
    // the loader's own error.
    static void materializeDemoBindings(Arrangement& arrangement, const std::map<int64_t, std::string>& bindings,
                                        const PresetLoader& loader);
    // === End of preset sets, preset-first track creation and demo bindings =====================

    // --- Engine reconciliation ---------------------------------------------------------------
    // Signature texts of what the engine mirrors; equal values give equal texts. A chain's text
    // covers each slot's kind, identity, switch, mix and values, so that a restored document
    // whose slots differ only in values still reaches a playing engine.
    static std::string effectChainSignature(const std::vector<EffectSlot>& effects);
    static std::string sendSignature(const std::vector<BusSend>& sends);
    static std::string mixRuntimeSignature(const Arrangement& arrangement);
    static std::string routingStructureSignature(const Arrangement& arrangement);
    static std::map<std::string, TrackRouting> trackRoutesSnapshot(const Arrangement& arrangement);

    // Pushes the per-track insert chains whose signature changed.
    void reconcileEffectChains(ArrangerPlayer& player);
    // Volumes, pans, bus values, master level and mute, monitor modes; prunes stale entries.
    void syncMixToPlayer();
    // Every MIDI track's sound to the engine.
    void syncUserInstrumentsToPlayer(ArrangerPlayer& player);
    void reconcileMonitorLayerFilters(ArrangerPlayer& player);
    // A layered parent's existing layers, or a layer alone; nothing for a plain or unknown track.
    std::optional<AuditionTargetPlan> auditionTarget(std::string_view trackID) const;

    // Per MIDI track (aggregate parents left out): volume in dB or pan, a layer adding its
    // parent's value within the mixer's range.
    std::map<std::string, float> trackMixMap(bool volume) const;

    const std::map<std::string, std::string>& effectChainSignatures() const { return effectChainSignatures_; }
    const std::string& lastMixRuntimeSignature() const { return lastMixRuntimeSignature_; }
    const std::string& lastRoutingStructureSignature() const { return lastRoutingStructureSignature_; }

    // === Starting playback and the mixdown request (the document is only read) ==============
    struct PlayOutcome {
        bool ok = true;
        double totalBars = 8;
        double tempo = 120;
        bool operator==(const PlayOutcome&) const = default;
    };
    // Stops a playing engine, then hands it the timeline, the per-track maps, the effect chains, a
    // content provider, the loop region and the audio tracks, and starts it from `startBar`. An
    // audition plays its track with the snapshot's blocks (and, when the track has effects of its
    // own, the snapshot's effects). Nothing when neither the engine nor the audio started;
    // otherwise the tempo and the song length in bars (at least 8).
    std::optional<PlayOutcome> performPlay(double startBar, ArrangerPlayer& player,
                                           const std::optional<TrackAudition>& audition = std::nullopt,
                                           const std::shared_ptr<PreparedPlayback>& preparedAudio = nullptr);
    // Per MIDI track, by identifier text: General MIDI program, instrument display name, drum flag
    // (drum tracks only), sound identifier (plus "__chord__" for the chord track's sound) and
    // saved plug-in state (tracks that have one).
    std::map<std::string, uint8_t> customTrackPrograms() const;
    std::map<std::string, std::string> trackInstrumentMap() const;
    std::map<std::string, bool> drumTrackFlags() const;
    std::map<std::string, std::string> trackSoundIDMap() const;
    std::map<std::string, std::vector<uint8_t>> trackInstrumentStatesMap() const;

    // The shared SFZ index's file for an instrument code, program and bank.
    static MixdownRequest::SFZAssetResolver defaultSFZAssetResolver();
    // The complete input of an offline render of the open document. Runtime volumes and pans are
    // laid over the document's unclamped; the voice limit falls back to the attached engine's,
    // else 256, and is held within 64...256.
    MixdownRequest makeMixdownRequest(
        const MixdownRequest::SFZAssetResolver& sfzAssetResolver = defaultSFZAssetResolver(), float sfizzGain = 1.0f,
        const std::optional<std::filesystem::path>& projectRoot = std::nullopt,
        const std::map<std::string, float>& runtimeVolumes = {}, const std::map<std::string, float>& runtimePans = {},
        std::optional<int64_t> voiceLimit = std::nullopt) const;

    // --- Row heights (document data, no undo step) -------------------------------------------
    static constexpr const char* masterRowID = "__master";
    using RowHeightFallback = std::function<double(TrackRowHeightKind)>;
    // MIDI track, audio track, bus, then "__master"; nothing for any other identifier.
    std::optional<TrackRowHeightKind> rowHeightKind(std::string_view rowID) const;
    // The stored height, else `fallback`'s, clamped to the row's kind.
    std::optional<double> resolvedRowHeight(std::string_view rowID, const RowHeightFallback& fallback) const;
    void adjustRowHeight(std::string_view rowID, double delta, const RowHeightFallback& fallback);
    // Stores the default height (the row keeps a stored height).
    void resetRowHeight(std::string_view rowID);
    // Stored heights only, rounded to whole points.
    void scaleAllRowHeights(double factor);

    // --- Creative brief, session state and takes ---------------------------------------------
    // The document with its undo history; labels are not carried.
    struct SessionState {
        Arrangement arrangement;
        UndoStack::State undo;
    };
    // No undo step; nothing happens when the brief equals the stored one in every field.
    void setCreativeBrief(const std::optional<CreativeBrief>& brief);
    // A copy passed through `externalStateCapture`; the live document is not touched.
    SessionState exportSessionState() const;
    // No undo step; the history comes back labelled "restored" and stamped with the document's
    // world token, and the engine's mute and solo sets follow the imported document.
    void importSessionState(const SessionState& state);
    // One undoable step; false (and nothing called or changed) when the take cannot be read.
    bool restoreTakeSnapshot(const UUID& takeID, const std::filesystem::path& projectRoot,
                             const std::function<void()>& willReplace = {});

    // --- MIDI export ------------------------------------------------------------------------
    // Half-open range of absolute ticks.
    struct TickRange {
        uint32_t lower = 0;
        uint32_t upper = 0;
    };
    // Format 1 at 480 ticks per quarter: a tempo track, then one track per switched-on MIDI track
    // with blocks. Written atomically, so a failed export leaves an existing file as it was.
    // Throws MIDIExportError when no track has a block, FileError when the write fails.
    void exportMIDI(const std::filesystem::path& path, std::optional<TickRange> region = std::nullopt);
    // The whole song's export bytes; nothing (and an error log line) when there is nothing.
    std::optional<std::vector<uint8_t>> exportData();
    // The header and the tempo track; the time signatures are not written.
    static std::vector<uint8_t> emptyFormat1MIDI(uint16_t tpq, const std::vector<TempoSlot>& tempos,
                                                 const std::vector<TimeSignatureSlot>& timeSignatures);
    // One format-0 file per MIDI track with blocks (the audition's snapshot blocks standing in for
    // its track's), by track identifier.
    std::map<std::string, std::vector<uint8_t>> previewPerTrackMIDI(const std::optional<TrackAudition>& audition) const;

private:
    // One open assistant turn: where the push count stood when it began, and the pushes made
    // since inside an OutsideEditScope.
    struct OpenTurn {
        uint64_t pushMark = 0;
        std::vector<uint64_t> outside;
    };

    void publish(Arrangement next);
    // What follows every store of the document: the embedded-sound hook, then the engine.
    void afterStore();
    void reconcileEngine(ArrangerPlayer& player);
    void attachEngine(ArrangerPlayer& player);
    // The master chain and level have no place in the mix or routing texts of their own.
    void reconcileMaster(ArrangerPlayer& player);
    // Sounds only for the tracks whose sound or load-time settings changed since the last push.
    void syncChangedInstruments(ArrangerPlayer& player);
    // Copies the document, lets `change` edit the copy and publishes it. Without value observers
    // the change is made in place after the will-change signal.
    void assign(const std::function<void(Arrangement&)>& change);
    void stampModified();
    // Every undo push of the arranger goes through here.
    void recordUndo(const std::string& label);
    // Folds each run of the turn's own steps into one step and keeps the outside steps between
    // them; a run that changed nothing but the edit stamp is dropped. True when the newest step is
    // then the turn's.
    bool foldTurn(const OpenTurn& turn);
    // Before a store while a turn is open: unless the newest step is the storing author's own and
    // nothing waits to be redone, pushes one, so the change belongs to that author's step and
    // neither another author's undo nor a stale redo can take it. A store that changes nothing but
    // the edit stamp pushes none: its step would undo nothing and cost the redo.
    void claimStepBeforeStore(const Arrangement& next);
    // Whether a store now would first push a step (see above), whatever it changes.
    bool storeNeedsOwnStep() const;
    // After the step pushed as `serial` was dropped: its cleared redo side comes back when the
    // step was the newest, nothing waits to be redone and the document is what the step led from.
    void giveBackClearedRedo(uint64_t serial, const Arrangement& stepSnapshot);
    // Onto an empty redo side: `side`, less the steps of other authors it no longer changes but
    // for those a take-back kept as their author was told of them.
    void giveBackRedo(UndoStack::RedoSide side);
    // Drops from `acknowledgedSteps_` the steps history no longer holds.
    void forgetAcknowledgedStepsGone();
    // Before a store: each open edit scope that has not stored yet keeps the document as it is.
    void keepDocumentForEditScopes();
    // The end of an edit scope: drops the steps pushed after `mark` that changed nothing.
    void endEditScope(const EditScope& scope);
    std::optional<std::string> stepBack(bool forward, const char* logLabel);
    void propagateParentMuteSolo(const UUID& parentID, const std::vector<UUID>& layerIDs);
    double chordTick(double bar) const;
    std::optional<double> storedHeight(TrackRowHeightKind kind, std::string_view rowID) const;
    void setRowHeight(std::string_view rowID, TrackRowHeightKind kind, double height);
    std::vector<uint8_t> buildExportMIDI(std::optional<TickRange> region) const;
    static std::vector<uint8_t> injectTrack(std::vector<uint8_t> file, const std::vector<uint8_t>& trackData);

    // --- Blocks, block lists and track removal (private helpers) ---
    // Marks these tracks' audition override entries stale while an audition runs.
    void invalidateAuditionTracks(const std::set<std::string>& trackIDs);
    // Notes, sections: shared steps of the edits above.
    NoteEditor::EditResult applyNotes(const std::string& trackID, const std::vector<NoteEditor::NoteInput>& inputs,
                                      bool coalesce);
    bool trackIsAnnotated(size_t trackIndex) const;
    // Sets every named block to `targetOf` its transposition, one publication per change.
    BlockTransposeSetReceipt transposeBlocks(const std::set<std::string>& ids,
                                             const std::function<int64_t(int64_t)>& targetOf, const char* label);
    // Undo push, then the log entry, both before a tempo, time-signature or key change.
    void openTimingEdit(const std::string& label);
    // Undo push and log, the change, the optional re-sort, the stamp and the log again.
    void sectionEdit(const std::string& label, bool resort, const std::function<void(Arrangement&)>& change);
    // The write-back of an automation edit: the owner's list (removed when empty), log, stamp.
    void writeAutomationLanes(const std::string& trackID, std::vector<AutomationLane> lanes, const std::string& label);
    // --- Tracks and mixer helpers ---
    // Locates a chain inside a document; nullptr when the target does not resolve.
    using EffectChainLocator = std::function<std::vector<EffectSlot>*(Arrangement&)>;
    bool trackIDExists(std::string_view trackID) const;
    bool mutateAnyTrack(std::string_view trackID, const std::function<void(Track&)>& midi,
                        const std::function<void(AudioTrackItem&)>& audio);
    // Snapshot (undoable edits only), change, stamp, log.
    void commitMixerEdit(bool undo, const std::string& label, const std::function<void(Arrangement&)>& change);
    bool midiChainWritable(int64_t trackIndex, bool allowClear) const;
    // `accepts` sees the chain as stored; a refused edit changes nothing.
    void editEffectChain(const EffectChainLocator& locate, bool structural,
                         const std::function<bool(const std::vector<EffectSlot>&)>& accepts,
                         const std::function<void(std::vector<EffectSlot>&)>& change);
    // The edits every kind of chain offers, over one locator.
    void replaceChain(const EffectChainLocator& locate, std::vector<EffectSlot> effects);
    void appendToChain(const EffectChainLocator& locate, const EffectSlot& slot);
    void insertIntoChain(const EffectChainLocator& locate, int64_t at, const EffectSlot& slot);
    void updateChainSlot(const EffectChainLocator& locate, int64_t effectIndex, const EffectSlotChange& change);
    void removeChainSlot(const EffectChainLocator& locate, int64_t at);
    void moveChainSlot(const EffectChainLocator& locate, int64_t from, int64_t to);
    void notifySoundInjectionChanged(std::string_view trackID);
    void notifyGlideChanged(std::string_view trackID, bool runtime);
    template <class Value> void storeGlideSetting(std::string_view trackID, bool refusedForPlugin, bool undo,
                                                  bool runtime, Value Track::*field, Value value);
    std::string trackDisplayName(const Track& track) const;
    // --- Layered-track helpers ---
    // A track record as its parent holds it as a layer: no layers or blocks of its own.
    static Track preparedLayer(Track layer, const UUID& parentID);
    bool mutateAggregateGroup(const UUID& parentID, const std::function<void(Track&)>& change);
    void applyLiveValue(float value, std::string_view trackID, bool volume, ArrangerPlayer& player) const;
    // The preset's volume and pan on the parent at `index`, clamped, one publication each.
    void applyPresetParentMix(size_t index, const TrackPreset& preset);
    // Admission, fallback report and undo label of one way of applying a track preset.
    struct AggregatePresetWay {
        const char* refusalTag;
        const char* refusalEnding;
        const char* fallbackPrefix;
        const char* label;
    };
    static bool admitsAggregatePreset(const TrackPreset& preset, const AggregatePresetWay& way);
    static void reportPresetFallbacks(const std::vector<std::string>& names, const AggregatePresetWay& way);
    // What writing a layer preset changed that the engine hears of directly.
    struct LayerWriteChanges {
        GlideFieldDelta glide;
        bool soundInjection = false;
    };
    // The layer write with an already resolved sound. A fresh layer takes the preset's name as
    // written; an existing one only a name that is not blank, trimmed.
    // The export rule of one layer track.
    static LayerPreset layerPresetOf(const Track& track);
    static LayerWriteChanges writeLayerPreset(const LayerPreset& preset, const std::string& soundID, Track& track,
                                              bool existingLayer);

    // --- Track kinds (private helpers) ---
    // The aggregate already holds what applying the preset with these layer tracks would store.
    bool aggregateMatchesPreset(const Track& aggregate, const TrackPreset& preset,
                                const std::vector<Track>& layerTracks) const;
    // A parent's layer tracks: the listed ones and every track naming it as parent.
    std::set<UUID> layerTrackIDsOf(const Track& parent) const;
    // Removes these tracks and the automation stored under their identifiers; no undo step.
    void removeTracksWithAutomation(const std::set<UUID>& ids);

    // --- Track versions and recorded MIDI (private helpers) ---
    // Saved versions stand outside the edit history: a save or a rename goes into every copy of
    // the document that history keeps (both sides, the redo sides an open turn set aside, the
    // documents open edit scopes compare with), so that no undo, redo or take-back brings back a
    // list without it and no step counts it as a change. Deleting and switching are steps of
    // their own and move the list with history.
    void keepVersionEditInHistory(const UUID& trackID, const std::function<void(std::vector<TrackVersion>&)>& edit);
    // `before` with the version lists `after` has for the tracks both hold: taking a change back
    // leaves the versions saved meanwhile as they are.
    static Arrangement withVersionListsOf(Arrangement before, const Arrangement& after);
    // Whether `after` holds another version list than `before` for a track both hold.
    static bool versionListsDiffer(const Arrangement& before, const Arrangement& after);
    TrackSnapshot captureTrackSnapshot(size_t trackIndex) const;
    struct RecordingTarget {
        std::string trackID;
        size_t trackIndex = 0;
        double startTick = 0;
    };
    // The track receiving the pass and its start; nothing when nothing would be placed.
    std::optional<RecordingTarget> recordingTarget(const std::string& trackID, const std::vector<MIDINote>& notes,
                                                   const std::vector<MIDICCEvent>& ccEvents, double atBar) const;

    Arrangement arrangement_;
    std::vector<MutationLogEntry> mutationLog_;
    UndoStack undoStack_;
    std::shared_ptr<ArrangementEditor> arrangementEditor_;
    int64_t aiTurnDepth_ = 0;
    std::vector<OpenTurn> openTurns_;
    int64_t outsideEditDepth_ = 0;
    // Open edit scopes, innermost last.
    std::vector<EditScope*> editScopes_;
    bool steppingBack_ = false;
    bool amending_ = false;
    bool stepClaimed_ = false;
    // By undo push count: the redo side that a push made while a turn or an edit scope was open
    // cleared, for `takeBackChanges`, `foldTurn` or the scope's end to give back.
    std::map<uint64_t, UndoStack::RedoSide> clearedRedos_;
    // Steps (push counts) a take-back kept because they wrote what it took back: they stay, also
    // where they now change nothing.
    std::set<uint64_t> acknowledgedSteps_;
    // See `othersWroteControllerPoint`; forgotten once no turn is open.
    std::set<std::tuple<std::string, uint8_t, uint32_t>> othersControllerPoints_;
    uint64_t stores_ = 0;
    std::weak_ptr<ArrangerPlayer> mixPlayer_;
    std::map<std::string, std::string> effectChainSignatures_;
    std::string lastMixRuntimeSignature_;
    std::string lastRoutingStructureSignature_;
    std::string lastMasterChainSignature_;
    std::optional<std::pair<float, bool>> lastMasterLevel_;
    // Per track: the sound and load-time settings last handed to the engine.
    std::map<std::string, std::pair<std::string, SoundLoadInjection>> pushedInstruments_;
    Subject<void> objectWillChange_;
    Subject<Arrangement> arrangementStream_;
    // Non-owning handle whose weak copies let hooks outlive the arranger safely.
    std::shared_ptr<Arranger> self_;
};

}  // namespace qarn
