/*
 * Turns the argument list of a command-line run into one AgentCLIInvocation, or throws a usage
 * error. parse walks the arguments once and gathers them in an AgentCLIScan; the command word then
 * picks a reader from a table, and that reader builds the typed command from the scan. The usage
 * strings are rules as well as help text, because parse looks an option up in them to decide
 * whether the command takes it. After the walk the checks run in a fixed order: known command,
 * options it takes, exclusive options, the reader itself, leftover words. The smaller functions
 * hand the same tables to callers.
 */
#include "agent/client/AgentCLIParser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>

#include "agent/client/AgentCLIError.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "platform/Files.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace {

using Command = AgentCLIInvocation::Command;

// Options that consume the next argument, whatever it looks like. An option has to be listed here
// before parse knows it, and also has to appear in the usage of a command that takes it; the first
// three belong to the connection and are stored in the invocation instead of the scan.
constexpr std::array<std::string_view, 71> agentCLIValueOptions = {
    "--socket",       "--token",      "--timeout",     "--at",           "--track",     "--sound",       "--type",
    "--name",         "--range",      "--sample-rate", "--bit-depth",    "--notes",     "--notes-file",  "--effects",
    "--effects-file", "--slots",      "--slots-file",  "--preset",       "--tracks",    "--ids",         "--filter",
    "--set",          "--action",     "--bar",         "--tick",         "--bpm",       "--beats",       "--unit",
    "--key",          "--mode",       "--volume",      "--pan",          "--mute",      "--solo",        "--output",
    "--bus",          "--level",      "--start-bar",   "--length-bars",  "--new-name",  "--from-bar",    "--to-bar",
    "--pitch-low",    "--pitch-high", "--limit",       "--query",        "--category",  "--origin",      "--is-drum",
    "--version-id",   "--snapshot",   "--summary",     "--controller",   "--pattern",   "--lane",        "--shape",
    "--points",       "--value",      "--rate",        "--module-index", "--param-key", "--block",       "--end-bar",
    "--enabled",      "--marker",     "--muted",       "--parent",       "--layer",     "--destination", "--clip",
    "--path"};

// Options that stand alone and take no value. They reach the scan without their two dashes, so a
// reader asks for flag("no-tempo"), not flag("--no-tempo").
constexpr std::array<std::string_view, 7> agentCLIFlagOptions = {
    "--channel-per-track", "--no-channel-per-track", "--tempo",         "--no-tempo",
    "--time-signature",    "--no-time-signature",    "--include-sounds"};

// Each command's usage, as the help text lists them; the options a command takes are the ones its
// usage names, and a JSON payload after --json only where the usage shows one.
constexpr std::array<std::string_view, 77> agentCLICommandUsages = {
    "  ping",
    "  get_version",
    "  get_capabilities",
    "  query_state",
    "  get_transport",
    "  import_midi <path> [--at <bar>] [--channel-per-track|--no-channel-per-track]\n"
    "                     [--tempo|--no-tempo] [--time-signature|--no-time-signature]",
    "  import_audio <path> [--at <bar>] [--track new|<id>] [--name <name>]",
    "  create_track --type midi|audio [--name <name>] [--sound <id>]",
    "  set_instrument --track <id> --sound <id>",
    "  add_notes --track <id> --json '<notes[]>'     (or --notes/--notes-file)",
    "  set_effect_chain --track <id> --json '<effects[]>'   (or --effects/--effects-file)",
    "  apply_track_preset --preset <name|id> [--track <aggregateID>|new]",
    "  delete_track --track <id>",
    "  delete_tracks --tracks <id1,id2>            (or a JSON array)",
    "  clear_project",
    "  clear_notes --track <id>",
    "  delete_notes --track <id> (--ids <a,b>|--filter '<json>'|--json '<filter>')",
    "  update_notes --track <id> [--ids <a,b>|--filter '<json>']\n"
    "                     (--set '<json>'|--json '<set>')   (--ids wins over --filter)",
    "  set_tempo --bpm <n> [--bar <n>|--tick <n>]",
    "  set_time_signature --beats <n> --unit <n> [--bar <n>|--tick <n>]",
    "  set_key --key <note> [--mode major|minor]",
    "  set_track_mixer --track <id> [--volume <dB>] [--pan <-100..100>]\n"
    "                     [--mute true|false] [--solo true|false]",
    "  set_track_output --track <id> --output master|<bus>",
    "  add_bus --name <name>",
    "  remove_bus --bus <name>",
    "  set_send --track <id> --bus <name> --level <dB>",
    "  remove_send --track <id> --bus <name>",
    "  set_chords --json '<slots[]>'                (or --slots/--slots-file)",
    "  add_section --name <name> --start-bar <bar> --length-bars <bars>",
    "  update_section --name <name> [--new-name <name>] [--start-bar <bar>]\n"
    "                     [--length-bars <bars>]",
    "  remove_section --name <name>",
    "  clear_sections",
    "  list_notes --track <id> [--from-bar <bar>] [--to-bar <bar>]\n"
    "                     [--pitch-low <0..127>] [--pitch-high <0..127>] [--limit <n>]",
    "  list_effect_types [--type <name>]",
    "  list_sounds [--query <text>] [--category <id|name>] [--origin builtin|user]\n"
    "                     [--is-drum true|false] [--limit <n>]",
    "  transport --action play|pause|stop|seek [--bar <n>|--tick <n>]",
    "  undo",
    "  redo",
    "  clear_history",
    "  export_mix <path> [--range <start>-<end>] [--sample-rate 44100|48000] [--bit-depth 16|24|32]",
    "  export_midi <path> [--range <start>-<end>]",
    "  export_audio_clip --track <audio-track-id> [--clip <clip-id>] --path <abs.wav>\n"
    "                    [--sample-rate 22050..192000] [--bit-depth 16|24|32]",
    "  list_track_versions --track <id>",
    "  create_track_version --track <id> [--name <name>]",
    "  switch_track_version --track <id> --version-id <uuid>",
    "  rename_track_version --track <id> --version-id <uuid> --name <name>",
    "  delete_track_version --track <id> --version-id <uuid>",
    "  save_snapshot [--name <name>] [--summary <text>]",
    "  list_snapshots",
    "  restore_snapshot --snapshot <id>",
    "  delete_snapshot --snapshot <id>",
    "  rename_track --track <id> --name <name>",
    "  set_block_mute --track <id> (--block <id>|--bar <n>) --muted true|false",
    "  set_loop [--enabled true|false] [--start-bar <n>] [--end-bar <n>]",
    "  set_metronome --enabled true|false",
    "  list_markers",
    "  add_marker (--tick <n>|--bar <n>) [--name <name>]",
    "  rename_marker --marker <id> --name <name>",
    "  delete_marker --marker <id>",
    "  add_layer --parent <id> [--sound <id>] [--name <name>]",
    "  remove_layer --layer <id>",
    "  detach_layer --layer <id>",
    "  set_layer_filter --layer <id> [--filter '<json>']",
    "  save_aggregate_preset --parent <id> --name <name>",
    "  delete_aggregate_track --parent <id>",
    "  link_tracks --tracks <id1,id2|json>",
    "  unlink_tracks --tracks <id1,id2|json>",
    "  write_cc --track <id> --controller <0-127|name> --range <start>-<end>\n"
    "                     (--pattern '<json>'|--json '<pattern>') [--mode merge|replace]",
    "  write_automation --track <id> --lane volume|pan|effectParam|effectMix\n"
    "                     --range <start>-<end> --shape constant|linear|ease|exponential|step|sine\n"
    "                     [--points '<json>'] [--value <n>] [--rate <bars>]\n"
    "                     [--module-index <i>] [--param-key <k>]",
    "  delete_automation --track <id> --lane <lane> [--range <start>-<end>]\n"
    "                     [--module-index <i>] [--param-key <k>]",
    "  save_project_as <folder>",
    "  export_stems <folder> [--sample-rate 44100|48000] [--bit-depth 16|24|32]",
    "  export_package <path> [--include-sounds]",
    "  new_project",
    "  open_project <folder>",
    "  open_package <path> [--destination <folder>]",
    "  restore_backup <path>",
};

