// The 76 published methods, in catalogue order: the one place that holds their texts, schemas,
// flags and the keys they take. Each MCP description is the agent method's summary, one space, then
// the text given here.
#include "agent/protocol/AgentAPIToolTable.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/protocol/AgentAPISchema.h"

namespace qarn::AgentAPIToolTable {

namespace tooltable_detail {

using namespace AgentAPISchema;

using Value = AgentJSONValue;

Value plain(const char* type, const std::string& description) {
    return Value::object({{"type", Value::string(type)}, {"description", Value::string(description)}});
}

// Takes both limits explicitly, so a range open on one side passes std::nullopt for the other.
// `module_index` uses (0, std::nullopt) and gets "minimum" 0 with no "maximum"; `beats` uses (1,
// 32) and gets both. Both limits are inclusive in JSON Schema.
Value bounded(const char* type, const std::string& description, std::optional<double> minimum,
              std::optional<double> maximum) {
    Value::Object members{{"type", Value::string(type)}, {"description", Value::string(description)}};
    // The test is for presence and not for a non-zero value, so a limit of 0 is still written.
    if (minimum) members.emplace("minimum", Value::number(*minimum));
    if (maximum) members.emplace("maximum", Value::number(*maximum));
    return Value::object(std::move(members));
}

// Shorthands that keep the rows narrow. The using directive also makes AgentAPISchema's `string`
// visible here; `str` gives the same members under a name that is harder to mix up with
// std::string.
Value str(const std::string& d) { return plain("string", d); }
Value num(const std::string& d) { return plain("number", d); }
Value integer(const std::string& d) { return plain("integer", d); }
Value boolean(const std::string& d) { return plain("boolean", d); }

// Both ends are included: (1, 127) gives 127 values and (-48, 48) gives 97, counting 0. A `from`
// above `to` gives an empty list. The result feeds integerEnum, so each value is spelled out in
// the published schema.
std::vector<int64_t> integerRange(int64_t from, int64_t to) {
    std::vector<int64_t> values;
    for (int64_t value = from; value <= to; ++value) values.push_back(value);
    return values;
}

// One method as it is written by hand below, before makeRow turns it into an AgentAPIToolRow. Rows
// are filled by position, so the order of these fields is part of how every row reads. The two
// flags stand side by side with the same type: swapping them in a row still compiles and changes
// what is published.
struct ToolRow {
    // Must be the exact wire name, because makeRow looks the method up by it and unlistedKeys uses
    // it as its key.
    const char* name;
    // Copied to the published row as it stands. It is not compared with isWrite of the method
    // table, so the two have to be kept consistent by hand.
    bool readOnly;
    // Also copied unchanged, with no comparison against isDestructive of the method table.
    bool destructive;
    // Owns its characters because several rows join literals, limits and shared sentences at run
    // time.
    std::string text;
    // The arguments shown to callers. They serve twice: objectSchema publishes them, and nodeOf
    // later reads the same schema to learn which keys a request may hold.
    Properties properties;
    // Names from `properties` that a caller must send. Rules between arguments do not fit here:
    // delete_notes needs either `ids` or `filter`, so it requires just `track` and leaves the rest
    // to its text.
    std::vector<std::string> required;
};

// Keys a method reads beyond its schema. Callers wrote them before the schema was published, so
// they stay taken; export_stems names its refusal of a range itself.
const std::map<std::string, std::vector<std::string>>& unlistedKeys() {
    // The strings are paths that addPath reads: a dot steps into an object, "[]" steps into the
    // elements of an array, and "*" opens an object to all keys. "notes[].dur" therefore allows
    // `dur` in each element of `notes`. The `pattern` schema of write_cc declares no properties,
    // so its keys are known from this list alone, and a new pattern field needs a line here or it
    // is refused. The outer key must equal a row's name, otherwise makeRow never finds the entry.
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"add_notes", {"notes[].dur", "notes[].vel"}},
        {"delete_notes", {"filter.*"}},
        {"update_notes", {"filter.*", "set.dur", "set.vel"}},
        {"set_chords", {"slots[].lengthBars"}},
        {"add_section", {"startBar", "lengthBars"}},
        {"update_section", {"newName", "startBar", "lengthBars"}},
        {"list_notes", {"fromBar", "toBar", "pitchLow", "pitchHigh"}},
        {"write_cc",
         {"density", "pattern.kind", "pattern.type", "pattern.shape", "pattern.value", "pattern.points[].bar",
          "pattern.points[].value", "pattern.min", "pattern.max", "pattern.period_bars", "pattern.periodBars",
          "pattern.depth"}},
        {"write_automation", {"moduleIndex", "paramKey"}},
        {"delete_automation", {"moduleIndex", "paramKey"}},
        {"set_loop", {"startBar", "endBar"}},
        {"export_stems", {"range"}},
    };
    return keys;
}

// Joins three sources into one published row: the method found by wire name, the hand-written row,
// and the unlisted keys for that name. The row is taken by value so that its text and required
// list can be moved out instead of copied.
AgentAPIToolRow makeRow(ToolRow row) {
    const auto method = agentAPIMethodFromString(row.name);
    // A name that matches no method is a mistake in the table and not in a request, hence
    // logic_error. It leaves rows() during the first build; a static whose initialiser throws
    // stays uninitialised, so the next call tries again and fails the same way.
    if (!method) throw std::logic_error(std::string("tool without agent method: ") + row.name);
    // Most rows have no entry here, and for them the list of unlisted keys below is empty. The
    // lookup must use the name and not the method, because that map is keyed by wire name.
    const auto unlisted = unlistedKeys().find(row.name);
    // The order matters: the parts of a braced list are evaluated from left to right, so
    // objectSchema reads row.required before the next element moves it away. Putting the move
    // first, or changing this to a call with parentheses, could publish a schema that has lost its
    // required names.
    return {*method,
            row.readOnly,
            row.destructive,
            std::move(row.text),
            objectSchema(row.properties, row.required),
            std::move(row.required),
            unlisted == unlistedKeys().end() ? std::vector<std::string>{} : unlisted->second};
}

std::string effectTypeList() {
    std::string list;
    for (std::string_view name : AgentAPIProtocolInfo::builtinEffectTypeNames) {
        // Adding the separator before a name, and only once something is there, leaves no slash at
        // either end.
        if (!list.empty()) list += "/";
        list += name;
    }
    return list;
}

