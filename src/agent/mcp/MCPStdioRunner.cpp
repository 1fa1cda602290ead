/*
 * Turns a command line and environment into a configuration, then carries newline-delimited
 * messages between two file descriptors and an `MCPServer`. `run` answers help and version
 * requests first, lets `configuration` reject what it cannot use by throwing, and only then builds
 * the client, the transport and the server that `serve` drives. `serve` reads chunks, cuts them
 * into lines, hands each accepted line to the server and writes any reply back as one line before
 * it looks at the next. Replies go to `stdoutFD` and diagnostics to the error writer, so the
 * protocol stream carries no log text.
 */
#include "agent/mcp/MCPStdioRunner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "agent/client/AgentCLIClient.h"
#include "agent/client/AgentCLIParser.h"
#include "agent/mcp/MCPServer.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "platform/Unicode.h"

namespace qarn::MCPStdioRunner {

namespace mcprunner_detail {

// C-locale conversion of the whole text; nothing for text that is empty, starts with white space,
// has trailing characters or is not finite (the socket client cannot apply an infinite interval).
std::optional<double> parseSeconds(const std::string& text) {
    // `strtod` skips leading white space itself, so " 5" would pass the end check below. The cast
    // matters because `isspace` is undefined for negative `char` values.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // "12s" stops at the "s", short of the end. "1e999" is consumed whole but overflows to
    // infinity, and "nan" also parses, so the finite test has to follow the end test.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Trims both ends and keeps inner blanks: for "  ab c\n" the first kept index is 2 and the last 5,
// so 4 characters, "ab c", remain. Text of blanks alone returns before the length is computed from
// two missing positions.
std::string trimAll(const std::string& text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The first non-blank line of a token file, split at every Unicode line break.
std::optional<std::string> firstTokenLine(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(text, i);
        const char32_t c = decoded.value;
        // Compares decoded code points, not bytes: U+0085, U+2028 and U+2029 take several bytes in
        // UTF-8, and the byte 0x85 also occurs inside other characters, such as "Å" (C3 85).
        const bool isBreak = c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 ||
                             c == 0x2029;
        if (isBreak) {
            // "\r\n" counts as two breaks and leaves an empty line between them, which the search
            // below skips. "\r\n  abc \n" splits into "", "", "  abc " and "", and yields "abc".
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text, i, decoded.length);
        }
        i += decoded.length;
    }
    // Keeps a last line that has no line break after it, the usual shape of a token file written
    // without a final line feed.
    lines.push_back(std::move(current));
    for (const std::string& line : lines) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        return line.substr(first, line.find_last_not_of(" \t") - first + 1);
    }
    return std::nullopt;
}

// Repeats `write` until all bytes are out, since one call may accept only part of them. False
// means an error other than an interruption; some bytes may already have been written by then.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The reply for a message that is dropped unparsed, so there is no request id to give. -32600 is
// the number of `AgentAPIErrorCode::invalidRequest`.
std::string oversizeLine() {
    return MCPResponseBuilder::failure(std::nullopt, -32600,
                                       "Message exceeds " + std::to_string(maxLineBytes) + " bytes.") +
           "\n";
}

}  // namespace mcprunner_detail

const std::string& usageText() {
    // Built on first use and kept, so the returned reference stays valid. The text ends without a
    // line feed; whoever prints it adds one.
    static const std::string text = [] {
        const std::string identifier(AgentAPIProtocolInfo::identifier);
        std::ostringstream out;
        out << "qarn-mcp " << MCPProtocolInfo::serverVersion << " \u2014 MCP stdio server for Qarn (" << identifier
            << ")\n"
            << "\n"
            << "Usage:\n"
            << "  qarn-mcp [options]\n"
            << "\n"
            << "Options:\n"
            << "  --socket <path>      Qarn agent socket (default: agent.sock in $QARN_APP_SUPPORT_HOME,\n"
            << "                       else in $XDG_DATA_HOME/Qarn, ~/.local/share/Qarn)\n"
            << "  --token-file <path>  Read the pairing token from this file (first non-empty line;\n"
            << "                       optional \u2014 token-less is allowed unless Qarn requires tokens)\n"
            << "  --timeout <sec>      Request timeout in seconds (default 120)\n"
            << "  --heartbeat <sec>    Idle keepalive ping interval (default 60; 0 disables)\n"
            << "  --debug              Log request/diagnostic lines to stderr\n"
            << "  -h, --help           Show this help\n"
            << "  --version            Print the adapter version\n"
            << "\n"
            << "Environment:\n"
            << "  QARN_AGENT_TOKEN     Pairing token (used when --token-file is absent)\n"
            << "  QARN_APP_SUPPORT_HOME  Isolated application-support root (tests/dev)\n"
            << "\n"
            << "Protocol: JSON-RPC 2.0 over stdio, one message per line. Methods:\n"
            << "initialize, tools/list, tools/call, ping. Tools map 1:1 to\n"
            << identifier << " methods (import_midi, import_audio, create_track,\n"
            << "set_instrument, add_notes, export_mix, export_midi, query_state, get_transport).\n"
            << "\n"
            << "qarn-host must be running with its agent socket on (\"enabled\": true under\n"
            << "\"agentAccess\" in its settings.json, the default). Paths must be absolute.\n"
            << "\n"
            << "Exit status:\n"
            << "  0  standard input ended or the client sent \"exit\"; --help, --version\n"
            << "  1  reading standard input failed\n"
            << "  2  bad command line, or the --token-file file cannot be read or holds no token";
        return out.str();
    }();
    return text;
}