// Options of one command that say one thing in different ways. Given together, all but one would
// be dropped without a word, so no two of a group are taken together; "--json" stands for a JSON
// payload after it. update_notes lets --ids win over --filter, as its usage says, so that pair is
// no group.
struct AgentCLIAlternatives {
    std::string_view command;
    // Three slots, so a pair leaves the last one an empty view; loops over a group have to skip
    // empty entries or they would treat the blank slot as an option.
    std::array<std::string_view, 3> options;
};

// A command may own several rows, and each row is a separate group: import_midi accepts --no-tempo
// with --channel-per-track, but not --no-tempo with --tempo. The order inside a row is the order
// in which the error message names the options.
constexpr std::array<AgentCLIAlternatives, 14> agentCLIAlternatives = {{
    {"import_midi", {"--channel-per-track", "--no-channel-per-track"}},
    {"import_midi", {"--tempo", "--no-tempo"}},
    {"import_midi", {"--time-signature", "--no-time-signature"}},
    {"add_notes", {"--json", "--notes", "--notes-file"}},
    {"set_effect_chain", {"--json", "--effects", "--effects-file"}},
    {"set_chords", {"--json", "--slots", "--slots-file"}},
    {"delete_notes", {"--ids", "--filter", "--json"}},
    {"update_notes", {"--set", "--json"}},
    {"write_cc", {"--pattern", "--json"}},
    {"set_tempo", {"--bar", "--tick"}},
    {"set_time_signature", {"--bar", "--tick"}},
    {"transport", {"--bar", "--tick"}},
    {"set_block_mute", {"--block", "--bar"}},
    {"add_marker", {"--tick", "--bar"}},
}};

// Payload files can never be sent when larger than one request line.
constexpr uint64_t agentCLIMaxPayloadFileBytes = static_cast<uint64_t>(AgentAPIProtocolInfo::maxRequestBytes);

// Marked noreturn so that functions returning a value can end with a call to it and need no dummy
// return after the failure.
[[noreturn]] void failUsage(std::string message) { throw AgentCLIError::usage(std::move(message)); }

// Looks at the first character only and does not validate the rest. The answer separates inline
// JSON from a file path, and for --json a payload from the output switch, so text with a leading
// blank such as " [1]" does not count as JSON, nor does a bare number or string.
bool startsJSONText(std::string_view value) { return !value.empty() && (value.front() == '[' || value.front() == '{'); }