// This and the next four constants put limits into the published texts. They hold the same numbers
// as the matching constants in AgentAPIProtocolInfo but are separate copies, so a change there has
// to be made here too or callers will read an outdated limit.
constexpr int maxEffectSlots = 16;
constexpr int listNotesDefaultLimit = 500;
// Used twice in list_notes: in its text and as the "maximum" of `limit`, so the two cannot drift
// apart.
constexpr int listNotesMaxLimit = 5000;
constexpr int maxTrackVersions = 20;
constexpr int maxAutomationAnchors = 20;

// For methods that work on either kind of track, such as mixer, output and send changes. Rows that
// accept MIDI tracks alone use midiTrack, so picking the right one tells the caller which ids will
// do.
const char* const trackMidiOrAudio = "MIDI or audio track id (from query_state).";
const char* const midiTrack = "MIDI track id (from query_state).";
const char* const busName = "Unique bus name, or the bus id.";
// A plain pointer, so joining it to a literal needs a std::string on one side; that is why rows
// wrap their first literal in std::string. It ends with a full stop and no space: text placed
// before it must end with a space, and text after it must begin with one, as in " One undo step.".
const char* const destructiveSwitch =
    "Needs the client's destructive switch: \"allowsDestructive\": true in its entry under \"agentAccess\" in "
    "qarn-host's settings.json.";

