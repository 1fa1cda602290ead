#pragma once
// Performs the agent methods against the open project, on the main thread. The request pipeline
// has already authenticated the caller and checked scope, destructive permission and write gate.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/executor/AgentProjectLifecycle.h"
#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentClient.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/server/AgentCommandExecuting.h"
#include "audio/playback/AgentPlaybackEngine.h"
#include "platform/Date.h"

namespace qarn {

class Arranger;
class PresetLibrary;
class SettingsStore;
struct Arrangement;
struct Chord;
struct SectionMarker;
struct TimeSignatureSlot;
class UUID;
class VocalSynthViewModel;

// One stem that export_stems writes: a track, the name its file takes and what kind it is
// ("midi", "vocal", "layer" or "audio").
struct AgentStemTarget {
    std::string id;
    std::string name;
    std::string kind;
    bool operator==(const AgentStemTarget&) const = default;
};

// The request's params and the readers every method shares. A member that is absent or null is
// not given; one of another kind than the reader's is refused with invalid_params naming the key,
// so that a mistyped option never passes for a missing one.
struct AgentParams {
    std::optional<AgentJSONValue> raw;
    // Where these params sit in the request ("notes[2]"), for messages; empty at the top.
    std::string at;

    AgentParams() = default;
    AgentParams(std::optional<AgentJSONValue> raw, std::string at = {}) : raw(std::move(raw)), at(std::move(at)) {}

    // Refuses params that are given but are no object (an array, a string...).
    void requireObjectOrNothing() const;
    // The member under `key`; nothing when it is absent or null.
    const AgentJSONValue* member(std::string_view key) const;
    // The member when it is given, of `kind`. A boolean is no number: `true` for a bar or a count
    // is a mistake, not a 1.
    const AgentJSONValue* given(std::string_view key, AgentJSONValue::Kind kind) const;
    // The number a value holds, only when it is a JSON number.
    static std::optional<double> number(const AgentJSONValue& value);
    // Its integer reading (halves away from zero), only for a JSON number within 64 bits.
    static std::optional<int64_t> integer(const AgentJSONValue& value);
    std::optional<bool> optionalBool(std::string_view key) const;
    // A non-empty string, as given (not trimmed); otherwise invalid_params naming the key.
    std::string string(std::string_view key) const;
    // A string trimmed of white space and line breaks; nothing when not given or blank.
    std::optional<std::string> optionalString(std::string_view key) const;
    // A record's name as it is stored (`RecordName::withoutControls`); one longer than a record
    // keeps is refused naming the key, never cut. Nothing when not given or blank.
    std::optional<std::string> optionalName(std::string_view key) const;
    // The same, required: a missing one as `string` refuses it, a blank one as empty.
    std::string name(std::string_view key) const;
};

// The number under the first of the keys that is given.
std::optional<double> aliasDouble(const AgentParams& params, std::initializer_list<std::string_view> keys);
// The same for an integer reading (halves rounded away from zero); beyond 64 bits is refused.
std::optional<int64_t> aliasInt(const AgentParams& params, std::initializer_list<std::string_view> keys);

class AgentCommandExecutor : public AgentCommandExecuting {
public:
    using Outcome = AgentCommandExecuting::Outcome;

    using ProjectRootProvider = std::function<std::optional<std::filesystem::path>()>;
    using Clock = std::function<Date()>;
    using MonotonicNow = std::function<uint64_t()>;
    using TransportBridgeProvider = std::function<std::shared_ptr<AgentTransportBridge>()>;
    // The preset library, obtained anew for each request that needs it.
    using PresetLibraryProvider = std::function<std::shared_ptr<const PresetLibrary>()>;

    AgentCommandExecutor(std::shared_ptr<Arranger> arranger, std::shared_ptr<AgentPlaybackEngine> player,
                         ProjectRootProvider projectRootProvider, Clock clock = {}, MonotonicNow monotonicNow = {},
                         TransportBridgeProvider transportBridge = {},
                         std::shared_ptr<AgentProjectLifecycleHost> projectLifecycle = {},
                         std::weak_ptr<SettingsStore> settingsStore = {}, PresetLibraryProvider presetLibrary = {});

