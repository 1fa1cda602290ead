/*
 * Opens, checks, appends and closes within one call, so no descriptor is kept between calls.
 */
#include "foundation/DebugLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qarn::DebugLogFile {

bool append(const std::string& path, std::string_view text) {
    if (path.empty()) return false;
    // O_NONBLOCK keeps a FIFO at this path from blocking the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // Checked on the open descriptor rather than the path, so replacing the file afterwards cannot
    // redirect the write.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        return false;
    }
    // A file left by an earlier run with wider permissions is narrowed.
    if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
    bool ok = true;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace qarn::DebugLogFile
