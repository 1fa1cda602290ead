/*
 * Holds the result of parsing one qarn-cli command line as plain data that can be compared, and
 * turns it into a request on demand. The command is a variant with one struct per command; each
 * struct carries its wire name as a constant and its typed values as fields. methodName() and
 * params() visit the variant, so a caller needs no switch over the commands. Optional fields that
 * are empty are left out of the request, while plain fields are always sent. JSON texts stay
 * unparsed until params(), which is where a malformed one is reported.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// A range of bars as typed after --range; sent unchanged as [startBar, endBar].
struct AgentBarRange {
    // Both bars are doubles, so a fractional position such as 8.5 reaches the request without
    // rounding. The type puts no order or limits on the two.
    double startBar = 0;
    double endBar = 0;
    // Compares the doubles exactly, with no tolerance: 8.5 equals 8.5, but not a value that
    // differs in the last bit.
    bool operator==(const AgentBarRange&) const = default;
};

// One parsed run of qarn-cli: the command with its typed values and the global options. Every
// command but `help` is one request: `methodName()` is its agent method and `params()` its
// parameters object. Values whose names end in JSON hold JSON text, parsed only by `params()`.
struct AgentCLIInvocation {
    // Chooses between the result as JSON and the one-line text of AgentCLIFormatter::summary. It
    // concerns output only and has no effect on params().
    enum class OutputMode { json, human };

    // A new command needs a struct here with a methodName constant, a place in the Case list, and
    // either a sendsEmptyObject constant or an agentCLIParams overload in the source file. If the
    // constant is there, an overload is ignored, so a command that carries values must not declare
    // it. Each struct also needs its operator==, since comparing the variant compares the active
    // struct.
    struct Command {
        // Mixes two kinds of flag: channelPerTrack has a definite default and is always sent,
        // whereas the two optional flags have three states: absent, false and true.
        struct ImportMidi {
            static constexpr std::string_view methodName = "import_midi";
            std::string path;
            bool channelPerTrack = false;
            // Always sent, so an import with no position given goes out with "at_bar":0.
            double atBar = 0;
            std::optional<bool> importTempo;
            std::optional<bool> importTimeSignature;
            bool operator==(const ImportMidi&) const = default;
        };
        // With only a path set, the request holds path and "at_bar":0; track and name stay out
        // until they are given.
        struct ImportAudio {
            static constexpr std::string_view methodName = "import_audio";
            std::string path;
            double atBar = 0;
            std::optional<std::string> track;
            std::optional<std::string> name;
            bool operator==(const ImportAudio&) const = default;
        };
        struct CreateTrack {
            static constexpr std::string_view methodName = "create_track";
            // Kept as free text and passed on as typed; neither this struct nor params() checks it
            // against a list of kinds.
            std::string type;
            std::optional<std::string> name;
            std::optional<std::string> sound;
            bool operator==(const CreateTrack&) const = default;
        };
        struct SetInstrument {
            static constexpr std::string_view methodName = "set_instrument";
            std::string track;
            std::string sound;
            bool operator==(const SetInstrument&) const = default;
        };
        struct AddNotes {
            static constexpr std::string_view methodName = "add_notes";
            std::string track;
            // An array of note objects. It has its own error messages, which name both --json and
            // --notes as the source of the text.
            std::string notesJSON;
            bool operator==(const AddNotes&) const = default;
        };
        struct SetEffectChain {
            static constexpr std::string_view methodName = "set_effect_chain";
            std::string track;
            // Sent under the key "effects", not "chain"; the text has to be a JSON array.
            std::string chainJSON;
            bool operator==(const SetEffectChain&) const = default;
        };
        // The optional track comes second here, although it is first in most of the other structs.
        // That matters for brace initialisation, which follows the order of declaration.
        struct ApplyTrackPreset {
            static constexpr std::string_view methodName = "apply_track_preset";
            std::string preset;
            std::optional<std::string> track;
            bool operator==(const ApplyTrackPreset&) const = default;
        };
        struct DeleteTrack {
            static constexpr std::string_view methodName = "delete_track";
            std::string track;
            bool operator==(const DeleteTrack&) const = default;
        };
        struct DeleteTracks {
            static constexpr std::string_view methodName = "delete_tracks";
            // Holds the array as text, for example ["Bass","Drums"]. Equality compares the text,
            // so the same array written with an extra space counts as different.
            std::string tracksJSON;
            bool operator==(const DeleteTracks&) const = default;
        };
        struct ClearNotes {
            static constexpr std::string_view methodName = "clear_notes";
            std::string track;
            bool operator==(const ClearNotes&) const = default;
        };
        // Both selectors are optional and may be present together. They have the same type, so
        // swapping them in a brace initialiser still compiles and shows only when params() finds
        // an object where an array is needed.
        struct DeleteNotes {
            static constexpr std::string_view methodName = "delete_notes";
            std::string track;
            std::optional<std::string> idsJSON;
            std::optional<std::string> filterJSON;
            bool operator==(const DeleteNotes&) const = default;
        };
        struct UpdateNotes {
            static constexpr std::string_view methodName = "update_notes";
            std::string track;
            std::optional<std::string> idsJSON;
            std::optional<std::string> filterJSON;
            // Required, unlike the two selectors above it, and has to be a JSON object. An empty
            // text is still handed to the decoder, not skipped.
            std::string setJSON;
            bool operator==(const UpdateNotes&) const = default;
        };
        // The position fields are independent: nothing here prevents both bar and tick from being
        // set, or neither. params() sends whichever are present.
        struct SetTempo {
            static constexpr std::string_view methodName = "set_tempo";
            std::optional<double> bar;
            std::optional<double> tick;
            // The 0 is only an initial value. params() sends the field as it stands, so whoever
            // fills the struct has to set it.
            double bpm = 0;
            bool operator==(const SetTempo&) const = default;
        };
        struct SetTimeSignature {
            static constexpr std::string_view methodName = "set_time_signature";
            std::optional<double> bar;
            std::optional<double> tick;
            // Integers, unlike the position above, so 6/8 is held as beats 6 and unit 8 and is
            // sent without a fraction.
            int64_t beats = 0;
            int64_t unit = 0;
            bool operator==(const SetTimeSignature&) const = default;
        };
        struct SetKey {
            static constexpr std::string_view methodName = "set_key";
            std::string key;
            // When empty, the request has a key and no mode member; no default mode is filled in
            // on this side.
            std::optional<std::string> mode;
            bool operator==(const SetKey&) const = default;
        };
        // Each setting can be given alone. An optional holding 0 or false is a real setting and is
        // sent; only an empty one is left out.
        struct SetTrackMixer {
            static constexpr std::string_view methodName = "set_track_mixer";
            std::string track;
            std::optional<double> volume;
            std::optional<double> pan;
            std::optional<bool> mute;
            std::optional<bool> solo;
            bool operator==(const SetTrackMixer&) const = default;
        };
        struct SetTrackOutput {
            static constexpr std::string_view methodName = "set_track_output";
            std::string track;
            std::string output;
            bool operator==(const SetTrackOutput&) const = default;
        };
        struct AddBus {
            static constexpr std::string_view methodName = "add_bus";
            std::string name;
            bool operator==(const AddBus&) const = default;
        };
        struct RemoveBus {
            static constexpr std::string_view methodName = "remove_bus";
            std::string bus;
            bool operator==(const RemoveBus&) const = default;
        };
        struct SetSend {
            static constexpr std::string_view methodName = "set_send";
            std::string track;
            std::string bus;
            // Always part of the request, so a level of 0 is sent as 0 and is not treated as
            // missing.
            double level = 0;
            bool operator==(const SetSend&) const = default;
        };
        struct RemoveSend {
            static constexpr std::string_view methodName = "remove_send";
            std::string track;
            std::string bus;
            bool operator==(const RemoveSend&) const = default;
        };
        struct SetChords {
            static constexpr std::string_view methodName = "set_chords";
            // The array goes out under "slots". Its elements are not examined here beyond being
            // valid JSON.
            std::string slotsJSON;
            bool operator==(const SetChords&) const = default;
        };
        // Describes a section by start and length, not by start and end: a section over bars 5 to
        // 8 inclusive has startBar 5 and lengthBars 4.
        struct AddSection {
            static constexpr std::string_view methodName = "add_section";
            std::string name;
            double startBar = 0;
            double lengthBars = 0;
            bool operator==(const AddSection&) const = default;
        };
        // name is always sent and new_name only when newName is set, so a change of position alone
        // carries no new_name. Start and length can likewise be given one without the other.
        struct UpdateSection {
            static constexpr std::string_view methodName = "update_section";
            std::string name;
            std::optional<std::string> newName;
            std::optional<double> startBar;
            std::optional<double> lengthBars;
            bool operator==(const UpdateSection&) const = default;
        };
        struct RemoveSection {
            static constexpr std::string_view methodName = "remove_section";
            std::string name;
            bool operator==(const RemoveSection&) const = default;
        };
        // Five optional limits narrow the request, each on its own. Those for bars may be
        // fractional; those for pitch, and the limit, are whole numbers.
        struct ListNotes {
            static constexpr std::string_view methodName = "list_notes";
            std::string track;
            std::optional<double> fromBar;
            std::optional<double> toBar;
            std::optional<int64_t> pitchLow;
            std::optional<int64_t> pitchHigh;
            std::optional<int64_t> limit;
            bool operator==(const ListNotes&) const = default;
        };
        // With no type the request carries {}, because the command has an agentCLIParams overload
        // and no sendsEmptyObject constant.
        struct ListEffectTypes {
            static constexpr std::string_view methodName = "list_effect_types";
            std::optional<std::string> type;
            bool operator==(const ListEffectTypes&) const = default;
        };
        struct ListSounds {
            static constexpr std::string_view methodName = "list_sounds";
            std::optional<std::string> query;
            std::optional<std::string> category;
            std::optional<std::string> origin;
            // Three states matter here: true and false are both sent as "is_drum", and only an
            // empty optional leaves the member out.
            std::optional<bool> isDrum;
            std::optional<int64_t> limit;
            bool operator==(const ListSounds&) const = default;
        };
        // One method covers every action, with the action as text. bar and tick are sent when
        // present, whatever the action is.
        struct Transport {
            static constexpr std::string_view methodName = "transport";
            std::string action;
            std::optional<double> bar;
            std::optional<double> tick;
            bool operator==(const Transport&) const = default;
        };
        struct ExportMix {
            static constexpr std::string_view methodName = "export_mix";
            std::string path;
            // Empty means that no range was typed and the member is left out. That differs from a
            // range of {0, 0}, which would be sent as [0, 0].
            std::optional<AgentBarRange> range;
            std::optional<double> sampleRate;
            // Integer, while the sample rate is a double. Both are left out when not given, so no
            // default is chosen on this side.
            std::optional<int64_t> bitDepth;
            bool operator==(const ExportMix&) const = default;
        };
        struct ExportMidi {
            static constexpr std::string_view methodName = "export_midi";
            std::string path;
            std::optional<AgentBarRange> range;
            bool operator==(const ExportMidi&) const = default;
        };
        // clip is optional but stands between two required strings, so a brace initialiser has to
        // give it a place, with std::nullopt when there is none.
        struct ExportAudioClip {
            static constexpr std::string_view methodName = "export_audio_clip";
            std::string track;
            std::optional<std::string> clip;
            std::string path;
            std::optional<double> sampleRate;
            std::optional<int64_t> bitDepth;
            bool operator==(const ExportAudioClip&) const = default;
        };
        struct ListTrackVersions {
            static constexpr std::string_view methodName = "list_track_versions";
            std::string track;
            bool operator==(const ListTrackVersions&) const = default;
        };
        // The name may be missing here but is required when renaming a version, where it is the
        // new value.
        struct CreateTrackVersion {
            static constexpr std::string_view methodName = "create_track_version";
            std::string track;
            std::optional<std::string> name;
            bool operator==(const CreateTrackVersion&) const = default;
        };
        struct SwitchTrackVersion {
            static constexpr std::string_view methodName = "switch_track_version";
            std::string track;
            std::string version;
            bool operator==(const SwitchTrackVersion&) const = default;
        };
        // Three plain strings in the order track, version, name. The compiler cannot notice a
        // mix-up between them.
        struct RenameTrackVersion {
            static constexpr std::string_view methodName = "rename_track_version";
            std::string track;
            std::string version;
            std::string name;
            bool operator==(const RenameTrackVersion&) const = default;
        };
        struct DeleteTrackVersion {
            static constexpr std::string_view methodName = "delete_track_version";
            std::string track;
            std::string version;
            bool operator==(const DeleteTrackVersion&) const = default;
        };
        // Both texts are optional; with neither given, the request carries {}.
        struct SaveSnapshot {
            static constexpr std::string_view methodName = "save_snapshot";
            std::optional<std::string> name;
            std::optional<std::string> summary;
            bool operator==(const SaveSnapshot&) const = default;
        };
        struct RestoreSnapshot {
            static constexpr std::string_view methodName = "restore_snapshot";
            std::string snapshot;
            bool operator==(const RestoreSnapshot&) const = default;
        };
        struct DeleteSnapshot {
            static constexpr std::string_view methodName = "delete_snapshot";
            std::string snapshot;
            bool operator==(const DeleteSnapshot&) const = default;
        };
        struct WriteCC {
            static constexpr std::string_view methodName = "write_cc";
            std::string track;
            // Text, because it may be a number or a name. The choice is made in params(): "74"
            // goes out as a number, other text as a string.
            std::string controller;
            // Required, so this is a plain range and not an optional one; it is always sent, even
            // at its initial [0, 0].
            AgentBarRange range;
            // Has to be a JSON object, whereas the points of write_automation have to be an array.
            std::string patternJSON;
            std::optional<std::string> mode;
            bool operator==(const WriteCC&) const = default;
        };
        // Carries the fields for every shape at once. The struct does not tie shape to points,
        // value or rate, so an unfitting combination is sent as it is.
        struct WriteAutomation {
            static constexpr std::string_view methodName = "write_automation";
            std::string track;
            std::string lane;
            AgentBarRange range;
            std::string shape;
            std::optional<std::string> pointsJSON;
            std::optional<double> value;
            std::optional<double> rate;
            // A present 0 is a valid value and is sent; only an empty optional leaves module_index
            // out.
            std::optional<int64_t> moduleIndex;
            std::optional<std::string> paramKey;
            bool operator==(const WriteAutomation&) const = default;
        };
        struct DeleteAutomation {
            static constexpr std::string_view methodName = "delete_automation";
            std::string track;
            std::string lane;
            // Optional here but required in WriteAutomation. When empty, the request has no range
            // member.
            std::optional<AgentBarRange> range;
            std::optional<int64_t> moduleIndex;
            std::optional<std::string> paramKey;
            bool operator==(const DeleteAutomation&) const = default;
        };
        struct RenameTrack {
            static constexpr std::string_view methodName = "rename_track";
            std::string track;
            std::string name;
            bool operator==(const RenameTrack&) const = default;
        };
        // block and bar are both optional and independent, so the struct itself allows neither or
        // both.
        struct SetBlockMute {
            static constexpr std::string_view methodName = "set_block_mute";
            std::string track;
            std::optional<std::string> block;
            std::optional<double> bar;
            bool muted = false;
            bool operator==(const SetBlockMute&) const = default;
        };
        // enabled and the two bars can be set separately: a request may change the bars and have
        // no "enabled" member, or the reverse.
        struct SetLoop {
            static constexpr std::string_view methodName = "set_loop";
            std::optional<bool> enabled;
            std::optional<double> startBar;
            std::optional<double> endBar;
            bool operator==(const SetLoop&) const = default;
        };
        struct SetMetronome {
            static constexpr std::string_view methodName = "set_metronome";
            // Not optional, unlike the flag in SetLoop: the request always states on or off.
            bool enabled = false;
            bool operator==(const SetMetronome&) const = default;
        };
        struct AddMarker {
            static constexpr std::string_view methodName = "add_marker";
            // tick comes before bar here, but after it in SetTempo, SetTimeSignature and
            // Transport. Both are optional doubles, so a brace initialiser in the wrong order
            // compiles and moves the position.
            std::optional<double> tick;
            std::optional<double> bar;
            std::optional<std::string> name;
            bool operator==(const AddMarker&) const = default;
        };
        struct RenameMarker {
            static constexpr std::string_view methodName = "rename_marker";
            // Text that identifies the marker, kept apart from name, which carries the new name.
            std::string marker;
            std::string name;
            bool operator==(const RenameMarker&) const = default;
        };
        struct DeleteMarker {
            static constexpr std::string_view methodName = "delete_marker";
            std::string marker;
            bool operator==(const DeleteMarker&) const = default;
        };
        struct AddLayer {
            static constexpr std::string_view methodName = "add_layer";
            std::string parent;
            // sound comes before name here, but after it in CreateTrack, and both are optional
            // strings; the order has to be watched when filling the struct by position.
            std::optional<std::string> sound;
            std::optional<std::string> name;
            bool operator==(const AddLayer&) const = default;
        };
        struct RemoveLayer {
            static constexpr std::string_view methodName = "remove_layer";
            std::string layer;
            bool operator==(const RemoveLayer&) const = default;
        };
        struct DetachLayer {
            static constexpr std::string_view methodName = "detach_layer";
            std::string layer;
            bool operator==(const DetachLayer&) const = default;
        };
        struct SetLayerFilter {
            static constexpr std::string_view methodName = "set_layer_filter";
            std::string layer;
            // Has to be a JSON object when present. When empty, the request names only the layer,
            // which is different from sending an empty object as the filter.
            std::optional<std::string> filterJSON;
            bool operator==(const SetLayerFilter&) const = default;
        };
        struct SaveAggregatePreset {
            static constexpr std::string_view methodName = "save_aggregate_preset";
            std::string parent;
            std::string name;
            bool operator==(const SaveAggregatePreset&) const = default;
        };
        struct DeleteAggregateTrack {
            static constexpr std::string_view methodName = "delete_aggregate_track";
            std::string parent;
            bool operator==(const DeleteAggregateTrack&) const = default;
        };
        struct LinkTracks {
            static constexpr std::string_view methodName = "link_tracks";
            // A JSON array, parsed by the same code as for delete_tracks, so a bad text is
            // reported under --tracks.
            std::string tracksJSON;
            bool operator==(const LinkTracks&) const = default;
        };
        struct UnlinkTracks {
            static constexpr std::string_view methodName = "unlink_tracks";
            std::string tracksJSON;
            bool operator==(const UnlinkTracks&) const = default;
        };
        struct SaveProjectAs {
            static constexpr std::string_view methodName = "save_project_as";
            std::string path;
            bool operator==(const SaveProjectAs&) const = default;
        };
        // Takes a directory where the other exports take a path, and has no range.
        struct ExportStems {
            static constexpr std::string_view methodName = "export_stems";
            std::string directory;
            std::optional<double> sampleRate;
            std::optional<int64_t> bitDepth;
            bool operator==(const ExportStems&) const = default;
        };
        struct ExportPackage {
            static constexpr std::string_view methodName = "export_package";
            std::string path;
            // Always sent, so leaving it alone gives "include_sounds":false in the request.
            bool includeSounds = false;
            bool operator==(const ExportPackage&) const = default;
        };
        struct OpenProject {
            static constexpr std::string_view methodName = "open_project";
            std::string path;
            bool operator==(const OpenProject&) const = default;
        };
        struct OpenPackage {
            static constexpr std::string_view methodName = "open_package";
            std::string path;
            // When empty, the request holds only the path; no destination is worked out here.
            std::optional<std::string> destination;
            bool operator==(const OpenPackage&) const = default;
        };
        struct RestoreBackup {
            static constexpr std::string_view methodName = "restore_backup";
            std::string path;
            bool operator==(const RestoreBackup&) const = default;
        };
        struct Help {
            static constexpr std::string_view methodName = "help";
            // False means that params() returns no value at all. The mere presence of the constant
            // also marks the command as one without an agentCLIParams overload.
            static constexpr bool sendsEmptyObject = false;
            bool operator==(const Help&) const = default;
        };
        struct Ping {
            static constexpr std::string_view methodName = "ping";
            static constexpr bool sendsEmptyObject = false;
            bool operator==(const Ping&) const = default;
        };
        struct GetVersion {
            static constexpr std::string_view methodName = "get_version";
            static constexpr bool sendsEmptyObject = false;
            bool operator==(const GetVersion&) const = default;
        };
        struct GetCapabilities {
            static constexpr std::string_view methodName = "get_capabilities";
            static constexpr bool sendsEmptyObject = false;
            bool operator==(const GetCapabilities&) const = default;
        };
        struct QueryState {
            static constexpr std::string_view methodName = "query_state";
            static constexpr bool sendsEmptyObject = false;
            bool operator==(const QueryState&) const = default;
        };
        struct GetTransport {
            static constexpr std::string_view methodName = "get_transport";
            static constexpr bool sendsEmptyObject = false;
            bool operator==(const GetTransport&) const = default;
        };
        // First of the commands that have no values but still send {}. Turning the constant to
        // false would drop the parameters object from the request.
        struct ClearProject {
            static constexpr std::string_view methodName = "clear_project";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const ClearProject&) const = default;
        };
        struct ClearSections {
            static constexpr std::string_view methodName = "clear_sections";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const ClearSections&) const = default;
        };
        struct Undo {
            static constexpr std::string_view methodName = "undo";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const Undo&) const = default;
        };
        struct Redo {
            static constexpr std::string_view methodName = "redo";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const Redo&) const = default;
        };
        struct ClearHistory {
            static constexpr std::string_view methodName = "clear_history";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const ClearHistory&) const = default;
        };
        struct ListSnapshots {
            static constexpr std::string_view methodName = "list_snapshots";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const ListSnapshots&) const = default;
        };
        struct ListMarkers {
            static constexpr std::string_view methodName = "list_markers";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const ListMarkers&) const = default;
        };
        // Sends {} like the other commands marked true, whereas opening an existing project needs
        // a path and so goes through an overload.
        struct NewProject {
            static constexpr std::string_view methodName = "new_project";
            static constexpr bool sendsEmptyObject = true;
            bool operator==(const NewProject&) const = default;
        };
        // Help first: a default command.
        using Case =
            std::variant<Help, Ping, GetVersion, GetCapabilities, QueryState, GetTransport, ClearProject, ClearSections,
                         Undo, Redo, ClearHistory, ListSnapshots, ListMarkers, NewProject, ImportMidi, ImportAudio,
                         CreateTrack, SetInstrument, AddNotes, SetEffectChain, ApplyTrackPreset, DeleteTrack,
                         DeleteTracks, ClearNotes, DeleteNotes, UpdateNotes, SetTempo, SetTimeSignature, SetKey,
                         SetTrackMixer, SetTrackOutput, AddBus, RemoveBus, SetSend, RemoveSend, SetChords, AddSection,
                         UpdateSection, RemoveSection, ListNotes, ListEffectTypes, ListSounds, Transport, ExportMix,
                         ExportMidi, ExportAudioClip, ListTrackVersions, CreateTrackVersion, SwitchTrackVersion,
                         RenameTrackVersion, DeleteTrackVersion, SaveSnapshot, RestoreSnapshot, DeleteSnapshot, WriteCC,
                         WriteAutomation, DeleteAutomation, RenameTrack, SetBlockMute, SetLoop, SetMetronome, AddMarker,
                         RenameMarker, DeleteMarker, AddLayer, RemoveLayer, DetachLayer, SetLayerFilter,
                         SaveAggregatePreset, DeleteAggregateTrack, LinkTracks, UnlinkTracks, SaveProjectAs,
                         ExportStems, ExportPackage, OpenProject, OpenPackage, RestoreBackup>;
        // Initially holds Help, so a default-constructed invocation has the method name "help" and
        // no parameters.
        Case value;

        // The agent method's wire name ("help" for help).
        std::string_view methodName() const;
        // Nothing for help, ping, get_version, get_capabilities, query_state and get_transport;
        // otherwise an object holding every value that is present. Throws AgentCLIError (usage)
        // when a JSON text is not JSON or not of the shape its member needs.
        std::optional<AgentJSONValue> params() const;

        // Two commands are equal when they hold the same struct type with equal fields; Undo and
        // Redo differ although both are empty.
        bool operator==(const Command&) const = default;
    };

    // The only field that methodName() and params() read. The options below never appear in the
    // parameters object, but they do count in the comparison.
    Command command;
    std::string socketPath;
    // An empty optional means that no token was given, which is not the same as a token that is an
    // empty string.
    std::optional<std::string> token;
    OutputMode outputMode = OutputMode::json;
    bool pretty = false;
    bool wait = true;  // requests are always synchronous
    double timeout = 120;

    std::string_view methodName() const { return command.methodName(); }
    // Builds the object and parses the JSON texts anew on each call, so each call can throw. Keep
    // the result if it is needed more than once.
    std::optional<AgentJSONValue> params() const { return command.params(); }

    // Parses `text` for the member `field`: an array when `expectArray`, else an object. Throws
    // AgentCLIError (usage): "--<field> payload is not valid JSON: <reason>", "--<field> payload
    // must be a JSON array." or "--<field> payload must be a JSON object.".
    static AgentJSONValue json(std::string_view text, std::string_view field, bool expectArray);

    // Covers the global options as well as the command, so the same command with another timeout
    // or output mode compares as different.
    bool operator==(const AgentCLIInvocation&) const = default;
};

}  // namespace qarn