void writeStandardError(const std::string& text) { mcprunner_detail::writeAll(STDERR_FILENO, text + "\n"); }

// Reads options from left to right, so the last of a repeated option wins. The token file is
// opened only after the whole line has parsed: a wrong option is reported first, and just the last
// named file is read.
MCPConfiguration configuration(const std::vector<std::string>& arguments, const Environment& environment) {
    MCPConfiguration config;
    AgentCLIEnvironment cliEnvironment(environment.begin(), environment.end());
    config.socketPath = AgentCLIParser::defaultTarget(cliEnvironment);
    std::optional<std::string> tokenFile;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--socket" || argument == "--token-file" || argument == "--timeout" ||
            argument == "--heartbeat") {
            if (i + 1 >= arguments.size()) throw MCPLaunchError::usage("Missing value for " + argument + ".");
            // Steps over the value so the loop does not read it as an option. It is taken as it
            // stands, even when it begins with a dash.
            const std::string& value = arguments[++i];
            if (argument == "--socket") {
                config.socketPath = value;
            } else if (argument == "--token-file") {
                tokenFile = value;
            } else if (argument == "--timeout") {
                const auto seconds = mcprunner_detail::parseSeconds(value);
                if (!seconds || *seconds <= 0)
                    throw MCPLaunchError::usage("--timeout expects a positive number of seconds.");
                config.timeout = *seconds;
            } else {
                const auto seconds = mcprunner_detail::parseSeconds(value);
                if (!seconds || *seconds < 0)
                    throw MCPLaunchError::usage("--heartbeat expects seconds >= 0 (0 disables the heartbeat).");
                config.heartbeat = *seconds;
            }
        } else if (argument == "--debug") {
            config.debug = true;
        } else if (argument == "-h" || argument == "--help" || argument == "--version") {
            // `run` answers these before it calls this function; skipping them here keeps a direct
            // caller from getting "Unknown option".
            continue;
        } else {
            throw MCPLaunchError::usage("Unknown option: " + argument);
        }
    }

    // A named file takes precedence over the environment, and its failure is an error rather than
    // a reason to fall back to QARN_AGENT_TOKEN.
    if (tokenFile) {
        const std::string failure = "Cannot read token from '" + *tokenFile + "'.";
        std::ifstream in(*tokenFile, std::ios::binary);
        if (!in) throw MCPLaunchError::config(failure);
        // A token file is one short line; anything past 1 MiB is not one.
        std::string text;
        text.resize(1 << 20);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the end and fail bits on a normal read, so only the
        // bad bit tells a real read error.
        if (in.bad()) throw MCPLaunchError::config(failure);
        // Cuts the buffer to the bytes read; otherwise the zero bytes behind them would become
        // part of a token that has no line break after it.
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (!unicode::isValidUTF8(text)) throw MCPLaunchError::config(failure);
        auto token = mcprunner_detail::firstTokenLine(text);
        if (!token) throw MCPLaunchError::config(failure);
        config.token = *token;
    } else if (auto it = environment.find("QARN_AGENT_TOKEN"); it != environment.end()) {
        // A blank variable gives an empty token without an error, unlike a blank token file.
        config.token = mcprunner_detail::trimAll(it->second);
    }
    return config;
}

