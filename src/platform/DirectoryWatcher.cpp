/*
 * Turns inotify records for one folder into handler calls on the event loop. The constructor opens
 * a non-blocking descriptor, adds the watch and registers readEvents() with the loop. Each wake-up
 * then drains the queued records into one handler call that carries the finished names.
 */
#include "platform/DirectoryWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qarn {

std::string DirectoryWatchError::describe() const {
    return "directoryWatch(errno: " + std::to_string(errorNumber_) + ", \"" + what() + "\")";
}

DirectoryWatcher::DirectoryWatcher(const std::filesystem::path& folder, EventLoop& loop, Handler handler)
    : handler_(std::move(handler)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        throw DirectoryWatchError(error, std::string("inotify_init1: ") + systemErrorText(error));
    }
    // Finished writes count: a file still being written when a scan saw it is looked at again.
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd_);
        throw DirectoryWatchError(error, "inotify_add_watch " + folder.string() + ": " + systemErrorText(error));
    }
    // A constructor that throws runs no destructor, so the descriptor is closed here.
    try {
        source_ = loop.addReadSource(fd_, [this] { readEvents(); });
    } catch (const std::exception& failure) {
        ::close(fd_);
        throw DirectoryWatchError(EBADF, failure.what());
    }
}

// The source goes first: the loop removes it from epoll by descriptor number, which after the
// close could belong to another file.
DirectoryWatcher::~DirectoryWatcher() {
    source_.remove();
    ::close(fd_);
}

void DirectoryWatcher::readEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool any = false;
    bool gone = false;
    std::vector<std::string> finished;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Once the queue is drained, the non-blocking read fails with EAGAIN and ends the loop.
        if (n <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            any = true;
            // One such record turns the whole batch into folderGone, though finished names are
            // still passed on.
            if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) gone = true;
            if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && event.len > 0 &&
                at + ssize_t(sizeof(inotify_event)) + ssize_t(event.len) <= n) {
                // The name is padded with NULs to its record's length.
                const char* name = buffer + at + sizeof(inotify_event);
                finished.emplace_back(name, ::strnlen(name, event.len));
            }
            // Records vary in length: a 16-byte header with len 16 moves `at` from 0 to 32.
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event.len);
        }
    }
    if (!any) return;
    // Last: the handler may destroy this watcher.
    const Handler handler = handler_;
    // Calling the local copy keeps the callable alive even if it destroys the watcher that owns
    // handler_.
    handler(gone ? Event::folderGone : Event::entriesChanged, finished);
}

}  // namespace qarn
