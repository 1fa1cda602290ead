#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace qarn {

class MCPServer;

// What one qarn-mcp process is configured with.
struct MCPConfiguration {
    std::string socketPath;
    std::string token;
    double timeout = 120;
    double heartbeat = 60;  // 0: no heartbeat
    bool debug = false;

    friend bool operator==(const MCPConfiguration&, const MCPConfiguration&) = default;
};

// A command line that cannot be run: `usage` for wrong options, `config` for an unusable token
// file. `what()` is the text alone.
class MCPLaunchError : public Error {
public:
    enum class Kind { usage, config };
    static MCPLaunchError usage(std::string text) { return MCPLaunchError(Kind::usage, std::move(text)); }
    static MCPLaunchError config(std::string text) { return MCPLaunchError(Kind::config, std::move(text)); }
    Kind kind() const { return kind_; }
    std::string describe() const override { return what(); }
    friend bool operator==(const MCPLaunchError& a, const MCPLaunchError& b) {
        return a.kind_ == b.kind_ && std::string(a.what()) == b.what();
    }

private:
    MCPLaunchError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

// The only exit statuses of qarn-mcp.
namespace MCPExit {
inline constexpr int ok = 0;           // standard input ended, or "exit"; --help, --version
inline constexpr int inputFailed = 1;  // reading standard input failed
inline constexpr int usage = 2;        // bad command line, or a token file without a token
inline constexpr std::array<int, 3> all = {ok, inputFailed, usage};
}  // namespace MCPExit

// The program around the protocol engine: options, usage text and the stdin/stdout loop.
namespace MCPStdioRunner {

using Environment = std::map<std::string, std::string>;
// Writes one text and a line feed to standard error.
using ErrorWriter = std::function<void(const std::string&)>;

// The largest message accepted on standard input.
inline constexpr std::size_t maxLineBytes = 8388608;
inline constexpr std::size_t readBufferBytes = 65536;

const std::string& usageText();

// Writes "text\n" to standard error.
void writeStandardError(const std::string& text);

// Never ends the process: returns one of MCPExit.
int run(const std::vector<std::string>& arguments, const Environment& environment, int stdinFD, int stdoutFD,
        const ErrorWriter& stderrWriter = writeStandardError);

// Throws MCPLaunchError. Reads the token file when one is named; no other input or output.
MCPConfiguration configuration(const std::vector<std::string>& arguments, const Environment& environment);

// Serves lines from `stdinFD` until end of input or `exit` (MCPExit::ok), or a read failure
// (MCPExit::inputFailed).
int serve(MCPServer& server, int stdinFD, int stdoutFD, const ErrorWriter& stderrWriter = writeStandardError);

}  // namespace MCPStdioRunner

}  // namespace qarn