// Changes only A to Z and ignores the locale. Bytes of multi-byte UTF-8 characters lie outside
// that range and pass through untouched.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Keeps empty pieces, so the result has one entry more than there are separators: "a,,b" split at
// "," gives "a", "" and "b", and an empty text gives one empty piece. The separator must not be
// empty, since an empty one is found again at the same place and the loop would not end. The
// pieces are views into the text, which has to outlive them.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The UTF-8 text of a file; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> readPayloadFile(const std::string& path) {
    // A FileError becomes an empty result here, so that each caller can word the usage error with
    // its own option name. Other exceptions pass through.
    try {
        std::string text = readFile(path, agentCLIMaxPayloadFileBytes);
        // Text that is not valid UTF-8 counts as unreadable, so it ends in the same usage error as
        // a file that cannot be opened.
        if (!unicode::isValidUTF8(text)) return std::nullopt;
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// What the scan gathered, and the readers of the command's arguments.
struct AgentCLIScan {
    // Keyed by option name without the dashes. The transparent comparator std::less<> lets find
    // take a string_view without building a string. When an option is repeated, the last value
    // stays.
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;
    // Set only when the word after --json starts like a JSON array or object; a bare --json leaves
    // it empty and changes the output mode instead.
    std::optional<std::string> jsonPayload;
    // The command's options as typed, in order; "--json" stands for a JSON payload.
    std::vector<std::string> givenOptions;
    std::string commandWord;
    // Bare words after the command word, in the order typed. The command word itself is not among
    // them.
    std::vector<std::string> positionals;
    // How many positional words the command's reader took; any word after them is refused.
    mutable std::size_t positionalsTaken = 0;

    // Null means the option was not given, which differs from a pointer to an empty string for an
    // option given with an empty value. The pointer refers into the map, so it holds only as long
    // as the scan is alive and the entry is not replaced.
    const std::string* value(std::string_view key) const {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
    bool has(std::string_view key) const { return value(key) != nullptr; }
    bool flag(std::string_view name) const { return flags.count(name) != 0; }

    // Keeps an empty value as a present one: --name "" yields an empty string, not nothing. Use
    // require where an empty value must be refused.
    std::optional<std::string> text(std::string_view key) const {
        if (const std::string* v = value(key)) return *v;
        return std::nullopt;
    }

    // An option given with an empty value fails with the same message as a missing one, so callers
    // can rely on a non-empty string.
    std::string require(std::string_view key, const char* message) const {
        const std::string* v = value(key);
        if (!v || v->empty()) failUsage(message);
        return *v;
    }

    // Absent gives nothing, but present and malformed is an error; a reader can therefore treat an
    // empty result as "not given" and need not wonder whether a bad number was swallowed.
    std::optional<double> number(std::string_view key) const {
        const std::string* v = value(key);
        if (!v) return std::nullopt;
        if (auto parsed = parseDecimalReal(*v)) return parsed;
        failUsage("--" + std::string(key) + " expects a number, got '" + *v + "'.");
    }
    double requireNumber(std::string_view key, const char* message) const {
        require(key, message);
        // The dereference is sound because require has just proved the option present, and number
        // then either returns a value or throws. The caller's message covers a missing option,
        // while number words the error for a malformed one.
        return *number(key);
    }

    // Works like number, but through the signed integer parser. The bounds that a usage line
    // mentions are not compared here; the parsed value is handed on.
    std::optional<int64_t> integer(std::string_view key) const {
        const std::string* v = value(key);
        if (!v) return std::nullopt;
        if (auto parsed = parseSignedDecimal(*v)) return parsed;
        failUsage("--" + std::string(key) + " expects an integer, got '" + *v + "'.");
    }
    int64_t requireInteger(std::string_view key, const char* message) const {
        require(key, message);
        return *integer(key);
    }

    // Accepts true, 1, yes, on and false, 0, no, off in any ASCII letter case. The result has
    // three states, so "--mute false" is told apart from no --mute at all.
    std::optional<bool> boolean(std::string_view key) const {
        const std::string* v = value(key);
        if (!v) return std::nullopt;
        // Only the comparison uses the lowercased copy; the error message below quotes the word as
        // it was typed.
        const std::string word = asciiLowercased(*v);
        if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
        if (word == "false" || word == "0" || word == "no" || word == "off") return false;
        failUsage("--" + std::string(key) + " expects true|false, got '" + *v + "'.");
    }
    bool requireBoolean(std::string_view key, const char* message) const {
        require(key, message);
        // Presence was checked on the line above, so boolean returns a value here or throws, and
        // the dereference cannot meet an empty optional.
        return *boolean(key);
    }

    // Reads bars written as "1-5" or "1..5", with blanks allowed around each number. The result
    // satisfies 0 <= start < end, so a range of zero length such as "4-4" is refused.
    std::optional<AgentBarRange> range() const {
        const std::string* v = value("range");
        if (!v) return std::nullopt;
        // The two-dot form is tried first, because a dash can also be a minus sign. For "-1..5" it
        // yields -1 and 5, and the user is told that start must be >= 0; splitting at the dash
        // would give three parts and only the general format error. "1-5" has no "..", gives one
        // part there and goes on to the dash.
        for (std::string_view separator : {std::string_view(".."), std::string_view("-")}) {
            const auto parts = splitAll(*v, separator);
            if (parts.size() != 2) continue;
            const auto start = parseDecimalReal(unicode::trimmedBlanks(parts[0]));
            const auto end = parseDecimalReal(unicode::trimmedBlanks(parts[1]));
            if (!start || !end) continue;
            // Written as a negated condition so that a value that compares false with everything,
            // such as NaN, would be refused too. The order rule ends the search at once, since the
            // format has already been understood.
            if (!(*start >= 0 && *end > *start)) failUsage("--range needs end > start and start >= 0.");
            return AgentBarRange{*start, *end};
        }
        failUsage("--range format is <start>-<end> (bars), e.g. 1-5.");
    }
    // A missing or empty --range gets the command's own message; a malformed one gets the message
    // from range.
    AgentBarRange requireRange(const char* message) const {
        require("range", message);
        return *range();
    }

    // Returns bar and tick in that order, and at most one of them is set. Both may be empty, which
    // readers pass on as a position that was not given.
    std::pair<std::optional<double>, std::optional<double>> position() const {
        auto bar = number("bar");
        auto tick = number("tick");
        // The commands that call this also have a --bar/--tick row in agentCLIAlternatives, which
        // parse checks first. The test here keeps the rule for a reader added without such a row.
        if (bar && tick) failUsage("Use either --bar or --tick, not both.");
        return {bar, tick};
    }

    // Takes the first positional word as the path. A reader that wants a path has to go through
    // here, because reading positionals directly would leave positionalsTaken at 0 and parse would
    // then refuse the word as unexpected.
    std::string path() const {
        if (positionals.empty() || positionals.front().empty()) failUsage(commandWord + " requires a file path.");
        // Taking the maximum makes repeated calls harmless. The counter is mutable because readers
        // get the scan as const.
        positionalsTaken = std::max<std::size_t>(positionalsTaken, 1);
        return positionals.front();
    }

    // Finds a required JSON document in three steps: the payload after --json, then an option
    // value that is itself JSON text, then that value as a file path. So --notes '[...]' is used
    // as typed, while --notes song.json is read from disk. The contents are not parsed here.
    std::string payload(std::string_view key, const char* missing) const {
        if (jsonPayload) return *jsonPayload;
        const std::string* v = value(key);
        // The caller's message is for the case where neither --json nor the option was given; a
        // file that cannot be read gets its own message below.
        if (!v) failUsage(missing);
        if (startsJSONText(*v)) return *v;
        if (auto text = readPayloadFile(*v)) return std::move(*text);
        failUsage("Cannot read " + std::string(key) + " file: " + *v);
    }

    // The same choice between inline text and file path as in payload, but for one given option,
    // without looking at the --json payload. An empty value does not start like JSON, so it is
    // tried as a path.
    static std::string normalized(const std::string& v, std::string_view name) {
        if (startsJSONText(v)) return v;
        if (auto text = readPayloadFile(v)) return std::move(*text);
        failUsage("--" + std::string(name) + " expects JSON text or a readable file path, got '" + v + "'.");
    }
    // Does not fall back on --json. Readers such as delete_notes and update_notes decide
    // themselves what a payload after --json means when the option is missing.
    std::optional<std::string> explicitPayload(std::string_view key) const {
        const std::string* v = value(key);
        if (!v) return std::nullopt;
        return normalized(*v, key);
    }

    // Turns an id list in either notation into the text of a JSON array. A value starting with "["
    // must decode as an array and is then returned unchanged; anything else is split at commas.
    // "3, 5,," becomes an array of the two strings "3" and "5": blanks are trimmed, empty pieces
    // dropped, and numbers stay strings.
    static std::string arrayJSON(const std::string& v, std::string_view name) {
        if (!v.empty() && v.front() == '[') {
            bool isArray = false;
            try {
                // Decoding serves only as a check, and its result is thrown away. Text that fails
                // to decode leaves isArray false and reports the same error as a valid value that
                // is no array.
                isArray = AgentJSONValue::decode(v).arrayValue() != nullptr;
            } catch (const AgentJSONError&) {}
            if (!isArray) failUsage("--" + std::string(name) + " is not a valid JSON array: " + v);
            return v;
        }
        std::vector<std::string> items;
        for (std::string_view part : splitAll(v, ",")) {
            std::string item = unicode::trimmedBlanks(part);
            if (!item.empty()) items.push_back(std::move(item));
        }
        // Reached for an empty value and for one made of commas and blanks only, such as " , ".
        if (items.empty()) failUsage("--" + std::string(name) + " is empty.");
        try {
            return AgentJSONValue::strings(items).encodedString(false);
        } catch (const AgentJSONError&) {
            return "[]";
        }
    }
};

using CommandReader = std::function<Command::Case(const AgentCLIScan&)>;

// The table from command word to reader. A new command needs an entry here, a usage string, and
// its options in the value or flag list; without the usage string parse would refuse every option
// the command is given, since it finds them named nowhere.
const std::map<std::string_view, CommandReader, std::less<>>& agentCLICommandReaders() {
    // Built on the first call and kept for the rest of the run; C++ makes this first
    // initialization safe across threads. The keys are views, which is fine because they point at
    // string literals.
    static const std::map<std::string_view, CommandReader, std::less<>> readers = [] {
        std::map<std::string_view, CommandReader, std::less<>> r;
        // The only reader with no usage string, so the word "help" works like --help but refuses
        // command options such as --track.
        r["help"] = [](const AgentCLIScan&) { return Command::Case(Command::Help{}); };
        r["ping"] = [](const AgentCLIScan&) { return Command::Case(Command::Ping{}); };
        r["get_version"] = [](const AgentCLIScan&) { return Command::Case(Command::GetVersion{}); };
        r["get_capabilities"] = [](const AgentCLIScan&) { return Command::Case(Command::GetCapabilities{}); };
        r["query_state"] = [](const AgentCLIScan&) { return Command::Case(Command::QueryState{}); };
        r["get_transport"] = [](const AgentCLIScan&) { return Command::Case(Command::GetTransport{}); };
        r["clear_project"] = [](const AgentCLIScan&) { return Command::Case(Command::ClearProject{}); };
        r["clear_sections"] = [](const AgentCLIScan&) { return Command::Case(Command::ClearSections{}); };
        r["undo"] = [](const AgentCLIScan&) { return Command::Case(Command::Undo{}); };
        r["redo"] = [](const AgentCLIScan&) { return Command::Case(Command::Redo{}); };
        r["clear_history"] = [](const AgentCLIScan&) { return Command::Case(Command::ClearHistory{}); };
        r["list_snapshots"] = [](const AgentCLIScan&) { return Command::Case(Command::ListSnapshots{}); };
        r["list_markers"] = [](const AgentCLIScan&) { return Command::Case(Command::ListMarkers{}); };
        r["new_project"] = [](const AgentCLIScan&) { return Command::Case(Command::NewProject{}); };

        r["import_midi"] = [](const AgentCLIScan& s) {
            Command::ImportMidi c;
            // On unless --no-channel-per-track is given, so --channel-per-track only spells out
            // what happens anyway.
            c.channelPerTrack = !s.flag("no-channel-per-track");
            // Three outcomes: each flag writes its value, and with neither the field keeps the one
            // a fresh ImportMidi has. Testing one flag before the other decides nothing, because
            // parse has already refused the two together.
            if (s.flag("tempo")) c.importTempo = true;
            else if (s.flag("no-tempo")) c.importTempo = false;
            if (s.flag("time-signature")) c.importTimeSignature = true;
            else if (s.flag("no-time-signature")) c.importTimeSignature = false;
            c.path = s.path();
            // Without --at the import position is bar 0; an --at value that is no number is an
            // error and does not fall back to 0.
            c.atBar = s.number("at").value_or(0);
            return Command::Case(std::move(c));
        };
        r["import_audio"] = [](const AgentCLIScan& s) {
            Command::ImportAudio c;
            c.path = s.path();
            c.atBar = s.number("at").value_or(0);
            c.track = s.text("track");
            c.name = s.text("name");
            return Command::Case(std::move(c));
        };
        r["create_track"] = [](const AgentCLIScan& s) {
            Command::CreateTrack c;
            // Missing --type means midi. The comparison below is exact, so "MIDI" or an empty
            // value is refused.
            c.type = s.text("type").value_or("midi");
            if (c.type != "midi" && c.type != "audio") failUsage("--type must be 'midi' or 'audio'.");
            c.name = s.text("name");
            c.sound = s.text("sound");
            return Command::Case(std::move(c));
        };
        r["set_instrument"] = [](const AgentCLIScan& s) {
            Command::SetInstrument c;
            c.track = s.require("track", "set_instrument requires --track <id>.");
            c.sound = s.require("sound", "set_instrument requires --sound <id>.");
            return Command::Case(std::move(c));
        };
        r["add_notes"] = [](const AgentCLIScan& s) {
            Command::AddNotes c;
            c.track = s.require("track", "add_notes requires --track <id>.");
            // The key "notes" covers both --notes and --notes-file, since valueKeyOf stores them
            // under one name.
            c.notesJSON = s.payload("notes", "add_notes requires --json '<notes[]>' (or --notes/--notes-file).");
            return Command::Case(std::move(c));
        };
        r["set_effect_chain"] = [](const AgentCLIScan& s) {
            Command::SetEffectChain c;
            c.track = s.require("track", "set_effect_chain requires --track <id>.");
            c.chainJSON = s.payload("effects",
                                    "set_effect_chain requires --json '<effects[]>' (or --effects/--effects-file).");
            return Command::Case(std::move(c));
        };
        r["apply_track_preset"] = [](const AgentCLIScan& s) {
            Command::ApplyTrackPreset c;
            c.preset = s.require("preset", "apply_track_preset requires --preset <name|id>.");
            // The track is optional here, and its value goes through as typed, the word "new"
            // included.
            c.track = s.text("track");
            return Command::Case(std::move(c));
        };
        r["delete_track"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::DeleteTrack{s.require("track", "delete_track requires --track <id>.")});
        };
        r["delete_tracks"] = [](const AgentCLIScan& s) {
            const std::string tracks = s.require("tracks",
                                                 "delete_tracks requires --tracks <id1,id2> (or a JSON array).");
            // Both notations end as JSON array text: "a,b" is converted, and a valid array stays
            // as the user wrote it.
            return Command::Case(Command::DeleteTracks{AgentCLIScan::arrayJSON(tracks, "tracks")});
        };
        r["clear_notes"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::ClearNotes{s.require("track", "clear_notes requires --track <id>.")});
        };
        r["delete_notes"] = [](const AgentCLIScan& s) {
            Command::DeleteNotes c;
            c.track = s.require("track", "delete_notes requires --track <id>.");
            // Testing the pointer, not the text, means that --ids "" reaches arrayJSON and fails
            // as empty; it does not slip through as a missing option and let another selector take
            // over.
            if (const std::string* ids = s.value("ids")) c.idsJSON = AgentCLIScan::arrayJSON(*ids, "ids");
            c.filterJSON = s.explicitPayload("filter");
            if (c.idsJSON && c.filterJSON) failUsage("Use either --ids or --filter, not both.");
            // A payload after --json serves as the filter only when neither option is present.
            // With no selector at all the command is refused, so a bare "delete_notes --track 3"
            // does not go out as a deletion without a selection.
            if (!c.idsJSON && !c.filterJSON) {
                if (!s.jsonPayload) failUsage("delete_notes requires --ids <a,b> or --filter '<json>'.");
                c.filterJSON = s.jsonPayload;
            }
            return Command::Case(std::move(c));
        };
        r["update_notes"] = [](const AgentCLIScan& s) {
            Command::UpdateNotes c;
            c.track = s.require("track", "update_notes requires --track <id>.");
            // --ids wins by skipping --filter entirely: the filter value is not read, so even an
            // unreadable file path there raises no error. With neither option both fields stay
            // unset, which the usage allows by showing them in brackets.
            if (const std::string* ids = s.value("ids")) c.idsJSON = AgentCLIScan::arrayJSON(*ids, "ids");
            else c.filterJSON = s.explicitPayload("filter");
            // Here a payload after --json means the new values, while in delete_notes it means the
            // filter. One of the two sources is required.
            if (auto set = s.explicitPayload("set")) c.setJSON = std::move(*set);
            else if (s.jsonPayload) c.setJSON = *s.jsonPayload;
            else failUsage("update_notes requires --set '<json>' (tick/duration/note/velocity/lyrics).");
            return Command::Case(std::move(c));
        };
        r["set_tempo"] = [](const AgentCLIScan& s) {
            Command::SetTempo c;
            c.bpm = s.requireNumber("bpm", "set_tempo requires --bpm <number>.");
            // std::tie assigns the returned pair to the two fields; the order has to stay bar,
            // then tick, as position returns them.
            std::tie(c.bar, c.tick) = s.position();
            return Command::Case(std::move(c));
        };
        r["set_time_signature"] = [](const AgentCLIScan& s) {
            Command::SetTimeSignature c;
            // Beats and unit have to be integers, while the bar or tick beside them is read as a
            // real number.
            c.beats = s.requireInteger("beats", "set_time_signature requires --beats <n>.");
            c.unit = s.requireInteger("unit", "set_time_signature requires --unit <n>.");
            std::tie(c.bar, c.tick) = s.position();
            return Command::Case(std::move(c));
        };
        r["set_key"] = [](const AgentCLIScan& s) {
            Command::SetKey c;
            c.key = s.require("key", "set_key requires --key <note>.");
            c.mode = s.text("mode");
            return Command::Case(std::move(c));
        };
        r["set_track_mixer"] = [](const AgentCLIScan& s) {
            Command::SetTrackMixer c;
            c.volume = s.number("volume");
            c.pan = s.number("pan");
            c.mute = s.boolean("mute");
            c.solo = s.boolean("solo");
            // Tests whether the options were given, not what they say, so "--volume 0" or "--mute
            // false" alone is enough. Since this comes before the track check, a call with no
            // options at all hears about the missing mixer values first.
            if (!c.volume && !c.pan && !c.mute && !c.solo)
                failUsage("set_track_mixer requires at least one of --volume/--pan/--mute/--solo.");
            c.track = s.require("track", "set_track_mixer requires --track <id>.");
            return Command::Case(std::move(c));
        };
        r["set_track_output"] = [](const AgentCLIScan& s) {
            Command::SetTrackOutput c;
            c.track = s.require("track", "set_track_output requires --track <id>.");
            c.output = s.require("output", "set_track_output requires --output master|<bus>.");
            return Command::Case(std::move(c));
        };
        r["add_bus"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::AddBus{s.require("name", "add_bus requires --name <name>.")});
        };
        r["remove_bus"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::RemoveBus{s.require("bus", "remove_bus requires --bus <name>.")});
        };
        r["set_send"] = [](const AgentCLIScan& s) {
            Command::SetSend c;
            c.track = s.require("track", "set_send requires --track <id>.");
            c.bus = s.require("bus", "set_send requires --bus <name>.");
            // The level goes through requireNumber, so a negative value such as "--level -6"
            // works: the option takes the next argument even when it starts with a dash.
            c.level = s.requireNumber("level", "set_send requires --level <dB>.");
            return Command::Case(std::move(c));
        };
        r["remove_send"] = [](const AgentCLIScan& s) {
            Command::RemoveSend c;
            c.track = s.require("track", "remove_send requires --track <id>.");
            c.bus = s.require("bus", "remove_send requires --bus <name>.");
            return Command::Case(std::move(c));
        };
        r["set_chords"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::SetChords{
                s.payload("slots", "set_chords requires --json '<slots[]>' (or --slots/--slots-file).")});
        };
        r["add_section"] = [](const AgentCLIScan& s) {
            Command::AddSection c;
            c.name = s.require("name", "add_section requires --name <name>.");
            c.startBar = s.requireNumber("start-bar", "add_section requires --start-bar <bar>.");
            c.lengthBars = s.requireNumber("length-bars", "add_section requires --length-bars <bars>.");
            return Command::Case(std::move(c));
        };
        r["update_section"] = [](const AgentCLIScan& s) {
            Command::UpdateSection c;
            c.name = s.require("name", "update_section requires --name <name>.");
            // The section is found by --name, and the new title travels in --new-name, so the two
            // do not overwrite each other in the scan.
            c.newName = s.text("new-name");
            c.startBar = s.number("start-bar");
            c.lengthBars = s.number("length-bars");
            // An update that would change nothing is refused. The options are tested for presence,
            // so "--start-bar 0" counts as a change.
            if (!c.newName && !c.startBar && !c.lengthBars)
                failUsage("update_section requires at least one of --new-name/--start-bar/--length-bars.");
            return Command::Case(std::move(c));
        };
        r["remove_section"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::RemoveSection{s.require("name", "remove_section requires --name <name>.")});
        };
        r["list_notes"] = [](const AgentCLIScan& s) {
            Command::ListNotes c;
            c.track = s.require("track", "list_notes requires --track <id>.");
            // All five limits are optional and independent of each other; their order, such as
            // from-bar before to-bar, is not compared here.
            c.fromBar = s.number("from-bar");
            c.toBar = s.number("to-bar");
            c.pitchLow = s.integer("pitch-low");
            c.pitchHigh = s.integer("pitch-high");
            c.limit = s.integer("limit");
            return Command::Case(std::move(c));
        };
        r["list_effect_types"] = [](const AgentCLIScan& s) {
            // Uses the same --type option as create_track, but as a free name that is not checked
            // against a fixed list.
            return Command::Case(Command::ListEffectTypes{s.text("type")});
        };
        r["list_sounds"] = [](const AgentCLIScan& s) {
            Command::ListSounds c;
            c.query = s.text("query");
            c.category = s.text("category");
            c.origin = s.text("origin");
            c.isDrum = s.boolean("is-drum");
            c.limit = s.integer("limit");
            return Command::Case(std::move(c));
        };
        r["transport"] = [](const AgentCLIScan& s) {
            Command::Transport c;
            // Lowercased before the comparison, so "Play" works and the command carries "play".
            // The words of create_track --type and write_cc --mode are compared as typed.
            c.action = asciiLowercased(s.require("action", "transport requires --action play|pause|stop|seek."));
            if (c.action != "play" && c.action != "pause" && c.action != "stop" && c.action != "seek")
                failUsage("--action must be play, pause, stop or seek.");
            // The position is read for every action, not just for seek.
            std::tie(c.bar, c.tick) = s.position();
            return Command::Case(std::move(c));
        };
        r["export_mix"] = [](const AgentCLIScan& s) {
            Command::ExportMix c;
            c.path = s.path();
            // Without --range the field stays empty; a range that is given has been checked for 0
            // <= start < end before it gets here.
            c.range = s.range();
            c.sampleRate = s.number("sample-rate");
            c.bitDepth = s.integer("bit-depth");
            return Command::Case(std::move(c));
        };
        r["export_midi"] = [](const AgentCLIScan& s) {
            Command::ExportMidi c;
            c.path = s.path();
            c.range = s.range();
            return Command::Case(std::move(c));
        };
        r["export_audio_clip"] = [](const AgentCLIScan& s) {
            Command::ExportAudioClip c;
            c.track = s.require("track", "export_audio_clip requires --track <audio-track-id>.");
            c.clip = s.text("clip");
            // The path can come from --path or from the first positional word. When --path is
            // present the positional is left untaken, so giving both ends in parse's "Unexpected
            // argument" error instead of one path being ignored. An empty --path still counts as
            // given.
            if (auto path = s.text("path")) c.path = std::move(*path);
            else c.path = s.path();
            c.sampleRate = s.number("sample-rate");
            c.bitDepth = s.integer("bit-depth");
            return Command::Case(std::move(c));
        };
        r["list_track_versions"] = [](const AgentCLIScan& s) {
            return Command::Case(
                Command::ListTrackVersions{s.require("track", "list_track_versions requires --track <id>.")});
        };
        r["create_track_version"] = [](const AgentCLIScan& s) {
            Command::CreateTrackVersion c;
            c.track = s.require("track", "create_track_version requires --track <id>.");
            c.name = s.text("name");
            return Command::Case(std::move(c));
        };
        r["switch_track_version"] = [](const AgentCLIScan& s) {
            Command::SwitchTrackVersion c;
            c.track = s.require("track", "switch_track_version requires --track <id>.");
            c.version = s.require("version-id", "switch_track_version requires --version-id <uuid>.");
            return Command::Case(std::move(c));
        };
        r["rename_track_version"] = [](const AgentCLIScan& s) {
            Command::RenameTrackVersion c;
            c.track = s.require("track", "rename_track_version requires --track <id>.");
            c.version = s.require("version-id", "rename_track_version requires --version-id <uuid>.");
            c.name = s.require("name", "rename_track_version requires --name <name>.");
            return Command::Case(std::move(c));
        };
        r["delete_track_version"] = [](const AgentCLIScan& s) {
            Command::DeleteTrackVersion c;
            c.track = s.require("track", "delete_track_version requires --track <id>.");
            c.version = s.require("version-id", "delete_track_version requires --version-id <uuid>.");
            return Command::Case(std::move(c));
        };
        r["save_snapshot"] = [](const AgentCLIScan& s) {
            // Both values are optional, and their order in the braces has to follow the order of
            // the fields in SaveSnapshot.
            return Command::Case(Command::SaveSnapshot{s.text("name"), s.text("summary")});
        };
        r["restore_snapshot"] = [](const AgentCLIScan& s) {
            return Command::Case(
                Command::RestoreSnapshot{s.require("snapshot", "restore_snapshot requires --snapshot <id>.")});
        };
        r["delete_snapshot"] = [](const AgentCLIScan& s) {
            return Command::Case(
                Command::DeleteSnapshot{s.require("snapshot", "delete_snapshot requires --snapshot <id>.")});
        };
        r["write_cc"] = [](const AgentCLIScan& s) {
            Command::WriteCC c;
            // The checks run from top to bottom, so a call lacking several options reports the
            // first one only: track, range, controller, pattern, then mode.
            c.track = s.require("track", "write_cc requires --track <id>.");
            c.range = s.requireRange("write_cc requires --range <start>-<end> (bars).");
            c.controller = s.require("controller", "write_cc requires --controller <0-127|name>.");
            c.patternJSON = s.payload("pattern", "write_cc requires --pattern '<json>' (or --json '<object>').");
            c.mode = s.text("mode");
            // An absent mode is left unset and passed on that way; only a given one has to match,
            // letter case included.
            if (c.mode && *c.mode != "merge" && *c.mode != "replace") failUsage("--mode must be merge or replace.");
            return Command::Case(std::move(c));
        };
        r["write_automation"] = [](const AgentCLIScan& s) {
            Command::WriteAutomation c;
            c.track = s.require("track", "write_automation requires --track <id>.");
            c.range = s.requireRange("write_automation requires --range <start>-<end> (bars).");
            // Lane and shape only have to be non-empty here; they are handed on as typed and not
            // compared with the words in the message.
            c.lane = s.require("lane", "write_automation requires --lane volume|pan|effectParam|effectMix.");
            c.shape = s.require("shape",
                                "write_automation requires --shape constant|linear|ease|exponential|step|sine.");
            // Points may be inline JSON or a file path. A payload after --json is no substitute,
            // and parse refuses one, because the usage does not show it.
            c.pointsJSON = s.explicitPayload("points");
            c.value = s.number("value");
            c.rate = s.number("rate");
            c.moduleIndex = s.integer("module-index");
            c.paramKey = s.text("param-key");
            return Command::Case(std::move(c));
        };
        r["delete_automation"] = [](const AgentCLIScan& s) {
            Command::DeleteAutomation c;
            c.track = s.require("track", "delete_automation requires --track <id>.");
            c.lane = s.require("lane", "delete_automation requires --lane volume|pan|effectParam|effectMix.");
            // Optional here but required in write_automation; leaving it out gives a command with
            // no range set.
            c.range = s.range();
            c.moduleIndex = s.integer("module-index");
            c.paramKey = s.text("param-key");
            return Command::Case(std::move(c));
        };
        r["rename_track"] = [](const AgentCLIScan& s) {
            Command::RenameTrack c;
            c.track = s.require("track", "rename_track requires --track <id>.");
            c.name = s.require("name", "rename_track requires --name <name>.");
            return Command::Case(std::move(c));
        };
        r["set_block_mute"] = [](const AgentCLIScan& s) {
            Command::SetBlockMute c;
            c.track = s.require("track", "set_block_mute requires --track <id>.");
            // Required, so forgetting it is an error and does not quietly mean muted or unmuted.
            c.muted = s.requireBoolean("muted", "set_block_mute requires --muted true|false.");
            c.block = s.text("block");
            c.bar = s.number("bar");
            // Together with the --block/--bar row in agentCLIAlternatives this leaves exactly one
            // way to locate the block: the row refuses both, this line refuses none.
            if (!c.block && !c.bar) failUsage("set_block_mute requires --block <id> or --bar <n> to locate the block.");
            return Command::Case(std::move(c));
        };
        r["set_loop"] = [](const AgentCLIScan& s) {
            // Each part is optional, so a call can move one loop edge and leave the others unset.
            // The values have to stay in the order enabled, start, end, as two of them have the
            // same type and a swap would still compile.
            return Command::Case(Command::SetLoop{s.boolean("enabled"), s.number("start-bar"), s.number("end-bar")});
        };
        r["set_metronome"] = [](const AgentCLIScan& s) {
            return Command::Case(
                Command::SetMetronome{s.requireBoolean("enabled", "set_metronome requires --enabled true|false.")});
        };
        r["add_marker"] = [](const AgentCLIScan& s) {
            Command::AddMarker c;
            // Tick and bar together have already been refused through their row in
            // agentCLIAlternatives, so at most one is set here.
            c.tick = s.number("tick");
            c.bar = s.number("bar");
            c.name = s.text("name");
            return Command::Case(std::move(c));
        };
        r["rename_marker"] = [](const AgentCLIScan& s) {
            Command::RenameMarker c;
            c.marker = s.require("marker", "rename_marker requires --marker <id>.");
            c.name = s.require("name", "rename_marker requires --name <name>.");
            return Command::Case(std::move(c));
        };
        r["delete_marker"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::DeleteMarker{s.require("marker", "delete_marker requires --marker <id>.")});
        };
        r["add_layer"] = [](const AgentCLIScan& s) {
            Command::AddLayer c;
            c.parent = s.require("parent", "add_layer requires --parent <id>.");
            c.sound = s.text("sound");
            c.name = s.text("name");
            return Command::Case(std::move(c));
        };
        r["remove_layer"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::RemoveLayer{s.require("layer", "remove_layer requires --layer <id>.")});
        };
        r["detach_layer"] = [](const AgentCLIScan& s) {
            return Command::Case(Command::DetachLayer{s.require("layer", "detach_layer requires --layer <id>.")});
        };
        r["set_layer_filter"] = [](const AgentCLIScan& s) {
            Command::SetLayerFilter c;
            c.layer = s.require("layer", "set_layer_filter requires --layer <id>.");
            // Taken as typed: a value that does not look like JSON is not opened as a file here,
            // unlike the filter of delete_notes. Without --filter the field stays unset.
            c.filterJSON = s.text("filter");
            return Command::Case(std::move(c));
        };
        r["save_aggregate_preset"] = [](const AgentCLIScan& s) {
            Command::SaveAggregatePreset c;
            c.parent = s.require("parent", "save_aggregate_preset requires --parent <id>.");
            c.name = s.require("name", "save_aggregate_preset requires --name <name>.");
            return Command::Case(std::move(c));
        };
        r["delete_aggregate_track"] = [](const AgentCLIScan& s) {
            return Command::Case(
                Command::DeleteAggregateTrack{s.require("parent", "delete_aggregate_track requires --parent <id>.")});
        };
        r["link_tracks"] = [](const AgentCLIScan& s) {
            // require turns away a missing or empty list with the command's own message; arrayJSON
            // then catches lists holding nothing but commas and blanks.
            const std::string tracks = s.require("tracks",
                                                 "link_tracks requires --tracks <id1,id2> (or a JSON array).");
            return Command::Case(Command::LinkTracks{AgentCLIScan::arrayJSON(tracks, "tracks")});
        };
        r["unlink_tracks"] = [](const AgentCLIScan& s) {
            const std::string tracks = s.require("tracks",
                                                 "unlink_tracks requires --tracks <id1,id2> (or a JSON array).");
            return Command::Case(Command::UnlinkTracks{AgentCLIScan::arrayJSON(tracks, "tracks")});
        };
        r["save_project_as"] = [](const AgentCLIScan& s) { return Command::Case(Command::SaveProjectAs{s.path()}); };
        r["export_stems"] = [](const AgentCLIScan& s) {
            Command::ExportStems c;
            c.directory = s.path();
            c.sampleRate = s.number("sample-rate");
            c.bitDepth = s.integer("bit-depth");
            return Command::Case(std::move(c));
        };
        r["export_package"] = [](const AgentCLIScan& s) {
            // The flag is plain on or off, with no opposite form: leaving it out means false.
            return Command::Case(Command::ExportPackage{s.path(), s.flag("include-sounds")});
        };
        r["open_project"] = [](const AgentCLIScan& s) { return Command::Case(Command::OpenProject{s.path()}); };
        r["open_package"] = [](const AgentCLIScan& s) {
            Command::OpenPackage c;
            c.path = s.path();
            // Optional; the package path is the positional word and the target folder comes only
            // through this option.
            c.destination = s.text("destination");
            return Command::Case(std::move(c));
        };
        r["restore_backup"] = [](const AgentCLIScan& s) { return Command::Case(Command::RestoreBackup{s.path()}); };
        return r;
    }();
    return readers;
}

