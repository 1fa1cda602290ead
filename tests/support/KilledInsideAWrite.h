#pragma once
// A process stopped inside a write, as a crash or a SIGKILL would stop it: nothing is cleaned up.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>

namespace qarn::testing {

// Runs `work` in a child process whose files may grow to `bytes` at most; the first write past
// that kills it with SIGXFSZ. True when that is how the child ended.
inline bool killedInsideAWrite(std::uint64_t bytes, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const struct rlimit noCore { 0, 0 };
        const struct rlimit limit { bytes, bytes };
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            work();
        } catch (...) {}
        _exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace qarn::testing
