/*
 * Turns a parsed command into the method name and the JSON parameters of one request.
 * Command::params() visits the variant and hands the active struct to agentCLIParamsOf, which
 * answers for commands without values from their sendsEmptyObject constant and calls the matching
 * agentCLIParams overload for the others. An overload fills one AgentCLIParamsObject, which leaves
 * absent optionals out and parses JSON texts as it goes, then takes the finished object. A bad
 * JSON text therefore surfaces here as a usage error, and the first bad one in the order of the
 * calls is the one reported. No state is kept between calls.
 */
#include "agent/client/AgentCLIInvocation.h"

#include <utility>

#include "agent/client/AgentCLIError.h"
#include "platform/Numeric.h"

namespace qarn {

namespace {

using Command = AgentCLIInvocation::Command;

// Has two failures with different messages: text that does not decode gives the prefix plus the
// decoder's description, while text that decodes to something other than an array, such as
// {"pitch":60}, gives the fixed message. AgentCLIInvocation::json works the same way but can name
// only one option in its messages.
AgentJSONValue agentCLIParseArray(std::string_view text, const std::string& notJSONPrefix,
                                  const char* notArrayMessage) {
    // Declared outside the try block so that the handler covers the decoding alone and the array
    // check can still use the value.
    AgentJSONValue value;
    try {
        value = AgentJSONValue::decode(text);
    } catch (const AgentJSONError& e) {
        // Only AgentJSONError becomes a usage error; any other exception passes through unchanged.
        throw AgentCLIError::usage(notJSONPrefix + e.description());
    }
    if (!value.arrayValue()) throw AgentCLIError::usage(notArrayMessage);
    return value;
}

// The members of one request, each added only when its value is present.
class AgentCLIParamsObject {
public:
    // The plain overloads add their member unconditionally, even for an empty string, 0 or false.
    // A required field left at its initial value is therefore sent with that value, not dropped.
    void text(const char* key, const std::string& value) { add(key, AgentJSONValue::string(value)); }
    void number(const char* key, double value) { add(key, AgentJSONValue::number(value)); }
    // Separate from number() so that whole values do not pass through double, which holds every
    // whole number exactly only up to 2^53.
    void integer(const char* key, int64_t value) { add(key, AgentJSONValue::int64(value)); }
    void flag(const char* key, bool value) { add(key, AgentJSONValue::bool_(value)); }
    // Gives a two-element array with the start first: startBar 5 and endBar 8.5 become [5, 8.5].
    void range(const char* key, const AgentBarRange& value) {
        add(key, AgentJSONValue::array({AgentJSONValue::number(value.startBar), AgentJSONValue::number(value.endBar)}));
    }
    // The member key doubles as the option name in error texts: a bad value for "ids" is reported
    // as "--ids payload ...". Renaming a key here changes the message as well as the request.
    void json(const char* key, const std::string& text, bool expectArray) {
        add(key, AgentCLIInvocation::json(text, key, expectArray));
    }
    // An empty optional adds no member at all, not a JSON null, so "not given" stays distinct from
    // an empty string, 0 or false. The inner call passes a plain std::string, from which
    // optional<T> cannot be deduced, so it reaches the overload above and does not recurse.
    template <class T> void text(const char* key, const std::optional<T>& value) {
        if (value) text(key, *value);
    }
    template <class T> void number(const char* key, const std::optional<T>& value) {
        if (value) number(key, *value);
    }
    template <class T> void integer(const char* key, const std::optional<T>& value) {
        if (value) integer(key, *value);
    }
    // Tests whether a value is present, not what it is: an optional holding false passes the test
    // and is sent as false.
    template <class T> void flag(const char* key, const std::optional<T>& value) {
        if (value) flag(key, *value);
    }
    template <class T> void range(const char* key, const std::optional<T>& value) {
        if (value) range(key, *value);
    }
    // An absent text skips the parse too, so it can raise no error. A present text is decoded even
    // when it is empty.
    void json(const char* key, const std::optional<std::string>& text, bool expectArray) {
        if (text) json(key, *text, expectArray);
    }

    // Does not use json() because the message has to name both options; json() would print
    // "--notes" alone.
    void notes(const std::string& text) {
        add("notes", agentCLIParseArray(text, "--json/--notes payload is not valid JSON: ",
                                        "--json/--notes payload must be a JSON array of note objects."));
    }
    // Same path as notes(). The member is "effects" although the command struct holds the text as
    // chainJSON.
    void effects(const std::string& text) {
        add("effects", agentCLIParseArray(text, "--json/--effects payload is not valid JSON: ",
                                          "--json/--effects payload must be a JSON array of effect objects."));
    }
    // A whole decimal integer is sent as a number, any other text (a name, "1.5") as a string.
    void controller(const std::string& text) {
        // The missing result of parseSignedDecimal selects the string branch, so no text is
        // refused here: "74" is sent as the number 74 and "cutoff" as the string "cutoff".
        if (const std::optional<int64_t> number = parseSignedDecimal(text))
            add("controller", AgentJSONValue::int64(*number));
        else add("controller", AgentJSONValue::string(text));
    }