// The rows keep their hand layout: name and flags on the first line of each row.
// clang-format off
std::vector<ToolRow> editingTools() {
    // Completed by each row with its own verb: "delete." gives "Ids of the notes to delete." and
    // "rewrite." does the same for update_notes.
    const std::string noteIds = "Ids of the notes to ";
    // Each row is name, read-only, destructive, text, properties, required. No row in this list is
    // read-only. An empty pair of braces for properties makes a method without arguments, and
    // checkParameterKeys then refuses whatever non-null key a caller sends. The text must not
    // repeat the method's summary, because the published description already begins with it. The
    // order of the rows is the published order, so a new row belongs where it should appear in the
    // catalogue.
    return {
        {"import_midi", false, false,
         "Splits tracks per MIDI channel by default and maps GM programs (drums via channel 10). Whole import is one "
         "undo step.",
         {{"path", str("Absolute path to a .mid/.midi file.")},
          {"channel_per_track", boolean("One Qarn track per MIDI channel (default true).")},
          {"at_bar", num("Shift the import to this bar (default 0).")},
          {"import_tempo",
           boolean("Replace the tempo map from the file (default: true only when the project has no MIDI tracks).")},
          {"import_time_signature",
           boolean("Replace the time-signature map (default: true only when the project has no MIDI tracks).")}},
         {"path"}},
        {"import_audio", false, false,
         "Copies the audio file into the open project's assets folder and creates a clip for it on an audio track. "
         "Needs an open project. One undo step.",
         {{"path", str("Absolute path to an audio file (.wav/.aiff/.aif/.mp3/.m4a/.caf/.flac).")},
          {"at_bar", num("Start bar of the clip (default 0).")},
          {"track", str("Existing audio track id, or \"new\" (default) for a new track.")},
          {"name", str("Track name when a new track is created.")}},
         {"path"}},
        {"create_track", false, false,
         "Creates an empty MIDI or audio track (or a vocal-synthesis track). With a sound, a matching "
         "single-instrument track preset may be used instead of a bare sound track (multi-instrument presets are "
         "never matched automatically); plain=true skips that and always makes a bare sound track. One undo step.",
         {{"type", stringEnum({"midi", "audio", "vocal_synth"}, "Kind of track.")},
          {"name", str("Optional track name.")},
          {"sound", str("Sound id for a MIDI track (default gm-0).")},
          {"plain", boolean("true: make a bare sound track without preferring a track preset.")}},
         {"type"}},
        {"set_instrument", false, false,
         "Valid sound ids: gm-0 \u2026 gm-127 (melodic General MIDI), drum kits drumkit-0/8/16/24/25/32/40/48, and "
         "user sound library ids. One undo step.",
         {{"track", str("Track id (from query_state or import_midi).")}, {"sound", str("Sound id to assign.")}},
         {"track", "sound"}},
        {"convert_track_sound", false, false,
         "Converts between an aggregate (layered) track and a single-sound track: an aggregate parent is scattered "
         "into one plain sound track that keeps its blocks and name while its layers are removed (undo restores "
         "them); a plain track just changes its sound. Layers are refused (use set_instrument for a layer). The "
         "opposite direction (plain \u2192 aggregate) is apply_track_preset. One undo step.",
         {{"track", str("Top-level track id: an aggregate parent or a plain MIDI track.")},
          {"sound", str("Sound id to convert or scatter to.")}},
         {"track", "sound"}},
        {"render_vocal", false, false,
         "Starts singing synthesis on a vocal-synthesis track and returns before it finishes; lyrics come from the "
         "per-note `lyrics` of add_notes. Needs an external singing engine that the user sets up in \"vocalSynth\" of "
         "qarn-host's settings.json (none by default); until one is configured the call fails with a readable error. No engine is shipped or "
         "recommended.",
         {{"track", str("Vocal-synthesis track id (create_track type=vocal_synth; per-note lyrics via add_notes).")},
          {"lyrics", str("Optional space-separated lyrics for the whole track; per-note `lyrics` of add_notes are "
                         "preferred.")},
          {"steps", num("Synthesis steps 1\u2026100 (default: \"steps\" of \"vocalSynth\" in settings.json, 30).")}},
         {"track"}},
        {"add_notes", false, false,
         "Ticks are absolute (480 PPQ). Blocks are created/merged automatically. One undo step.",
         {{"track", str("Track id.")}, {"notes", noteArraySchema()}},
         {"track", "notes"}},
        {"set_effect_chain", false, false,
         "Builtin types only (" + effectTypeList() + "), max " + std::to_string(maxEffectSlots) +
             " slots. Unknown parameter keys are rejected; values are clamped to range. Aggregate parent tracks have "
             "no insert chain \u2014 set its layers instead. One undo step (skipped when the chain is unchanged).",
         {{"track", str("MIDI track id or audio track id (from query_state).")}, {"effects", effectChainArraySchema()}},
         {"track", "effects"}},
        {"apply_track_preset", false, false,
         "Creates an aggregate track from a track preset, or replaces the layers of an existing aggregate track: "
         "without `track` (or with \"new\") a new aggregate track is made; with an aggregate parent id its layers are "
         "replaced. The preset is found by name or namespaced id, factory presets before user presets. One undo step.",
         {{"preset", str("Preset name or namespaced id (e.g. \"factory:warm-strings\").")},
          {"track", str("Existing aggregate parent id, or \"new\" (default).")}},
         {"preset"}},
        {"delete_track", false, true,
         "Deleting an aggregate parent removes its layers too (the response lists every deleted id). Requires the "
         "client's destructive switch (\"allowsDestructive\" in its entry under \"agentAccess\" in qarn-host's "
         "settings.json). One undo step.",
         {{"track", str("Track id (MIDI or audio, from query_state).")}},
         {"track"}},
        {"delete_tracks", false, true,
         std::string("Deletes several tracks as one undo step. Unknown ids are listed in `not_found` instead of "
                     "failing the batch. ") + destructiveSwitch,
         {{"tracks", stringArraySchema("Ids of the tracks to delete.")}},
         {"tracks"}},
        {"clear_project", false, true,
         std::string("Deletes every MIDI and audio track as one undo step. Sections, chords and the tempo, "
                     "time-signature and key maps stay (rewrite them with set_tempo / set_time_signature / set_key). ") +
             destructiveSwitch,
         {},
         {}},
        {"clear_notes", false, true,
         std::string("Removes every note of a MIDI track; the track itself stays. ") + destructiveSwitch +
             " One undo step.",
         {{"track", str(midiTrack)}},
         {"track"}},
        {"delete_notes", false, true,
         std::string("Deletes notes chosen by `ids` or by `filter` (bar/tick/pitch/velocity ranges), never both. Ids "
                     "that no longer exist are listed in `not_found`. ") +
             destructiveSwitch + " One undo step.",
         {{"track", str(midiTrack)},
          {"ids", stringArraySchema(noteIds + "delete.")},
          {"filter", noteFilterSchema()}},
         {"track"}},
        {"update_notes", false, false,
         "Rewrites pitch, velocity, timing or duration of the notes chosen by `ids` or `filter`. `set.tick` is a "
         "relative offset in ticks (+ = later), not an absolute position; a note keeps its place relative to its "
         "block unless the offset carries it into another block. One undo step for the whole call.",
         {{"track", str(midiTrack)},
          {"ids", stringArraySchema(noteIds + "rewrite.")},
          {"filter", noteFilterSchema()},
          {"set", noteChangesSchema()}},
         {"track", "set"}},
        {"set_track_mixer", false, false,
         "Only the fields passed are written. Volume in dB (0 = unity, -120\u2026+6), pan -100\u2026+100 (0 = "
         "centre); `mute` acts like the mixer's mute button (document and engine). Values are clamped; passing the "
         "current value changes nothing. One undo step for the whole call.",
         {{"track", str(trackMidiOrAudio)},
          {"volume", num("Track volume in dB (0 = unity; clamped to -120\u2026+6).")},
          {"pan", num("Pan -100 (hard left) \u2026 +100 (hard right); 0 = centre.")},
          {"mute", boolean("true = muted (stored as the track being not enabled).")},
          {"solo", boolean("true = soloed; solo is per track, not per group.")}},
         {"track"}},
        {"set_track_output", false, false,
         "Routes a MIDI or audio track to the master or to a bus: `output` is \"master\" or the name of a bus made "
         "with add_bus. One undo step.",
         {{"track", str(trackMidiOrAudio)}, {"output", str("\"master\" or a unique bus name.")}},
         {"track", "output"}},
        {"add_bus", false, false,
         "Creates a mixer bus addressed by its name; bus names are unique in the project regardless of case. One undo "
         "step.",
         {{"name", str("Unique bus name.")}},
         {"name"}},
        {"remove_bus", false, true,
         std::string("Deletes a bus that no track routes to; while tracks route to it the call is refused with reason "
                     "`bus_in_use`, listing them (change their routes first). ") +
             destructiveSwitch + " One undo step.",
         {{"bus", str(busName)}},
         {"bus"}},
        {"set_send", false, false,
         "Sets a post-fader send from a track to a bus, or updates its level when it exists. `level` is in dB (0 = "
         "unity, clamped to -120\u2026+6). One undo step.",
         {{"track", str(trackMidiOrAudio)},
          {"bus", str(busName)},
          {"level", num("Send level in dB (0 = unity; clamped to -120\u2026+6).")}},
         {"track", "bus", "level"}},
        {"remove_send", false, false,
         "Removes a track's send to a bus. One undo step.",
         {{"track", str(trackMidiOrAudio)}, {"bus", str(busName)}},
         {"track", "bus"}},
        {"set_chords", false, false,
         "The chord track becomes exactly these slots, anchored at bars; an empty list clears it. `bar` is 0-based; "
         "`length_bars` defaults to the gap to the next slot. A chord name is a root A\u2013G with optional #/b, a "
         "type (m, 7, m7, maj7, sus4, \u2026) and an optional slash bass (\"C/G\"). One undo step.",
         {{"slots", chordSlotsArraySchema()}},
         {"slots"}},
        {"add_section", false, false,
         "Adds a song section marker (name, start bar, length). Section names are unique regardless of case. "
         "Sections are markers only: no notes are moved or written. One undo step.",
         {{"name", str("Unique section name.")},
          {"start_bar", num("Start bar (0-based).")},
          {"length_bars", num("Length in bars (> 0).")}},
         {"name", "start_bar", "length_bars"}},
        {"update_section", false, false,
         "Renames, moves or resizes a section found by its current name; only the fields passed are written. An "
         "unknown name gives `not_found`, never a silent success. One undo step for the whole call.",
         {{"name", str("Current section name (the look-up key).")},
          {"new_name", str("New unique name.")},
          {"start_bar", num("New start bar (0-based).")},
          {"length_bars", num("New length in bars (> 0).")}},
         {"name"}},
        {"remove_section", false, true,
         std::string("Deletes one section marker; an unknown name gives `not_found`. ") + destructiveSwitch +
             " One undo step.",
         {{"name", str("Section name.")}},
         {"name"}},
        {"clear_sections", false, true,
         std::string("Deletes all section markers as one undo step; notes and tracks stay untouched. ") +
             destructiveSwitch,
         {},
         {}},
        {"set_tempo", false, false,
         "Without `bar`/`tick` the global tempo (bar 0) is set; with a position a tempo change is inserted there, "
         "replacing one at the same bar. Range 40\u2026300 BPM. One undo step.",
         {{"bar", num("Bar of a tempo change (0-based); omit for the global tempo.")},
          {"tick", num("Absolute tick of a tempo change (480 PPQ).")},
          {"bpm", num("Tempo in BPM (40\u2026300).")}},
         {"bpm"}},
        {"set_time_signature", false, false,
         "Without `bar`/`tick` the initial signature is rewritten; with a position a change is inserted there. One "
         "undo step.",
         {{"bar", num("Bar of a signature change (0-based); omit for bar 0.")},
          {"tick", num("Absolute tick of a signature change (480 PPQ).")},
          {"beats", bounded("integer", "Beats per bar (numerator).", 1, 32)},
          {"unit", integerEnum({1, 2, 4, 8, 16, 32}, "Beat unit (denominator).")}},
         {"beats", "unit"}},
        {"set_key", false, false,
         "`key` is a note name such as C, C#, Db, F# or Bb; `mode` is major or minor (omit to keep the current "
         "mode). One undo step.",
         {{"key", str("Key note name, e.g. \"C\", \"F#\", \"Bb\".")},
          {"mode", stringEnum({"major", "minor"}, "Mode; omit to keep the current one.")}},
         {"key"}},
        {"transport", false, false,
         "\"play\" starts at `bar`/`tick`, or at the playhead when neither is given; \"seek\" also works while "
         "stopped; positions are clamped to the project length. The transport state is Qarn's own; this tool keeps "
         "no clock.",
         {{"action", stringEnum({"play", "pause", "stop", "seek"}, "What the transport does.")},
          {"bar", num("Target bar of play/seek (0-based).")},
          {"tick", num("Absolute target tick of play/seek.")}},
         {"action"}},
        {"undo", false, false,
         "\u26a0\ufe0f The stack top may be a *user* action, not yours \u2014 the response reports what was undone "
         "(`action`) and the remaining depth. Not gated by the destructive switch (TD-1401: recovery action).",
         {},
         {}},
        {"redo", false, false,
         "Re-applies one undo step. Not gated by the destructive switch (recovery action).",
         {},
         {}},
        {"clear_history", false, true,
         "Clears the undo and redo history. Cannot be undone: the history itself is removed while the project stays "
         "untouched; meant for tidying up after a verification run. Needs the client's destructive switch "
         "(\"allowsDestructive\" in its entry under \"agentAccess\" in qarn-host's settings.json).",
         {},
         {}},
        {"export_mix", false, true,
         "Renders the arrangement offline to a WAV file with the same engine as the export window. Overwriting an "
         "existing file needs the client's destructive switch (\"allowsDestructive\" in its entry under "
         "\"agentAccess\" in qarn-host's settings.json).",
         {{"path", str("Absolute output path (.wav is appended when the extension is missing).")},
          {"range", barRangeSchema("Export range [start_bar, end_bar) in bars; omit for the whole song.")},
          {"sample_rate", numberEnum({44100, 48000}, "Output sample rate (default 44100).")},
          {"bit_depth", integerEnum({16, 24, 32}, "WAV bit depth (default 32 = float).")}},
         {"path"}},
        {"export_midi", false, true,
         "Writes the arrangement to a standard MIDI file. Overwriting an existing file needs the client's "
         "destructive switch.",
         {{"path", str("Absolute output path (.mid is appended when the extension is missing).")},
          {"range", barRangeSchema("Export range [start_bar, end_bar) in bars; omit for the whole song.")}},
         {"path"}},
        {"export_audio_clip", false, false,
         "Exports the audible region of one audio clip to a dry WAV for an outside audio-to-MIDI transcriber: trim, "
         "gain, fades and playback rate applied; no track effects or buses. Find the clip with query_state "
         "(audio_tracks[].clips[]). Qarn does not transcribe: run your own transcriber, then import_midi with at_bar "
         "= the clip's start_bar. Overwriting an existing file needs the destructive switch.",
         {{"track", str("Audio track id (query_state audio_tracks[].id).")},
          {"clip", str("Clip id; may be omitted when the track has exactly one clip.")},
          {"path", str("Absolute output .wav path; its parent folder must exist.")},
          {"sample_rate", bounded("integer", "Output sample rate in Hz (default 44100).", 22050, 192000)},
          {"bit_depth", integerEnum({16, 24, 32}, "WAV bit depth (default 32 = float).")}},
         {"track", "path"}},
    };
}

