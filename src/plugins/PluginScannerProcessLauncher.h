#pragma once
// One run of the scanner program in a child process: started with its arguments, its output
// collected, stopped when it stops making progress, and its result lines handed back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"

namespace qarn {

struct ScannerRunResult {
    // The non-empty lines of standard output, in order.
    std::vector<std::string> lines;
    // The exit code after a normal exit, the signal number after death by signal, -1 when the
    // program could not be started.
    std::int32_t exitCode = 0;
    // The signal that ended the process; none after a normal exit or a failed start.
    std::optional<std::int32_t> killerSignal;
    // The end of standard error (at most its last 64 KiB) as UTF-8, empty when it is not; after a
    // failed start, why.
    std::string stderrText;
    // The run was stopped for want of progress and wrote no "DONE".
    bool timedOut = false;

    // A "DONE" line is present: the scan finished, whatever ended the process afterwards.
    bool finished() const;
    // Not finished, and a signal ended it or the exit code is not 0.
    bool crashed() const;

    // The result for what a run left on its two pipes: standard output split at every line break
    // (LF, CR, CR LF, VT, FF, NEL, U+2028, U+2029), empty pieces and pieces that are not valid UTF-8
    // dropped.
    static ScannerRunResult fromOutput(std::string_view standardOutput, std::string_view standardError,
                                       std::int32_t exitCode, std::optional<std::int32_t> killerSignal,
                                       bool stoppedForSilence);

    bool operator==(const ScannerRunResult&) const = default;
};

class PluginScannerExecutable {
public:
    static constexpr const char* programName = "QarnPluginScanner";
    // The process identifier of the program that started the scanner: the scanner ends when that
    // program does, and at once when it is already gone.
    static constexpr const char* parentVariable = "QARN_SCANNER_PARENT_PID";
    // The scanner beside this program's own executable, else in the build tree's program folder;
    // nothing when neither exists.
    static std::optional<std::filesystem::path> locate();
};

class PluginScannerProcessLauncher {
public:
    static constexpr double defaultInactivityTimeout = 180.0;
    static constexpr double terminationGrace = 2.0;
    // Standard error is kept only this far back: a plug-in may print without end.
    static constexpr std::size_t standardErrorLimit = std::size_t(64) << 10;
    // Standard output beyond this is dropped; a scanner writes a line or three per plug-in.
    static constexpr std::size_t standardOutputLimit = 64ull << 20;

    // Runs the scanner with `arguments` (without its own path) and waits for its end. Its standard
    // input is /dev/null and it inherits none of our descriptors. A run that writes no protocol line
    // on standard output for `inactivityTimeout` seconds is sent SIGTERM, and SIGKILL
    // `terminationGrace` seconds later (at once when that is negative). When `cancellation` is
    // cancelled, the scanner's process group is killed (SIGKILL) at once and the run ends as soon
    // as it is reaped. Everything the pipes hold when the scanner ends is read. The scanner is
    // told this process's identifier (parentVariable) and ends with it; it also ends when the
    // calling thread does, which this call outlives. Never throws: a failed start is a result with
    // exit code -1.
    static ScannerRunResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                double inactivityTimeout = defaultInactivityTimeout,
                                double terminationGrace = PluginScannerProcessLauncher::terminationGrace,
                                const std::optional<CancellationToken>& cancellation = std::nullopt);

    // Whether a whole line of standard output is one of the scanner's protocol lines.
    static bool isProtocolLine(std::string_view line);
};

}  // namespace qarn