    // Sets the undo label to the method's wire name for the whole call and puts the previous
    // label back on every way out. Throws AgentAPIError unchanged.
    Outcome execute(AgentAPIMethod method, const std::optional<AgentJSONValue>& params, const AgentClient& client);
    // The request pipeline's form: `completion` runs inline with the outcome or the exception the
    // method threw, except for the exports that render (export_mix, export_stems), which answer
    // once their files are complete, or once `cancellation` has stopped their render. Those two
    // have no synchronous form: `execute` above refuses them with std::logic_error.
    void execute(AgentAPIMethod method, const std::optional<AgentJSONValue>& params, const AgentClient& client,
                 const AgentRequestCancellation& cancellation, Completion completion) override;

    std::optional<double> frozenPlayheadTick;

    const std::shared_ptr<Arranger>& arranger() const { return arranger_; }
    const std::shared_ptr<AgentPlaybackEngine>& player() const { return player_; }
    const std::shared_ptr<AgentProjectLifecycleHost>& projectLifecycle() const { return projectLifecycle_; }

    // --- Shared operations --------------------------------------------------------------------
    AgentJSONValue::Object undoStateFields() const;
    // `RecordName::cleaned`; the fallback when the name is absent or nothing is left of it.
    static std::string sanitizedName(const std::optional<std::string>& name, std::string_view fallback);
    // Always finite: clips whose length or rate is not usable end where they start.
    static double totalBars(const Arrangement& arrangement);
    static AgentAPIError pathError(const std::exception& error, std::string_view path);
    // A shell failure as the agent sees it.
    static AgentAPIError projectFileError(const std::exception& error);
    double currentPlayheadTick() const;
    static AgentJSONValue::Object positionFields(double tick, const Arrangement& arrangement);
    // Half away from zero to 4 decimals; non-finite values are left as they are.
    static double rounded4(double value);

    // --- Handlers -----------------------------------------------------------------------------
    Outcome ping() const;
    Outcome getVersion() const;
    Outcome getCapabilities(const AgentClient& client) const;
    Outcome queryState() const;
    Outcome getTransport() const;
    Outcome listNotes(const AgentParams& params) const;

    // --- Song structure, markers, exports, project files, snapshots, transport ----------------
    // A chord name such as "Am7" or "C/G"; nothing when it is not one.
    static std::optional<Chord> parseChordName(std::string_view text);
    // The section's object; {"id": null, "name": null} for none.
    static AgentJSONValue sectionPayload(const SectionMarker* section,
                                         const std::vector<TimeSignatureSlot>& timeSignatures);
    static AgentJSONValue projectSnapshotPayload(const AgentProjectSnapshot& snapshot);
    // An undo label as the agent method that would have made it.
    static std::string actionLabel(std::string_view label);
    // The whole bar in which the last content ends; at least 1.
    static double projectTailBar(const Arrangement& arrangement);

