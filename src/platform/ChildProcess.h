#pragma once
// Child processes: started from an argument vector (never through a shell), with
// none of our descriptors inherited, their output read as it comes and kept up to a cap, and their
// end noticed whether or not anyone waits yet.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace qarn {

class Thread;

// A child could not be started: the program is missing or not executable, the working folder
// does not exist, or the system refused a pipe or a process. `what()` is the system's text for
// the error, after the program's path.
class ProcessLaunchError : public Error {
public:
    ProcessLaunchError(std::string program, int code);
    const std::string& program() const { return program_; }
    int code() const { return code_; }
    // "launchFailed(\"/usr/bin/x\", 2)"
    std::string describe() const override;

private:
    std::string program_;
    int code_;
};

struct ProcessOptions {
    // The program's path followed by its arguments. The path is used as given: no search of PATH.
    std::vector<std::string> arguments;
    // "NAME=value" entries; none passes on this process's environment.
    std::optional<std::vector<std::string>> environment;
    // None keeps this process's working folder.
    std::optional<std::string> workingDirectory;

    enum class Input { null, inherit, pipe };
    enum class Output { capture, discard, inherit };
    Input input = Input::null;
    Output output = Output::capture;
    Output error = Output::capture;
    // Standard error shares standard output's destination; `error` is then not used.
    bool mergeErrorIntoOutput = false;
    // Bytes kept of each captured stream: the first and the last half of the limit. Everything is
    // read, so a child that floods its output never stalls.
    std::size_t outputLimit = std::size_t(1) << 20;
    // Each chunk read from a captured stream, as it arrives, on the supervising thread (also the
    // bytes beyond the limit).
    std::function<void(std::string_view)> onOutput;
    std::function<void(std::string_view)> onError;

    // A running child is asked to end (SIGTERM to its process group) once this many seconds have
    // passed since the start, or when `cancellation` is cancelled; `terminationGrace` seconds
    // later it is killed (SIGKILL).
    std::optional<double> timeLimit;
    std::optional<CancellationToken> cancellation;
    double terminationGrace = 5.0;

    // The child is killed (SIGKILL) as soon as the thread that started it ends, also when this
    // whole process is killed: for a child that means nothing without its starter. Start it from a
    // thread that outlives it.
    bool endWithParent = false;
};

// What was read of one stream. When more came than the limit allowed, the bytes from `cutAt` on
// in the original were dropped up to the kept tail; `text` holds the head, then the tail.
struct CapturedOutput {
    std::string text;
    std::uint64_t droppedBytes = 0;
    std::size_t cutAt = 0;  // where in `text` the dropped bytes were, when any
    bool operator==(const CapturedOutput&) const = default;
};

struct ProcessResult {
    std::optional<int> exitCode;  // the child exited
    std::optional<int> signal;    // a signal ended it
    bool timedOut = false;        // ended because the time limit passed
    bool cancelled = false;       // ended because the cancellation token was cancelled
    CapturedOutput output;        // standard output (with standard error when merged)
    CapturedOutput errorOutput;   // standard error when captured on its own

    bool succeeded() const { return exitCode == 0; }
    // "exit code 2", "signal 9 (Killed)", or "unknown end".
    std::string describeEnding() const;
};

class ChildProcess {
public:
    // Starts the child in a process group of its own. Throws ProcessLaunchError.
    static std::shared_ptr<ChildProcess> launch(ProcessOptions options);

    // Kills a child that still runs (SIGKILL to its group) and waits for its end.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;
    // Blocks until the child has ended and its output has been read.
    ProcessResult wait();
    // As wait(), giving up after `seconds`.
    std::optional<ProcessResult> waitFor(double seconds);
    bool hasEnded() const;
    // Calls `fn` once with the result: on the supervising thread when the child ends, or at once
    // on the calling thread when it has already ended. `fn` may drop the last reference to this
    // object.
    void onEnd(std::function<void(const ProcessResult&)> fn);

    // SIGTERM to the child's group now, SIGKILL after the grace period. Any thread.
    void terminate();
    // SIGKILL to the child's group. Any thread.
    void kill();

    // Writes all bytes to the child's standard input (Input::pipe). False when it is not a pipe,
    // already closed, or the child closed its end; no SIGPIPE is raised.
    bool writeInput(std::string_view bytes);
    void closeInput();

    struct Core;

private:
    explicit ChildProcess(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
    std::unique_ptr<Thread> thread_;
};

// Launches, waits and returns the result. Throws ProcessLaunchError.
ProcessResult runProcess(ProcessOptions options);

}  // namespace qarn