// The second half of the catalogue, which rows() appends after editingTools. It is a function and
// not a constant because its rows use values computed first: lane names, shared schemas and joined
// texts. It runs once, during the first build of the list.
std::vector<ToolRow> projectTools() {
    // stringEnum takes std::string values while the protocol constant holds string views, so the
    // names are copied here once and used for both write_automation and delete_automation. A lane
    // added to the constant reaches both schemas.
    const std::vector<std::string> laneNames(std::begin(AgentAPIProtocolInfo::automationLaneNames),
                                             std::end(AgentAPIProtocolInfo::automationLaneNames));
    // This and the next lambda build a new schema value on each call, so rows share the wording
    // without sharing an object.
    const auto aggregateLayer = [] { return str("Aggregate layer (child track) id."); };
    const auto aggregateParent = [] { return str("Aggregate parent track id."); };
    // One anchor of an automation curve, used as the element schema of `points`. It does not say
    // "additionalProperties": false, yet other keys are still refused on a request: nodeOf opens
    // an object only when additionalProperties is itself a schema. Neither `bar` nor `value` is
    // marked as required here.
    const Value automationPoint = Value::object(
        {{"type", Value::string("object")},
         {"properties", Value::object({{"bar", num("0-based bar.")},
                                       {"value", num("Lane value (volume=dB, pan=-100\u2026100).")}})}});
    // The ranges are written as full enums: 128 values for each key limit, 127 for each velocity
    // limit, and 97 for the transposition. Velocity starts at 1 because in MIDI a note-on with
    // velocity 0 means note-off. As with the automation point, undeclared keys are refused by
    // checkKeys even though the schema itself is silent about them.
    const Value layerFilter = Value::object(
        {{"type", Value::string("object")},
         {"description", Value::string("Key/velocity/transpose gate of the layer; omit or null to clear it.")},
         {"properties",
          Value::object({{"key_low", integerEnum(integerRange(0, 127), "Lowest MIDI key.")},
                         {"key_high", integerEnum(integerRange(0, 127), "Highest MIDI key.")},
                         {"vel_low", integerEnum(integerRange(1, 127), "Lowest velocity.")},
                         {"vel_high", integerEnum(integerRange(1, 127), "Highest velocity.")},
                         {"transpose", integerEnum(integerRange(-48, 48), "Transposition in semitones.")}})}});
    // A std::string copy, so that a literal can be joined to it directly with + in the rows below.
    const std::string destructive = destructiveSwitch;
    // Same row layout as in editingTools. The rows that only report, such as list_notes and
    // query_state, set the first flag. A method may have properties and still require none:
    // set_loop takes three and list_sounds five, all optional. Where a choice between arguments
    // matters, as with `tick` or `bar` in add_marker, the text is the place that says so. Texts
    // that mention a limit build it from the constants above.
    return {
        {"list_notes", true, false,
         "Every note carries a stable `id` (the same project gives the same id) for update_notes / delete_notes. "
         "Windows are [from, to) in bars and match by overlap; default limit " +
             std::to_string(listNotesDefaultLimit) + " notes, max " + std::to_string(listNotesMaxLimit) +
             "; `truncated` and `total` tell whether everything was returned.",
         {{"track", str(midiTrack)},
          {"from_bar", num("First bar of the window (0-based; default 0).")},
          {"to_bar", num("End bar of the window, exclusive; omit for the end of the song.")},
          {"pitch_low", noteNumberSchema("Lowest MIDI pitch (default 0).")},
          {"pitch_high", noteNumberSchema("Highest MIDI pitch (default 127).")},
          {"limit", bounded("integer", "Most notes returned (default " + std::to_string(listNotesDefaultLimit) + ").",
                            1, listNotesMaxLimit)}},
         {"track"}},
        {"query_state", true, false,
         "Returns project info, arrangement (tempo/signature maps, loop), MIDI tracks, audio tracks and "
         "state_generation.",
         {},
         {}},
        {"list_effect_types", true, false,
         "Lists the builtin effect types with parameter keys, ranges, defaults and units; `type` narrows the answer "
         "to one effect (case-insensitive). The returned params[].key names are what set_effect_chain takes.",
         {{"type", str("Optional effect type name, any case (e.g. \"Reverb\", \"eq\").")}},
         {}},
        {"list_sounds", true, false,
         "Lists the factory General MIDI sounds and drum kits and the user library, filtered by keyword or category. "
         "Sound ids for set_instrument / create_track: gm-0 \u2026 gm-127 (factory GM), drumkit-* (drum kits) and "
         "user library ids (see `origin`).",
         {{"query", str("Case-insensitive substring of sound id or display name.")},
          {"category", str("User sound category id or name.")},
          {"origin", stringEnum({"builtin", "user"}, "Filter by origin.")},
          {"is_drum", boolean("true: drum kits only; false: melodic sounds only.")},
          {"limit", bounded("integer", "Most sounds returned (default 500).", 1, 2000)}},
         {}},
        {"get_transport", true, false,
         "Reports the playing state, the playhead and the tempo and time-signature maps. `bar` and `beat` are "
         "1-based; `bar_position` is the 0-based fractional bar, for outside score scrolling.",
         {},
         {}},
        {"list_track_versions", true, false,
         "Lists a track's saved versions (id, source, time); `is_current` is true for a version whose content equals "
         "the track's current content. Version ids are stable and feed the other version tools.",
         {{"track", str(midiTrack)}},
         {"track"}},
        {"create_track_version", false, false,
         "Saves the track's current content (notes, CC, effects and its automation lanes) as a named version. At most " +
             std::to_string(maxTrackVersions) +
             " versions per track; delete the oldest before saving another. Only metadata is appended, so no undo "
             "step is made; the result reports `undo_depth` to verify that.",
         {{"track", str(midiTrack)}, {"name", str("Optional version name (max 120 characters).")}},
         {"track"}},
        {"switch_track_version", false, false,
         "The content before the switch is saved as a rollback version (`rollback_version_id` in the result), so a "
         "wrong switch is undone with undo or by switching back. One undo step.",
         {{"track", str(midiTrack)}, {"version", str("Version id from list_track_versions.")}},
         {"track", "version"}},
        {"rename_track_version", false, false,
         "Metadata only, no undo step. An empty name gives `invalid_params`; an unchanged name writes nothing and "
         "returns `changed:false`.",
         {{"track", str(midiTrack)},
          {"version", str("Version id.")},
          {"name", str("New version name (1\u2026120 characters).")}},
         {"track", "version", "name"}},
        {"delete_track_version", false, true,
         "Deletes one saved version of a track. " + destructive + " One undo step.",
         {{"track", str(midiTrack)}, {"version", str("Version id.")}},
         {"track", "version"}},
        {"save_snapshot", false, false,
         "Captures the whole project inside the open project (takes/<id>/, the same snapshots as Qarn's snapshot "
         "rail). When the content equals the latest snapshot nothing is added and the result says `skipped:true` "
         "with reason \"identical_to_latest\". No undo step (only metadata is appended).",
         {{"name", str("Optional snapshot name.")}, {"summary", str("Optional one-line summary.")}},
         {}},
        {"list_snapshots", true, false,
         "Lists the project's snapshots (id, name, origin, time), oldest first; `origin` is manual, aiRound or "
         "aiSave. Restoring one needs the project to be open and overwrites the current arrangement.",
         {},
         {}},
        {"restore_snapshot", false, true,
         "Replaces the whole arrangement by the snapshot; the restore is one undo step, so undo returns to the state "
         "before it. " + destructive,
         {{"snapshot", str("Snapshot id from list_snapshots.")}},
         {"snapshot"}},
        {"delete_snapshot", false, true,
         "Removes the snapshot's folder, thumbnails included; cannot be undone. " + destructive,
         {{"snapshot", str("Snapshot id.")}},
         {"snapshot"}},
        {"write_cc", false, false,
         "`pattern` is an object \u2014 never a list of events: {\"kind\":\"value\",\"value\":0\u2026127} holds a "
         "value, {\"kind\":\"curve\",\"shape\":\"linear|exponential|ease|step\",\"points\":[{\"bar\":0,\"value\":0},"
         "\u2026]} draws a fade, {\"kind\":\"waveform\",\"shape\":\"sine|triangle|square|sawtooth\",\"period_bars\":2,"
         "\"depth\":1} wobbles, and \"off\" clears the controller. `range` = [start_bar, end_bar). One undo step "
         "(multi-bar waveforms are merged into one write).",
         {{"track", str("MIDI track id.")},
          {"controller",
           Value::object({{"type", Value::strings({"integer", "string"})},
                          {"description", Value::string("CC number 0\u2026127 or a name "
                                                        "(modulation/volume/pan/expression/sustain/\u2026).")}})},
          {"range", barRangeSchema("Bar range [start_bar, end_bar) (0-based).")},
          {"pattern", Value::object({{"type", Value::string("object")},
                                     {"description", Value::string(
                                                         "Declarative pattern spec (kind = value/curve/waveform/off).")}})},
          {"mode", stringEnum({"merge", "replace"},
                              "replace drops the controller's existing events in the touched blocks first.")}},
         {"track", "controller", "range", "pattern"}},
        {"write_automation", false, false,
         "`lane` = volume/pan/effectParam/effectMix (effectParam also needs module_index + param_key). `shape` = "
         "constant|linear|ease|exponential|step|sine; `points` = [{\"bar\":0,\"value\":-60},\u2026] (<= " +
             std::to_string(maxAutomationAnchors) +
             " anchors \u2014 express the shape, do not enumerate); `value` for constant; `rate` = period in bars for "
             "sine. Points inside the range are replaced, outside untouched. One undo step.",
         {{"track", str("MIDI track id.")},
          {"lane", stringEnum(laneNames, "Automation lane.")},
          {"range", barRangeSchema("Bar range [start_bar, end_bar) (0-based).")},
          {"shape", stringEnum({"constant", "linear", "ease", "exponential", "step", "sine"}, "Declarative shape.")},
          {"points", Value::object({{"type", Value::string("array")},
                                    {"items", automationPoint},
                                    {"description", Value::string("Anchors [{bar, value}] (max " +
                                                                  std::to_string(maxAutomationAnchors) + ").")}})},
          {"value", num("Lane value for shape=constant.")},
          {"rate", num("Oscillation period in bars (shape=sine).")},
          {"module_index", bounded("integer", "Effect slot index (lane=effectParam/effectMix).", 0, std::nullopt)},
          {"param_key", str("Effect parameter key (lane=effectParam).")}},
         {"track", "lane", "range", "shape"}},
        {"delete_automation", false, true,
         "Without `range` the whole lane is deleted; with `range` only the points inside it, and the lane stays. " +
             destructive + " One undo step.",
         {{"track", str(midiTrack)},
          {"lane", stringEnum(laneNames, "Automation lane.")},
          {"range", barRangeSchema("Optional bar range [start_bar, end_bar).")},
          {"module_index", bounded("integer", "Effect slot index (lanes effectParam/effectMix).", 0, std::nullopt)},
          {"param_key", str("Effect parameter key (lane effectParam).")}},
         {"track", "lane"}},
        {"rename_track", false, false,
         "Aggregate parents and layers included. The name must be 1\u202660 characters after trimming; an empty or "
         "longer name gives `invalid_params`. One undo step (none when the name already matches).",
         {{"track", str("Track id (aggregate parents and layers included).")},
          {"name", str("New name (1\u202660 characters).")}},
         {"track", "name"}},
        {"set_block_mute", false, false,
         "Region-level mute: playback and export skip a muted block. The block is found by `block` (block_id from "
         "list_notes) or by `bar` (the block covering that bar). One undo step (none when already in that state).",
         {{"track", str(midiTrack)},
          {"block", str("Block id (block_id from list_notes).")},
          {"bar", num("0-based bar; the block covering it (alternative to `block`).")},
          {"muted", boolean("true: mute (playback and export skip the block); false: unmute.")}},
         {"track", "muted"}},
        {"set_loop", false, false,
         "Sets the loop region in bars and switches looping on or off. Bars are 0-based; start and end are sorted; "
         "an end past the project end is clamped. One undo step for the whole call.",
         {{"enabled", boolean("Looping on or off.")},
          {"start_bar", num("Loop start bar (>= 0).")},
          {"end_bar", num("Loop end bar (> start_bar).")}},
         {}},
        {"set_metronome", false, false,
         "Writes the playback configuration; no undo step.",
         {{"enabled", boolean("Metronome on or off.")}},
         {"enabled"}},
        {"list_markers", true, false,
         "Lists the timeline's navigation markers (id, name, tick, bar), sorted by tick.",
         {},
         {}},
        {"add_marker", false, false,
         "At a tick or a bar; both gives `invalid_params`, neither places the marker at the playhead. One undo step.",
         {{"tick", num("Absolute tick (480 PPQ).")},
          {"bar", num("0-based bar (alternative to `tick`).")},
          {"name", str("Label (1\u202660 characters; default \"Marker N\").")}},
         {}},
        {"rename_marker", false, false,
         "An id that matches no marker gives `not_found`. One undo step.",
         {{"marker", str("Marker id from list_markers.")}, {"name", str("New label (1\u202660 characters).")}},
         {"marker", "name"}},
        {"delete_marker", false, false,
         "An id that matches no marker gives `not_found`. One undo step.",
         {{"marker", str("Marker id from list_markers.")}},
         {"marker"}},
        {"add_layer", false, false,
         "Adds a child track to an aggregate track. `sound` defaults to the parent's sound; without `name` the layer "
         "is named after its sound. One undo step.",
         {{"parent", aggregateParent()},
          {"sound", str("Sound id of the new layer (default: the parent's sound).")},
          {"name", str("Optional layer name (1\u202660 characters).")}},
         {"parent"}},
        {"remove_layer", false, true,
         "An aggregate parent cannot be removed this way. " + destructive + " One undo step.",
         {{"layer", aggregateLayer()}},
         {"layer"}},
        {"detach_layer", false, false,
         "Turns a layer into a standalone track that keeps its content (the parent's blocks are copied so the "
         "content continues). One undo step.",
         {{"layer", aggregateLayer()}},
         {"layer"}},
        {"set_layer_filter", false, false,
         "Omitting `filter` (or null) clears it. Values are clamped and normalised: keys 0\u2026127, velocities "
         "1\u2026127, transpose -48\u202648; a low above its high is swapped; a filter that passes the full range "
         "clears the filter. One undo step when something changed.",
         {{"layer", aggregateLayer()}, {"filter", layerFilter}},
         {"layer"}},
        {"save_aggregate_preset", false, false,
         "Saves into the local track preset library (the same store as Qarn's own save-preset command). The "
         "arrangement is not touched.",
         {{"parent", aggregateParent()}, {"name", str("Preset name (1\u202660 characters).")}},
         {"parent", "name"}},
        {"delete_aggregate_track", false, true,
         "Deletes the aggregate parent and all its layers. " + destructive + " One undo step.",
         {{"parent", aggregateParent()}},
         {"parent"}},
        {"link_tracks", false, false,
         "Groups the tracks already belong to are merged in (union). At least two ids. One undo step.",
         {{"tracks", stringArraySchema("Two or more track ids to link.")}},
         {"tracks"}},
        {"unlink_tracks", false, false,
         "Dissolves the group as a whole: pass two or more ids of the same group; ids of different groups give "
         "`invalid_params`. One undo step.",
         {{"tracks", stringArraySchema("Two or more track ids of one group.")}},
         {"tracks"}},
        {"save_project_as", false, false,
         "The folder becomes the project root and is created when missing; writing over a project already in that "
         "folder needs the destructive switch.",
         {{"path", str("Absolute path of the folder to save the project into.")}},
         {"path"}},
        {"export_stems", false, false,
         "One WAV per sounding track, each soloed and post-fader, named <NN>-<name>.wav; an aggregate parent is "
         "represented by its layers.",
         {{"directory", str("Absolute output folder (created when missing).")},
          {"sample_rate", num("Output sample rate (default 44100).")},
          {"bit_depth", integerEnum({16, 24, 32}, "WAV bit depth (default 32).")}},
         {"directory"}},
        {"export_package", false, false,
         "One package file with the project document, its assets and, on request, the user sounds it uses. Needs an "
         "open project, which is saved first.",
         {{"path", str("Absolute output path (.qarnzip is appended when missing).")},
          {"include_sounds", boolean("Also pack the user sounds the project uses (default false).")}},
         {"path"}},
        {"new_project", false, true,
         "Clears the document and detaches the project root, so the project has no folder until saved (nothing on "
         "disk is removed); save_project_as gives it one. Counts as one write.",
         {},
         {}},
        {"open_project", false, true,
         "Full reload: replaces the current project with its chat threads, main conversation, undo history and "
         "transport. Counts as one write.",
         {{"path", str("Absolute project folder (must contain arrangement.json).")}},
         {"path"}},
        {"open_package", false, true,
         "Unpacks the package, installs its sounds and opens the project. The destination must not already contain "
         "a project.",
         {{"path", str("Absolute path of a .qarnzip package.")},
          {"destination", str("Folder to install into (default: a sibling folder named after the package).")}},
         {"path"}},
        {"restore_backup", false, true,
         "Restores the current project from an automatic backup (an arrangement JSON file from the project's "
         "history/ folder). Counts as one write.",
         {{"path", str("Absolute path of a backup JSON file (history/history-*.json).")}},
         {"path"}},
    };
}
// clang-format on

}  // namespace tooltable_detail

