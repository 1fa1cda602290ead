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
#include <vector>
#include <utility>

#include "arranger/ArrangementEditor.h"
#include "arranger/ArrangerDocument.h"
#include "arranger/ArrangerPlayer.h"
#include "arranger/AuditionTargetPlan.h"
#include "model/catalogue/Sound.h"
#include "model/document/Arrangement.h"
#include "model/settings/AutoColorScheme.h"
#include "model/settings/TrackRowHeightPolicy.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Subject.h"
#include "platform/Subscription.h"
#include "platform/UUID.h"
#include "storage/UndoStack.h"

namespace qarn {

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
// no undo step, no publication, no log entry.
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

    // --- Undo, redo and assistant turns ----------------------------------------------------
    void undo();
    void redo();
    std::optional<std::string> undoReportingAction();
    std::optional<std::string> redoReportingAction();
    // The number of undo steps held before the turn's own snapshot.
    int64_t beginAITurn();
    void finishAITurn(int64_t preDepth, bool applied);
    // No undo step; the stacks stay as they are.
    void replaceArrangement(Arrangement next);
    // Undo pushes ever made, also those evicted or dropped since: a mark to count one edit's pushes.
    uint64_t undoPushCount() const { return undoStack_.pushCount(); }

    // --- Mute and solo ---------------------------------------------------------------------
    // New layers inherit a muted or soloed parent; then the attached engine gets the whole map.
    void reconcileMuteSoloAfterStructureChange(const std::optional<UUID>& parentID,
                                               const std::vector<UUID>& newLayerIDs);
    SoloMuteStateMap soloMuteStateMap() const;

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
    // One open assistant turn: where the push count stood when it began, and the steps that
    // undo, redo and inner turns took off or put back since.
    struct OpenTurn {
        uint64_t pushMark = 0;
        int64_t adjustment = 0;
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
    // Steps the open turn holds on the undo side, its own snapshot included.
    int64_t stepsSince(const OpenTurn& turn) const;
    void adjustOpenTurns(int64_t delta);
    std::optional<std::string> stepBack(bool forward, const char* logLabel);
    void propagateParentMuteSolo(const UUID& parentID, const std::vector<UUID>& layerIDs);
    double chordTick(double bar) const;
    std::optional<double> storedHeight(TrackRowHeightKind kind, std::string_view rowID) const;
    void setRowHeight(std::string_view rowID, TrackRowHeightKind kind, double height);
    std::vector<uint8_t> buildExportMIDI(std::optional<TickRange> region) const;
    static std::vector<uint8_t> injectTrack(std::vector<uint8_t> file, const std::vector<uint8_t>& trackData);

    Arrangement arrangement_;
    std::vector<MutationLogEntry> mutationLog_;
    UndoStack undoStack_;
    std::shared_ptr<ArrangementEditor> arrangementEditor_;
    int64_t aiTurnDepth_ = 0;
    std::vector<OpenTurn> openTurns_;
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
