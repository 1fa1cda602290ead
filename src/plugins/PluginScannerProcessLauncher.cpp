/*
 * Starts the scanner as a child process, watches it for progress and turns what it wrote into a
 * ScannerRunResult. The child's callbacks feed a shared state object, which keeps bounded copies
 * of both streams and the time of the last protocol line. The waiting loop in run reads that time
 * to decide whether to go on or stop the child. Once the child has ended, fromOutput splits the
 * kept text into lines and settles how the run counts, with a "DONE" line outweighing the way the
 * process ended.
 */
#include "plugins/PluginScannerProcessLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/ChildProcess.h"
#include "platform/Unicode.h"
#include "plugins/PluginScanLines.h"

extern char** environ;

namespace qarn {

namespace {

using LaunchClock = std::chrono::steady_clock;

constexpr std::string_view kDoneLine = "DONE";

// What the launcher keeps of one run while it goes; filled on the child's supervising thread.
class ScannerRunState {
public:
    // Construction counts as progress, so the silence limit also covers a scanner that never
    // writes a line.
    ScannerRunState() : lastProgress_(LaunchClock::now().time_since_epoch().count()) {}

    void addOutput(std::string_view chunk) {
        {
            std::lock_guard guard(lock_);
            // The inner min keeps this unsigned subtraction from wrapping; at the limit, room is 0
            // and nothing more is stored. Progress is still tracked below, because the loop walks
            // the whole chunk and not the stored part.
            const std::size_t room = PluginScannerProcessLauncher::standardOutputLimit -
                                     std::min(output_.size(), PluginScannerProcessLauncher::standardOutputLimit);
            output_.append(chunk.substr(0, std::min(room, chunk.size())));
        }
        // Progress is a whole protocol line, never bytes: a plug-in that prints without end on
        // standard error, or junk on standard output, does not keep a hung scan alive.
        for (const char c : chunk) {
            if (c != '\n') {
                // The head and both lengths outlive the call, so a line split over two chunks is
                // still recognised when its line feed arrives. They need no lock, since only the
                // output callback touches them.
                if (headLength_ < head_.size()) head_[headLength_] = c;
                ++lineLength_;
                ++headLength_;
                continue;
            }
            std::string_view line(head_.data(), std::min(headLength_, head_.size()));
            // A carriage return ends the line only if the whole line fitted into the head. In a
            // longer line the last kept byte is somewhere in the middle and must stay.
            if (lineLength_ <= head_.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (PluginScannerProcessLauncher::isProtocolLine(line)) {
                lastProgress_.store(LaunchClock::now().time_since_epoch().count());
            }
            lineLength_ = 0;
            headLength_ = 0;
        }
    }

    void addError(std::string_view chunk) {
        std::lock_guard guard(lock_);
        error_.append(chunk);
        errorCut_ = errorCut_ || error_.size() > PluginScannerProcessLauncher::standardErrorLimit;
        // Trimmed in bulk, so that a flood costs linear time.
        if (error_.size() > 2 * PluginScannerProcessLauncher::standardErrorLimit) {
            // Cutting waits until the text passes 128 KiB and then leaves the last 64 KiB, so at
            // least another 64 KiB must arrive before bytes are moved again.
            error_.erase(0, error_.size() - PluginScannerProcessLauncher::standardErrorLimit);
        }
    }

    double secondsSinceProgress() const {
        const auto since = LaunchClock::now().time_since_epoch().count() - lastProgress_.load();
        return std::chrono::duration<double>(LaunchClock::duration(since)).count();
    }

    std::string output() const {
        std::lock_guard guard(lock_);
        return output_;
    }

    // The kept end of standard error, starting on a whole character when it was cut.
    std::string errorTail() const {
        std::lock_guard guard(lock_);
        std::string_view tail = error_;
        if (tail.size() > PluginScannerProcessLauncher::standardErrorLimit) {
            tail.remove_prefix(tail.size() - PluginScannerProcessLauncher::standardErrorLimit);
        }
        if (errorCut_) {
            // A UTF-8 character has at most three continuation bytes, so three steps reach the
            // next character start. Without this, a cut inside a character would make the text
            // invalid and fromOutput would drop all of it.
            for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i) {
                tail.remove_prefix(1);
            }
        }
        return std::string(tail);
    }

private:
    mutable std::mutex lock_;
    std::string output_;
    std::string error_;
    bool errorCut_ = false;
    // The start of the standard output line under way (enough for every protocol prefix).
    std::array<char, 16> head_{};
    std::size_t headLength_ = 0;
    std::size_t lineLength_ = 0;
    std::atomic<LaunchClock::rep> lastProgress_;
};

// This process's environment, with the scanner's parent variable naming this process.
std::vector<std::string> scannerEnvironment() {
    const std::string prefix = std::string(PluginScannerExecutable::parentVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        // An inherited entry is left out so that the variable appears once, with this process's
        // number. The "=" in the prefix spares variables whose names merely begin the same way.
        if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
    }
    environment.push_back(prefix + std::to_string(::getpid()));
    return environment;
}

}  // namespace

bool ScannerRunResult::finished() const { return std::find(lines.begin(), lines.end(), kDoneLine) != lines.end(); }

// An exit with code 0 but no "DONE" is neither finished nor crashed.
bool ScannerRunResult::crashed() const { return !finished() && (killerSignal.has_value() || exitCode != 0); }

ScannerRunResult ScannerRunResult::fromOutput(std::string_view standardOutput, std::string_view standardError,
                                              std::int32_t exitCode, std::optional<std::int32_t> killerSignal,
                                              bool stoppedForSilence) {
    ScannerRunResult result;
    // A line that is not UTF-8 is dropped alone: the lines around it still hold the scan.
    std::size_t start = 0;
    bool lineValid = true;
    const auto endLine = [&](std::size_t end) {
        // The length check drops empty pieces, which is also how CR LF yields one line: the piece
        // between the two breaks is empty.
        if (end > start && lineValid) result.lines.emplace_back(standardOutput.substr(start, end - start));
        lineValid = true;
    };
    for (std::size_t offset = 0; offset < standardOutput.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(standardOutput, offset);
        // At least one byte is consumed each time, so the loop ends on malformed input too.
        const std::size_t length = std::max<std::size_t>(decoded.length, 1);
        if (!decoded.valid) {
            lineValid = false;
        } else if (isScanLineBreak(decoded.value)) {
            endLine(offset);
            start = offset + length;
        }
        offset += length;
    }
    // The last line may lack a line break and is closed here.
    endLine(standardOutput.size());
    result.exitCode = exitCode;
    result.killerSignal = killerSignal;
    if (unicode::isValidUTF8(standardError)) result.stderrText = std::string(standardError);
    result.timedOut = stoppedForSilence && !result.finished();
    return result;
}

bool PluginScannerProcessLauncher::isProtocolLine(std::string_view line) {
    if (line == kDoneLine) return true;
    for (const std::string_view prefix :
         {"SKIP ", "PROBE-AU ", "AU ", "AUFAIL ", "VST3-BUNDLE ", "PROBE-VST3 ", "VST3 ", "VST3FAIL "}) {
        // The space belongs to the prefix: "AU x" matches, "AUX" does not. A new prefix must also
        // fit into the 16-byte head of ScannerRunState, or its lines would not count as progress.
        if (line.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

ScannerRunResult PluginScannerProcessLauncher::run(const std::filesystem::path& executable,
                                                   const std::vector<std::string>& arguments, double inactivityTimeout,
                                                   double grace, const std::optional<CancellationToken>& cancellation) {
    auto state = std::make_shared<ScannerRunState>();
    ProcessOptions options;
    options.arguments.reserve(arguments.size() + 1);
    options.arguments.push_back(executable.string());
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = scannerEnvironment();
    options.input = ProcessOptions::Input::null;
    // The run's own copies are kept above, with their own limits.
    options.outputLimit = 2;
    options.onOutput = [state](std::string_view chunk) { state->addOutput(chunk); };
    options.onError = [state](std::string_view chunk) { state->addError(chunk); };
    options.terminationGrace = std::isfinite(grace) && grace > 0 ? grace : 0.0;

    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::launch(std::move(options));
    } catch (const ProcessLaunchError& e) {
        ScannerRunResult failed;
        // With no "DONE" line and a code other than 0, a failed start also answers true to
        // crashed(), though killerSignal stays empty.
        failed.exitCode = -1;
        failed.stderrText = std::string("scanner launch failed: ") + e.what();
        return failed;
    }
    // Declared after the child: the callback is gone before the child is.
    CancellationToken::Registration cancelled;
    // A cancelled run does not set stoppedForSilence, so it is not reported as timed out; killed
    // before "DONE", it looks like a crash. A caller that cancels has to check its own token to
    // tell them apart.
    if (cancellation) cancelled = cancellation->onCancel([process = child.get()] { process->kill(); });

    bool stoppedForSilence = false;
    std::optional<ProcessResult> ended;
    if (std::isinf(inactivityTimeout) && inactivityTimeout > 0) {
        ended = child->wait();
    }
    while (!ended) {
        const double left = (inactivityTimeout > 0 ? inactivityTimeout : 0.0) - state->secondsSinceProgress();
        if (left <= 0) {
            stoppedForSilence = true;
            child->terminate();
            ended = child->wait();
            break;
        }
        ended = child->waitFor(left);
    }

    std::int32_t exitCode = -1;
    std::optional<std::int32_t> killerSignal;
    if (ended->signal) {
        // Signal 11 gives exitCode 11 as well as killerSignal 11, so only killerSignal tells it
        // from a normal exit with code 11.
        exitCode = *ended->signal;
        killerSignal = *ended->signal;
    } else if (ended->exitCode) {
        exitCode = *ended->exitCode;
    }
    return ScannerRunResult::fromOutput(state->output(), state->errorTail(), exitCode, killerSignal, stoppedForSilence);
}

}  // namespace qarn