// The finished catalogue, built on first use and constant afterwards, so the returned reference
// and the rows in it stay valid until static objects are destroyed at exit. keyTree derives its
// key trees from this list, which makes a row the one place to edit: its schema and its unlisted
// keys both reach the request check from here.
const std::vector<AgentAPIToolRow>& rows() {
    // A function-local static is the one-time guard: concurrent first uses see one list.
    static const std::vector<AgentAPIToolRow> list = [] {
        std::vector<AgentAPIToolRow> made;
        // The temporary vector lives until its loop ends, so its rows can be moved out one by one.
        // Editing tools go in first and project tools second; this order, together with the order
        // inside each list, is the catalogue order.
        for (auto& row : tooltable_detail::editingTools()) made.push_back(tooltable_detail::makeRow(std::move(row)));
        for (auto& row : tooltable_detail::projectTools()) made.push_back(tooltable_detail::makeRow(std::move(row)));
        return made;
    }();
    return list;
}

namespace tooltable_detail {

// What a request may hold at one place: the keys of an object (an open one's own reader checks
// them), the elements of an array.
struct KeyNode {
    // Whether keys are checked at all at this place. When false, as for a number or a string,
    // checkKeys passes over an object found here without a complaint, since a wrong type is not
    // its concern.
    bool object = false;
    // Stops the check at this object and everything below it. It is set by a schema under
    // "additionalProperties" or by a "*" in an unlisted path.
    bool open = false;
    // Pointers let a node hold nodes of its own type. A member with an empty node is still a known
    // key; it just has nothing to check beneath it.
    std::map<std::string, std::shared_ptr<KeyNode>> members;
    // One node stands for all elements of an array. Null means the elements are not looked into.
    std::shared_ptr<KeyNode> items;
};

// Reduces a JSON schema to the key names a request may use, dropping types, limits and required
// lists. For add_notes the root gets the members `track` and `notes`, and `notes` gets an items
// node with tick, duration, note, velocity and lyrics. The recursion follows "properties" and
// "items", so it ends where the schema does.
std::shared_ptr<KeyNode> nodeOf(const Value& schema) {
    auto node = std::make_shared<KeyNode>();
    const Value* type = schema["type"];
    // A `type` that is a list of alternatives does not count as "object" here. An object type
    // without "properties", like `pattern` of write_cc, becomes a closed node with no members, so
    // its keys must come from addPath.
    node->object = type && type->stringValue() == "object";
    // A schema given here means free keys, as in the `params` of an effect, where each effect has
    // its own names. The usual value false is not an object and leaves the node closed.
    if (const Value* additional = schema["additionalProperties"]; additional && additional->objectValue())
        node->open = true;
    if (const Value* properties = schema["properties"]; properties && properties->objectValue()) {
        // Declared properties are enough to make this an object, even when the schema has no
        // "type" of its own.
        node->object = true;
        for (const auto& [key, member] : *properties->objectValue()) node->members[key] = nodeOf(member);
    }
    // Covers both simple elements and objects. For a list of ids the items node has no object
    // flag, so its elements are not checked any further.
    if (const Value* items = schema["items"]; items && items->objectValue()) node->items = nodeOf(*items);
    return node;
}

// Adds one path from unlistedKeys to a tree that nodeOf made, creating what is missing and reusing
// what is there. "pattern.points[].bar" goes to the member `pattern`, then to `points` and its
// items node, and there adds `bar`. Existing members keep their own content, so `notes[].dur`
// joins the declared keys of a note instead of replacing them.
void addPath(KeyNode& root, const std::string& path) {
    KeyNode* node = &root;
    size_t start = 0;
    // The last segment sets `start` to one past the length, which ends the loop. For "set.dur", 7
    // characters long, the segments start at 0 and 4, and then `start` is 8.
    while (start <= path.size()) {
        // With no further dot, find returns npos; taking the smaller value turns that into the end
        // of the path, so the last segment is cut like the others.
        const size_t dot = std::min(path.find('.', start), path.size());
        std::string segment = path.substr(start, dot - start);
        start = dot + 1;
        // A segment is about to be added below this node, so it must count as an object or
        // checkKeys would never look at its members.
        node->object = true;
        // Opens the object reached so far and ends the path, so anything written after "*" is
        // ignored. "filter.*" leaves every key of `filter` to the reader of that filter, although
        // the schema declares four.
        if (segment == "*") {
            node->open = true;
            return;
        }
        // The size test wants at least one character before the brackets, so a member name is left
        // after they are cut off.
        const bool array = segment.size() > 2 && segment.compare(segment.size() - 2, 2, "[]") == 0;
        if (array) segment.resize(segment.size() - 2);
        auto& member = node->members[segment];
        // operator[] has just inserted a null pointer if the key was new. The node has to be made
        // before the next line uses it, and an existing one is kept with all its members.
        if (!member) member = std::make_shared<KeyNode>();
        node = member.get();
        if (array) {
            // The next segment belongs to the elements and not to the array, so the walk goes on
            // in the items node, which is created when the schema did not describe the elements.
            if (!node->items) node->items = std::make_shared<KeyNode>();
            node = node->items.get();
        }
    }
}

// Finds the allowed keys of a method. All trees are built together on first use and never change
// after that, so later calls cost one map lookup and the returned reference stays valid.
const KeyNode& keyTree(AgentAPIMethod method) {
    static const std::map<AgentAPIMethod, std::shared_ptr<KeyNode>> trees = [] {
        std::map<AgentAPIMethod, std::shared_ptr<KeyNode>> made;
        for (const AgentAPIToolRow& row : rows()) {
            auto node = nodeOf(row.inputSchema);
            // Unlisted keys are added after the schema has been read, so they extend the declared
            // tree. They are accepted in requests but do not appear in the published schema, which
            // is left as it was.
            for (const std::string& path : row.unlisted) addPath(*node, path);
            made.emplace(row.method, std::move(node));
        }
        return made;
    }();
    // For methods without a row, which are ping, getVersion and getCapabilities. It is an object,
    // closed and without members, so any non-null key is refused with "takes none.".
    static const KeyNode nothing{true, false, {}, nullptr};
    const auto found = trees.find(method);
    return found == trees.end() ? nothing : *found->second;
}

// Builds the refusal and returns it for the caller to throw. An unknown `on` in set_metronome
// gives "Unknown key 'on'; set_metronome takes: enabled."; an unknown `low` in the filter of
// set_layer_filter names 'filter' as the owner and lists that object's keys instead. The full path
// is also passed on its own, next to the message.
AgentAPIError unknownKey(const std::string& field, const std::string& at, const std::string& method,
                         const KeyNode& node) {
    std::string keys;
    // The map keeps its keys sorted, so the list is alphabetical and not in schema order. It
    // includes the unlisted keys too, because addPath put them into the same tree.
    for (const auto& [key, member] : node.members) keys += (keys.empty() ? "" : ", ") + key;
    // An empty `at` means the key stands at the top level of the parameters, where the method
    // itself is the owner.
    const std::string owner = at.empty() ? method : "'" + at + "'";
    return AgentAPIError::invalidParams(
        "Unknown key '" + field + "'; " + owner + (keys.empty() ? " takes none." : " takes: " + keys + "."), field);
}

// Where a value stands in the request: a key of an object or an index of an array under its
// parent. Written out only for a refusal, so that a large request pays nothing for its paths.
struct KeyPath {
    // The nodes form a chain from the innermost place up to the top, and the top has no parent.
    // Each node lies on the stack of the checkKeys call that made it, so a chain may be used only
    // while those calls are running and must not be stored.
    const KeyPath* parent = nullptr;
    // Points at the key inside the request and does not own it. Null marks an array element, and
    // then `index` is the part that counts.
    const std::string* key = nullptr;
    size_t index = 0;