// The usage of a command, its lines as the help text shows them; empty for help, which has none.
std::string_view usageOf(std::string_view word) {
    for (std::string_view usage : agentCLICommandUsages) {
        // Cuts the command word out of the usage: two leading blanks, then up to the next blank or
        // line break. In "  import_midi <path>" the blank is found at index 13, so 11 characters
        // are taken. "  ping" has no such end; npos - 2 is still a huge count, which substr clamps
        // to the end of the text. An entry shorter than two characters would make substr throw.
        const std::string_view head = usage.substr(2, usage.find_first_of(" \n", 2) - 2);
        if (head == word) return usage;
    }
    return {};
}

// Whether a command's usage names the option: "--tempo" is named by "[--tempo|--no-tempo]" but not
// by "--tempo-x"; "--json" means a JSON payload, which the usage shows with its quote.
bool usageNames(std::string_view usage, std::string_view option) {
    // The quote is what marks a payload. delete_tracks mentions a JSON array in its usage but
    // shows no --json with a quote, so a payload after --json is refused there.
    if (option == "--json") return usage.find("--json '") != std::string_view::npos;
    // The whole usage text is searched, side remarks in parentheses included. Mentioning an option
    // there, even just to explain something, makes the command accept it.
    for (std::size_t at = usage.find(option); at != std::string_view::npos; at = usage.find(option, at + 1)) {
        const std::size_t end = at + option.size();
        // Keeps a longer name from counting as a shorter one: in "--tracks <id1,id2>" the text
        // after "--track" goes on with "s", so delete_tracks does not take --track. The cast
        // matters because isalnum is undefined for negative char values.
        const bool wordEnds = end == usage.size() || !(std::isalnum(static_cast<unsigned char>(usage[end])) ||
                                                       usage[end] == '-' || usage[end] == '_');
        if (wordEnds && (at == 0 || usage[at - 1] != '-')) return true;
    }
    return false;
}