    // Has to be the last call on the object, since the members are moved out and a second take()
    // could not rely on what is left. If nothing was added, the result is the empty object {}, not
    // an absent value.
    AgentJSONValue take() { return AgentJSONValue::object(std::move(members_)); }

private:
    // Keeps one value per key: if a key is added twice, the later value replaces the earlier one.
    // The value is moved in, which spares a copy of large parsed arrays.
    void add(const char* key, AgentJSONValue value) { members_.insert_or_assign(key, std::move(value)); }

    AgentJSONValue::Object members_;
};

// path, channel_per_track and at_bar are in every request, the last two as false and 0 unless set.
// The two import flags appear only when they were given, so false and unset stay different in the
// request.
AgentJSONValue agentCLIParams(const Command::ImportMidi& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    p.flag("channel_per_track", c.channelPerTrack);
    p.number("at_bar", c.atBar);
    p.flag("import_tempo", c.importTempo);
    p.flag("import_time_signature", c.importTimeSignature);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ImportAudio& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    p.number("at_bar", c.atBar);
    p.text("track", c.track);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::CreateTrack& c) {
    AgentCLIParamsObject p;
    p.text("type", c.type);
    p.text("name", c.name);
    p.text("sound", c.sound);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetInstrument& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("sound", c.sound);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::AddNotes& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.notes(c.notesJSON);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetEffectChain& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.effects(c.chainJSON);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ApplyTrackPreset& c) {
    AgentCLIParamsObject p;
    p.text("preset", c.preset);
    p.text("track", c.track);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::DeleteTrack& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    return p.take();
}

// Only the outer shape is checked: any JSON array passes, and its elements go out as they were
// decoded.
AgentJSONValue agentCLIParams(const Command::DeleteTracks& c) {
    AgentCLIParamsObject p;
    p.json("tracks", c.tracksJSON, true);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ClearNotes& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    return p.take();
}

// ids has to be an array and filter an object. Each is added on its own, so both, one or neither
// may be present, and with neither the object holds just the track. ids is parsed first, so its
// error wins when both texts are bad.
AgentJSONValue agentCLIParams(const Command::DeleteNotes& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.json("ids", c.idsJSON, true);
    p.json("filter", c.filterJSON, false);
    return p.take();
}

// set is required and parsed before the two selectors: with a broken set and broken ids, the
// message is about --set.
AgentJSONValue agentCLIParams(const Command::UpdateNotes& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.json("set", c.setJSON, false);
    p.json("ids", c.idsJSON, true);
    p.json("filter", c.filterJSON, false);
    return p.take();
}

// bar and tick are added independently of each other, so the object may hold both, one or neither;
// bpm is always there.
AgentJSONValue agentCLIParams(const Command::SetTempo& c) {
    AgentCLIParamsObject p;
    p.number("bar", c.bar);
    p.number("tick", c.tick);
    p.number("bpm", c.bpm);
    return p.take();
}

// beats and unit go out as integers, so 7/8 is "beats":7 and "unit":8, while bar and tick are
// doubles and may have a fraction.
AgentJSONValue agentCLIParams(const Command::SetTimeSignature& c) {
    AgentCLIParamsObject p;
    p.number("bar", c.bar);
    p.number("tick", c.tick);
    p.integer("beats", c.beats);
    p.integer("unit", c.unit);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetKey& c) {
    AgentCLIParamsObject p;
    p.text("key", c.key);
    p.text("mode", c.mode);
    return p.take();
}

// Only the settings that were given are sent: muting alone yields the track and "mute":true, with
// no volume, pan or solo member.
AgentJSONValue agentCLIParams(const Command::SetTrackMixer& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.number("volume", c.volume);
    p.number("pan", c.pan);
    p.flag("mute", c.mute);
    p.flag("solo", c.solo);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetTrackOutput& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("output", c.output);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::AddBus& c) {
    AgentCLIParamsObject p;
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RemoveBus& c) {
    AgentCLIParamsObject p;
    p.text("bus", c.bus);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetSend& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("bus", c.bus);
    p.number("level", c.level);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RemoveSend& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("bus", c.bus);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetChords& c) {
    AgentCLIParamsObject p;
    p.json("slots", c.slotsJSON, true);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::AddSection& c) {
    AgentCLIParamsObject p;
    p.text("name", c.name);
    p.number("start_bar", c.startBar);
    p.number("length_bars", c.lengthBars);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::UpdateSection& c) {
    AgentCLIParamsObject p;
    p.text("name", c.name);
    p.text("new_name", c.newName);
    p.number("start_bar", c.startBar);
    p.number("length_bars", c.lengthBars);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RemoveSection& c) {
    AgentCLIParamsObject p;
    p.text("name", c.name);
    return p.take();
}

// Each limit stands alone, so an open-ended request is possible: fromBar 5 without toBar sends
// from_bar and no to_bar.
AgentJSONValue agentCLIParams(const Command::ListNotes& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.number("from_bar", c.fromBar);
    p.number("to_bar", c.toBar);
    p.integer("pitch_low", c.pitchLow);
    p.integer("pitch_high", c.pitchHigh);
    p.integer("limit", c.limit);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ListEffectTypes& c) {
    AgentCLIParamsObject p;
    p.text("type", c.type);
    return p.take();
}

// Every member is optional. With none given the result is {}, which is still a parameters object
// and not the absent value that get_version yields.
AgentJSONValue agentCLIParams(const Command::ListSounds& c) {
    AgentCLIParamsObject p;
    p.text("query", c.query);
    p.text("category", c.category);
    p.text("origin", c.origin);
    p.flag("is_drum", c.isDrum);
    p.integer("limit", c.limit);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::Transport& c) {
    AgentCLIParamsObject p;
    p.text("action", c.action);
    p.number("bar", c.bar);
    p.number("tick", c.tick);
    return p.take();
}

// With no range given, the optional overload of range() leaves the member out; it does not send
// [0, 0].
AgentJSONValue agentCLIParams(const Command::ExportMix& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    p.range("range", c.range);
    p.number("sample_rate", c.sampleRate);
    p.integer("bit_depth", c.bitDepth);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ExportMidi& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    p.range("range", c.range);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ExportAudioClip& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("clip", c.clip);
    p.text("path", c.path);
    p.number("sample_rate", c.sampleRate);
    p.integer("bit_depth", c.bitDepth);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ListTrackVersions& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::CreateTrackVersion& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SwitchTrackVersion& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("version", c.version);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RenameTrackVersion& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("version", c.version);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::DeleteTrackVersion& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("version", c.version);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SaveSnapshot& c) {
    AgentCLIParamsObject p;
    p.text("name", c.name);
    p.text("summary", c.summary);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RestoreSnapshot& c) {
    AgentCLIParamsObject p;
    p.text("snapshot", c.snapshot);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::DeleteSnapshot& c) {
    AgentCLIParamsObject p;
    p.text("snapshot", c.snapshot);
    return p.take();
}

// The range is a plain field here and is always sent, as [0, 0] if it was never filled. pattern
// has to be a JSON object, while controller accepts any text.
AgentJSONValue agentCLIParams(const Command::WriteCC& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.controller(c.controller);
    p.range("range", c.range);
    p.json("pattern", c.patternJSON, false);
    p.text("mode", c.mode);
    return p.take();
}

// Which of points, value and rate go with which shape is not decided here: each is sent when
// present, and shape travels as plain text.
AgentJSONValue agentCLIParams(const Command::WriteAutomation& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("lane", c.lane);
    p.range("range", c.range);
    p.text("shape", c.shape);
    p.json("points", c.pointsJSON, true);
    p.number("value", c.value);
    p.number("rate", c.rate);
    p.integer("module_index", c.moduleIndex);
    p.text("param_key", c.paramKey);
    return p.take();
}

// The range is optional here, unlike in write_automation. lane, module_index and param_key are
// spelled the same in both overloads.
AgentJSONValue agentCLIParams(const Command::DeleteAutomation& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("lane", c.lane);
    p.range("range", c.range);
    p.integer("module_index", c.moduleIndex);
    p.text("param_key", c.paramKey);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RenameTrack& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("name", c.name);
    return p.take();
}

// muted is always sent, so unmuting is an explicit "muted":false and not a missing member.
AgentJSONValue agentCLIParams(const Command::SetBlockMute& c) {
    AgentCLIParamsObject p;
    p.text("track", c.track);
    p.text("block", c.block);
    p.number("bar", c.bar);
    p.flag("muted", c.muted);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetLoop& c) {
    AgentCLIParamsObject p;
    p.flag("enabled", c.enabled);
    p.number("start_bar", c.startBar);
    p.number("end_bar", c.endBar);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SetMetronome& c) {
    AgentCLIParamsObject p;
    p.flag("enabled", c.enabled);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::AddMarker& c) {
    AgentCLIParamsObject p;
    p.number("tick", c.tick);
    p.number("bar", c.bar);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RenameMarker& c) {
    AgentCLIParamsObject p;
    p.text("marker", c.marker);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::DeleteMarker& c) {
    AgentCLIParamsObject p;
    p.text("marker", c.marker);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::AddLayer& c) {
    AgentCLIParamsObject p;
    p.text("parent", c.parent);
    p.text("sound", c.sound);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RemoveLayer& c) {
    AgentCLIParamsObject p;
    p.text("layer", c.layer);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::DetachLayer& c) {
    AgentCLIParamsObject p;
    p.text("layer", c.layer);
    return p.take();
}

// Leaving the filter out is the only way to send none: the text null decodes, but it is not an
// object and is refused by json().
AgentJSONValue agentCLIParams(const Command::SetLayerFilter& c) {
    AgentCLIParamsObject p;
    p.text("layer", c.layer);
    p.json("filter", c.filterJSON, false);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SaveAggregatePreset& c) {
    AgentCLIParamsObject p;
    p.text("parent", c.parent);
    p.text("name", c.name);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::DeleteAggregateTrack& c) {
    AgentCLIParamsObject p;
    p.text("parent", c.parent);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::LinkTracks& c) {
    AgentCLIParamsObject p;
    p.json("tracks", c.tracksJSON, true);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::UnlinkTracks& c) {
    AgentCLIParamsObject p;
    p.json("tracks", c.tracksJSON, true);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::SaveProjectAs& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::ExportStems& c) {
    AgentCLIParamsObject p;
    p.text("directory", c.directory);
    p.number("sample_rate", c.sampleRate);
    p.integer("bit_depth", c.bitDepth);
    return p.take();
}

// include_sounds is sent even when false, so the request states the choice either way.
AgentJSONValue agentCLIParams(const Command::ExportPackage& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    p.flag("include_sounds", c.includeSounds);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::OpenProject& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::OpenPackage& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    p.text("destination", c.destination);
    return p.take();
}

AgentJSONValue agentCLIParams(const Command::RestoreBackup& c) {
    AgentCLIParamsObject p;
    p.text("path", c.path);
    return p.take();
}

// Has to stay below the agentCLIParams overloads. They live in the unnamed namespace, where
// argument-dependent lookup does not find them, so the call below sees only those declared before
// this template. A new overload placed further down would not compile for its command.
template <class C> std::optional<AgentJSONValue> agentCLIParamsOf(const C& c) {
    // Asks whether the struct declares the constant at all. The test must be if constexpr: the
    // commands that declare it have no agentCLIParams overload, so the other branch must not be
    // instantiated for them.
    if constexpr (requires { C::sendsEmptyObject; }) {
        // The value tells two kinds of command apart: true sends {}, as for undo, and false sends
        // no parameters, as for ping.
        if constexpr (C::sendsEmptyObject) return AgentJSONValue::object(AgentJSONValue::Object{});
        else return std::nullopt;
    } else {
        return agentCLIParams(c);
    }
}

}  // namespace

// decay_t strips the const reference from the visited type to reach its static constant. The
// returned view points at a string literal, so it stays valid after the command is gone.
std::string_view Command::methodName() const {
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::methodName; }, value);
}

// std::visit needs the same return type for every alternative, which is why agentCLIParamsOf names
// its optional return type explicitly.
std::optional<AgentJSONValue> Command::params() const {
    return std::visit([](const auto& c) { return agentCLIParamsOf(c); }, value);
}

// For example, {} given for "ids" with expectArray true decodes well and then fails with "--ids
// payload must be a JSON array."; [1,2] is returned as parsed.
AgentJSONValue AgentCLIInvocation::json(std::string_view text, std::string_view field, bool expectArray) {
    AgentJSONValue value;
    try {
        value = AgentJSONValue::decode(text);
    } catch (const AgentJSONError& e) {
        throw AgentCLIError::usage("--" + std::string(field) + " payload is not valid JSON: " + e.description());
    }
    if (expectArray && !value.arrayValue())
        throw AgentCLIError::usage("--" + std::string(field) + " payload must be a JSON array.");
    // expectArray false does not mean "anything goes": numbers, strings and arrays are refused
    // just as an array is required in the other case.
    if (!expectArray && !value.objectValue())
        throw AgentCLIError::usage("--" + std::string(field) + " payload must be a JSON object.");
    return value;
}

}  // namespace qarn