    // Accepts null, which stands for the request's top level and gives an empty text.
    static std::string textOf(const KeyPath* path) { return path ? path->text() : std::string(); }
    // Writes the parents first and then this step. For the key `foo` in the fourth element of
    // `notes`, the steps give "notes", then "notes[3]", then "notes[3].foo". Indexes count from 0
    // and follow directly, without a dot.
    std::string text() const {
        const std::string up = textOf(parent);
        if (!key) return up + "[" + std::to_string(index) + "]";
        return up.empty() ? *key : up + "." + *key;
    }
};

// Only as deep as the declaration goes: the depth of the request itself plays no part.
void checkKeys(const Value& value, const KeyNode& node, const KeyPath* at, const std::string& method) {
    // Only names are compared here. A value of the wrong type, such as a number where an object is
    // declared, matches neither branch and passes; judging it is left to the code that reads the
    // parameter.
    if (const Value::Object* object = value.objectValue()) {
        // Nothing is declared about the keys at this place, or they belong to another reader.
        // Returning here also skips everything nested below the object.
        if (!node.object || node.open) return;
        for (const auto& [key, member] : *object) {
            // A null member counts as absent, whatever its name, so a client may send null for an
            // argument it does not use. This must come before the lookup, or an unknown key
            // holding null would be refused.
            if (member.isNull()) continue;
            // Costs two pointers and an index, with no text. It outlives the recursive call below,
            // which receives its address as the parent.
            const KeyPath field{at, &key};
            const auto found = node.members.find(key);
            // The first unknown key ends the whole check, so a request with several mistakes
            // reports one at a time. `field` names the offending key and `at` the object that
            // holds it.
            if (found == node.members.end()) throw unknownKey(field.text(), KeyPath::textOf(at), method, node);
            checkKeys(member, *found->second, &field, method);
        }
    } else if (const Value::Array* elements = value.arrayValue(); elements && node.items) {
        // Every element is checked against the same items node, and the index goes into the path
        // so that a refusal can tell which element is meant. An array with no declared items is
        // not entered at all.
        for (size_t i = 0; i < elements->size(); ++i) {
            const KeyPath item{at, nullptr, i};
            checkKeys((*elements)[i], *node.items, &item, method);
        }
    }
}

}  // namespace tooltable_detail

// Refuses a request that holds a key its method does not take, by throwing AgentAPIError;
// returning means that all checked names are known. It says nothing about missing arguments, types
// or ranges, so the method's own reader still has to test those. The first call also builds the
// catalogue and the key trees.
void checkParameterKeys(AgentAPIMethod method, const std::optional<AgentJSONValue>& params) {
    // Absent parameters and parameters that are not an object have no keys to compare, so both
    // pass here, even for a method with required arguments.
    if (!params || !params->objectValue()) return;
    namespace d = tooltable_detail;
    const d::KeyNode& node = d::keyTree(method);
    // The null path marks the top level. The wire name goes along because a refusal there names
    // the method as the owner of the keys.
    d::checkKeys(*params, node, nullptr, std::string(toString(method)));
}

}  // namespace qarn::AgentAPIToolTable
