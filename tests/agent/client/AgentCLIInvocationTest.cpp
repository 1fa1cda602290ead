/*
 * Checks how a parsed command line turns into the request the client sends: its method name and
 * its JSON parameters. The helpers run argument lists through AgentCLIParser::parse with one fixed
 * environment, then ask the resulting invocation for params(), either as compact text to compare
 * or as the error it throws. Parsing and building parameters are two stages, and the split matters
 * here: a payload of the wrong JSON shape passes the parser and is refused when params() runs. The
 * remaining tests cover the static json() helper and equality between invocations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "agent/client/AgentCLIError.h"
#include "agent/client/AgentCLIParser.h"
#include "agent/protocol/AgentAPIMethod.h"

namespace qarn {
namespace {

using Args = std::vector<std::string>;

// Parses args, which hold no program name, under an environment with a fixed application support
// folder. The user's own setting of that variable therefore plays no part in the results. A parse
// error is not caught here and ends the calling test as a failure.
AgentCLIInvocation invocationOf(const Args& args) {
    return AgentCLIParser::parse(args, {{"QARN_APP_SUPPORT_HOME", "/tmp/q-cli-home"}});
}

// The parameters as the request line carries them; "-" when there is no "params" member.
std::string paramsText(const Args& args) {
    // An absent optional and an empty object are different results: "ping" has no parameters and
    // gives "-", while "undo" gives "{}". Folding the two together would hide a change in the
    // request.
    const std::optional<AgentJSONValue> params = invocationOf(args).params();
    return params ? params->encodedString(false) : "-";
}

// Returns the message of the usage error that params() throws. Parsing is done before the try
// block on purpose: if the parser itself refused the arguments, the exception would escape and
// fail the test, so a message returned from here is known to come from building the parameters.
std::string paramsFailure(const Args& args) {
    const AgentCLIInvocation invocation = invocationOf(args);
    try {
        // The value is dropped because the call is made for its exception alone.
        invocation.params();
    } catch (const AgentCLIError& e) {
        // EXPECT_EQ does not stop the function, so a wrong kind is recorded and the message still
        // goes back to the caller for its own comparison.
        EXPECT_EQ(e.kind(), AgentCLIError::Kind::usage);
        return e.message();
    }
    // Reached when params() did not throw. The failure is recorded here, and the empty string
    // returned next keeps the caller running.
    ADD_FAILURE() << "built";
    return {};
}

// Builds a parseable line for each method from the command's own usage text, so a new command
// needs no hand-written row here as long as its usage names what it requires and the option table
// has a value for it.
TEST(AgentCLIInvocation, EveryCommandWordIsItsMethodAndCoversAllMethodsButTwo) {
    std::set<std::string> words;
    for (AgentAPIMethod method : allAgentAPIMethods()) {
        const std::string word(toString(method));
        // These two methods exist in the protocol, but the client has no command for them and the
        // parser answers "Unknown command".
        if (word == "convert_track_sound" || word == "render_vocal") continue;
        words.insert(word);
    }
    // A fixed count, so adding or removing a protocol method fails here until the number, and the
    // client's commands, are looked at again.
    EXPECT_EQ(words.size(), 77u);
    // Parse each word with the options that satisfy every command, those its usage names, and compare
    // the method.
    const Args satisfy = {"--track",      "t",    "--sound",      "s",    "--json",      "[]",  "--preset",      "p",
                          "--tracks",     "a",    "--bpm",        "1",    "--beats",     "3",   "--unit",        "4",
                          "--key",        "C",    "--volume",     "1",    "--output",    "o",   "--name",        "n",
                          "--bus",        "b",    "--level",      "0",    "--start-bar", "1",   "--length-bars", "1",
                          "--action",     "play", "--version-id", "v",    "--snapshot",  "s",   "--range",       "1-2",
                          "--controller", "7",    "--pattern",    "{}",   "--lane",      "pan", "--shape",       "sine",
                          "--muted",      "true", "--enabled",    "true", "--marker",    "m",   "--parent",      "p",
                          "--layer",      "l",    "--set",        "{}",   "--ids",       "a",   "--block",       "b"};
    // The commands that take a path, and only they, take one word after theirs.
    const std::set<std::string> takeAPath = {"import_midi",       "import_audio",    "export_mix",    "export_midi",
                                             "export_audio_clip", "save_project_as", "export_stems",  "export_package",
                                             "open_project",      "open_package",    "restore_backup"};
    // For set_key this loop ends with {"set_key", "--key", "C"} plus a pair for any other table
    // option its usage names. Values such as "1" or "[]" need to be acceptable to the parser, not
    // meaningful to the workstation, since params() is not called here.
    for (const std::string& word : words) {
        const std::string usage = AgentCLIParser::commandUsage(word);
        Args args;
        for (std::size_t i = 0; i + 1 < satisfy.size(); i += 2) {
            const std::string& option = satisfy[i];
            // The character after the name must be neither a lowercase letter nor a dash, or the
            // usage must end there. Without this "--track" would also be found inside "--tracks"
            // and be passed to delete_tracks, which refuses it. For --json the opening quote is
            // what tells a payload from the plain output option.
            const bool named = option == "--json" ? usage.find("--json '") != std::string::npos
                                                  : std::regex_search(usage, std::regex(option + "([^a-z-]|$)"));
            // One of each group of alternatives.
            bool alternativeGiven = false;
            // The parser refuses two options of one group together, so an option is skipped when
            // another member of its group is already in args. The table's order decides which one
            // stays: --json stands ahead of --pattern, so where both belong to a group, --json is
            // used.
            for (const auto& group : AgentCLIParser::alternativeOptions(word))
                if (std::find(group.begin(), group.end(), option) != group.end())
                    for (const std::string& other : group)
                        if (std::find(args.begin(), args.end(), other) != args.end()) alternativeGiven = true;
            if (named && !alternativeGiven) args.insert(args.end(), {option, satisfy[i + 1]});
        }
        // Both inserts go to the front, so the path goes in first and the command word second. For
        // export_mix the line starts "export_mix", "/p", with the options behind them. Swapping
        // the two inserts would make "/p" the command word.
        if (takeAPath.count(word)) args.insert(args.begin(), "/p");
        args.insert(args.begin(), word);
        const AgentCLIInvocation invocation = invocationOf(args);
        // The command word and the protocol's method name are the same string, so the word can be
        // compared directly with no table between them.
        EXPECT_EQ(invocation.methodName(), word);
    }
    // help is not reached through the method list above, so it is checked by itself.
    EXPECT_EQ(invocationOf({"help"}).methodName(), "help");
    EXPECT_EQ(invocationOf({"help"}).params(), std::nullopt);
}

// Pins the exact parameter text for each row. Keys come out in alphabetical order whatever order
// the options were typed in, slashes are escaped, and whole numbers print without a fraction.
// Several keys differ from their option: --version-id becomes "version", and the path of
// export_stems becomes "directory". Options left out are mostly absent, yet import_midi still
// sends at_bar 0 and channel_per_track true. A --controller value that reads as an integer is sent
// as a number, so "007" gives 7, while "1.5" and "mod wheel" stay strings.
TEST(AgentCLIInvocation, ParametersOfEachCommand) {
    const struct {
        Args args;
        const char* params;
    } cases[] = {
        {{"ping"}, "-"},
        {{"get_version"}, "-"},
        {{"get_capabilities"}, "-"},
        {{"query_state"}, "-"},
        {{"get_transport"}, "-"},
        {{"undo"}, "{}"},
        {{"redo"}, "{}"},
        {{"clear_project"}, "{}"},
        {{"clear_sections"}, "{}"},
        {{"clear_history"}, "{}"},
        {{"list_snapshots"}, "{}"},
        {{"list_markers"}, "{}"},
        {{"new_project"}, "{}"},
        {{"import_midi", "/a.mid"}, R"({"at_bar":0,"channel_per_track":true,"path":"\/a.mid"})"},
        {{"import_midi", "/a.mid", "--at", "2.5", "--tempo", "--no-time-signature"},
         R"({"at_bar":2.5,"channel_per_track":true,"import_tempo":true,"import_time_signature":false,"path":"\/a.mid"})"},
        {{"import_audio", "/a.wav", "--track", "new", "--name", ""},
         R"({"at_bar":0,"name":"","path":"\/a.wav","track":"new"})"},
        {{"create_track", "--type", "audio", "--sound", "piano"}, R"({"sound":"piano","type":"audio"})"},
        {{"set_instrument", "--track", "t", "--sound", "s"}, R"({"sound":"s","track":"t"})"},
        {{"add_notes", "--track", "t", "--json", "[1]"}, R"({"notes":[1],"track":"t"})"},
        {{"set_effect_chain", "--track", "t", "--effects", R"([{"type":"EQ"}])"},
         R"({"effects":[{"type":"EQ"}],"track":"t"})"},
        {{"apply_track_preset", "--preset", "Strings"}, R"({"preset":"Strings"})"},
        {{"delete_track", "--track", "t"}, R"({"track":"t"})"},
        {{"delete_tracks", "--tracks", "a,b"}, R"({"tracks":["a","b"]})"},
        {{"clear_notes", "--track", "t"}, R"({"track":"t"})"},
        {{"delete_notes", "--track", "t", "--ids", "n1"}, R"({"ids":["n1"],"track":"t"})"},
        {{"update_notes", "--track", "t", "--filter", R"({"pitch":60})", "--set", R"({"velocity":90})"},
         R"({"filter":{"pitch":60},"set":{"velocity":90},"track":"t"})"},
        {{"set_tempo", "--bpm", "96", "--tick", "1920"}, R"({"bpm":96,"tick":1920})"},
        {{"set_time_signature", "--beats", "7", "--unit", "8", "--bar", "3"}, R"({"bar":3,"beats":7,"unit":8})"},
        {{"set_key", "--key", "F#", "--mode", "minor"}, R"({"key":"F#","mode":"minor"})"},
        {{"set_track_mixer", "--track", "t", "--volume", "-6", "--solo", "off"},
         R"({"solo":false,"track":"t","volume":-6})"},
        {{"set_track_output", "--track", "t", "--output", "master"}, R"({"output":"master","track":"t"})"},
        {{"add_bus", "--name", "Verb"}, R"({"name":"Verb"})"},
        {{"remove_bus", "--bus", "Verb"}, R"({"bus":"Verb"})"},
        {{"set_send", "--track", "t", "--bus", "Verb", "--level", "-12.5"},
         R"({"bus":"Verb","level":-12.5,"track":"t"})"},
        {{"remove_send", "--track", "t", "--bus", "Verb"}, R"({"bus":"Verb","track":"t"})"},
        {{"set_chords", "--json", "[]"}, R"({"slots":[]})"},
        {{"add_section", "--name", "Verse", "--start-bar", "1", "--length-bars", "8"},
         R"({"length_bars":8,"name":"Verse","start_bar":1})"},
        {{"update_section", "--name", "Verse", "--new-name", "V1"}, R"({"name":"Verse","new_name":"V1"})"},
        {{"remove_section", "--name", "Verse"}, R"({"name":"Verse"})"},
        {{"list_notes", "--track", "t", "--pitch-low", "60", "--from-bar", "2"},
         R"({"from_bar":2,"pitch_low":60,"track":"t"})"},
        {{"list_effect_types"}, "{}"},
        {{"list_effect_types", "--type", "EQ"}, R"({"type":"EQ"})"},
        {{"list_sounds"}, "{}"},
        {{"list_sounds", "--limit", "5"}, R"({"limit":5})"},
        {{"list_sounds", "--is-drum", "yes", "--origin", "user"}, R"({"is_drum":true,"origin":"user"})"},
        {{"transport", "--action", "Seek", "--bar", "4"}, R"({"action":"seek","bar":4})"},
        {{"export_mix", "/m.wav", "--range", "2-6", "--sample-rate", "48000", "--bit-depth", "24"},
         R"({"bit_depth":24,"path":"\/m.wav","range":[2,6],"sample_rate":48000})"},
        {{"export_mix", "/m.wav"}, R"({"path":"\/m.wav"})"},
        {{"export_midi", "/m.mid", "--range", "0.5..1"}, R"({"path":"\/m.mid","range":[0.5,1]})"},
        {{"export_audio_clip", "--track", "a", "--clip", "c", "--path", "/c.wav"},
         R"({"clip":"c","path":"\/c.wav","track":"a"})"},
        {{"list_track_versions", "--track", "t"}, R"({"track":"t"})"},
        {{"create_track_version", "--track", "t", "--name", "B"}, R"({"name":"B","track":"t"})"},
        {{"switch_track_version", "--track", "t", "--version-id", "v"}, R"({"track":"t","version":"v"})"},
        {{"rename_track_version", "--track", "t", "--version-id", "v", "--name", "C"},
         R"({"name":"C","track":"t","version":"v"})"},
        {{"delete_track_version", "--track", "t", "--version-id", "v"}, R"({"track":"t","version":"v"})"},
        {{"save_snapshot"}, "{}"},
        {{"save_snapshot", "--name", "s", "--summary", "x"}, R"({"name":"s","summary":"x"})"},
        {{"restore_snapshot", "--snapshot", "s"}, R"({"snapshot":"s"})"},
        {{"delete_snapshot", "--snapshot", "s"}, R"({"snapshot":"s"})"},
        {{"write_cc", "--track", "t", "--range", "1-2", "--controller", "007", "--pattern", R"({"shape":"sine"})",
          "--mode", "merge"},
         R"({"controller":7,"mode":"merge","pattern":{"shape":"sine"},"range":[1,2],"track":"t"})"},
        {{"write_cc", "--track", "t", "--range", "1-2", "--controller", "+7", "--json", "{}"},
         R"({"controller":7,"pattern":{},"range":[1,2],"track":"t"})"},
        {{"write_cc", "--track", "t", "--range", "1-2", "--controller", "1.5", "--json", "{}"},
         R"({"controller":"1.5","pattern":{},"range":[1,2],"track":"t"})"},
        {{"write_cc", "--track", "t", "--range", "1-2", "--controller", "mod wheel", "--json", "{}"},
         R"({"controller":"mod wheel","pattern":{},"range":[1,2],"track":"t"})"},
        {{"write_automation", "--track", "t", "--range", "1-3", "--lane", "effectParam", "--shape", "linear",
          "--points", "[[0,1]]", "--value", "0.5", "--rate", "2", "--module-index", "1", "--param-key", "gain"},
         R"({"lane":"effectParam","module_index":1,"param_key":"gain","points":[[0,1]],"range":[1,3],"rate":2,"shape":"linear","track":"t","value":0.5})"},
        {{"delete_automation", "--track", "t", "--lane", "pan"}, R"({"lane":"pan","track":"t"})"},
        {{"rename_track", "--track", "t", "--name", "Bass"}, R"({"name":"Bass","track":"t"})"},
        {{"set_block_mute", "--track", "t", "--block", "b", "--muted", "1"},
         R"({"block":"b","muted":true,"track":"t"})"},
        {{"set_block_mute", "--track", "t", "--bar", "2", "--muted", "0"}, R"({"bar":2,"muted":false,"track":"t"})"},
        {{"set_loop"}, "{}"},
        {{"set_loop", "--enabled", "true", "--start-bar", "1", "--end-bar", "5"},
         R"({"enabled":true,"end_bar":5,"start_bar":1})"},
        {{"set_metronome", "--enabled", "false"}, R"({"enabled":false})"},
        {{"add_marker", "--tick", "960", "--name", "Drop"}, R"({"name":"Drop","tick":960})"},
        {{"add_marker", "--bar", "2"}, R"({"bar":2})"},
        {{"rename_marker", "--marker", "m", "--name", "x"}, R"({"marker":"m","name":"x"})"},
        {{"delete_marker", "--marker", "m"}, R"({"marker":"m"})"},
        {{"add_layer", "--parent", "p", "--sound", "s"}, R"({"parent":"p","sound":"s"})"},
        {{"remove_layer", "--layer", "l"}, R"({"layer":"l"})"},
        {{"detach_layer", "--layer", "l"}, R"({"layer":"l"})"},
        {{"set_layer_filter", "--layer", "l"}, R"({"layer":"l"})"},
        {{"set_layer_filter", "--layer", "l", "--filter", R"({"min":1})"}, R"({"filter":{"min":1},"layer":"l"})"},
        {{"save_aggregate_preset", "--parent", "p", "--name", "n"}, R"({"name":"n","parent":"p"})"},
        {{"delete_aggregate_track", "--parent", "p"}, R"({"parent":"p"})"},
        {{"link_tracks", "--tracks", R"(["a","b"])"}, R"({"tracks":["a","b"]})"},
        {{"unlink_tracks", "--tracks", "a"}, R"({"tracks":["a"]})"},
        {{"save_project_as", "/proj"}, R"({"path":"\/proj"})"},
        {{"export_stems", "/stems", "--bit-depth", "16"}, R"({"bit_depth":16,"directory":"\/stems"})"},
        {{"export_package", "/p.qarnzip"}, R"({"include_sounds":false,"path":"\/p.qarnzip"})"},
        {{"export_package", "/p.qarnzip", "--include-sounds"}, R"({"include_sounds":true,"path":"\/p.qarnzip"})"},
        {{"open_project", "/proj"}, R"({"path":"\/proj"})"},
        {{"open_package", "/p.qarnzip", "--destination", "/d"}, R"({"destination":"\/d","path":"\/p.qarnzip"})"},
        {{"restore_backup", "/b.json"}, R"({"path":"\/b.json"})"},
    };
    // The comparison is on text, so a change of key order or escaping fails too. The command word
    // is printed on failure to identify the row, which means a row must have at least one
    // argument.
    for (const auto& c : cases) EXPECT_EQ(paramsText(c.args), c.params) << c.args.front();
}

// Covers payloads that the parser lets through as text and params() then refuses. The message
// names the option the command documents for the payload, even if the text arrived through --json:
// write_cc with --json "[]" complains about --pattern.
TEST(AgentCLIInvocation, JsonRules) {
    const struct {
        Args args;
        const char* message;
    } cases[] = {
        {{"add_notes", "--track", "t", "--json", "{}"}, "--json/--notes payload must be a JSON array of note objects."},
        {{"set_effect_chain", "--track", "t", "--json", "{\"a\":1}"},
         "--json/--effects payload must be a JSON array of effect objects."},
        {{"update_notes", "--track", "t", "--set", "[]"}, "--set payload must be a JSON object."},
        {{"delete_notes", "--track", "t", "--filter", "[1]"}, "--filter payload must be a JSON object."},
        {{"set_chords", "--json", "{}"}, "--slots payload must be a JSON array."},
        {{"write_cc", "--track", "t", "--range", "1-2", "--controller", "7", "--json", "[]"},
         "--pattern payload must be a JSON object."},
        {{"write_automation", "--track", "t", "--range", "1-3", "--lane", "pan", "--shape", "sine", "--points", "{}"},
         "--points payload must be a JSON array."},
        {{"set_layer_filter", "--layer", "l", "--filter", "7"}, "--filter payload must be a JSON object."},
    };
    for (const auto& c : cases) EXPECT_EQ(paramsFailure(c.args), c.message) << c.args.front();

    // Text that is no JSON: the key, then the reader's reason.
    const std::string notJSON = paramsFailure({"add_notes", "--track", "t", "--json", "[1,"});
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with".
    EXPECT_EQ(notJSON.rfind("--json/--notes payload is not valid JSON: ", 0), 0u) << notJSON;
    // The reader's reason has to be present, but its wording is left open so that it can change
    // without breaking this test.
    EXPECT_GT(notJSON.size(), std::string("--json/--notes payload is not valid JSON: ").size());
    EXPECT_EQ(paramsFailure({"set_effect_chain", "--track", "t", "--json", "[x"})
                  .rfind("--json/--effects payload is not valid JSON: ", 0),
              0u);
    EXPECT_EQ(paramsFailure({"set_layer_filter", "--layer", "l", "--filter", "not json"})
                  .rfind("--filter payload is not valid JSON: ", 0),
              0u);
    // set is parsed before ids, ids before filter.
    EXPECT_EQ(paramsFailure({"update_notes", "--track", "t", "--ids", "[1]", "--set", "{x"})
                  .rfind("--set payload is not valid JSON: ", 0),
              0u);
    // For delete_notes a payload after --json is the filter, which has to be an object. An array
    // is therefore refused under the name --filter.
    EXPECT_EQ(paramsFailure({"delete_notes", "--track", "t", "--json", "[1]"}),
              "--filter payload must be a JSON object.");
}

// The third argument chooses the required shape: true for an array, false for an object. Valid
// JSON of the other shape throws, as the last two checks show, and spaces inside the text make no
// difference to the value.
TEST(AgentCLIInvocation, StaticJsonHelper) {
    EXPECT_EQ(AgentCLIInvocation::json("[1, 2]", "ids", true),
              AgentJSONValue::array({AgentJSONValue::number(1), AgentJSONValue::number(2)}));
    EXPECT_EQ(AgentCLIInvocation::json("{}", "set", false), AgentJSONValue::object({}));
    EXPECT_THROW(AgentCLIInvocation::json("{}", "ids", true), AgentCLIError);
    EXPECT_THROW(AgentCLIInvocation::json("[]", "set", false), AgentCLIError);
}

TEST(AgentCLIInvocation, InvocationsCompareMemberByMember) {
    // Where options stand relative to the command word leaves no trace in the invocation, so both
    // orders compare equal.
    EXPECT_EQ(invocationOf({"list_sounds", "--limit", "5"}), invocationOf({"--limit", "5", "list_sounds"}));
    EXPECT_NE(invocationOf({"list_sounds", "--limit", "5"}), invocationOf({"list_sounds", "--limit", "6"}));
    EXPECT_NE(invocationOf({"undo"}), invocationOf({"redo"}));
    // Output settings take part in equality as well, although --pretty changes nothing about the
    // command being sent.
    EXPECT_NE(invocationOf({"undo"}), invocationOf({"undo", "--pretty"}));
}

}  // namespace
}  // namespace qarn
