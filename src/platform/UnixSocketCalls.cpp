/*
 * Makes the system calls for Unix-domain stream sockets on bare descriptors, reporting failure by
 * return value. connectTo() does the most: it builds the address, opens a socket, connects with or
 * without a deadline, and leaves the caller to close the result. hasListener() is a probe built on
 * it. UnixSocket sends through the loop here, while the time-outs here take their rounding from
 * UnixSocket, so changing either affects both.
 */
#include "platform/UnixSocketCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/UnixSocket.h"

namespace qarn::unixsocket {

namespace {

bool fillSocketAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
    if (path.size() > maxPathBytes()) {
        // Set by hand because no system call has failed yet and callers look for the reason in
        // errno.
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// No time-out for zero or less; otherwise the client's rule (whole milliseconds, never zero).
bool setTimeout(int fd, int option, double seconds) {
    // Left at zero, this tells the kernel to wait without limit; NaN also fails the test below and
    // ends up here.
    timeval value{};
    if (seconds > 0) {
        const int64_t milliseconds = UnixSocket::timeoutMilliseconds(seconds);
        value.tv_sec = static_cast<time_t>(milliseconds / 1000);
        value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    }
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

std::size_t maxPathBytes() { return sizeof(sockaddr_un::sun_path) - 1; }

int openStreamSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool bindTo(int fd, const std::string& path) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!fillSocketAddress(path, address, length)) return false;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

int connectTo(const std::string& path, double timeoutSeconds) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!fillSocketAddress(path, address, length)) return -1;
    const int fd = openStreamSocket();
    if (fd < 0) return -1;
    // Every failure after the socket is opened leaves through here, or the descriptor would leak.
    // errno is kept across the close, which may change it.
    auto fail = [fd] {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    };
    if (timeoutSeconds > 0) {
        // Non-blocking connect, then wait for it with poll, so a full listen queue cannot hang us.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            // EAGAIN: the listener's queue is full; the caller decides whether to try again.
            if (errno != EINPROGRESS) return fail();
            // Fixed once, so interruptions don't extend the wait: with 2 s allowed and a signal
            // after 1.5 s, the next poll gets about 500 ms.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // The cast drops fractions, so less than one millisecond left already counts as
                // expired.
                if (left.count() <= 0) {
                    errno = ETIMEDOUT;
                    return fail();
                }
                pollfd waiter{fd, POLLOUT, 0};
                const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) return fail();
                // An expired poll goes back to the deadline test, which is the one place that
                // reports ETIMEDOUT.
                if (ready == 0) continue;
                // Being writable only shows that the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                int error = 0;
                socklen_t size = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail();
                if (error != 0) {
                    errno = error;
                    return fail();
                }
                break;
            }
        }
        // Back to blocking mode, because the send and receive time-outs set next have no effect on
        // a non-blocking descriptor.
        if (::fcntl(fd, F_SETFL, flags) != 0) return fail();
        if (!setReceiveTimeout(fd, timeoutSeconds) || !setSendTimeout(fd, timeoutSeconds)) return fail();
    } else {
        int result;
        do {
            result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return fail();
    }
    return fd;
}

// Makes a real connection and drops it at once, so a server may accept a peer that sends nothing.
// The final test relies on connectTo() preserving errno.
bool hasListener(const std::string& path, double timeoutSeconds) {
    const int fd = connectTo(path, timeoutSeconds);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // A listener whose queue is full is still alive.
    return errno == ETIMEDOUT || errno == EAGAIN;
}

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel writes back the size it filled; a different size would mean the fields can't be
    // relied on.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{static_cast<uint32_t>(credentials.uid), static_cast<uint32_t>(credentials.gid),
                           static_cast<int32_t>(credentials.pid)};
}

bool setReceiveTimeout(int fd, double seconds) { return setTimeout(fd, SO_RCVTIMEO, seconds); }
bool setSendTimeout(int fd, double seconds) { return setTimeout(fd, SO_SNDTIMEO, seconds); }

bool sendAll(int fd, std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // A short send resumes where it stopped: if 4 of 10 bytes go out, the next call offers the
        // remaining 6.
        const ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A zero result sets no errno, and UnixSocket::sendAll() returns errno as its error
        // number, so a leftover 0 there would read as success.
        if (sent == 0) errno = EIO;
        if (sent <= 0) return false;
        offset += static_cast<std::size_t>(sent);
    }
    return true;
}

bool isSocketFile(const std::string& path) {
    struct stat info {};
    // A path that can't be examined, such as a missing one, gives false just as a regular file
    // does.
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace qarn::unixsocket
