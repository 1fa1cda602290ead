#pragma once
// Another program holding a `flock` (shared or exclusive) on a folder or a file, as `flock -x PATH
// sleep 120` does: a child process of the test that dies with it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/Patience.h"

namespace qarn::testing {

class LockHolder {
public:
    // Holds the lock `operation` (LOCK_SH or LOCK_EX) on `path` until released, or for `seconds` at
    // most (negative: until released). Returns once the lock is held, or the child failed to take it.
    explicit LockHolder(const std::filesystem::path& path, int operation = LOCK_EX, double seconds = kPatience) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, operation) != 0 || ::write(ready[1], "x", 1) != 1) _exit(1);
            struct pollfd wait {
                release[0], POLLIN, 0
            };
            const int milliseconds = seconds < 0 ? -1 : static_cast<int>(seconds * 1000);
            while (::poll(&wait, 1, milliseconds) < 0 && errno == EINTR) {}
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Whether it took the lock.
    bool held() const { return held_; }
    // Whether it still holds it: it lets go only when released or once its while is up.
    bool stillHolds() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Lets go, and waits for its process to end.
    void release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace qarn::testing