// Error messages use this because --json has two meanings; a user who also wants JSON output
// should see that it is the payload that was refused.
std::string spokenOption(std::string_view option) {
    return option == "--json" ? "a JSON payload after --json" : std::string(option);
}

// Refuses two options of one group given together, naming them in the group's order.
void refuseAlternativesTogether(const AgentCLIScan& scan) {
    for (const AgentCLIAlternatives& group : agentCLIAlternatives) {
        if (group.command != scan.commandWord) continue;
        std::vector<std::string_view> given;
        // Searches givenOptions, which holds the options as typed. The values map could not tell
        // --notes from --notes-file, as both land under the key "notes".
        for (std::string_view option : group.options)
            if (!option.empty() &&
                std::find(scan.givenOptions.begin(), scan.givenOptions.end(), option) != scan.givenOptions.end())
                given.push_back(option);
        // Names the first two in group order even if all three were given: add_notes with
        // --notes-file, --notes and --json reports the JSON payload and --notes.
        if (given.size() > 1)
            failUsage("Use either " + spokenOption(given[0]) + " or " + spokenOption(given[1]) + ", not both.");
    }
}

// Gives a file option the key of its inline partner, so readers ask for one key and payload sees
// from the value whether it is text or a path. Any other option just loses its two dashes:
// "--start-bar" becomes "start-bar".
std::string valueKeyOf(std::string_view option) {
    if (option == "--notes-file") return "notes";
    if (option == "--effects-file") return "effects";
    if (option == "--slots-file") return "slots";
    return std::string(option.substr(2));
}

}  // namespace

