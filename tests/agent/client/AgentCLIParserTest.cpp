/*
 * Checks how command-line words become an AgentCLIInvocation, or a usage error with an exact
 * message. The first tests take single rules one at a time: global options, socket path, numbers,
 * ranges, lists, payloads and required options. The later ones run over the parser's own lists of
 * commands and options and compare them with each command's usage text, so usage and behaviour
 * cannot drift apart unnoticed. Those sweeps share one table holding a complete, parseable line
 * per command, and they change that line by a word or an option at a time.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/client/AgentCLIError.h"
#include "agent/client/AgentCLIParser.h"
#include "agent/protocol/AgentAPIMethod.h"
#include "support/FileText.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Command = AgentCLIInvocation::Command;
using Mode = AgentCLIInvocation::OutputMode;
using Args = std::vector<std::string>;

// Default environment for the helpers below. It names a support folder and no token, so the
// results do not depend on the settings of whoever runs the tests.
const AgentCLIEnvironment isolated = {{"QARN_APP_SUPPORT_HOME", "/tmp/q-cli-home"}};

AgentCLIInvocation parsed(const Args& args, const AgentCLIEnvironment& environment = isolated) {
    return AgentCLIParser::parse(args, environment);
}

// Returns the message of the usage error that parsing must raise. If nothing is thrown, it records
// a failure and returns an empty string, so a loop over a table carries on with its next row.
std::string failure(const Args& args, const AgentCLIEnvironment& environment = isolated) {
    try {
        AgentCLIParser::parse(args, environment);
    } catch (const AgentCLIError& e) {
        EXPECT_EQ(e.kind(), AgentCLIError::Kind::usage);
        return e.message();
    }
    ADD_FAILURE() << "parsed";
    return {};
}

// Fetches the parsed command as the expected alternative of the variant. On a mismatch the failure
// message names the method that was actually parsed, and a default-built C is returned in place of
// dereferencing null, so the caller's next comparison runs on a real object. C must therefore be
// default constructible.
template <class C> C as(const AgentCLIInvocation& invocation) {
    const C* c = std::get_if<C>(&invocation.command.value);
    EXPECT_NE(c, nullptr) << invocation.methodName();
    return c ? *c : C{};
}

TEST(AgentCLIParser, DefaultsAndGlobalOptions) {
    const AgentCLIInvocation plain = parsed({"ping"},
                                            {{"QARN_APP_SUPPORT_HOME", "/tmp/q-h"}, {"QARN_AGENT_TOKEN", "env"}});
    // The default socket is agent.sock inside the application support folder. The other values
    // below are what a bare command gets: JSON output, waiting, and a timeout of 120.
    EXPECT_EQ(plain.socketPath, "/tmp/q-h/agent.sock");
    EXPECT_EQ(plain.token, "env");
    EXPECT_EQ(plain.outputMode, Mode::json);
    EXPECT_FALSE(plain.pretty);
    EXPECT_TRUE(plain.wait);
    EXPECT_EQ(plain.timeout, 120);
    // With no --token and no variable the token is absent, which is distinct from the empty string
    // that an explicit --token "" gives.
    EXPECT_EQ(parsed({"ping"}).token, std::nullopt);

    // Global options may all come before the command word. The timeout accepts fractions, and 0.5
    // is exact in binary, so comparing with == is sound.
    const AgentCLIInvocation all = parsed(
        {"--socket", "/s", "--token", "t", "--timeout", "0.5", "--human", "--pretty", "--wait", "query_state"});
    EXPECT_TRUE(std::holds_alternative<Command::QueryState>(all.command.value));
    EXPECT_EQ(all.socketPath, "/s");
    EXPECT_EQ(all.token, "t");
    EXPECT_EQ(all.timeout, 0.5);
    EXPECT_EQ(all.outputMode, Mode::human);
    EXPECT_TRUE(all.pretty);
    // An empty --token beats the environment.
    EXPECT_EQ(parsed({"ping", "--token", ""}, {{"QARN_AGENT_TOKEN", "env"}}).token, "");
    // The later value of an option wins.
    EXPECT_EQ(parsed({"--socket", "/a", "ping", "--socket", "/b"}).socketPath, "/b");
}

TEST(AgentCLIParser, OutputModeFollowsTheLastOptionUnlessJsonTakesAPayload) {
    // Without a payload behind it, --json is just the opposite of --human, and whichever is typed
    // last decides.
    EXPECT_EQ(parsed({"ping", "--human", "--json"}).outputMode, Mode::json);
    EXPECT_EQ(parsed({"ping", "--json", "--human"}).outputMode, Mode::human);
    const AgentCLIInvocation withPayload = parsed({"--human", "add_notes", "--track", "t", "--json", "[1]"});
    // Here --json is followed by JSON text, so it is read as the payload of add_notes and does not
    // count as an output choice. The earlier --human stays in force even though --json comes
    // later.
    EXPECT_EQ(withPayload.outputMode, Mode::human);
    EXPECT_EQ(as<Command::AddNotes>(withPayload).notesJSON, "[1]");
}

// The client has to arrive at the same folder as the workstation, or it would look for the socket
// in the wrong place. The first three checks cover a trailing slash, surrounding white space,
// which is trimmed, and a relative path, which is resolved against the current directory.
TEST(AgentCLIParser, SocketPathFollowsTheSharedApplicationSupportRule) {
    EXPECT_EQ(parsed({"ping"}, {{"QARN_APP_SUPPORT_HOME", "/tmp/q-x/"}}).socketPath, "/tmp/q-x/agent.sock");
    EXPECT_EQ(parsed({"ping"}, {{"QARN_APP_SUPPORT_HOME", "  /tmp/q-y\n"}}).socketPath, "/tmp/q-y/agent.sock");
    EXPECT_EQ(parsed({"ping"}, {{"QARN_APP_SUPPORT_HOME", "rel"}}).socketPath,
              (std::filesystem::current_path() / "rel" / "agent.sock").string());
    // Blank or unset: the user's own folder, as the workstation decides it.
    testing::TempDir home;
    // HOME is set in the process environment and not in the map given to the parser. The checks
    // below pass an empty map and still expect this folder, so the fallback reads the process
    // itself. The temporary folder is declared first and so outlives the variables that point into
    // it.
    testing::ScopedEnv h("HOME", home.path().c_str());
    // With no XDG_DATA_HOME the path falls back to .local/share under HOME, which is what
    // userSocket spells out.
    testing::ScopedEnv x("XDG_DATA_HOME", nullptr);
    const std::string userSocket = (home.path() / ".local/share/Qarn/agent.sock").string();
    EXPECT_EQ(AgentCLIParser::defaultSocketPath(), userSocket);
    EXPECT_EQ(parsed({"ping"}, {{"QARN_APP_SUPPORT_HOME", ""}}).socketPath, userSocket);
    EXPECT_EQ(parsed({"ping"}, {}).socketPath, userSocket);
    // Now XDG_DATA_HOME takes over from HOME/.local/share. Locals are destroyed in reverse order,
    // so this override ends before the earlier one on the same variable.
    testing::ScopedEnv d("XDG_DATA_HOME", (home.path() / "data").c_str());
    EXPECT_EQ(AgentCLIParser::defaultTarget({}), (home.path() / "data/Qarn/agent.sock").string());
}

// --help and --version are acted on as soon as the scan from left to right meets them. What
// follows is not looked at, and an unknown command word in front, such as "nonsense", is not
// complained about either.
TEST(AgentCLIParser, HelpAndVersionEndTheScan) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"nonsense", "--help", "--bogus"},
                             Args{"--help", "query_state"}}) {
        EXPECT_TRUE(std::holds_alternative<Command::Help>(parsed(args).command.value));
    }
    for (const Args& args :
         {Args{"--version"}, Args{"query_state", "--version"}, Args{"--version", "undo", "--bogus"}}) {
        // --version is a second way to write get_version, and it replaces a command word that was
        // already given.
        const AgentCLIInvocation invocation = parsed(args);
        EXPECT_TRUE(std::holds_alternative<Command::GetVersion>(invocation.command.value));
        EXPECT_EQ(invocation.methodName(), "get_version");
    }
    // The bad option stands before --help, so the scan fails on it first.
    EXPECT_EQ(failure({"--bogus", "--help"}), "Unknown option: --bogus");
    // The plain word help is an ordinary command and does not stop the scan, unlike --help.
    EXPECT_EQ(failure({"help", "--bogus"}), "Unknown option: --bogus");
}

// Errors that need no knowledge of a particular command. A lone --json is an output choice, so the
// command is still missing. "ping --track" reports the missing value although ping takes no
// --track, because values are collected before a command's own options are checked. The form
// --track=x is not split at the equals sign, a single dash counts as an option, and command words
// are case-sensitive. Infinity, nan and the overflowing 1e400 are all refused as timeouts.
TEST(AgentCLIParser, CommandLineErrors) {
    const struct {
        Args args;
        const char* message;
    } cases[] = {
        {{}, "Missing command. Run `qarn-cli --help` for usage."},
        {{"--json"}, "Missing command. Run `qarn-cli --help` for usage."},
        {{"ping", "--track"}, "Missing value for --track."},
        {{"ping", "--notes-file"}, "Missing value for --notes-file."},
        {{"ping", "--timeout", "0"}, "--timeout expects a positive number of seconds."},
        {{"ping", "--timeout", "-3"}, "--timeout expects a positive number of seconds."},
        {{"ping", "--timeout", "soon"}, "--timeout expects a positive number of seconds."},
        {{"ping", "--timeout", "inf"}, "--timeout expects a positive number of seconds."},
        {{"ping", "--timeout", "1e400"}, "--timeout expects a positive number of seconds."},
        {{"ping", "--timeout", "nan"}, "--timeout expects a positive number of seconds."},
        {{"ping", "--no-wait"}, "Async mode is not supported by agent-api-v1; remove --no-wait."},
        {{"ping", "--track=x"}, "Unknown option: --track=x"},
        {{"ping", "-"}, "Unknown option: -"},
        {{"Ping"}, "Unknown command: Ping"},
        {{"convert_track_sound"}, "Unknown command: convert_track_sound"},
        {{"render_vocal"}, "Unknown command: render_vocal"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.args), c.message);
}

TEST(AgentCLIParser, OptionValuesAreTakenVerbatimEvenWithADash) {
    // An option that needs a value takes the next word whatever it looks like. This is what lets
    // negative numbers such as -50 through, at the price that --mode here becomes the key.
    EXPECT_EQ(as<Command::SetKey>(parsed({"set_key", "--key", "--mode"})).key, "--mode");
    EXPECT_EQ(as<Command::SetTrackMixer>(parsed({"set_track_mixer", "--track", "t", "--pan", "-50"})).pan, -50);
}

TEST(AgentCLIParser, NumbersIntegersAndBooleans) {
    // A leading plus, an exponent and a missing leading zero are accepted: +1.25e2 is 125.
    EXPECT_EQ(as<Command::SetTempo>(parsed({"set_tempo", "--bpm", "+1.25e2"})).bpm, 125);
    EXPECT_EQ(as<Command::SetTempo>(parsed({"set_tempo", "--bpm", ".5"})).bpm, 0.5);
    EXPECT_EQ(failure({"set_tempo", "--bpm", "12x"}), "--bpm expects a number, got '12x'.");
    // Numbers are not trimmed, unlike bar ranges and lists of identifiers, and hexadecimal is
    // refused too.
    EXPECT_EQ(failure({"set_tempo", "--bpm", " 12"}), "--bpm expects a number, got ' 12'.");
    EXPECT_EQ(failure({"set_tempo", "--bpm", "0x10"}), "--bpm expects a number, got '0x10'.");
    // An empty value for a required option counts as not given, so the message is the one for a
    // missing option and not the one for a malformed number.
    EXPECT_EQ(failure({"set_tempo", "--bpm", ""}), "set_tempo requires --bpm <number>.");

    const auto notes = as<Command::ListNotes>(
        parsed({"list_notes", "--track", "t", "--pitch-low", "+60", "--limit", "-1"}));
    EXPECT_EQ(notes.pitchLow, 60);
    // The parser checks that an integer is an integer and not whether it makes sense: a limit of
    // -1 passes.
    EXPECT_EQ(notes.limit, -1);
    EXPECT_EQ(failure({"list_notes", "--track", "t", "--limit", "1.5"}), "--limit expects an integer, got '1.5'.");
    // Twenty nines exceed the 64-bit range, which ends near 9.2e18 for signed values. The text is
    // refused, not clamped or wrapped.
    EXPECT_EQ(failure({"list_notes", "--track", "t", "--limit", "99999999999999999999"}),
              "--limit expects an integer, got '99999999999999999999'.");

    // Four spellings for each truth value are accepted in any letter case. The error message
    // repeats the word as it was typed.
    for (const char* yes : {"true", "ON", "1", "Yes"})
        EXPECT_TRUE(as<Command::SetMetronome>(parsed({"set_metronome", "--enabled", yes})).enabled) << yes;
    for (const char* no : {"false", "Off", "0", "NO"})
        EXPECT_FALSE(as<Command::SetMetronome>(parsed({"set_metronome", "--enabled", no})).enabled) << no;
    EXPECT_EQ(failure({"set_metronome", "--enabled", "Maybe"}), "--enabled expects true|false, got 'Maybe'.");
}

// A range is two numbers joined by "-" or "..", with blanks allowed around each part, including
// the wide space U+3000. Text that splits into two numbers but breaks the order gets one message,
// and text that does not split gets the other.
TEST(AgentCLIParser, BarRanges) {
    const struct {
        const char* value;
        double start, end;
    } good[] = {{"1-5", 1, 5}, {"1..5", 1, 5}, {" 2 .. 6\t", 2, 6}, {"0.5-1.5", 0.5, 1.5}, {"1\u3000-\u30003", 1, 3}};
    for (const auto& g : good) {
        const auto range = as<Command::ExportMidi>(parsed({"export_midi", "/o.mid", "--range", g.value})).range;
        // The bounds are compared exactly, which works because the values used, such as 0.5 and
        // 1.5, have exact binary forms.
        EXPECT_EQ(range, (AgentBarRange{g.start, g.end})) << g.value;
    }
    const char* order = "--range needs end > start and start >= 0.";
    const char* format = "--range format is <start>-<end> (bars), e.g. 1-5.";
    // A negative start shows the difference between the two messages. "-1..5" splits cleanly into
    // -1 and 5 and fails on order, while "-1-5" is not accepted as a range at all. A newline is
    // not among the blanks that are trimmed, and an empty value is a format error here because the
    // option is optional for export_midi.
    const struct {
        const char* value;
        const char* message;
    } bad[] = {{"5-2", order},  {"-1..5", order},  {"3-3", order},    {"-1-5", format}, {"1-", format},
               {"a-b", format}, {"1\n-5", format}, {"1-5-7", format}, {"", format}};
    for (const auto& b : bad) EXPECT_EQ(failure({"export_midi", "/o.mid", "--range", b.value}), b.message) << b.value;
}

TEST(AgentCLIParser, PositionsPathsAndExtraWords) {
    // Both positions are valid alone. Together the command could not tell which one is meant, so
    // neither is preferred.
    EXPECT_EQ(failure({"set_tempo", "--bpm", "90", "--bar", "1", "--tick", "0"}),
              "Use either --bar or --tick, not both.");
    EXPECT_EQ(failure({"export_mix"}), "export_mix requires a file path.");
    // An empty path counts as no path.
    EXPECT_EQ(failure({"open_project", ""}), "open_project requires a file path.");
    EXPECT_EQ(failure({"export_mix", "/a.wav", "/b.wav"}), "Unexpected argument '/b.wav' for export_mix.");
    // The first free word is the command, so putting the path ahead of it makes the path the
    // unknown command.
    EXPECT_EQ(failure({"/a.wav", "export_mix"}), "Unknown command: /a.wav");
}

TEST(AgentCLIParser, ListsOfIdentifiers) {
    // Comma-separated text is split, trimmed and stripped of empty items, then stored as a JSON
    // array: "a, b,, c " becomes ["a","b","c"].
    EXPECT_EQ(as<Command::DeleteTracks>(parsed({"delete_tracks", "--tracks", "a, b,, c "})).tracksJSON,
              R"(["a","b","c"])");
    // A value that is already a JSON array is kept exactly as typed, with its spacing and even its
    // non-string member 1.
    EXPECT_EQ(as<Command::DeleteTracks>(parsed({"delete_tracks", "--tracks", R"(["x", 1])"})).tracksJSON,
              R"(["x", 1])");
    // Only an opening square bracket announces JSON in a list. A brace is an ordinary character of
    // an identifier.
    EXPECT_EQ(as<Command::LinkTracks>(parsed({"link_tracks", "--tracks", "{a}"})).tracksJSON, R"(["{a}"])");
    EXPECT_EQ(failure({"delete_tracks", "--tracks", "[1,"}), "--tracks is not a valid JSON array: [1,");
    EXPECT_EQ(failure({"delete_tracks", "--tracks", "[1]x"}), "--tracks is not a valid JSON array: [1]x");
    // A value made of nothing but commas and blanks was given but holds no identifier, so it has
    // its own message. An empty string, as in the last check, is treated as a missing option.
    EXPECT_EQ(failure({"delete_notes", "--track", "t", "--ids", " , ,"}), "--ids is empty.");
    EXPECT_EQ(failure({"unlink_tracks", "--tracks", ""}),
              "unlink_tracks requires --tracks <id1,id2> (or a JSON array).");
}

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// folder.
class AgentCLIParserFilesTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Writes text under the fixture's folder and returns the full path as a string, ready to be
    // used as an argument.
    std::string file(const std::string& name, const std::string& text) {
        testing::writeText(dir / name, text);
        return (dir / name).string();
    }
};

TEST_F(AgentCLIParserFilesTest, PayloadsComeInlineFromJsonOrFromFiles) {
    const std::string notes = file("notes.json", R"([{"note":60}])");
    // The file is read while parsing, so the invocation holds the notes themselves and not a path.
    EXPECT_EQ(as<Command::AddNotes>(parsed({"add_notes", "--track", "t", "--notes-file", notes})).notesJSON,
              R"([{"note":60}])");
    // --notes-file, --notes and a payload after --json are three ways to give the notes: one at a time.
    EXPECT_EQ(failure({"add_notes", "--track", "t", "--notes-file", notes, "--notes", "[]"}),
              "Use either --notes or --notes-file, not both.");
    // The conflict is reported before either payload is checked for its shape: the object after
    // --json would not be valid notes.
    EXPECT_EQ(failure({"add_notes", "--track", "t", "--notes", "[]", "--json", "{\"a\":1}"}),
              "Use either a JSON payload after --json or --notes, not both.");
    // The same option twice is one option: the later value wins.
    EXPECT_EQ(as<Command::AddNotes>(parsed({"add_notes", "--track", "t", "--notes", "[1]", "--notes", "[]"})).notesJSON,
              "[]");
    // --notes accepts inline JSON or a path. Text that does not look like JSON is tried as a file,
    // hence a message about reading.
    EXPECT_EQ(failure({"add_notes", "--track", "t", "--notes", (dir / "none.json").string()}),
              "Cannot read notes file: " + (dir / "none.json").string());
    EXPECT_EQ(failure({"add_notes", "--track", "t", "--effects-file", notes}),
              "add_notes does not take --effects-file.\nUsage:\n" + AgentCLIParser::commandUsage("add_notes"));
    // --json followed by a path only selects JSON output; the path is a stray word.
    EXPECT_EQ(failure({"add_notes", "--track", "t", "--json", notes}),
              "add_notes requires --json '<notes[]>' (or --notes/--notes-file).");
    // --slots follows the same pattern as --notes and reads a file when it is given a path.
    EXPECT_EQ(as<Command::SetChords>(parsed({"set_chords", "--slots", file("s.json", "[]")})).slotsJSON, "[]");

    const std::string filter = file("filter.json", R"({"pitch":60})");
    EXPECT_EQ(as<Command::DeleteNotes>(parsed({"delete_notes", "--track", "t", "--filter", filter})).filterJSON,
              R"({"pitch":60})");
    // The word is neither JSON nor an existing file, so the message mentions both readings. The
    // notes option words the same situation differently, as shown above.
    EXPECT_EQ(failure({"delete_notes", "--track", "t", "--filter", "nofile"}),
              "--filter expects JSON text or a readable file path, got 'nofile'.");
    // The byte 0xE9 followed by a quote is not valid UTF-8. The file exists and can be opened, but
    // its text is refused just like a file that cannot be read.
    const std::string latin1 = file("latin1.json", "[\"\xe9\"]");
    EXPECT_EQ(failure({"update_notes", "--track", "t", "--set", latin1}),
              "--set expects JSON text or a readable file path, got '" + latin1 + "'.");
    EXPECT_EQ(failure({"add_notes", "--track", "t", "--notes", latin1}), "Cannot read notes file: " + latin1);
    // A folder is no readable file.
    EXPECT_EQ(failure({"write_automation", "--track", "t", "--range", "1-2", "--lane", "pan", "--shape", "sine",
                       "--points", dir.path().string()}),
              "--points expects JSON text or a readable file path, got '" + dir.path().string() + "'.");
}

// delete_notes and update_notes both select by ids or by filter, with different rules. Deleting
// needs exactly one selection, while updating may have none or both, in which case the ids win.
TEST(AgentCLIParser, NoteSelections) {
    EXPECT_EQ(failure({"delete_notes", "--track", "t", "--ids", "a", "--filter", "{}"}),
              "Use either --ids or --filter, not both.");
    EXPECT_EQ(failure({"delete_notes", "--track", "t"}), "delete_notes requires --ids <a,b> or --filter '<json>'.");
    // A payload after --json is the filter for delete_notes, whereas for update_notes further down
    // it is the set of changes.
    EXPECT_EQ(as<Command::DeleteNotes>(parsed({"delete_notes", "--track", "t", "--json", "{}"})).filterJSON, "{}");

    // The filter "nofile" would be refused if it were read. Parsing succeeds because the ids are
    // present and the filter is left out without being looked at.
    const auto both = as<Command::UpdateNotes>(
        parsed({"update_notes", "--track", "t", "--ids", "a,b", "--filter", "nofile", "--set", "{\"velocity\":9}"}));
    EXPECT_EQ(both.idsJSON, R"(["a","b"])");
    EXPECT_EQ(both.filterJSON, std::nullopt);
    const auto neither = as<Command::UpdateNotes>(parsed({"update_notes", "--track", "t", "--json", "{}"}));
    EXPECT_EQ(neither.idsJSON, std::nullopt);
    EXPECT_EQ(neither.filterJSON, std::nullopt);
    EXPECT_EQ(neither.setJSON, "{}");
    // The changes are required even when no notes are selected, so this is the complaint for a
    // line with nothing but a track.
    EXPECT_EQ(failure({"update_notes", "--track", "t"}),
              "update_notes requires --set '<json>' (tick/duration/note/velocity/lyrics).");
}

TEST(AgentCLIParser, CommandSpecificChecks) {
    // A track is midi unless --type says otherwise.
    EXPECT_EQ(as<Command::CreateTrack>(parsed({"create_track"})).type, "midi");
    // Track types are matched by exact case, whereas the transport action below is lowered first,
    // so PLAY gives "play".
    EXPECT_EQ(failure({"create_track", "--type", "MIDI"}), "--type must be 'midi' or 'audio'.");
    EXPECT_EQ(as<Command::Transport>(parsed({"transport", "--action", "PLAY"})).action, "play");
    EXPECT_EQ(failure({"transport", "--action", "rewind"}), "--action must be play, pause, stop or seek.");
    EXPECT_EQ(failure({"transport"}), "transport requires --action play|pause|stop|seek.");
    // The check for at least one setting comes before the check for --track. With both missing,
    // the message is about the settings, and the next line shows the track message once a setting
    // is there.
    EXPECT_EQ(failure({"set_track_mixer"}), "set_track_mixer requires at least one of --volume/--pan/--mute/--solo.");
    EXPECT_EQ(failure({"set_track_mixer", "--mute", "true"}), "set_track_mixer requires --track <id>.");
    EXPECT_EQ(failure({"update_section", "--name", "A"}),
              "update_section requires at least one of --new-name/--start-bar/--length-bars.");
    // The range is asked for ahead of the controller and the pattern, which are missing here as
    // well.
    EXPECT_EQ(failure({"write_cc", "--track", "t"}), "write_cc requires --range <start>-<end> (bars).");
    EXPECT_EQ(failure({"write_cc", "--track", "t", "--range", "1-2", "--controller", "7", "--pattern", "{}", "--mode",
                       "add"}),
              "--mode must be merge or replace.");
    // The block has to be located before --muted is considered, so a line lacking both would
    // report the locator first.
    EXPECT_EQ(failure({"set_block_mute", "--track", "t", "--muted", "true"}),
              "set_block_mute requires --block <id> or --bar <n> to locate the block.");
    EXPECT_EQ(failure({"set_block_mute", "--track", "t", "--bar", "2"}), "set_block_mute requires --muted true|false.");
    // Any text is accepted for a layer filter at this stage, unlike the filter of delete_notes.
    // The check that it is a JSON object is made later, when the invocation builds its parameters.
    EXPECT_EQ(
        as<Command::SetLayerFilter>(parsed({"set_layer_filter", "--layer", "l", "--filter", "not json"})).filterJSON,
        "not json");
    // export_audio_clip takes its path as a free word or through --path, and both end up in the
    // same field.
    EXPECT_EQ(as<Command::ExportAudioClip>(parsed({"export_audio_clip", "--track", "t", "/p.wav"})).path, "/p.wav");
    EXPECT_EQ(as<Command::ExportAudioClip>(parsed({"export_audio_clip", "--track", "t", "--path", "/q.wav"})).path,
              "/q.wav");
    // The option names the path; a word beside it is one too many.
    EXPECT_EQ(failure({"export_audio_clip", "--track", "t", "--path", "/q.wav", "/p.wav"}),
              "Unexpected argument '/p.wav' for export_audio_clip.");
    EXPECT_EQ(failure({"export_audio_clip", "--track", "t"}), "export_audio_clip requires a file path.");

    // Tempo and time signature have three states: on, off, or not mentioned. Here --tempo gives
    // true and the time signature stays nullopt, so the request can leave it out. Channel per
    // track is a plain boolean instead, with a flag for each direction.
    const auto midi = as<Command::ImportMidi>(parsed({"import_midi", "/a.mid", "--no-channel-per-track", "--tempo"}));
    EXPECT_EQ(midi, (Command::ImportMidi{"/a.mid", false, 0, true, std::nullopt}));
    const auto midi2 = as<Command::ImportMidi>(
        parsed({"import_midi", "/a.mid", "--channel-per-track", "--no-tempo", "--no-time-signature", "--at", "4"}));
    EXPECT_EQ(midi2, (Command::ImportMidi{"/a.mid", true, 4, false, false}));
}

// Every command reaches its case with the values given; the required option messages are the
// ones each command names.
TEST(AgentCLIParser, RequiredOptionMessages) {
    // A row generally supplies the options checked before the one it expects to be missing, so it
    // also fixes the order of the checks. For example, rename_track_version with a track and a
    // version gets as far as asking for the name.
    const struct {
        Args args;
        const char* message;
    } cases[] = {
        {{"set_instrument"}, "set_instrument requires --track <id>."},
        {{"set_instrument", "--track", "t"}, "set_instrument requires --sound <id>."},
        {{"add_notes"}, "add_notes requires --track <id>."},
        {{"set_effect_chain", "--track", "t"},
         "set_effect_chain requires --json '<effects[]>' (or --effects/--effects-file)."},
        {{"apply_track_preset"}, "apply_track_preset requires --preset <name|id>."},
        {{"delete_track"}, "delete_track requires --track <id>."},
        {{"delete_tracks"}, "delete_tracks requires --tracks <id1,id2> (or a JSON array)."},
        {{"clear_notes"}, "clear_notes requires --track <id>."},
        {{"set_time_signature", "--beats", "3"}, "set_time_signature requires --unit <n>."},
        {{"set_key"}, "set_key requires --key <note>."},
        {{"set_track_output", "--track", "t"}, "set_track_output requires --output master|<bus>."},
        {{"add_bus"}, "add_bus requires --name <name>."},
        {{"remove_bus"}, "remove_bus requires --bus <name>."},
        {{"set_send", "--track", "t", "--bus", "b"}, "set_send requires --level <dB>."},
        {{"remove_send", "--track", "t"}, "remove_send requires --bus <name>."},
        {{"set_chords"}, "set_chords requires --json '<slots[]>' (or --slots/--slots-file)."},
        {{"add_section", "--name", "A", "--start-bar", "1"}, "add_section requires --length-bars <bars>."},
        {{"remove_section"}, "remove_section requires --name <name>."},
        {{"list_notes"}, "list_notes requires --track <id>."},
        {{"list_track_versions"}, "list_track_versions requires --track <id>."},
        {{"create_track_version"}, "create_track_version requires --track <id>."},
        {{"switch_track_version", "--track", "t"}, "switch_track_version requires --version-id <uuid>."},
        {{"rename_track_version", "--track", "t", "--version-id", "v"}, "rename_track_version requires --name <name>."},
        {{"delete_track_version", "--track", "t"}, "delete_track_version requires --version-id <uuid>."},
        {{"restore_snapshot"}, "restore_snapshot requires --snapshot <id>."},
        {{"delete_snapshot"}, "delete_snapshot requires --snapshot <id>."},
        {{"write_cc", "--track", "t", "--range", "1-2"}, "write_cc requires --controller <0-127|name>."},
        {{"write_cc", "--track", "t", "--range", "1-2", "--controller", "7"},
         "write_cc requires --pattern '<json>' (or --json '<object>')."},
        {{"write_automation", "--track", "t", "--range", "1-2"},
         "write_automation requires --lane volume|pan|effectParam|effectMix."},
        {{"write_automation", "--track", "t", "--range", "1-2", "--lane", "pan"},
         "write_automation requires --shape constant|linear|ease|exponential|step|sine."},
        {{"delete_automation", "--track", "t"}, "delete_automation requires --lane volume|pan|effectParam|effectMix."},
        {{"rename_track", "--track", "t"}, "rename_track requires --name <name>."},
        {{"set_metronome"}, "set_metronome requires --enabled true|false."},
        {{"rename_marker", "--marker", "m"}, "rename_marker requires --name <name>."},
        {{"delete_marker"}, "delete_marker requires --marker <id>."},
        {{"add_layer"}, "add_layer requires --parent <id>."},
        {{"remove_layer"}, "remove_layer requires --layer <id>."},
        {{"detach_layer"}, "detach_layer requires --layer <id>."},
        {{"set_layer_filter"}, "set_layer_filter requires --layer <id>."},
        {{"save_aggregate_preset", "--parent", "p"}, "save_aggregate_preset requires --name <name>."},
        {{"delete_aggregate_track"}, "delete_aggregate_track requires --parent <id>."},
        {{"link_tracks"}, "link_tracks requires --tracks <id1,id2> (or a JSON array)."},
        {{"save_project_as"}, "save_project_as requires a file path."},
        {{"export_stems"}, "export_stems requires a file path."},
        {{"export_package"}, "export_package requires a file path."},
        {{"open_package"}, "open_package requires a file path."},
        {{"restore_backup"}, "restore_backup requires a file path."},
        {{"import_audio"}, "import_audio requires a file path."},
        {{"import_midi"}, "import_midi requires a file path."},
    };
    // The command word is printed on failure to identify the row.
    for (const auto& c : cases) EXPECT_EQ(failure(c.args), c.message) << c.args.front();
}

// Each command with what it needs to parse.
const std::map<std::string, Args>& completeCommands() {
    // Built once on first use and then shared by the sweeping tests below. Some of them rely on
    // the layout of a row: a path given as a free word comes first and starts with a slash, and an
    // option is followed directly by its value. A new command needs a row here, or the option
    // sweep reports it by name.
    static const std::map<std::string, Args> complete = {
        {"help", {}},
        {"ping", {}},
        {"get_version", {}},
        {"get_capabilities", {}},
        {"query_state", {}},
        {"get_transport", {}},
        {"list_notes", {"--track", "t"}},
        {"list_effect_types", {}},
        {"list_sounds", {}},
        {"import_midi", {"/a.mid"}},
        {"import_audio", {"/a.wav"}},
        {"create_track", {"--type", "midi"}},
        {"set_instrument", {"--track", "t", "--sound", "gm-0"}},
        {"add_notes", {"--track", "t", "--notes", "[]"}},
        {"set_effect_chain", {"--track", "t", "--effects", "[]"}},
        {"apply_track_preset", {"--preset", "p"}},
        {"delete_track", {"--track", "t"}},
        {"delete_tracks", {"--tracks", "a,b"}},
        {"clear_notes", {"--track", "t"}},
        {"delete_notes", {"--track", "t", "--ids", "a"}},
        {"update_notes", {"--track", "t", "--ids", "a", "--set", "{}"}},
        {"set_tempo", {"--bpm", "90"}},
        {"set_time_signature", {"--beats", "3", "--unit", "4"}},
        {"set_key", {"--key", "C"}},
        {"set_chords", {"--slots", "[]"}},
        {"add_section", {"--name", "A", "--start-bar", "0", "--length-bars", "4"}},
        {"update_section", {"--name", "A", "--new-name", "B"}},
        {"remove_section", {"--name", "A"}},
        {"clear_sections", {}},
        {"set_track_mixer", {"--track", "t", "--volume", "-3"}},
        {"set_track_output", {"--track", "t", "--output", "master"}},
        {"add_bus", {"--name", "b"}},
        {"remove_bus", {"--bus", "b"}},
        {"set_send", {"--track", "t", "--bus", "b", "--level", "-6"}},
        {"remove_send", {"--track", "t", "--bus", "b"}},
        {"list_track_versions", {"--track", "t"}},
        {"create_track_version", {"--track", "t"}},
        {"switch_track_version", {"--track", "t", "--version-id", "v"}},
        {"rename_track_version", {"--track", "t", "--version-id", "v", "--name", "n"}},
        {"delete_track_version", {"--track", "t", "--version-id", "v"}},
        {"save_snapshot", {}},
        {"list_snapshots", {}},
        {"restore_snapshot", {"--snapshot", "s"}},
        {"delete_snapshot", {"--snapshot", "s"}},
        {"write_cc", {"--track", "t", "--range", "1-2", "--controller", "7", "--pattern", "{}"}},
        {"write_automation", {"--track", "t", "--range", "1-2", "--lane", "pan", "--shape", "constant"}},
        {"delete_automation", {"--track", "t", "--lane", "pan"}},
        {"clear_project", {}},
        {"transport", {"--action", "play"}},
        {"undo", {}},
        {"redo", {}},
        {"clear_history", {}},
        {"export_mix", {"/a.wav"}},
        {"export_midi", {"/a.mid"}},
        {"export_audio_clip", {"--track", "t", "--path", "/a.wav"}},
        {"save_project_as", {"/p"}},
        {"export_stems", {"/d"}},
        {"export_package", {"/p.qarnpkg"}},
        {"new_project", {}},
        {"open_project", {"/p"}},
        {"open_package", {"/p.qarnpkg"}},
        {"restore_backup", {"/b.json"}},
        {"rename_track", {"--track", "t", "--name", "n"}},
        {"set_block_mute", {"--track", "t", "--bar", "1", "--muted", "true"}},
        {"set_loop", {}},
        {"set_metronome", {"--enabled", "true"}},
        {"list_markers", {}},
        {"add_marker", {"--bar", "1"}},
        {"rename_marker", {"--marker", "m", "--name", "n"}},
        {"delete_marker", {"--marker", "m"}},
        {"add_layer", {"--parent", "p"}},
        {"remove_layer", {"--layer", "l"}},
        {"detach_layer", {"--layer", "l"}},
        {"set_layer_filter", {"--layer", "l"}},
        {"save_aggregate_preset", {"--parent", "p", "--name", "n"}},
        {"delete_aggregate_track", {"--parent", "p"}},
        {"link_tracks", {"--tracks", "a,b"}},
        {"unlink_tracks", {"--tracks", "a,b"}},
    };
    return complete;
}

// A word a command does not take is refused, never dropped: each command, given what it needs,
// parses; with one more word it fails naming that word.
TEST(AgentCLIParser, EveryCommandRefusesAWordItDoesNotTake) {
    const std::map<std::string, Args>& complete = completeCommands();
    // Every method the client offers has its row.
    for (const AgentAPIMethod method : allAgentAPIMethods()) {
        const std::string name(toString(method));
        // A method without a row has to be one the client does not know. If a command were added
        // and its row forgotten, the message would differ and this check would fail.
        if (complete.count(name) == 0) {
            EXPECT_EQ(failure({name}), "Unknown command: " + name);
        }
    }
    for (const auto& [command, rest] : complete) {
        Args args{command};
        args.insert(args.end(), rest.begin(), rest.end());
        // The unchanged row must parse first. Otherwise a later error could come from the row and
        // not from the added word, so a broken row is reported and skipped.
        try {
            parsed(args);
        } catch (const AgentCLIError& e) {
            ADD_FAILURE() << command << ": " << e.message();
            continue;
        }
        // One ordinary word and one that looks like a path, so a command that takes no path cannot
        // mistake the second for something useful.
        for (const std::string extra : {"extra", "/second/path"}) {
            Args more = args;
            more.push_back(extra);
            EXPECT_EQ(failure(more), "Unexpected argument '" + extra + "' for " + command + ".");
            // Wherever the word stands among the options.
            more.pop_back();
            // Puts the word directly behind the command, ahead of its options.
            more.insert(more.begin() + 1, extra);
            // For a command whose path is a free word, the inserted word would itself be taken as
            // the path and the row's own path would become the stray one. With "export_mix extra
            // /a.wav" the message would name /a.wav, so this position is skipped. Rows that pass a
            // path through --path begin with an option and are still checked.
            const bool takesAPath = !rest.empty() && rest.front().front() == '/';
            if (!takesAPath) {
                EXPECT_EQ(failure(more), "Unexpected argument '" + extra + "' for " + command + ".");
            }
        }
    }
}

// The options a command's usage names: its words that begin with two dashes.
std::set<std::string> optionsNamedBy(const std::string& usage) {
    std::set<std::string> named;
    // The match runs to the first character that is neither a lowercase letter nor a dash. From
    // "--notes/--notes-file" it yields two names, --notes and --notes-file, and the set drops
    // repeated ones.
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
        named.insert(it->str());
    return named;
}

// An option of another command is refused with the command's usage, never dropped: each command,
// given what it needs, takes every option its usage names and refuses every other one.
TEST(AgentCLIParser, EveryCommandRefusesAnOptionItsUsageDoesNotName) {
    const std::map<std::string, Args>& complete = completeCommands();
    const std::vector<std::string> valueOptions = AgentCLIParser::commandValueOptions();
    const std::vector<std::string> flagOptions = AgentCLIParser::commandFlagOptions();
    // Everything the parser knows as an option of some command. --json is added by hand and tried
    // separately below, because it is both an output choice and the start of a payload.
    std::set<std::string> known(valueOptions.begin(), valueOptions.end());
    known.insert(flagOptions.begin(), flagOptions.end());
    known.insert("--json");

    // Counts the refusals actually checked, so that the sweep cannot pass by having had nothing to
    // try.
    std::size_t refusals = 0;
    for (const std::string& command : AgentCLIParser::commandWords()) {
        const auto row = complete.find(command);
        if (row == complete.end()) {
            ADD_FAILURE() << command << " has no row";
            continue;
        }
        const std::string usage = AgentCLIParser::commandUsage(command);
        // help is the one command without a usage text, which is why its refusals carry no usage
        // either.
        EXPECT_EQ(usage.empty(), command == "help") << command;
        const std::set<std::string> named = optionsNamedBy(usage);
        // The usage may not advertise an option that the parser does not list.
        for (const std::string& option : named) EXPECT_EQ(known.count(option), 1u) << command << " names " << option;

        // Appends one option to the command's complete row and compares the outcome with what the
        // usage promises. The message stays empty when parsing succeeds, and that passes for an
        // option that is taken.
        const auto tryOption = [&](const std::string& option, const Args& tail, bool takes) {
            Args args{command};
            args.insert(args.end(), row->second.begin(), row->second.end());
            args.insert(args.end(), tail.begin(), tail.end());
            std::string message;
            try {
                parsed(args);
            } catch (const AgentCLIError& e) {
                message = e.message();
            }
            // Refusals call the payload by this phrase, since plain --json is accepted with any
            // command.
            const std::string what = option == "--json" ? "a JSON payload after --json" : option;
            const std::string refusal = command + " does not take " + what + ".";
            if (takes) {
                // It may fail for its value, never for being there.
                EXPECT_EQ(message.find(" does not take "), std::string::npos) << message;
            } else {
                // The full text is compared, usage included, so an error that merely mentions the
                // option would not pass.
                EXPECT_EQ(message, refusal + (usage.empty() ? "" : "\nUsage:\n" + usage));
                ++refusals;
            }
        };
        // "1" is a placeholder value. It is wrong for some options, such as a list of alternatives
        // by name, and it may clash with an option already in the row. Both are tolerated where
        // the option is taken, since only the refusal itself is ruled out.
        for (const std::string& option : valueOptions) tryOption(option, {option, "1"}, named.count(option) != 0);
        for (const std::string& option : flagOptions) tryOption(option, {option}, named.count(option) != 0);
        // The quote after --json in the usage marks a payload, the same sign the invocation test
        // looks for.
        const bool takesPayload = usage.find("--json '") != std::string::npos;
        // The braces make the next word JSON text, so --json is read as introducing a payload
        // here. In the call below nothing follows it, and it stays an output choice.
        tryOption("--json", {"--json", "{}"}, takesPayload);
        // Output as JSON is for every command.
        tryOption("--json", {"--json"}, true);
    }
    // A lower bound and not an exact count, so new commands and options do not break it, while an
    // empty or badly shortened list would.
    EXPECT_GT(refusals, 4000u);
}

// The groups of alternatives a usage shows: "(a|b)" and "[a|b]" whose every member is an option,
// and "--json '<x>' (or --a/--b)".
std::set<std::set<std::string>> alternativesShownBy(const std::string& usage) {
    std::set<std::set<std::string>> groups;
    // Matches an opening bracket, text with at least one bar and no further brackets, and a
    // closing bracket. Nested brackets are thus matched at their innermost level.
    const std::regex bracketed(R"([(\[]([^()\[\]]*\|[^()\[\]]*)[)\]])");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), bracketed); it != std::sregex_iterator(); ++it) {
        // Capture 1 is the text between the brackets. A usage part such as "(--bar <n>|--tick
        // <n>)" would give the group --bar and --tick.
        const std::string inside = (*it)[1].str();
        std::set<std::string> group;
        bool allOptions = true;
        std::size_t start = 0;
        // Cuts the text at each bar. The last member has no bar behind it, so the loop is left in
        // the middle, after that member has been handled.
        for (;;) {
            const std::size_t bar = inside.find('|', start);
            const std::string member = inside.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            std::smatch option;
            // The option must open the member, and its value placeholder is dropped. A single
            // member that is no option, as in a choice of plain words, disqualifies the whole
            // group.
            if (std::regex_search(member, option, std::regex("^--[a-z][a-z-]*"))) group.insert(option.str());
            else allOptions = false;
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (allOptions) groups.insert(group);
    }
    std::smatch orForm;
    // The second form puts the payload first and its substitutes in parentheses. "--json
    // '<notes[]>' (or --notes/--notes-file)" becomes one group of three. The slash keeps it from
    // being found by the bracket search above, which needs a bar.
    if (std::regex_search(usage, orForm, std::regex(R"(--json '[^']*'\s*\(or (--[a-z-]+)/(--[a-z-]+)\))")))
        groups.insert({"--json", orForm[1].str(), orForm[2].str()});
    return groups;
}

// Two ways of saying one thing are never taken together, the later or the more specific one
// silently winning: for every command, each pair of alternatives its usage shows is refused before
// anything is sent, while each alone is taken. update_notes is the one exception its usage names.
TEST(AgentCLIParser, EveryCommandRefusesTwoOfItsAlternativesTogether) {
    testing::TempDir dir;
    const std::string payloadFile = (dir / "payload.json").string();
    // Options ending in -file are read during parsing, so they need a file that really exists, or
    // the single-option check would fail for the wrong reason.
    testing::writeText(payloadFile, "[]");
    const std::map<std::string, Args>& complete = completeCommands();
    const std::vector<std::string> flagOptions = AgentCLIParser::commandFlagOptions();
    // Gives an option together with a value the parser accepts for it, so that an error can be
    // blamed on the combination. "[]" will do after --json even where an object is wanted, because
    // the payload's shape is not checked until the parameters are built.
    const auto given = [&](const std::string& option) -> Args {
        if (std::find(flagOptions.begin(), flagOptions.end(), option) != flagOptions.end()) return {option};
        if (option == "--json") return {"--json", "[]"};
        // The length test comes first because size() is unsigned, and subtracting 5 from a shorter
        // length would wrap around.
        if (option.size() > 5 && option.substr(option.size() - 5) == "-file") return {option, payloadFile};
        if (option == "--ids" || option == "--block") return {option, "a"};
        if (option == "--bar" || option == "--tick") return {option, "1"};
        return {option, option == "--filter" || option == "--set" || option == "--pattern" ? "{}" : "[]"};
    };
    // The command's complete line without any member of the group.
    const auto without = [](const Args& row, const std::vector<std::string>& group) {
        Args kept;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Words outside the group are copied as they are. For set_block_mute and the group of
            // --block and --bar, "--track t --bar 1 --muted true" is reduced to "--track t --muted
            // true".
            if (std::find(group.begin(), group.end(), row[i]) == group.end()) {
                kept.push_back(row[i]);
                continue;
            }
            // A dropped option takes its value along, unless the next word begins with two dashes,
            // which means the option was a flag. A negative number has a single dash and is still
            // treated as a value.
            if (row[i].rfind("--", 0) == 0 && i + 1 < row.size() && row[i + 1].rfind("--", 0) != 0) ++i;
        }
        return kept;
    };

    std::size_t pairs = 0;
    for (const std::string& command : AgentCLIParser::commandWords()) {
        const std::string usage = AgentCLIParser::commandUsage(command);
        const auto declared = AgentCLIParser::alternativeOptions(command);
        // Groups are turned into sets so that neither the order of groups nor the order inside a
        // group affects the comparison with the usage.
        std::set<std::set<std::string>> declaredSets;
        for (const auto& group : declared) declaredSets.emplace(group.begin(), group.end());
        std::set<std::set<std::string>> shown = alternativesShownBy(usage);
        // update_notes shows --ids and --filter as alternatives but accepts both. That group is
        // taken out of the shown ones before the comparison, and erase must find exactly one. The
        // usage also has to state which of the two wins.
        if (command == "update_notes") {
            EXPECT_EQ(shown.erase({"--ids", "--filter"}), 1u);
            EXPECT_NE(usage.find("(--ids wins over --filter)"), std::string::npos) << usage;
        }
        EXPECT_EQ(declaredSets, shown) << command << ": the usage shows other alternatives than are refused";

        const auto row = complete.find(command);
        // A command without a row is passed over quietly here, since the option sweep already
        // reports it.
        if (row == complete.end()) continue;
        for (const auto& group : declared) {
            // The row may already contain one member of the group, so it is removed first.
            // Otherwise adding another member would conflict before the intended pair was formed.
            const Args base = without(row->second, group);
            for (std::size_t a = 0; a < group.size(); ++a) {
                Args alone{command};
                alone.insert(alone.end(), base.begin(), base.end());
                const Args one = given(group[a]);
                alone.insert(alone.end(), one.begin(), one.end());
                // Each alternative has to work alone with the rest of the row. This shows that the
                // failures below come from the pair.
                try {
                    parsed(alone);
                } catch (const AgentCLIError& e) {
                    ADD_FAILURE() << command << " " << group[a] << " alone: " << e.message();
                }
                // Starting at a + 1 visits each unordered pair once, so a group of three gives
                // three pairs.
                for (std::size_t b = a + 1; b < group.size(); ++b) {
                    // The message names the two options in the order the parser declares them,
                    // whatever order they were typed in, so one expected text serves both lines
                    // below.
                    const std::string say = "Use either " +
                                            (group[a] == "--json" ? "a JSON payload after --json" : group[a]) + " or " +
                                            (group[b] == "--json" ? "a JSON payload after --json" : group[b]) +
                                            ", not both.";
                    // In either order, before or after the command's own options.
                    const Args second = given(group[b]);
                    Args both = alone;
                    both.insert(both.end(), second.begin(), second.end());
                    EXPECT_EQ(failure(both), say) << command;
                    // Turns everything round: the second alternative, then the first, then the
                    // command's other options.
                    Args reversed{command};
                    reversed.insert(reversed.end(), second.begin(), second.end());
                    reversed.insert(reversed.end(), one.begin(), one.end());
                    reversed.insert(reversed.end(), base.begin(), base.end());
                    EXPECT_EQ(failure(reversed), say) << command;
                    ++pairs;
                }
            }
        }
    }
    // Keeps the test from passing with few or no groups declared. It is a minimum, so further
    // groups may be added freely.
    EXPECT_GE(pairs, 17u);
    // The ids still win over a filter in update_notes.
    const auto update = as<Command::UpdateNotes>(
        parsed({"update_notes", "--track", "t", "--filter", "{}", "--ids", "a", "--json", "{}"}));
    EXPECT_EQ(update.idsJSON, R"(["a"])");
    EXPECT_EQ(update.filterJSON, std::nullopt);
}

// What a user typed: an option of another command never goes out as if it had been understood.
TEST(AgentCLIParser, OptionsOfOtherCommandsAreRefused) {
    // A command line and the option in it that must be refused. The command is worked out from the
    // line itself in the loop.
    struct Case {
        Args args;
        std::string option;
    };
    const std::vector<Case> cases = {
        {{"set_tempo", "--bpm", "90", "--at", "5"}, "--at"},
        {{"set_tempo", "--bpm", "90", "--volume", "-3"}, "--volume"},
        {{"export_mix", "/A.wav", "--path", "/B.wav"}, "--path"},
        {{"delete_track", "--track", "X", "--tracks", "Y"}, "--tracks"},
        {{"list_notes", "--track", "X", "--range", "1-2"}, "--range"},
        {{"ping", "--track", "X"}, "--track"},
        {{"export_package", "/p.qarnpkg", "--tempo"}, "--tempo"},
        {{"set_key", "--key", "C", "--notes-file", "/n.json"}, "--notes-file"},
        // Before the command word too, and ahead of a missing required option.
        {{"--at", "5", "set_tempo"}, "--at"},
    };
    for (const Case& c : cases) {
        // One row starts with the option instead of the command word, and that row belongs to
        // set_tempo. It also lacks --bpm, so the expected message shows that a foreign option is
        // reported before a missing one.
        const std::string command = c.args.front() == "--at" ? "set_tempo" : c.args.front();
        EXPECT_EQ(failure(c.args),
                  command + " does not take " + c.option + ".\nUsage:\n" + AgentCLIParser::commandUsage(command));
    }
    // Spells out the whole message once, so the layout of the usage part is fixed by literal text
    // and not just by comparison with commandUsage.
    EXPECT_EQ(failure({"ping", "--json", "{\"a\":1}"}),
              "ping does not take a JSON payload after --json.\nUsage:\n  ping");
    // Nothing follows the sentence because help has no usage to show.
    EXPECT_EQ(failure({"help", "--bpm", "1"}), "help does not take --bpm.");
    // What the commands do take still parses: the payload of write_cc, the filter of update_notes.
    EXPECT_EQ(as<Command::WriteCC>(
                  parsed({"write_cc", "--track", "t", "--range", "1-2", "--controller", "7", "--json", "{}"}))
                  .patternJSON,
              "{}");
    // Without --ids the filter is kept, in contrast to the case where the ids displace it.
    EXPECT_TRUE(as<Command::UpdateNotes>(parsed({"update_notes", "--track", "t", "--filter", "{}", "--set", "{}"}))
                    .filterJSON.has_value());
    EXPECT_TRUE(as<Command::ImportMidi>(parsed({"import_midi", "/a.mid", "--channel-per-track"})).channelPerTrack);
}

}  // namespace
}  // namespace qarn
