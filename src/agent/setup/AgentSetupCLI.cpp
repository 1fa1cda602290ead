/*
 * Registers and removes an MCP server by running the claude program, and works out from its
 * printed output what is already registered. Commands go through an executor passed in by the
 * caller; defaultExecutor makes one that starts real processes. Installing checks the help text,
 * lists the servers, classifies each entry of the wanted name, removes a stale one and then adds
 * the new one. The listing is meant for people, so its lines are first stripped of colours and
 * bullets, then compared by words and paths. Where a line leaves it open whose server it is, the
 * code throws instead of changing anything.
 */
#include "agent/setup/AgentSetupCLI.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "agent/setup/AgentSetupMatrix.h"
#include "agent/setup/AgentSetupWriter.h"
#include "platform/ChildProcess.h"
#include "platform/Unicode.h"

namespace qarn {

// The line feed goes in just when both streams have text, so the last line of one and the first of
// the other are not read as a single listing line.
std::string AgentSetupCommandResult::combinedOutput() const {
    if (!stdoutText.empty() && !stderrText.empty()) return stdoutText + "\n" + stderrText;
    return stdoutText.empty() ? stderrText : stdoutText;
}

// The base class is initialized before the members, so the message is built from tool and detail
// before they are moved away.
AgentSetupCLIError::AgentSetupCLIError(std::string tool, std::int32_t status, std::string detail)
    : Error("`" + tool + "` failed (exit " + std::to_string(status) + "): " + detail), tool_(std::move(tool)),
      status_(status), detail_(std::move(detail)) {}

AgentSetupCLIError::AgentSetupCLIError(std::string message, std::string tool, std::int32_t status, std::string detail)
    : Error(std::move(message)), tool_(std::move(tool)), status_(status), detail_(std::move(detail)) {}

namespace {

// %g drops trailing zeros: 30.0 gives "30" and 2.5 gives "2.5", where std::to_string would give
// "30.000000".
std::string cliSecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

// An interruption is reported ahead of a timeout, and both ahead of the plain exit status. The
// values in braces are evaluated from left to right, so each message is complete before tool and
// detail are moved.
AgentSetupCLIError AgentSetupCLIError::of(std::string tool, const AgentSetupCommandResult& result) {
    std::string detail = trimmedSetupText(result.combinedOutput());
    const std::string more = detail.empty() ? "" : ": " + detail;
    if (result.interrupted)
        return {"`" + tool + "` was stopped: qarn-host was interrupted" + more, std::move(tool), result.status,
                std::move(detail)};
    if (result.timedOutAfter)
        return {"`" + tool + "` did not finish within " + cliSecondsText(*result.timedOutAfter) + " s and was stopped" +
                    more,
                std::move(tool), result.status, std::move(detail)};
    return {std::move(tool), result.status, std::move(detail)};
}

// The status is 0 because the listing itself succeeded; it is the line's meaning that stops the
// work. The line is kept as the detail.
AgentSetupCLIError AgentSetupCLIError::unclearListing(const std::string& line, const std::string& path) {
    return {"`claude mcp list` shows \"" + line + "\", which cannot be told apart from a server reading " + path +
                " (remove it with `claude mcp remove qarn` if Qarn registered it)",
            "claude mcp list", 0, line};
}

AgentSetupCLIError AgentSetupCLIError::cutShortListing(const std::string& line, const std::string& path) {
    return {"`claude mcp list` cut its line short (\"" + line + "\"), so whether that server reads " + path +
                " cannot be told; nothing of it is changed",
            "claude mcp list", 0, line};
}

AgentSetupCLIError AgentSetupCLIError::takenByAnother(const std::string& line) {
    return {"claude already has a server named qarn that does not start qarn-mcp (\"" + line +
                "\"); it is the user's own and is left as it is: rename or remove it, then connect again",
            "claude mcp list", 0, line};
}

// Status 0 here records that the remove command reported success although the entry is still
// shown.
AgentSetupCLIError AgentSetupCLIError::stillListed(const std::string& line) {
    return {"`claude mcp remove` succeeded, but `claude mcp list` still shows \"" + line + "\"", "claude mcp remove", 0,
            line};
}

// Raised before any remove is run, when claude would choose the scope by itself and a listed entry
// might not be ours. An empty scope means none was named, and the message then says so in words.
AgentSetupCLIError AgentSetupCLIError::notRemoved(const std::string& line, const std::string& scope) {
    const std::string named = scope.empty() ? "the scope claude chose" : "the " + scope + " scope";
    return {"Not removed: Qarn's `qarn` server was added in " + named +
                ", which `claude mcp remove` cannot be told, and claude also lists \"" + line +
                "\", a `qarn` server that does not read this client's token file (the user's own, or another "
                "application-support folder's) and that a remove might take instead; remove this client's "
                "yourself, in the scope it was added in (`claude mcp remove --scope user qarn` where claude "
                "offers it)",
            "claude mcp remove", 0, line};
}

std::string AgentSetupCLIError::describe() const {
    return "commandFailed(\"" + tool_ + "\", " + std::to_string(status_) + ", \"" + detail_ + "\")";
}

AgentSetupCommandExecutor AgentSetupCLI::defaultExecutor(double timeout,
                                                         std::optional<CancellationToken> cancellation) {
    // Both values are captured by copy, so the returned function can be kept and called after
    // defaultExecutor has returned.
    return [timeout, cancellation](const std::string& program, const std::vector<std::string>& arguments) {
        ProcessOptions options;
        // The argument list starts with the program itself, as argv does, and the caller's
        // arguments follow.
        options.arguments.push_back(program);
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        // A client program has nothing to read from us; one that waits for input ends at once.
        options.input = ProcessOptions::Input::null;
        options.timeLimit = timeout;
        options.cancellation = cancellation;
        options.terminationGrace = 2.0;
        const ProcessResult result = runProcess(std::move(options));
        AgentSetupCommandResult out;
        // One number has to serve for both endings: the exit code if there is one, else the signal
        // number, else -1. A child ended by signal 15 without an exit code gives 15.
        out.status = result.exitCode ? *result.exitCode : result.signal.value_or(-1);
        if (result.timedOut) out.timedOutAfter = timeout;
        out.interrupted = result.cancelled;
        // The child may print arbitrary bytes, and this text is later searched and put into
        // messages, so both streams are made well-formed UTF-8 here.
        out.stdoutText = unicode::wellFormedUTF8(result.output.text);
        out.stderrText = unicode::wellFormedUTF8(result.errorOutput.text);
        return out;
    };
}

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a program counts. The regular-file test is needed because a
    // folder with search permission passes access with X_OK as well.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string lowercasedASCII(std::string text) {
    // The cast matters: tolower is undefined for negative values, which bytes of 0x80 and above
    // are where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits at colons and spaces and leaves out empty pieces, so "qarn: /opt/qarn-mcp --socket
// /tmp/s" gives "qarn", "/opt/qarn-mcp", "--socket" and "/tmp/s". A path containing a space comes
// out as several pieces, so whole paths are searched for in the line itself instead.
std::vector<std::string> listingPieces(std::string_view line) {
    std::vector<std::string> pieces;
    std::string current;
    for (const char c : line) {
        if (c == ':' || c == ' ') {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next piece
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// What may stand around a path in a listed command line.
bool opensWord(char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ':' || c == '=' || c == '(' || c == '[' || c == ',';
}
bool closesWord(char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ':' || c == ')' || c == ']' || c == ',' || c == ';';
}

// Whether `word` stands whole in `line`, and where it does when `at` is given.
bool standsWhole(std::string_view line, std::string_view word, std::size_t* at = nullptr) {
    // An empty word would be found at every position. For other words the search goes on after a
    // partial hit: "/a/token" does not stand whole in "/a/token.bak", since a dot closes no word,
    // but a later "/a/token" followed by a space still counts.
    if (word.empty()) return false;
    for (std::size_t from = line.find(word); from != std::string_view::npos; from = line.find(word, from + 1)) {
        const std::size_t end = from + word.size();
        if ((from == 0 || opensWord(line[from - 1])) && (end == line.size() || closesWord(line[end]))) {
            if (at) *at = from;
            return true;
        }
    }
    return false;
}

// The path as a shell quotes it with backslashes.
std::string backslashed(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\\' || c == '"' || c == '\'' || c == '$' || c == '`' || c == '(' ||
            c == ')' || c == '&' || c == ';' || c == '|' || c == '<' || c == '>' || c == '*' || c == '?' || c == '[' ||
            c == ']' || c == '#' || c == '~' || c == '!' || c == '{' || c == '}')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> AgentSetupCLI::resolveExecutable(std::string_view name, std::string_view pathVariable,
                                                            const std::filesystem::path& home) {
    // A name with a slash is a path already: it is expanded and tested, and no folder is searched
    // for it. Other names go through the folders of pathVariable, then ~/.local/bin under home,
    // then the fixed system folders.
    if (name.find('/') != std::string_view::npos) {
        const std::string path = AgentSetupMatrix::expand(name, home);
        return isExecutableFile(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    std::vector<std::string> folders;
    std::size_t start = 0;
    // The index runs one past the end so that the last folder is closed without a colon after it.
    // Empty entries are dropped: "/a::/b" gives "/a" and "/b", not the current directory a shell
    // would read there.
    for (std::size_t i = 0; i <= pathVariable.size(); ++i)
        if (i == pathVariable.size() || pathVariable[i] == ':') {
            if (i > start) folders.emplace_back(pathVariable.substr(start, i - start));
            start = i + 1;
        }
    for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        folders.emplace_back(fixed);
    // The 6 is the number of fixed folders just appended, so this lands in front of them. It has
    // to change along with that list.
    folders.insert(folders.end() - 6, home.string() + "/.local/bin");
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string AgentSetupCLI::plainListingLine(std::string_view line) {
    // Terminal colour and other control sequences: CSI (ESC [ ... final byte) and OSC (ESC ] ...
    // BEL or ESC \\); any other ESC takes the byte after it. Every other control character goes
    // too: C0, DEL, and C1 as UTF-8 writes it (C2 80 ... C2 9F).
    std::string text;
    auto keep = [&text](char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return;
        // A C1 pair is taken out whole, also one that meets only once a byte between went.
        if (byte >= 0x80 && byte <= 0x9f && !text.empty() && static_cast<unsigned char>(text.back()) == 0xc2) {
            text.pop_back();
            return;
        }
        text += c;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c != '\x1b') {
            // A tab becomes a space before the filter sees it; dropped as a control character, it
            // would join the words on either side.
            keep(c == '\t' ? ' ' : c);
            continue;
        }
        if (i + 1 >= line.size()) break;
        const char kind = line[++i];
        if (kind == '[') {
            while (i + 1 < line.size() && !(line[i + 1] >= 0x40 && line[i + 1] <= 0x7e)) ++i;
            // This steps onto the final byte, and the for loop's own step then passes it. In ESC [
            // 1 m q with ESC at 0, the inner loop stops at 2, this makes it 3 (the m), and reading
            // goes on at 4.
            ++i;
        } else if (kind == ']') {
            while (i + 1 < line.size() && line[i + 1] != '\a' && line[i + 1] != '\x1b') ++i;
            // Lands on the BEL, or on the ESC that opens a two-byte ending, whose second byte the
            // next line takes. Without an ending the index reaches the end of the line and the
            // remainder is dropped.
            ++i;
            if (i < line.size() && line[i] == '\x1b') ++i;
        }
    }
    // List marks before the name: bullets, dashes, ticks and crosses, with the spaces around them.
    static constexpr std::string_view marks[] = {"\u2022", "\u00b7", "\u25e6", "\u25aa", "\u25cf", "\u25cb",
                                                 "\u2023", "\u2043", "\u2013", "\u2014", "\u2713", "\u2714",
                                                 "\u2717", "\u2718", "\u2715", "\u2716", "\u25b8", "\u25ba",
                                                 "\u2192", "-",      "*",      "+",      ">"};
    std::string_view rest = text;
    // Runs until a pass finds no mark, so marks may be stacked in any order with spaces between
    // them. Each cut shortens the text, so the loop ends.
    for (bool cut = true; cut;) {
        cut = false;
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        for (const std::string_view mark : marks)
            if (rest.starts_with(mark)) {
                rest.remove_prefix(mark.size());
                cut = true;
                break;
            }
    }
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    // The view points into the local string, so a copy is returned.
    return std::string(rest);
}

// True if some piece is the program name or a path ending in it. The slash is part of the
// comparison, so "/opt/qarn-mcp" matches qarn-mcp and "/opt/my-qarn-mcp" does not. A folder with a
// space does no harm, since the last piece of the path still ends in the name.
bool AgentSetupCLI::namesProgram(std::string_view line, std::string_view programName) {
    for (const auto& piece : listingPieces(line)) {
        std::string_view word = piece;
        while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
        // Quotes and commas are taken off in whatever order they come, so a word followed by a
        // quote and then a comma is reduced to the word.
        while (!word.empty() && (word.back() == '"' || word.back() == '\'' || word.back() == ','))
            word.remove_suffix(1);
        if (word == programName || word.ends_with("/" + std::string(programName))) return true;
    }
    return false;
}

std::optional<std::string> AgentSetupCLI::listedServerLine(std::string_view serverName, std::string_view listing) {
    auto lines = listedServerLines(serverName, listing);
    if (lines.empty()) return std::nullopt;
    return std::move(lines.front());
}

std::vector<std::string> AgentSetupCLI::listedServerLines(std::string_view serverName, std::string_view listing) {
    std::vector<std::string> found;
    std::size_t start = 0;
    // The end of the text counts as a line end, so a last line without a line feed is read too.
    // With CR LF the gap between the two gives an empty line, which is skipped.
    for (std::size_t i = 0; i <= listing.size(); ++i) {
        if (i < listing.size() && listing[i] != '\n' && listing[i] != '\r') continue;
        const std::string line = plainListingLine(listing.substr(start, i - start));
        start = i + 1;
        if (line.empty()) continue;
        const auto pieces = listingPieces(line);
        if (pieces.empty()) continue;
        std::string_view name = pieces.front();
        // Quotes are removed when the same one stands at both ends; the size check keeps a lone
        // quote from being taken for a pair.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        if (name == serverName) found.push_back(line);
    }
    return found;
}

// Returns the lines under serverName first, then lines under other names that start
// mcpProgramName. A failed listing throws, so an empty result means that nothing was listed.
std::vector<std::string> AgentSetupCLI::listedServer(const std::string& executable, const std::string& serverName,
                                                     const AgentSetupCommandExecutor& executor) {
    const AgentSetupCommandResult list = executor(executable, {"mcp", "list"});
    if (!list.succeeded()) throw AgentSetupCLIError::of("claude mcp list", list);
    const std::string listing = list.combinedOutput();
    std::vector<std::string> found = listedServerLines(serverName, listing);
    // A server under another name that starts our program may be one of ours too.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= listing.size(); ++i) {
        if (i < listing.size() && listing[i] != '\n' && listing[i] != '\r') continue;
        const std::string line = plainListingLine(std::string_view(listing).substr(start, i - start));
        start = i + 1;
        // Lines are compared by their stripped text, so an entry already found by its name is not
        // reported twice.
        if (!line.empty() && namesProgram(line, mcpProgramName) &&
            std::find(found.begin(), found.end(), line) == found.end())
            found.push_back(line);
    }
    return found;
}

namespace {

constexpr std::string_view ellipses[] = {"\u2026", "..."};

bool cutShort(std::string_view text) {
    for (const std::string_view ellipsis : ellipses)
        if (text.find(ellipsis) != std::string_view::npos) return true;
    return false;
}

}  // namespace

AgentSetupCLI::Reading AgentSetupCLI::lineReads(std::string_view line, std::string_view path) {
    // This test comes first because it is the strongest: the complete path, plain or with shell
    // backslashes, decides the matter whatever else the line holds.
    if (standsWhole(line, path) || standsWhole(line, backslashed(path))) return Reading::names;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The name closes a path of the line ("/" before it) whose start the listing shows otherwise.
    for (std::size_t from = line.find(name); from != std::string_view::npos; from = line.find(name, from + 1)) {
        const std::size_t end = from + name.size();
        // For the path "/Users/a/Library/token", a line showing "~/Library/token" gets here: the
        // file name agrees but the folder cannot be compared, so the answer is unclear and not
        // other.
        if (from > 0 && line[from - 1] == '/' && (end == line.size() || closesWord(line[end]))) return Reading::unclear;
    }
    // Another file for certain: the line gives the option a whole path of its own. A path the
    // listing cut short ("…", "...") is another file only where what it shows is not the start of ours.
    for (std::size_t from = line.find("--token-file"); from != std::string_view::npos;
         from = line.find("--token-file", from + 1)) {
        std::size_t at = from + std::string_view("--token-file").size();
        while (at < line.size() && (line[at] == ' ' || line[at] == '=' || line[at] == '"' || line[at] == '\'')) ++at;
        // Without an absolute path after the option there is nothing to compare, so a later
        // occurrence is tried.
        if (at >= line.size() || line[at] != '/') continue;
        const std::string_view shown = line.substr(at);
        for (const std::string_view ellipsis : ellipses) {
            const std::size_t cut = shown.find(ellipsis);
            if (cut == std::string_view::npos) continue;
            const std::string_view start = shown.substr(0, cut);
            // With "/a/qarn/token" as our path, "/a/qa..." is a possible start of it and counts as
            // cut short, while "/b/x..." cannot become it and falls through to other.
            if (path.starts_with(start) || backslashed(path).starts_with(start)) return Reading::cutShort;
        }
        // Our own path written out whole would have been caught by the first test, so the path
        // shown here belongs to another file.
        return Reading::other;
    }
    // A whole line that starts another program and shows no file of that name is not ours: a
    // server of the user's own under the same name. A line cut short may hide either.
    if (!cutShort(line) && !namesProgram(line, mcpProgramName) && line.find(name) == std::string_view::npos) {
        const auto pieces = listingPieces(line);
        if (pieces.size() >= 2) {
            std::string_view command = pieces[1];
            while (!command.empty() && (command.front() == '"' || command.front() == '\'')) command.remove_prefix(1);
            // Only a command given as an absolute path settles it. "qarn: /usr/bin/foo" is another
            // server, but "qarn: npx foo" stays unclear, because a bare command does not tell
            // which file is started.
            if (command.starts_with("/")) return Reading::other;
        }
    }
    return cutShort(line) ? Reading::cutShort : Reading::unclear;
}

AgentSetupCLIOutcome AgentSetupCLI::installClaudeCode(const std::string& executable, const std::string& serverName,
                                                      const std::string& command,
                                                      const std::vector<std::string>& arguments,
                                                      const AgentSetupCommandExecutor& executor) {
    using Kind = AgentSetupCLIOutcome::Kind;
    const AgentSetupCommandResult help = executor(executable, {"mcp", "add", "--help"});
    // An interruption has to stop the whole installation, so it throws. Any other failure of the
    // help command just means that this way of connecting is unavailable.
    if (help.interrupted) throw AgentSetupCLIError::of("claude mcp add --help", help);
    if (!help.succeeded()) return {Kind::unavailable, "`claude mcp add` is not available"};
    const std::string helpText = help.combinedOutput();
    if (helpText.find("mcp add") == std::string::npos && helpText.find("<name>") == std::string::npos)
        return {Kind::unavailable, "`claude mcp add` help is not recognized"};

    std::vector<std::string> listed;
    std::optional<AgentSetupCommandResult> list;
    try {
        list = executor(executable, {"mcp", "list"});
    } catch (const std::exception&) {}
    // This stands outside the try block, so the empty catch cannot swallow it. Any other listing
    // failure leaves listed empty and the add is still attempted.
    if (list && list->interrupted) throw AgentSetupCLIError::of("claude mcp list", *list);
    if (list && list->succeeded()) listed = listedServerLines(serverName, list->combinedOutput());
    // The listing shows the command line: one entry with ours as it is makes the connection; an
    // entry of ours naming another program or token file would keep the client on a stale path,
    // so it is replaced. An entry of that name that is not ours is the user's: never removed.
    bool stale = false;
    // All entries are checked for a current one before any is judged stale, so a matching
    // connection ends the call with nothing changed. The command and every argument have to appear
    // in the same line.
    for (const auto& line : listed) {
        bool current = listingPieces(line).size() > 1 && line.find(command) != std::string::npos;
        for (const auto& argument : arguments) current = current && line.find(argument) != std::string::npos;
        if (current) return {Kind::alreadyPresent, {}};
    }
    for (const auto& line : listed) {
        // The token file's path is expected as the last argument; a caller that adds another
        // argument after it would have entries compared with the wrong text.
        const std::string tokenFile = arguments.empty() ? std::string() : arguments.back();
        const Reading reading = lineReads(line, tokenFile);
        // Tested before the program name, because a shortened line may hide the very part that
        // shows whose entry it is.
        if (reading == Reading::cutShort) throw AgentSetupCLIError::cutShortListing(line, tokenFile);
        if (!namesProgram(line, mcpProgramName)) {
            if (reading == Reading::other) throw AgentSetupCLIError::takenByAnother(line);
            throw AgentSetupCLIError::unclearListing(line, tokenFile);
        }
        // Reached just for entries that start our program. The removal waits until the loop is
        // over, so a later entry that throws leaves everything as it was.
        stale = true;
    }
    const std::string scope = helpText.find("--scope") != std::string::npos ? "user" : "";
    // The scope is passed even when empty, which makes the removal check the listing first instead
    // of choosing a scope. A result of false, nothing to remove, is no obstacle to the add; an
    // exception stops it.
    if (stale) removeClaudeCode(executable, serverName, executor, scope);

    std::vector<std::string> add = {"mcp", "add"};
    if (!scope.empty()) {
        add.emplace_back("--scope");
        add.push_back(scope);
    }
    add.push_back(serverName);
    // Ends claude's own options, so that those behind it, such as --socket, go to the server's
    // command line.
    add.emplace_back("--");
    add.push_back(command);
    add.insert(add.end(), arguments.begin(), arguments.end());
    const AgentSetupCommandResult result = executor(executable, add);
    if (result.succeeded()) return {Kind::written, {}, scope};
    // A command that fails or is stopped may already have stored the entry, so this error carries
    // a mark that the earlier ones in this method do not.
    throw AgentSetupCLIError::of("claude mcp add", result).markMayHaveRegistered();
}

// Returns true when claude reports the removal, false when it answers that there is no such
// server, and throws on every other outcome. The ours list holds paths that identify an entry as
// this client's.
bool AgentSetupCLI::removeClaudeCode(const std::string& executable, const std::string& serverName,
                                     const AgentSetupCommandExecutor& executor, const std::optional<std::string>& scope,
                                     const std::vector<std::string>& ours) {
    // In the scope the server was added in, so that a server of the same name the user keeps in
    // another scope is never the one removed.
    std::vector<std::string> remove = {"mcp", "remove"};
    const AgentSetupCommandResult help = executor(executable, {"mcp", "remove", "--help"});
    // A help command that was stopped says nothing about --scope, so it must not be read as
    // lacking it. One that simply fails is taken as not offering a scope.
    if (help.interrupted || help.timedOutAfter) throw AgentSetupCLIError::of("claude mcp remove --help", help);
    const bool offersScope = help.succeeded() && help.combinedOutput().find("--scope") != std::string::npos;
    // A scope given by the caller wins, even an empty one; without one, "user" is used where the
    // help offers scopes. A named scope that claude cannot be told still goes to the listing check
    // and appears in its error.
    const std::string named = scope.value_or(offersScope ? "user" : "");
    if (!named.empty() && offersScope) {
        remove.emplace_back("--scope");
        remove.push_back(named);
    } else {
        // The program picks the scope: asked only while no server of that name but ours is listed.
        const AgentSetupCommandResult list = executor(executable, {"mcp", "list"});
        if (!list.succeeded()) throw AgentSetupCLIError::of("claude mcp list", list);
        const std::vector<std::string> lines = listedServerLines(serverName, list.combinedOutput());
        for (const auto& line : lines) {
            // Without known paths, a single entry of the name is accepted as ours; with two, the
            // first already stops the removal. With paths given, every entry has to show one of
            // them whole, and an unclear or shortened line is not enough.
            bool isOurs = ours.empty() && lines.size() == 1;
            for (const auto& path : ours) isOurs = isOurs || lineReads(line, path) == Reading::names;
            if (!isOurs) throw AgentSetupCLIError::notRemoved(line, named);
        }
    }
    remove.push_back(serverName);
    const AgentSetupCommandResult result = executor(executable, remove);
    if (result.succeeded()) return true;
    const std::string answer = lowercasedASCII(result.combinedOutput());
    // The wording is trusted only for a command that ended by itself with a failure status, since
    // output from a stopped one may be incomplete.
    if (result.status != 0 && !result.timedOutAfter && !result.interrupted &&
        (answer.find("not found") != std::string::npos || answer.find("no mcp server") != std::string::npos))
        return false;
    throw AgentSetupCLIError::of("claude mcp remove", result);
}

}  // namespace qarn