namespace AgentCLIParser {

std::string commandsUsage() {
    std::string text;
    for (std::string_view usage : agentCLICommandUsages) {
        // The line break goes between entries, so the text neither starts nor ends with one.
        if (!text.empty()) text += '\n';
        text += usage;
    }
    return text;
}

std::vector<std::string> commandWords() {
    std::vector<std::string> words;
    // Walks an ordered map, so the words come out sorted and not in the order of the help text.
    // "help" is among them although it has no usage.
    for (const auto& [word, reader] : agentCLICommandReaders()) words.emplace_back(word);
    return words;
}

// Returns an empty string for "help" and for a word that is no command, so the result alone does
// not tell the two apart.
std::string commandUsage(std::string_view word) { return std::string(usageOf(word)); }

std::vector<std::string> commandValueOptions() {
    std::vector<std::string> options;
    // Leaves out the three connection options, which parse accepts with any command and does not
    // check against the usage.
    for (std::string_view option : agentCLIValueOptions)
        if (option != "--socket" && option != "--token" && option != "--timeout") options.emplace_back(option);
    return options;
}

std::vector<std::vector<std::string>> alternativeOptions(std::string_view word) {
    std::vector<std::vector<std::string>> groups;
    for (const AgentCLIAlternatives& group : agentCLIAlternatives) {
        if (group.command != word) continue;
        // The reference is valid only until the next emplace_back on groups, so it must not be
        // kept beyond this round of the loop.
        std::vector<std::string>& options = groups.emplace_back();
        for (std::string_view option : group.options)
            if (!option.empty()) options.emplace_back(option);
    }
    return groups;
}

std::vector<std::string> commandFlagOptions() {
    // Only flags that belong to commands. Switches such as --human and --pretty, which shape the
    // run itself, are handled by name in parse.
    return std::vector<std::string>(agentCLIFlagOptions.begin(), agentCLIFlagOptions.end());
}

std::string defaultSocketPath() {
    return (userfolders::userAppSupport() / std::string(AgentAPIProtocolInfo::socketFileName)).string();
}

std::string defaultTarget(const AgentCLIEnvironment& environment) {
    // The variable counts only if appSupportOverride makes a folder of its value; otherwise the
    // result is the same as when the variable is not set.
    if (auto it = environment.find("QARN_APP_SUPPORT_HOME"); it != environment.end())
        if (auto folder = userfolders::appSupportOverride(it->second))
            return (*folder / std::string(AgentAPIProtocolInfo::socketFileName)).string();
    return defaultSocketPath();
}

AgentCLIInvocation parse(const std::vector<std::string>& arguments, const AgentCLIEnvironment& environment) {
    AgentCLIInvocation invocation;
    // The environment supplies the defaults first, so a later --socket or --token simply
    // overwrites them. The command line therefore wins over the environment.
    invocation.socketPath = defaultTarget(environment);
    if (auto it = environment.find("QARN_AGENT_TOKEN"); it != environment.end()) invocation.token = it->second;
    AgentCLIScan scan;
    bool haveCommand = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Tested before all other cases, so the argument after a value option is consumed whatever
        // it is: "--name --help" names something "--help", and "--pan -20" is not taken for an
        // unknown option.
        if (std::find(agentCLIValueOptions.begin(), agentCLIValueOptions.end(), argument) !=
            agentCLIValueOptions.end()) {
            if (i + 1 >= arguments.size()) failUsage("Missing value for " + argument + ".");
            const std::string& value = arguments[++i];
            if (argument == "--socket") {
                invocation.socketPath = value;
            } else if (argument == "--token") {
                invocation.token = value;
            } else if (argument == "--timeout") {
                const std::optional<double> seconds = parseDecimalReal(value);
                // Refuses zero and negative times as well as text that is no number. The negated
                // comparison would also catch NaN.
                if (!seconds || !(*seconds > 0)) failUsage("--timeout expects a positive number of seconds.");
                invocation.timeout = *seconds;
            } else {
                // A repeated option overwrites the earlier value, and --notes after --notes-file
                // does so too, as they share a key; that pair is caught later through
                // givenOptions.
                scan.values.insert_or_assign(valueKeyOf(argument), value);
                scan.givenOptions.push_back(argument);
            }
        } else if (argument == "--json") {
            // One option with two meanings, told apart by looking ahead. "query_state --json"
            // switches the output to JSON, while "set_chords --json '[...]'" takes the next word
            // as payload. Without the look-ahead an output switch in front of the command word
            // would swallow it.
            if (i + 1 < arguments.size() && startsJSONText(arguments[i + 1])) {
                scan.jsonPayload = arguments[++i];
                scan.givenOptions.push_back(argument);
            } else {
                // Not recorded in givenOptions, so the output switch works with every command,
                // even one whose usage shows no payload.
                invocation.outputMode = AgentCLIInvocation::OutputMode::json;
            }
        } else if (argument == "--human") {
            invocation.outputMode = AgentCLIInvocation::OutputMode::human;
        } else if (argument == "--pretty") {
            invocation.pretty = true;
        } else if (argument == "--wait") {
        } else if (argument == "--no-wait") {
            failUsage("Async mode is not supported by agent-api-v1; remove --no-wait.");
        } else if (std::find(agentCLIFlagOptions.begin(), agentCLIFlagOptions.end(), argument) !=
                   agentCLIFlagOptions.end()) {
            // Kept in two forms: without dashes for the readers, and as typed in givenOptions for
            // the checks against the usage and the groups.
            scan.flags.insert(argument.substr(2));
            scan.givenOptions.push_back(argument);
        } else if (argument == "-h" || argument == "--help") {
            // Returns at once, so later arguments are not looked at and no command word is needed.
            // Errors in earlier arguments have already been thrown: "--bogus --help" still fails.
            invocation.command.value = Command::Help{};
            return invocation;
        } else if (argument == "--version") {
            invocation.command.value = Command::GetVersion{};
            return invocation;
        } else if (!argument.empty() && argument.front() == '-') {
            // Comes after every known option, so a misspelled one is reported and not mistaken for
            // the command or a path. A positional path therefore cannot start with a dash. An
            // empty argument passes this test and is treated as a word.
            failUsage("Unknown option: " + argument);
        } else if (!haveCommand) {
            // The first bare word is the command, wherever it stands; options may come before it,
            // as in "--track 3 clear_notes". That is why options are checked against the command
            // only after the loop.
            scan.commandWord = argument;
            haveCommand = true;
        } else {
            scan.positionals.push_back(argument);
        }
    }

