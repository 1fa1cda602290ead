#pragma once
// Other processes as the system shows them, for tests that check that a program's child ends with
// it.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Patience.h"

namespace qarn::testing {

struct ProcessStatus {
    pid_t parent = 0;
    char state = '?';  // 'Z' for a process that ended and was not reaped yet
    std::string name;  // the at most 15 bytes the system keeps
};

// What /proc says of `pid`; none when there is no such process.
inline std::optional<ProcessStatus> processStatus(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    // "pid (name) state parent ...": the name may hold spaces and parentheses itself.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessStatus status;
    status.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    rest >> status.state >> status.parent;
    return status;
}

// The processes whose parent is `parent` and whose name starts with `name`, ended ones included.
inline std::vector<pid_t> childProcesses(pid_t parent, std::string_view name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const auto status = processStatus(static_cast<pid_t>(pid));
        if (status && status->parent == parent && std::string_view(status->name).starts_with(name))
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Waits until `holds` is true of the process table, for `seconds` at most. Nothing announces a
// change there to a stranger: it is looked at again every 10 ms.
inline bool awaitProcessState(const std::function<bool()>& holds, double seconds = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// Waits for a child of `parent` named `name` to appear, for `seconds` at most; the first found.
inline std::optional<pid_t> awaitChildProcess(pid_t parent, std::string_view name, double seconds = kPatience) {
    std::optional<pid_t> found;
    awaitProcessState(
        [&] {
            const std::vector<pid_t> children = childProcesses(parent, name);
            if (!children.empty()) found = children.front();
            return found.has_value();
        },
        seconds);
    return found;
}

// Whether process `pid` ignores `signal` (what its "SigIgn" mask in /proc says).
inline bool ignoresSignal(pid_t pid, int signal) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// Waits for process `pid` to end, for `seconds` at most. An ended process nobody reaps (its
// parent died, and the system's first process leaves it) counts as ended.
inline bool awaitProcessEnd(pid_t pid, double seconds = kPatience) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int ready = 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return ready > 0;
}

// Kills the processes a test caused that still run when it ends, whatever it asserted meanwhile.
class ProcessReaper {
public:
    ProcessReaper() = default;
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;
    ~ProcessReaper() {
        for (const auto& [pid, name] : processes_) {
            const auto status = processStatus(pid);
            if (status && status->state != 'Z' && status->name.starts_with(name)) ::kill(pid, SIGKILL);
        }
    }
    void add(pid_t pid, std::string name) { processes_.emplace_back(pid, std::move(name)); }

private:
    std::vector<std::pair<pid_t, std::string>> processes_;
};

}  // namespace qarn::testing
