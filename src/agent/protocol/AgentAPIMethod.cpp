/*
 * Holds the method table of the agent interface and answers lookups in it by enumerator and by
 * wire name. A request's name goes through `agentAPIMethodFromString` to an enumerator, and
 * `methodInfo` uses that enumerator as an index to reach the scope and flags. This works only
 * while row order and enumerator order are the same, which compile-time checks enforce along with
 * the row count and the rules between flags. A new method therefore needs its enumerator, the
 * count and a row at the matching position in one change.
 */
#include "agent/protocol/AgentAPIMethod.h"

#include <string>
#include <unordered_map>

namespace qarn {

namespace {

// The one source of every method's wire name, scope, flags and summary.
constexpr AgentAPIMethodInfo methodTable[] = {
    {AgentAPIMethod::ping, "ping", AgentAPIScope::read, false, false, false,
     "Liveness check; returns server time and API id."},
    {AgentAPIMethod::getVersion, "get_version", AgentAPIScope::read, false, false, false,
     "Server/app version and protocol identifiers."},
    {AgentAPIMethod::getCapabilities, "get_capabilities", AgentAPIScope::read, false, false, false,
     "Caller scopes, destructive flag, and method table."},
    {AgentAPIMethod::queryState, "query_state", AgentAPIScope::read, false, false, false,
     "Project, tracks, transport and loop summary."},
    {AgentAPIMethod::getTransport, "get_transport", AgentAPIScope::read, false, false, false,
     "Playing state, playhead, tempo/signature maps."},
    {AgentAPIMethod::listNotes, "list_notes", AgentAPIScope::read, false, false, false,
     "List notes of a MIDI track with stable note ids."},
    {AgentAPIMethod::listEffectTypes, "list_effect_types", AgentAPIScope::read, false, false, false,
     "List builtin effect types with their parameter keys, ranges, defaults and units."},
    {AgentAPIMethod::listSounds, "list_sounds", AgentAPIScope::read, false, false, false,
     "List available sounds (factory GM/drum kits + user library), filterable by keyword or category."},
    {AgentAPIMethod::importMidi, "import_midi", AgentAPIScope::importFiles, true, false, false,
     "Parse a MIDI file into tracks (per channel by default)."},
    {AgentAPIMethod::importAudio, "import_audio", AgentAPIScope::importFiles, true, false, false,
     "Copy an audio file into project assets and create a clip."},
    {AgentAPIMethod::createTrack, "create_track", AgentAPIScope::edit, true, false, false,
     "Create an empty MIDI or audio track."},
    {AgentAPIMethod::setInstrument, "set_instrument", AgentAPIScope::edit, true, false, false,
     "Assign a sound id to a MIDI track."},
    {AgentAPIMethod::convertTrackSound, "convert_track_sound", AgentAPIScope::edit, true, false, false,
     "Convert a track between aggregate and single-sound: an aggregate parent scatters to one plain sound track "
     "(blocks/name kept, layers removed); a plain track swaps its sound. One undo step."},
    {AgentAPIMethod::renderVocal, "render_vocal", AgentAPIScope::edit, true, false, false,
     "Trigger singing synthesis on a vocal synth track (async; lyrics via add_notes per-note `lyrics`). Requires a "
     "user-provided external singing engine set up in \"vocalSynth\" of settings.json (empty by default)."},
    {AgentAPIMethod::addNotes, "add_notes", AgentAPIScope::edit, true, false, false,
     "Append notes to a MIDI track (absolute ticks)."},
    {AgentAPIMethod::setEffectChain, "set_effect_chain", AgentAPIScope::edit, true, false, false,
     "Replace a track's insert effect chain (one undo step)."},
    {AgentAPIMethod::applyTrackPreset, "apply_track_preset", AgentAPIScope::edit, true, false, false,
     "Create an aggregate track from a preset, or replace an existing one's layers."},
    {AgentAPIMethod::deleteTrack, "delete_track", AgentAPIScope::edit, true, true, false,
     "Delete one track (aggregate parents cascade to their layers)."},
    {AgentAPIMethod::deleteTracks, "delete_tracks", AgentAPIScope::edit, true, true, false,
     "Delete several tracks in one undo step."},
    {AgentAPIMethod::clearNotes, "clear_notes", AgentAPIScope::edit, true, true, false,
     "Remove every note from a MIDI track (the track stays)."},
    {AgentAPIMethod::deleteNotes, "delete_notes", AgentAPIScope::edit, true, true, false,
     "Delete notes selected by ids or a filter."},
    {AgentAPIMethod::updateNotes, "update_notes", AgentAPIScope::edit, true, false, false,
     "Rewrite pitch/velocity/timing/duration of selected notes."},
    {AgentAPIMethod::setTempo, "set_tempo", AgentAPIScope::edit, true, false, false,
     "Set the global tempo or insert a tempo change at a position."},
    {AgentAPIMethod::setTimeSignature, "set_time_signature", AgentAPIScope::edit, true, false, false,
     "Set the initial time signature or insert a change."},
    {AgentAPIMethod::setKey, "set_key", AgentAPIScope::edit, true, false, false, "Set the project key and mode."},
    {AgentAPIMethod::setChords, "set_chords", AgentAPIScope::edit, true, false, false,
     "Replace the chord track from bar-anchored chord slots."},
    {AgentAPIMethod::addSection, "add_section", AgentAPIScope::project, true, false, false,
     "Add a structural section marker (name, start bar, length)."},
    {AgentAPIMethod::updateSection, "update_section", AgentAPIScope::project, true, false, false,
     "Rename/move/resize a section marker (pure marker, no notes)."},
    {AgentAPIMethod::removeSection, "remove_section", AgentAPIScope::project, true, true, false,
     "Delete one section marker."},
    {AgentAPIMethod::clearSections, "clear_sections", AgentAPIScope::project, true, true, false,
     "Delete all section markers in one undo step."},
    {AgentAPIMethod::setTrackMixer, "set_track_mixer", AgentAPIScope::mix, true, false, false,
     "Set a track's volume/pan/mute/solo (fields given are written)."},
    {AgentAPIMethod::setTrackOutput, "set_track_output", AgentAPIScope::mix, true, false, false,
     "Route a track to the master or a named bus."},
    {AgentAPIMethod::addBus, "add_bus", AgentAPIScope::mix, true, false, false,
     "Create a mixer bus addressed by unique name."},
    {AgentAPIMethod::removeBus, "remove_bus", AgentAPIScope::mix, true, true, false, "Delete an unused mixer bus."},
    {AgentAPIMethod::setSend, "set_send", AgentAPIScope::mix, true, false, false,
     "Set (or update) a track's post-fader send to a named bus."},
    {AgentAPIMethod::removeSend, "remove_send", AgentAPIScope::mix, true, false, false,
     "Remove a track's send to a named bus."},
    {AgentAPIMethod::listTrackVersions, "list_track_versions", AgentAPIScope::read, false, false, false,
     "List a track's saved versions with their ids, source, time and whether one matches the current content."},
    {AgentAPIMethod::createTrackVersion, "create_track_version", AgentAPIScope::edit, true, false, false,
     "Save the track's current content as a named version (metadata only — no undo unit)."},
    {AgentAPIMethod::switchTrackVersion, "switch_track_version", AgentAPIScope::edit, true, false, false,
     "Switch the track to a saved version (the pre-switch content is kept as a rollback version)."},
    {AgentAPIMethod::renameTrackVersion, "rename_track_version", AgentAPIScope::edit, true, false, false,
     "Rename one saved version (metadata only — no undo unit)."},
    {AgentAPIMethod::deleteTrackVersion, "delete_track_version", AgentAPIScope::edit, true, true, false,
     "Delete one saved version of a track."},
    {AgentAPIMethod::saveSnapshot, "save_snapshot", AgentAPIScope::project, true, false, false,
     "Capture the whole project as a snapshot in the open project."},
    {AgentAPIMethod::listSnapshots, "list_snapshots", AgentAPIScope::read, false, false, false,
     "List the project's snapshots (id, name, origin, time)."},
    {AgentAPIMethod::restoreSnapshot, "restore_snapshot", AgentAPIScope::project, true, true, false,
     "Restore the project to a snapshot (overwrites current project state; one undo step)."},
    {AgentAPIMethod::deleteSnapshot, "delete_snapshot", AgentAPIScope::project, true, true, false,
     "Delete one project snapshot."},
    {AgentAPIMethod::writeCC, "write_cc", AgentAPIScope::edit, true, false, false,
     "Write continuous-controller data declaratively from a value, a curve or a waveform over bar ranges."},
    {AgentAPIMethod::writeAutomation, "write_automation", AgentAPIScope::edit, true, false, false,
     "Draw an automation lane from a declarative shape (linear/exponential/step/sine)."},
    {AgentAPIMethod::deleteAutomation, "delete_automation", AgentAPIScope::edit, true, true, false,
     "Delete an automation lane, or the points inside a bar range."},
    {AgentAPIMethod::clearProject, "clear_project", AgentAPIScope::project, true, true, false,
     "Delete all MIDI and audio tracks in one undo step."},
    {AgentAPIMethod::transport, "transport", AgentAPIScope::transport, false, false, false,
     "Play, pause, stop or seek the transport."},
    {AgentAPIMethod::undo, "undo", AgentAPIScope::edit, true, false, false, "Undo the top of the project undo stack."},
    {AgentAPIMethod::redo, "redo", AgentAPIScope::edit, true, false, false, "Redo the last undone edit."},
    {AgentAPIMethod::clearHistory, "clear_history", AgentAPIScope::edit, true, true, false,
     "Clear the undo/redo history (destructive; cannot be undone)."},
    {AgentAPIMethod::exportMix, "export_mix", AgentAPIScope::export_, true, false, false,
     "Render the arrangement to a WAV file."},
    {AgentAPIMethod::exportMidi, "export_midi", AgentAPIScope::export_, true, false, false,
     "Write the arrangement to a MIDI file."},
    {AgentAPIMethod::exportAudioClip, "export_audio_clip", AgentAPIScope::export_, true, false, false,
     "Export one audio clip's audible region to a dry WAV (for an external audio-to-MIDI transcriber)."},
    {AgentAPIMethod::saveProjectAs, "save_project_as", AgentAPIScope::project, true, false, false,
     "Save the current project into a folder (the project root moves there)."},
    {AgentAPIMethod::exportStems, "export_stems", AgentAPIScope::export_, true, false, false,
     "Render one WAV per track into a folder (solo-per-track, post-fader)."},
    {AgentAPIMethod::exportPackage, "export_package", AgentAPIScope::export_, true, false, false,
     "Export the project as a single package file (project JSON + assets + optional sounds)."},
    {AgentAPIMethod::newProject, "new_project", AgentAPIScope::project, true, true, true,
     "Create a blank project (clears the model, detaches the project root; disk files stay)."},
    {AgentAPIMethod::openProject, "open_project", AgentAPIScope::project, true, true, true,
     "Open a project folder (full reload: threads, main conversation, transport)."},
    {AgentAPIMethod::openPackage, "open_package", AgentAPIScope::project, true, true, true,
     "Install a project package (unzip → sounds → open project)."},
    {AgentAPIMethod::restoreBackup, "restore_backup", AgentAPIScope::project, true, true, true,
     "Restore the current project from an automatic backup archive."},
    {AgentAPIMethod::renameTrack, "rename_track", AgentAPIScope::edit, true, false, false,
     "Rename a track (aggregate parents and layers included)."},
    {AgentAPIMethod::setBlockMute, "set_block_mute", AgentAPIScope::edit, true, false, false,
     "Mute or unmute one block (region-level mute; playback skips it)."},
    {AgentAPIMethod::setLoop, "set_loop", AgentAPIScope::transport, true, false, false,
     "Set the loop region (bars) and enable/disable looping."},
    {AgentAPIMethod::setMetronome, "set_metronome", AgentAPIScope::transport, false, false, false,
     "Turn the metronome on or off (playback config, no undo)."},
    {AgentAPIMethod::listMarkers, "list_markers", AgentAPIScope::read, false, false, false,
     "List timeline navigation markers (id, name, tick, bar)."},
    {AgentAPIMethod::addMarker, "add_marker", AgentAPIScope::project, true, false, false,
     "Add a navigation marker at a tick or bar (default: playhead)."},
    {AgentAPIMethod::renameMarker, "rename_marker", AgentAPIScope::project, true, false, false,
     "Rename a navigation marker."},
    {AgentAPIMethod::deleteMarker, "delete_marker", AgentAPIScope::project, true, false, false,
     "Delete a navigation marker."},
    {AgentAPIMethod::addLayer, "add_layer", AgentAPIScope::edit, true, false, false,
     "Add a layer (child track) to an aggregate track."},
    {AgentAPIMethod::removeLayer, "remove_layer", AgentAPIScope::edit, true, true, false,
     "Delete a layer (destructive); parents cannot be removed this way."},
    {AgentAPIMethod::detachLayer, "detach_layer", AgentAPIScope::edit, true, false, false,
     "Detach a layer into a standalone track (keeps content)."},
    {AgentAPIMethod::setLayerFilter, "set_layer_filter", AgentAPIScope::edit, true, false, false,
     "Set or clear a layer's key/velocity/transpose filter."},
    {AgentAPIMethod::saveAggregatePreset, "save_aggregate_preset", AgentAPIScope::project, true, false, false,
     "Save an aggregate track as a local preset."},
    {AgentAPIMethod::deleteAggregateTrack, "delete_aggregate_track", AgentAPIScope::edit, true, true, false,
     "Delete an aggregate track and all its layers (destructive)."},
    {AgentAPIMethod::linkTracks, "link_tracks", AgentAPIScope::edit, true, false, false,
     "Link tracks into a monitor group (2+ tracks, union semantics)."},
    {AgentAPIMethod::unlinkTracks, "unlink_tracks", AgentAPIScope::edit, true, false, false,
     "Unlink a monitor group (dissolves the whole group)."},
};

// The table's length comes from its initializer, so a forgotten row would just make it shorter.
// `methodInfo` would then index past the end for the last enumerators; this check turns that into
// a build error.
static_assert(std::size(methodTable) == agentAPIMethodCount);

// Demands that row i holds the enumerator with value i. If the rows of `ping` (0) and `getVersion`
// (1) changed places, row 0 would hold the value 1 and the result would be false. A row entered
// twice fails as well, since one value cannot equal two positions.
constexpr bool tableFollowsDeclarationOrder() {
    for (std::size_t i = 0; i < std::size(methodTable); ++i)
        if (static_cast<std::size_t>(methodTable[i].method) != i) return false;
    return true;
}
// Together with the count check this means that each index below `agentAPIMethodCount` leads to
// the row of its own enumerator, which is what lets `methodInfo` do without a search. Rows cannot
// be sorted or regrouped unless the enumerators move with them.
static_assert(tableFollowsDeclarationOrder());

// Checks two rules, of which the name tells only the first: a destructive method is a write, and a
// method that switches the project host is destructive, hence also a write. The three flags of a
// row stand in the order write, destructive, switch. `delete_track` (true, true, false) and
// `open_project` (true, true, true) pass; (false, true, false) breaks the first rule and (true,
// false, true) the second.
constexpr bool destructiveMethodsAreWrites() {
    for (const AgentAPIMethodInfo& row : methodTable)
        if ((row.isDestructive && !row.isWrite) || (row.switchesProjectHost && !row.isDestructive)) return false;
    return true;
}
// Code that tests only the write flag therefore also catches each destructive method and each one
// that switches the project host. The reverse does not hold: `add_notes` is a write and not
// destructive.
static_assert(destructiveMethodsAreWrites());

}  // namespace

// Lists the enumerators in table order, which the checks above make the declaration order. The
// array is computed at compile time and has static storage, so the reference can be kept and
// concurrent callers share it without locking.
const std::array<AgentAPIMethod, agentAPIMethodCount>& allAgentAPIMethods() {
    static constexpr std::array<AgentAPIMethod, agentAPIMethodCount> all = [] {
        std::array<AgentAPIMethod, agentAPIMethodCount> methods{};
        // Copies from the table instead of repeating the enumerators, so this list needs no edit
        // when a method is added. The loop runs to `agentAPIMethodCount`, which the count check
        // ties to the number of rows.
        for (std::size_t i = 0; i < agentAPIMethodCount; ++i) methods[i] = methodTable[i].method;
        return methods;
    }();
    return all;
}

// Constant-time access by position. `add_notes`, for example, has index 14 and gives the `edit`
// scope with only the write flag set. The index is not checked, so `method` has to be a declared
// enumerator; for a number or text from outside, go through `agentAPIMethodFromString` first. The
// reference points into the constant table and stays valid.
const AgentAPIMethodInfo& methodInfo(AgentAPIMethod method) { return methodTable[static_cast<std::size_t>(method)]; }

// Singles out four exports whose rows carry the write flag, so that flag alone cannot tell them
// from edits. False does not prove that a method changes the document: `ping` and `query_state`
// also get false, though their rows are not writes. Read the answer together with the write flag.
bool leavesDocumentAlone(AgentAPIMethod method) {
    switch (method) {
        case AgentAPIMethod::exportMix:
        case AgentAPIMethod::exportMidi:
        case AgentAPIMethod::exportAudioClip:
        case AgentAPIMethod::exportStems: return true;
        // `export_package` and `save_project_as` end here too, so neither the export scope nor
        // writing files is enough for a true answer. A new enumerator also falls through to false,
        // and the `default` keeps compilers from pointing it out; a new export has to be
        // considered by hand.
        default: return false;
    }
}

// Finds a method by its exact wire name, including case: "add_notes" gives `addNotes`, while
// "addNotes", "Add_Notes" and an empty name give nothing. An unknown name is an ordinary result
// here, not an exception, and it is left to the caller to report it.
std::optional<AgentAPIMethod> agentAPIMethodFromString(std::string_view wireName) {
    // Filled on the first call and only read afterwards; initialization of a local static is
    // guarded, so concurrent first calls see one complete map. The keys are views of string
    // literals in the table, which live as long as the program, so no name is copied.
    static const std::unordered_map<std::string_view, AgentAPIMethod> byName = [] {
        std::unordered_map<std::string_view, AgentAPIMethod> map;
        // `emplace` keeps the entry already present, so if two rows had the same wire name the
        // earlier one would win and the later method could not be reached by name. The
        // compile-time checks do not compare names; keeping them unique is up to whoever edits the
        // table.
        for (const AgentAPIMethodInfo& row : methodTable) map.emplace(row.wireName, row.method);
        return map;
    }();
    auto it = byName.find(wireName);
    // Uses `find` rather than `operator[]`, which would insert an entry for each unknown name and
    // so change a map that concurrent callers read.
    if (it == byName.end()) return std::nullopt;
    return it->second;
}

}  // namespace qarn