    if (!haveCommand) failUsage("Missing command. Run `qarn-cli --help` for usage.");
    const auto& readers = agentCLICommandReaders();
    const auto reader = readers.find(scan.commandWord);
    if (reader == readers.end()) failUsage("Unknown command: " + scan.commandWord);
    // An option of another command would otherwise be dropped without a word, and the rest sent
    // as if it had been understood.
    const std::string_view usage = usageOf(scan.commandWord);
    // Covers value options, flags and JSON payloads alike. For "ping --track 3" the message is
    // "ping does not take --track." followed by the usage; for help, which has no usage, that
    // second part is left out.
    for (const std::string& option : scan.givenOptions) {
        if (usageNames(usage, option)) continue;
        failUsage(scan.commandWord + " does not take " + spokenOption(option) + "." +
                  (usage.empty() ? std::string() : "\nUsage:\n" + std::string(usage)));
    }
    // Has to run before the reader, which would pick one of the competing options and drop the
    // other in silence.
    refuseAlternativesTogether(scan);
    // The reader also records how many positional words it took, so the check for leftover words
    // can only follow this call. For "ping extra" nothing is taken and "extra" is refused.
    invocation.command.value = reader->second(scan);
    // A word the command does not take would otherwise be dropped without a word, as if it had
    // been understood.
    if (scan.positionals.size() > scan.positionalsTaken)
        failUsage("Unexpected argument '" + scan.positionals[scan.positionalsTaken] + "' for " + scan.commandWord +
                  ".");
    // Waiting is the only mode on offer: --no-wait fails above, and --wait is accepted without
    // changing anything because the value is set here.
    invocation.wait = true;
    return invocation;
}

}  // namespace AgentCLIParser

}  // namespace qarn