    Outcome addSection(const AgentParams& params);
    Outcome updateSection(const AgentParams& params);
    Outcome removeSection(const AgentParams& params);
    Outcome clearSections();
    Outcome setChords(const AgentParams& params);
    Outcome listMarkers() const;
    Outcome addMarker(const AgentParams& params);
    Outcome renameMarker(const AgentParams& params);
    Outcome deleteMarker(const AgentParams& params);
    Outcome exportMidi(const AgentParams& params, const AgentClient& client);
    // --- Audio exports (AgentAudioExportMethods.cpp) ------------------------------------------
    // Each checks every parameter before it returns; a refusal is thrown, anything later (the
    // render, the writes) reaches `completion` on the main loop. Files are written off the main
    // loop. Once the host gives up on the request nothing more is written: the render or the write
    // stops and the export ends with an error, its destination as it was. A client that has gone
    // ends an export only before its render has begun; later the export runs to its end, places
    // its files and says in the log where they are.
    void exportMix(const AgentParams& params, const AgentClient& client, const AgentRequestCancellation& cancellation,
                   Completion completion);
    void exportStems(const AgentParams& params, const AgentClient& client, const AgentRequestCancellation& cancellation,
                     Completion completion);
    void exportAudioClip(const AgentParams& params, const AgentClient& client,
                         const AgentRequestCancellation& cancellation, Completion completion);
    // MIDI tracks in list order without aggregate parents, then audio tracks.
    static std::vector<AgentStemTarget> stemTargets(const Arrangement& arrangement);
    // A track name as the part of a stem's file name: trimmed, separators and line breaks made
    // "-", "Track" when blank, at most 60 characters.
    static std::string stemFileName(std::string_view name);
    Outcome saveProjectAs(const AgentParams& params, const AgentClient& client);
    Outcome exportPackage(const AgentParams& params, const AgentClient& client);
    Outcome newProject();
    Outcome openProject(const AgentParams& params);
    Outcome openPackage(const AgentParams& params);
    Outcome restoreBackup(const AgentParams& params);
    Outcome saveSnapshot(const AgentParams& params);
    Outcome listSnapshots() const;
    Outcome restoreSnapshot(const AgentParams& params);
    Outcome deleteSnapshot(const AgentParams& params);
    Outcome transport(const AgentParams& params);
    Outcome undo();
    Outcome redo();
    Outcome clearHistory();
    Outcome setLoop(const AgentParams& params);
    Outcome setMetronome(const AgentParams& params);
    // --- Imports (AgentImportMethods.cpp) -----------------------------------------------------
    Outcome importMidi(const AgentParams& params);
    // The client plays no part; the inbox passes one of its own.
    Outcome importAudio(const AgentParams& params, const AgentClient& client);
    // --- Track and note edits, track versions (AgentTrack*Methods.cpp, AgentNoteEditMethods.cpp) ---
    // A MIDI track, or failing that an audio track, with exactly this identifier text.
    static bool trackExists(std::string_view trackID, const Arrangement& arrangement);
    struct RemovedTracks {
        std::vector<std::string> midi;
        std::vector<std::string> audio;
    };
    // Removes the tracks in one step and reports every identifier that went, layers included.
    RemovedTracks removeAndReport(const std::vector<std::string>& ids);
    Outcome deleteTrack(const AgentParams& params);
    Outcome deleteTracks(const AgentParams& params);
    Outcome clearProject();
    Outcome clearNotes(const AgentParams& params);
    Outcome deleteNotes(const AgentParams& params);
    Outcome updateNotes(const AgentParams& params);
    Outcome renameTrack(const AgentParams& params);
    Outcome setBlockMute(const AgentParams& params);
    // A required string parsed as a UUID, either case.
    static UUID uuid(const AgentParams& params, std::string_view key);
    // Control characters as blanks, trimmed; blank becomes nothing; more than 120 characters is
    // refused.
    static std::optional<std::string> validatedVersionName(const std::optional<std::string>& name);
    // Control characters as blanks, trimmed; blank or more than 120 characters is refused.
    static std::string requiredVersionName(std::string_view name);
    Outcome listTrackVersions(const AgentParams& params) const;
    Outcome createTrackVersion(const AgentParams& params);
    Outcome switchTrackVersion(const AgentParams& params);
    Outcome renameTrackVersion(const AgentParams& params);
    Outcome deleteTrackVersion(const AgentParams& params);
    // --- Track creation, instruments, notes, tempo, time signature and key --------------------
    Outcome createTrack(const AgentParams& params);
    Outcome setInstrument(const AgentParams& params);
    Outcome convertTrackSound(const AgentParams& params);
    Outcome renderVocal(const AgentParams& params);
    Outcome addNotes(const AgentParams& params);
    Outcome setTempo(const AgentParams& params);
    Outcome setTimeSignature(const AgentParams& params);
    Outcome setKey(const AgentParams& params);
    // The furthest position an agent may name, 0-based, on the project's time signatures: far
    // past any song, and near enough that the ticks, seconds and frames derived from it stay
    // exact. A position or range end beyond it is refused, whatever the method.
    static constexpr double maxPositionBar = 10000;
    // Refuse a bar, or a tick over `timeSignatures`, beyond maxPositionBar (or not a number),
    // with invalid_params on `field`.
    static void checkPositionBar(double bar, std::string_view field);
    static void checkPositionTick(double tick, const std::vector<TimeSignatureSlot>& timeSignatures,
                                  std::string_view field);
    // The requested position in bars, from "bar" or from "tick" over `timeSignatures`; nothing
    // when neither is given.
    static std::optional<double> positionBar(const AgentParams& params,
                                             const std::vector<TimeSignatureSlot>& timeSignatures);
    // One of the 17 key names in its canonical spelling; otherwise invalid_params on "key".
    static std::string normalizedKey(std::string_view key);
    // "major" or "minor"; nothing when absent or blank; otherwise invalid_params on "mode".
    static std::optional<std::string> normalizedMode(const std::optional<std::string>& mode);
    // --- Mixer, routing, buses and sends; effect and sound discovery --------------------------
    Outcome setTrackMixer(const AgentParams& params);
    Outcome setTrackOutput(const AgentParams& params);
    Outcome addBus(const AgentParams& params);
    Outcome removeBus(const AgentParams& params);
    Outcome setSend(const AgentParams& params);
    Outcome removeSend(const AgentParams& params);
    Outcome listEffectTypes(const AgentParams& params) const;
    Outcome listSounds(const AgentParams& params) const;
    // --- Layered tracks, effect chains and track presets -----------------------------------------
    Outcome addLayer(const AgentParams& params);
    Outcome removeLayer(const AgentParams& params);
    Outcome detachLayer(const AgentParams& params);
    Outcome setLayerFilter(const AgentParams& params);
    Outcome saveAggregatePreset(const AgentParams& params);
    Outcome deleteAggregateTrack(const AgentParams& params);
    Outcome linkTracks(const AgentParams& params);
    Outcome unlinkTracks(const AgentParams& params);
    Outcome setEffectChain(const AgentParams& params);
    Outcome applyTrackPreset(const AgentParams& params);
    // --- Controller data and automation (AgentPerformanceDataMethods.cpp) ----------------------
    Outcome writeCC(const AgentParams& params);
    Outcome writeAutomation(const AgentParams& params);
    Outcome deleteAutomation(const AgentParams& params);

private:
    Outcome dispatch(AgentAPIMethod method, const AgentParams& params, const AgentClient& client);
    struct ReadCache;
    // A pure read answered from the cache while nothing it depends on has changed (the document,
    // the undo history, the open folder, the sound library, the state generation) and `key` (its
    // parameters) is the same; otherwise `read` runs and its outcome, encoded once, is kept.
    Outcome cachedRead(AgentAPIMethod method, const std::string& key, const std::function<Outcome()>& read);
    std::shared_ptr<ReadCache> readCache_;

    std::shared_ptr<Arranger> arranger_;
    std::shared_ptr<AgentPlaybackEngine> player_;
    ProjectRootProvider projectRootProvider_;
    // The open project's folder; nothing when none is open or no provider was given.
    std::optional<std::filesystem::path> openProjectRoot() const {
        return projectRootProvider_ ? projectRootProvider_() : std::nullopt;
    }
    Clock clock_;
    MonotonicNow monotonicNow_;
    TransportBridgeProvider transportBridge_;
    std::shared_ptr<AgentProjectLifecycleHost> projectLifecycle_;
    std::weak_ptr<SettingsStore> settingsStore_;
    // Vocal renders started by render_vocal: each view model stays alive until its engine run has
    // completed, or the finished render would never be stored.
    std::vector<std::shared_ptr<VocalSynthViewModel>> vocalRenders_;
    // Without a provider given: the workstation's library with its default providers.
    PresetLibraryProvider presetLibrary_;
};

}  // namespace qarn
