#pragma once
// Another program holding a lock (flock, shared or exclusive) on a folder until the test lets go of
// it: a child process that dies with the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qarn::testing {

class FolderLockHolder {
public:
    // `operation`: LOCK_SH or LOCK_EX. Returns once the lock is held, or the child failed to take it.
    FolderLockHolder(const std::filesystem::path& folder, int operation) {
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
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, operation) != 0 || ::write(ready[1], "x", 1) != 1) _exit(1);
            // Held until the test closes its end (or ends).
            pollfd wait{release[0], POLLIN, 0};
            while (::poll(&wait, 1, -1) < 0) {}
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~FolderLockHolder() { release(); }
    FolderLockHolder(const FolderLockHolder&) = delete;
    FolderLockHolder& operator=(const FolderLockHolder&) = delete;

    bool held() const { return held_; }
    // Whether its process still runs, and so still holds the lock.
    bool stillHolding() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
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
