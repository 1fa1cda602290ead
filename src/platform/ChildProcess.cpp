/*
 * Starts a program in its own process group and follows it to its end from one supervising thread
 * per child. launch() prepares pipes and signal settings, starts the child through posix_spawn or,
 * when it must end with its parent, through its own fork and exec, then hands the descriptors to a
 * shared Core. The supervising thread alone reads the output, watches the deadline, sends the
 * termination signals and reaps the child; other threads only set atomic flags and wake it through
 * an eventfd. It then publishes the result under a mutex, which releases waiters, and runs the end
 * callbacks.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Thread.h"

extern char** environ;

namespace qarn {

namespace child_process_detail {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call on the same variable harmless, which the destructors here
// rely on after an early close.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps the head and the tail of a stream within a limit.
class StreamKeeper {
public:
    // An odd limit gives its extra byte to the head: 5 splits into 3 and 2.
    explicit StreamKeeper(std::size_t limit) : headLimit_(limit - limit / 2), tailLimit_(limit / 2) {}

    void add(std::string_view bytes) {
        total_ += bytes.size();
        const std::size_t toHead = std::min(bytes.size(), headLimit_ - head_.size());
        head_.append(bytes.substr(0, toHead));
        bytes.remove_prefix(toHead);
        if (bytes.empty() || tailLimit_ == 0) return;
        // Between trims the tail may hold up to twice its limit; finish() cuts it to size.
        tail_.append(bytes);
        // Trimmed in bulk so that a flood costs linear time.
        if (tail_.size() > 2 * tailLimit_) tail_.erase(0, tail_.size() - tailLimit_);
    }

    // Joins head and tail and notes where bytes are missing. With a limit of 10, the 12 bytes
    // "abcdefghijkl" keep "abcde" and "hijkl": `droppedBytes` is 2 and `cutAt` is 5. The counts
    // are taken before `head_` is moved from. A `cutAt` of 0 with nothing dropped means the text
    // is whole.
    CapturedOutput finish() {
        if (tail_.size() > tailLimit_) tail_.erase(0, tail_.size() - tailLimit_);
        CapturedOutput out;
        out.droppedBytes = total_ - head_.size() - tail_.size();
        out.cutAt = out.droppedBytes > 0 ? head_.size() : 0;
        out.text = std::move(head_);
        out.text += tail_;
        return out;
    }

private:
    std::size_t headLimit_;
    std::size_t tailLimit_;
    std::uint64_t total_ = 0;
    std::string head_;
    std::string tail_;
};

struct Stream {
    // Stays -1 for a stream that is not captured; the poll and drain steps then pass it over.
    int fd = -1;
    StreamKeeper keeper;
    std::function<void(std::string_view)> onChunk;
};

}  // namespace child_process_detail

struct ChildProcess::Core {
    using Stream = child_process_detail::Stream;
    using Clock = child_process_detail::Clock;

    // `opts` is moved from first, so the streams are built from the `options` member. That works
    // because `options` is declared before `out` and `err`.
    explicit Core(ProcessOptions opts)
        : options(std::move(opts)), out{-1, child_process_detail::StreamKeeper(options.outputLimit), options.onOutput},
          err{-1, child_process_detail::StreamKeeper(options.outputLimit), options.onError} {}
    ~Core() {
        child_process_detail::closeQuietly(out.fd);
        child_process_detail::closeQuietly(err.fd);
        child_process_detail::closeQuietly(pidfd);
        child_process_detail::closeQuietly(wakefd);
        child_process_detail::closeQuietly(inputFd);
    }

    // The eventfd adds up its writes, so several wakes before the next read collapse into one. A
    // refused write on a full counter loses nothing, as the descriptor is then readable anyway.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakefd, &one, sizeof one);
    }

    void signalGroup(int sig) const {
        // The child leads its own group; one that left it is still reached by its own pid.
        if (::kill(-pid, sig) != 0) ::kill(pid, sig);
    }

    // Reads what is there now; false at the end of the stream.
    bool readSome(Stream& stream, std::vector<char>& buffer) {
        // Takes at most one buffer per call, so a child that floods its output cannot keep the
        // supervising loop from its deadline and flag checks. "Nothing there yet" counts as still
        // open; other errors end the stream as its end does.
        for (;;) {
            const ssize_t count = ::read(stream.fd, buffer.data(), buffer.size());
            if (count > 0) {
                const std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
                stream.keeper.add(chunk);
                if (stream.onChunk) stream.onChunk(chunk);
                return true;
            }
            if (count == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // After the child's end: what its descendants still hold open is read only while it is there.
    void drainAfterEnd(Stream& stream, std::vector<char>& buffer) {
        // A descendant may hold the write end open and keep writing, so end of stream may never
        // come. The non-blocking read stops when the pipe is empty, and the round limit bounds the
        // rest: 4096 reads of 64 KiB are at most 256 MiB.
        for (int rounds = 0; stream.fd >= 0 && rounds < 4096; ++rounds) {
            const ssize_t count = ::read(stream.fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
            stream.keeper.add(chunk);
            if (stream.onChunk) stream.onChunk(chunk);
        }
        child_process_detail::closeQuietly(stream.fd);
    }

    void supervise();

    ProcessOptions options;
    pid_t pid = -1;
    int pidfd = -1;
    int wakefd = -1;
    Stream out;
    Stream err;
    Clock::time_point started = Clock::now();

    // Separate from `mu` because writeInput() can block on a full pipe while holding it; waiting
    // for the child's end must go on meanwhile.
    std::mutex inputMu;
    int inputFd = -1;

    std::atomic<bool> terminateRequested{false};
    std::atomic<bool> killRequested{false};
    std::atomic<bool> cancelRequested{false};
    CancellationToken::Registration cancelRegistration;

    mutable std::mutex mu;
    std::condition_variable endedCV;
    // Set once under `mu`, together with `result`. After that `result` no longer changes, so the
    // end callbacks can read it without the lock.
    bool ended = false;
    ProcessResult result;
    std::vector<std::function<void(const ProcessResult&)>> endCallbacks;
};

namespace child_process_detail {

using Core = ChildProcess::Core;

// The core whose supervising thread this is, so that a handle dropped from an end callback
// does not wait for its own thread.
thread_local const Core* supervisedHere = nullptr;

// How long poll may sleep. Without a pidfd nothing announces the child's end, so it wakes at least
// every 10 ms to try waitpid. Time left is rounded up: 0.4 ms gives 1, where 0 would make the loop
// spin until the deadline. The cap of 60,000 ms only causes an early extra pass, which computes
// the rest anew.
int pollTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> next, bool havePidfd) {
    int timeout = havePidfd ? -1 : 10;
    if (next) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

}  // namespace child_process_detail

void ChildProcess::Core::supervise() {
    namespace d = child_process_detail;
    std::vector<char> buffer(64 * 1024);
    std::optional<Clock::time_point> deadline;
    // An infinite or NaN limit sets no deadline; a negative one counts as 0 and so has already
    // passed.
    if (options.timeLimit && std::isfinite(*options.timeLimit))
        deadline = started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::max(0.0, *options.timeLimit)));
    std::optional<Clock::time_point> killAt;
    bool terminating = false;
    bool timedOut = false;
    bool cancelled = false;
    int status = 0;
    bool reaped = false;
    bool lost = false;  // someone else reaped it

    // Sends SIGTERM once and sets the time for SIGKILL. The `terminating` guard means the first
    // cause wins: a deadline that passes after a cancellation does not set `timedOut` as well.
    // With a grace of 0, which a non-finite value also becomes, `killAt` equals `now` and SIGKILL
    // follows in the same pass.
    const auto startTermination = [&](Clock::time_point now) {
        if (terminating) return;
        terminating = true;
        signalGroup(SIGTERM);
        const double grace = std::isfinite(options.terminationGrace) ? std::max(0.0, options.terminationGrace) : 0.0;
        killAt = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace));
    };

    while (!reaped) {
        const Clock::time_point now = Clock::now();
        // A kill request skips the grace period and works whether or not termination has begun.
        // Signals go out from this loop, before the waitpid below has reaped the child, so its pid
        // still belongs to it unless someone else reaped it.
        if (killRequested.load()) {
            signalGroup(SIGKILL);
            killRequested = false;
        }
        if (cancelRequested.load() && !terminating) {
            cancelled = true;
            startTermination(now);
        }
        if (terminateRequested.load() && !terminating) startTermination(now);
        if (deadline && now >= *deadline && !terminating) {
            timedOut = true;
            startTermination(now);
        }
        // Cleared after use so that SIGKILL is not repeated and no longer sets the poll timeout.
        if (killAt && now >= *killAt) {
            signalGroup(SIGKILL);
            killAt.reset();
        }

        // Once termination has begun the deadline no longer matters. Leaving it in would make the
        // timeout 0 on each pass after it has passed.
        std::optional<Clock::time_point> next = killAt;
        if (!terminating && deadline) next = deadline;

        pollfd fds[4];
        int count = 0;
        const auto add = [&](int fd) {
            if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
        };
        add(wakefd);
        add(pidfd);
        add(out.fd);
        add(err.fd);
        const int ready = ::poll(fds, static_cast<nfds_t>(count), d::pollTimeoutMs(now, next, pidfd >= 0));
        if (ready < 0 && errno != EINTR) break;
        // An interrupted poll leaves `ready` at -1 and skips this loop. The pidfd has no branch of
        // its own: it only wakes the poll, and the waitpid below does the reaping. A closed write
        // end shows up as a hang-up event, which poll reports unasked, and the read then finds the
        // end of the stream.
        for (int i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == wakefd) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(wakefd, &value, sizeof value);
            } else if (fds[i].fd == out.fd) {
                if (!readSome(out, buffer)) d::closeQuietly(out.fd);
            } else if (fds[i].fd == err.fd) {
                if (!readSome(err, buffer)) d::closeQuietly(err.fd);
            }
        }
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            reaped = true;
        } else if (waited < 0 && errno == ECHILD) {
            // With the child already gone its status cannot be had; the result then carries
            // neither exit code nor signal, and describeEnding() says "unknown end".
            reaped = true;
            lost = true;
        }
    }
    if (!reaped) {
        // poll itself failed: wait the plain way.
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                lost = true;
                break;
            }
        }
    }
    // The last output may have arrived together with the child's end, so it is collected before
    // the keepers are finished.
    drainAfterEnd(out, buffer);
    drainAfterEnd(err, buffer);
    // The cancellation callback holds a bare pointer to this Core. Removal waits for one that is
    // running elsewhere, so none can touch the Core after this thread lets go of it.
    cancelRegistration.remove();

    ProcessResult ending;
    if (!lost && WIFEXITED(status)) ending.exitCode = WEXITSTATUS(status);
    if (!lost && WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    ending.timedOut = timedOut;
    ending.cancelled = cancelled;
    ending.output = out.keeper.finish();
    ending.errorOutput = err.keeper.finish();

    // Taken out in the same locked step that sets `ended`, so a callback passed to onEnd() is
    // either in this list or run by onEnd() itself. They run without the lock and may therefore
    // query the process. wait() can return before they have finished.
    std::vector<std::function<void(const ProcessResult&)>> callbacks;
    {
        std::lock_guard lock(mu);
        result = std::move(ending);
        ended = true;
        callbacks.swap(endCallbacks);
    }
    endedCV.notify_all();
    for (auto& callback : callbacks) callback(result);
}

// The base class is built before the members, so it still reads `program` before the move.
ProcessLaunchError::ProcessLaunchError(std::string program, int code)
    : Error(program + ": " + systemErrorText(code)), program_(std::move(program)), code_(code) {}

std::string ProcessLaunchError::describe() const {
    return "launchFailed(\"" + program_ + "\", " + std::to_string(code_) + ")";
}

std::string ProcessResult::describeEnding() const {
    if (exitCode) return "exit code " + std::to_string(*exitCode);
    if (signal) {
        // Null for a number the C library has no text for; signal 9 reads "signal 9 (Killed)".
        const char* name = ::sigdescr_np(*signal);
        return "signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : std::string());
    }
    return "unknown end";
}

namespace child_process_detail {

// Closes the descriptors it holds unless released.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        closeQuietly(read);
        closeQuietly(write);
    }
    int open() {
        int ends[2];
        // Close-on-exec is set in the same call that makes the pipe, so a program started by
        // another thread at that moment cannot inherit an end and hold the stream open.
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        read = ends[0];
        write = ends[1];
        return 0;
    }
};

// Used on the parent's read ends only. Each end of a pipe has its own status flags, so the child's
// write end stays blocking as programs expect.
int setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// The signals a child starts with at their default action, whatever this process ignores.
sigset_t defaultedSignals() {
    // An exec resets caught signals by itself but keeps ignored ones ignored; without this set a
    // child would inherit, say, an ignored SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                    SIGTTOU, SIGXFSZ, SIGXCPU})
        sigaddset(&set, sig);
    return set;
}

class SpawnSetup {
public:
    // Ties the two spawn objects to the scope, so they are also released when launch() throws.
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Closes every descriptor from `first` on except `keep`.
void closeFromExcept(int first, int keep, long openLimit) {
    // Falls back to closing one by one when the close_range call fails; only there does
    // `openLimit` bound the work.
    const auto closeRange = [openLimit](unsigned low, unsigned high) {
        if (low > high) return;
        if (::syscall(SYS_close_range, low, high, 0) == 0) return;
        for (long fd = low; fd <= static_cast<long>(high) && fd < openLimit; ++fd) ::close(static_cast<int>(fd));
    };
    // With `first` 3 and `keep` 5, closes 3 to 4 and then everything from 6 on.
    if (keep >= first) {
        if (keep > first) closeRange(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1));
        closeRange(static_cast<unsigned>(keep + 1), ~0u);
    } else {
        closeRange(static_cast<unsigned>(first), ~0u);
    }
}

// Everything a tethered child is set up with, decided before the fork: the child may only make
// plain system calls (this process has other threads, whose locks a fork copies held).
struct TetheredSpawn {
    // The pointers are borrowed from launch(), whose strings and vectors stay alive until
    // spawnTethered() returns. The forked child reads its own copy of that memory.
    const ProcessOptions* options = nullptr;
    int inputRead = -1;
    int outputWrite = -1;
    int errorWrite = -1;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    sigset_t defaulted{};
    long openLimit = 1024;
};

// In the child, between fork and exec: what posix_spawn does for the other children, after asking
// the kernel for SIGKILL once the starting thread is gone. A failure is written to `report` as an
// errno value.
[[noreturn]] void execTethered(const TetheredSpawn& spawn, pid_t parent, int report) {
    const auto fail = [report](int code) {
        [[maybe_unused]] const ssize_t written = ::write(report, &code, sizeof code);
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starter may have gone before the request above; the kernel then gave us another parent.
    if (::getppid() != parent) ::_exit(128 + SIGKILL);
    ::setpgid(0, 0);
    // Handlers must go back to their defaults before the signal mask is emptied, or a pending
    // signal could run one of the parent's handlers in the child.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&spawn.defaulted, sig) == 1) ::sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const auto place = [&](int from, int target) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the exec
        // would close the stream; the flag is cleared instead. A real dup2 copy never carries it.
        if (from == target) ::fcntl(target, F_SETFD, 0);
        else if (::dup2(from, target) < 0) fail(errno);
    };
    const auto placeNull = [&](int target, int flags) {
        const int fd = ::open("/dev/null", flags | O_CLOEXEC);
        if (fd < 0) fail(errno);
        place(fd, target);
        // If the target was closed beforehand, open may return that very number; closing it would
        // undo the redirection.
        if (fd != target) ::close(fd);
    };
    const ProcessOptions& opts = *spawn.options;
    switch (opts.input) {
        case ProcessOptions::Input::null: placeNull(0, O_RDONLY); break;
        case ProcessOptions::Input::pipe: place(spawn.inputRead, 0); break;
        case ProcessOptions::Input::inherit: break;
    }
    const auto direct = [&](ProcessOptions::Output how, int target, int pipeEnd) {
        if (how == ProcessOptions::Output::capture) place(pipeEnd, target);
        if (how == ProcessOptions::Output::discard) placeNull(target, O_WRONLY);
    };
    direct(opts.output, 1, spawn.outputWrite);
    // Comes after descriptor 1 is in place, so errors follow the output wherever it goes: pipe,
    // null device or inherited stream.
    if (opts.mergeErrorIntoOutput) place(1, 2);
    else direct(opts.error, 2, spawn.errorWrite);
    if (opts.workingDirectory && ::chdir(opts.workingDirectory->c_str()) != 0) fail(errno);
    // `report` has to survive this so that a failing execve can still be told to the parent.
    closeFromExcept(3, report, spawn.openLimit);
    ::execve(spawn.argv[0], spawn.argv, spawn.envp);
    // Reached only when execve failed, since a successful one does not return.
    fail(errno);
    ::_exit(127);
}

// The child's pid, or -1 with `error` set; a child that could not run the program is reaped.
pid_t spawnTethered(const TetheredSpawn& spawn, int& error) {
    // Tells a failed start from a good one. The write end is close-on-exec, so a successful exec
    // closes it and the parent reads end of stream; a failure arrives as an errno value.
    Pipe report;
    if ((error = report.open()) != 0) return -1;
    // Read before the fork, so the child can compare it with its current parent and notice that
    // the starter has already gone.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        return -1;
    }
    if (pid == 0) execTethered(spawn, parent, report.write);
    // The parent's own copy must go first, or the read below would never see the end of the
    // stream.
    closeQuietly(report.write);
    int code = 0;
    ssize_t got;
    do got = ::read(report.read, &code, sizeof code);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof code)) return pid;  // closed by the exec
    // The child exits right after its report; collecting it here leaves no zombie, and the caller
    // gets only the error.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    error = code;
    return -1;
}

}  // namespace child_process_detail

std::shared_ptr<ChildProcess> ChildProcess::launch(ProcessOptions options) {
    namespace d = child_process_detail;
    // A copy, because `options` is moved into the Core below while the errors still need the name.
    const std::string program = options.arguments.empty() ? std::string() : options.arguments.front();
    if (program.empty()) throw ProcessLaunchError(program, EINVAL);
    // Two is the least that leaves the StreamKeeper one byte for the head and one for the tail.
    if (options.outputLimit < 2) options.outputLimit = 2;

    // Until their ends are handed to the Core, these close themselves, so any throw on the way
    // releases them.
    d::Pipe input, output, error;
    const bool pipeIn = options.input == ProcessOptions::Input::pipe;
    const bool captureOut = options.output == ProcessOptions::Output::capture;
    const bool captureErr = !options.mergeErrorIntoOutput && options.error == ProcessOptions::Output::capture;
    if (pipeIn)
        if (int e = input.open()) throw ProcessLaunchError(program, e);
    if (captureOut)
        if (int e = output.open()) throw ProcessLaunchError(program, e);
    if (captureErr)
        if (int e = error.open()) throw ProcessLaunchError(program, e);

    auto core = std::make_shared<Core>(std::move(options));
    const ProcessOptions& opts = core->options;
    // Non-blocking, so neither a wake nor the read that clears it can stall its thread.
    core->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wakefd < 0) throw ProcessLaunchError(program, errno);

    d::SpawnSetup setup;
    auto& actions = setup.actions;
    switch (opts.input) {
        case ProcessOptions::Input::null:
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            break;
        case ProcessOptions::Input::pipe: posix_spawn_file_actions_adddup2(&actions, input.read, 0); break;
        case ProcessOptions::Input::inherit: break;
    }
    const auto direct = [&](ProcessOptions::Output how, int target, int pipeEnd) {
        if (how == ProcessOptions::Output::capture) posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
        if (how == ProcessOptions::Output::discard)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    };
    direct(opts.output, 1, output.write);
    if (opts.mergeErrorIntoOutput) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else direct(opts.error, 2, error.write);
    if (opts.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, opts.workingDirectory->c_str());
    // Nothing of ours reaches the child, whoever opened it without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t noSignals;
    sigemptyset(&noSignals);
    const sigset_t defaulted = d::defaultedSignals();
    posix_spawnattr_setflags(
        &setup.attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // Group 0 makes the child leader of a new group named by its own pid, which signalGroup()
    // depends on to reach its descendants.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &noSignals);
    posix_spawnattr_setsigdefault(&setup.attr, &defaulted);

    // The pointers refer to strings inside the Core's options, which are not changed again, and a
    // null entry ends the list as exec requires.
    std::vector<char*> argv;
    for (const std::string& word : opts.arguments) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // No environment means the parent's is passed on; one that is present but empty gives the
    // child none.
    if (opts.environment) {
        for (const std::string& word : *opts.environment) envp.push_back(const_cast<char*>(word.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    if (opts.endWithParent) {
        d::TetheredSpawn spawn;
        spawn.options = &opts;
        spawn.inputRead = input.read;
        spawn.outputWrite = output.write;
        spawn.errorWrite = error.write;
        spawn.argv = argv.data();
        spawn.envp = opts.environment ? envp.data() : environ;
        spawn.defaulted = defaulted;
        // Asked before the fork, where library calls are still allowed. sysconf may answer -1 for
        // no fixed limit, which becomes 1024.
        spawn.openLimit = std::max(1024L, ::sysconf(_SC_OPEN_MAX));
        int failure = 0;
        pid = d::spawnTethered(spawn, failure);
        if (pid < 0) throw ProcessLaunchError(program, failure);
    } else {
        // Takes the program as a path and does not search PATH. The error is the return value, not
        // errno.
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &setup.attr, argv.data(),
                                          opts.environment ? envp.data() : environ);
        if (spawned != 0) throw ProcessLaunchError(program, spawned);
    }
    core->pid = pid;

    // From here on the child exists: every failure still ends in a reaped child.
    d::closeQuietly(input.read);
    // While the parent held a write end, its reads would never reach the end of the stream.
    d::closeQuietly(output.write);
    d::closeQuietly(error.write);
    // The exchange leaves -1 in the Pipe, so its destructor does not close what the Core now owns.
    // The input end stays blocking, so writeInput() waits for a slow reader.
    core->inputFd = std::exchange(input.write, -1);
    core->out.fd = std::exchange(output.read, -1);
    core->err.fd = std::exchange(error.read, -1);
    if (core->out.fd >= 0) d::setNonBlocking(core->out.fd);
    if (core->err.fd >= 0) d::setNonBlocking(core->err.fd);
    // Called directly: the C library's declaration lacks C linkage in some versions. Without a
    // pidfd, the end is polled for.
    core->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (core->pidfd >= 0) ::fcntl(core->pidfd, F_SETFD, FD_CLOEXEC);

    if (opts.cancellation) {
        Core* raw = core.get();
        // Runs at once if the token is already cancelled. The flag is then set before the thread
        // starts, and its first pass sees it before it polls.
        core->cancelRegistration = opts.cancellation->onCancel([raw] {
            raw->cancelRequested = true;
            raw->wake();
        });
    }

    std::shared_ptr<ChildProcess> handle(new ChildProcess(core));
    try {
        handle->thread_ = std::make_unique<Thread>(
            "qarn.process",
            [core] {
                d::supervisedHere = core.get();
                core->supervise();
                d::supervisedHere = nullptr;
            },
            256 * 1024);
    } catch (const ThreadError&) {
        // Without a supervising thread nobody would read from or reap the child, so it is ended
        // and collected here before the error is thrown.
        core->signalGroup(SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        handle->core_.reset();
        throw ProcessLaunchError(program, EAGAIN);
    }
    return handle;
}

ChildProcess::ChildProcess(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Ends a child that is still running with SIGKILL, without the grace period, and blocks until its
// thread has finished, end callbacks included. On the supervising thread itself a join would wait
// for itself, so the thread is detached and finishes alone.
ChildProcess::~ChildProcess() {
    if (!core_ || !thread_) return;
    if (child_process_detail::supervisedHere == core_.get()) {
        thread_->detach();
        return;
    }
    if (!hasEnded()) kill();
    thread_->join();
}

pid_t ChildProcess::pid() const { return core_->pid; }

ProcessResult ChildProcess::wait() {
    std::unique_lock lock(core_->mu);
    core_->endedCV.wait(lock, [&] { return core_->ended; });
    return core_->result;
}

std::optional<ProcessResult> ChildProcess::waitFor(double seconds) {
    std::unique_lock lock(core_->mu);
    // Infinity and NaN count as 0, so they check without waiting; use wait() to wait without a
    // limit.
    const auto limit = std::chrono::duration<double>(std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0);
    if (!core_->endedCV.wait_for(lock, limit, [&] { return core_->ended; })) return std::nullopt;
    return core_->result;
}

bool ChildProcess::hasEnded() const {
    std::lock_guard lock(core_->mu);
    return core_->ended;
}

// Runs `fn` on the supervising thread when the child ends, or at once on the calling thread if it
// already has. The lock is released before the direct call, so `fn` may use this object.
void ChildProcess::onEnd(std::function<void(const ProcessResult&)> fn) {
    std::unique_lock lock(core_->mu);
    if (!core_->ended) {
        core_->endCallbacks.push_back(std::move(fn));
        return;
    }
    const ProcessResult result = core_->result;
    lock.unlock();
    fn(result);
}

void ChildProcess::terminate() {
    // The flag is set before the wake. In the other order the thread could use up the wake, find
    // no request and go back to sleep.
    core_->terminateRequested = true;
    core_->wake();
}

void ChildProcess::kill() {
    core_->killRequested = true;
    core_->wake();
}

// Writes everything or returns false, in which case a part may already have reached the pipe. It
// blocks while the pipe is full and holds `inputMu`, so closeInput() waits for it.
bool ChildProcess::writeInput(std::string_view bytes) {
    std::lock_guard lock(core_->inputMu);
    if (core_->inputFd < 0) return false;
    // A child that closed its end must not end us: SIGPIPE is held back on this thread, and one
    // raised by these writes is taken off again.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    // A SIGPIPE that was pending before these writes is someone else's and must stay; only one
    // raised here is taken off.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t written = ::write(core_->inputFd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && !alreadyPending) {
                const timespec none{0, 0};
                // The zero timeout takes the pending signal without blocking. This has to happen
                // before the old mask returns, or the signal would be delivered then.
                while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {}
            }
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// Gives the child end of file on its input once no other copy of the write end is open. Later
// writeInput() calls return false.
void ChildProcess::closeInput() {
    std::lock_guard lock(core_->inputMu);
    child_process_detail::closeQuietly(core_->inputFd);
}

// The temporary handle lives until the result has been copied; its destructor then joins the
// thread.
ProcessResult runProcess(ProcessOptions options) { return ChildProcess::launch(std::move(options))->wait(); }

}  // namespace qarn
