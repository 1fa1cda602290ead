#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/AgentCLIError.h"
#include "agent/client/AgentCLIParser.h"

namespace qarn {

// The only exit statuses of qarn-cli.
namespace AgentCLIExit {
inline constexpr int32_t success = 0;
inline constexpr int32_t failure = 1;       // anything else: internal error, busy, unsupported, unknown code
inline constexpr int32_t usage = 2;         // wrong command line, missing token, request refused as malformed
inline constexpr int32_t connection = 3;    // unreachable, dropped, protocol broken, timed out
inline constexpr int32_t unauthorized = 4;  // token refused
inline constexpr int32_t denied = 5;        // scope or destructive permission missing
inline constexpr int32_t invalidPath = 6;   // path refused or file too large
inline constexpr int32_t notFound = 7;
inline constexpr int32_t appState = 8;   // no project, empty project
inline constexpr int32_t ioFailure = 9;  // reading or writing a file failed in the workstation
}  // namespace AgentCLIExit

// The driver of qarn-cli: one run parses one command, makes at most one request and prints its
// result (JSON, or a summary with --human) on standard output; everything else goes to standard
// error. Holds no state.
namespace AgentCLI {

// Takes one text; the process writers add a line feed.
using Writer = std::function<void(std::string_view)>;

// The text and a line feed, on standard output or standard error, flushed.
void writeStandardOutput(std::string_view text);
void writeStandardError(std::string_view text);

// The --socket line of the usage text.
extern const std::string_view socketOptionLine;
// The usage text, without a final line feed.
const std::string& usageText();

// Never ends the process; returns its exit status.
int32_t run(const std::vector<std::string>& arguments, const AgentCLIEnvironment& environment,
            const Writer& standardOutput = writeStandardOutput, const Writer& standardError = writeStandardError);

// Writes exactly one text: the message, or {"error":{"code":..,"kind":..,"message":..}} with `json`.
void emitError(const AgentCLIError& error, bool json, const Writer& standardError = writeStandardError);
int32_t exitCode(const AgentCLIError& error);
// "usage", "connection" (also for a dropped connection), "rpc", "protocol" or "timeout".
std::string_view kind(const AgentCLIError& error);

}  // namespace AgentCLI

}  // namespace qarn