// Only a line feed completes a message, so bytes still in `pending` at end of input are not
// handled. `pending`, `scanned` and `discarding` carry over from one read to the next and have to
// change together.
int serve(MCPServer& server, int stdinFD, int stdoutFD, const ErrorWriter& stderrWriter) {
    std::string pending;
    // Bytes of `pending` already known to hold no line feed, so a long message is scanned once.
    std::size_t scanned = 0;
    // After an oversized message was answered, the rest of its line is no message of its own.
    bool discarding = false;
    std::vector<char> chunk(readBufferBytes);
    while (true) {
        const ssize_t count = ::read(stdinFD, chunk.data(), chunk.size());
        if (count == 0) return MCPExit::ok;
        if (count < 0) {
            if (errno == EINTR) continue;
            stderrWriter("read(stdin) failed (errno " + std::to_string(errno) + ")");
            return MCPExit::inputFailed;
        }
        std::string_view received(chunk.data(), static_cast<std::size_t>(count));
        if (discarding) {
            const std::size_t newline = received.find('\n');
            if (newline == std::string_view::npos) continue;
            received.remove_prefix(newline + 1);
            discarding = false;
        }
        pending.append(received);
        std::size_t start = 0;
        while (true) {
            // With "abc" already scanned and "d\ne\n" arriving, the search starts at 3 and finds
            // the line feed at 4; the next starts at 5 and finds the one at 6.
            const std::size_t newline = pending.find('\n', std::max(start, scanned));
            if (newline == std::string::npos) break;
            const std::string_view bytes(pending.data() + start, newline - start);
            start = newline + 1;
            // The line feed of this oversized line has been found, so the loop goes on with the
            // next line and `discarding` stays off. A line of exactly `maxLineBytes` is accepted.
            if (bytes.size() > maxLineBytes) {
                mcprunner_detail::writeAll(stdoutFD, mcprunner_detail::oversizeLine());
                continue;
            }
            if (bytes.empty()) continue;
            std::string text = unicode::wellFormedUTF8(bytes);
            // Drops carriage returns at both ends, so lines ending in "\r\n" work too.
            const auto first = text.find_first_not_of('\r');
            text = first == std::string::npos ? std::string()
                                              : text.substr(first, text.find_last_not_of('\r') - first + 1);
            if (auto reply = server.handle(text)) mcprunner_detail::writeAll(stdoutFD, *reply + "\n");
            // Tested after the reply is written, so the answer to the last message still goes out.
            // Lines buffered behind it are left unhandled.
            if (server.shouldExit()) return MCPExit::ok;
        }
        // Erases once for all lines handled, after the last view into `pending` is done with. What
        // remains is one unfinished line without a line feed.
        pending.erase(0, start);
        scanned = pending.size();
        // Answers before the line has ended, which bounds the buffer to the limit plus one chunk.
        // `scanned` has to return to 0, or the next search would start beyond the line feeds of
        // new, shorter text.
        if (pending.size() > maxLineBytes) {
            mcprunner_detail::writeAll(stdoutFD, mcprunner_detail::oversizeLine());
            pending.clear();
            scanned = 0;
            discarding = true;
        }
    }
}

int run(const std::vector<std::string>& arguments, const Environment& environment, int stdinFD, int stdoutFD,
        const ErrorWriter& stderrWriter) {
    const auto has = [&](std::string_view word) {
        return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
    };
    // Help is looked for before anything is validated, so "--bogus --help" prints the usage text
    // and returns 0. It also wins over "--version".
    if (has("-h") || has("--help")) {
        mcprunner_detail::writeAll(stdoutFD, usageText() + "\n");
        return MCPExit::ok;
    }
    if (has("--version")) {
        mcprunner_detail::writeAll(stdoutFD, std::string(MCPProtocolInfo::serverName) + " " +
                                                 std::string(MCPProtocolInfo::serverVersion) + " (" +
                                                 std::string(AgentAPIProtocolInfo::identifier) + ")\n");
        return MCPExit::ok;
    }
    MCPConfiguration config;
    try {
        config = configuration(arguments, environment);
    } catch (const MCPLaunchError& error) {
        // Both kinds of launch error end here with status 2: first the reason, then the usage
        // text.
        stderrWriter(error.what());
        stderrWriter(usageText());
        return MCPExit::usage;
    }
    AgentCLIClient client(config.socketPath, config.token, config.timeout, config.heartbeat);
    const bool debug = config.debug;
    // The logger holds `stderrWriter` by reference, which works because the server does not
    // outlive this call.
    MCPServer server(std::make_shared<MCPSocketTransport>(client), MCPServerInfo::qarn(),
                     [debug, &stderrWriter](const std::string& text) {
                         if (debug) stderrWriter("[qarn-mcp] " + text);
                     });
    return serve(server, stdinFD, stdoutFD, stderrWriter);
}

}  // namespace qarn::MCPStdioRunner
