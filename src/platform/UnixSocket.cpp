/*
 * Wraps one owned stream-socket descriptor, closing it on destruction, on close() or when a move
 * overwrites it. A client goes from stream() to connect(), then to sendAll() and receive(); a
 * server goes from listening() to accept(), which gives each connection its own owner. Failures
 * are copied out of errno before a destructor's close can change it.
 */
#include "platform/UnixSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "platform/UnixSocketCalls.h"

namespace qarn {

namespace {

static_assert(sizeof(sockaddr_un::sun_path) == UnixSocket::maxPathBytes + 1);

// The address of `path` and its length (the path's bytes and the terminating zero).
bool unixAddressOf(std::string_view path, sockaddr_un& address, socklen_t& length) {
    // Must precede the copy: 107 bytes leave room for the closing zero, 108 would fill the field.
    if (path.size() > UnixSocket::maxPathBytes) return false;
    // The zeroing also supplies the terminating zero that `length` counts.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int setUnixSocketTimeout(int fd, int option, double seconds) {
    const int64_t milliseconds = UnixSocket::timeoutMilliseconds(seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // The remainder goes in as microseconds: 1.25 s is 1250 ms, giving tv_sec 1 and tv_usec
    // 250000.
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void UnixSocket::close() {
    // Linux releases the descriptor even when close() is interrupted: never retry.
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close harmless, which matters because the destructor calls close() again.
    fd_ = -1;
}

UnixSocket UnixSocket::stream(int& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    error = fd < 0 ? errno : 0;
    return UnixSocket(fd);
}

int UnixSocket::connect(std::string_view path) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!unixAddressOf(path, address, length)) return ENAMETOOLONG;
    while (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A connect interrupted after it completed reports EISCONN on the retry.
        if (errno == EINTR) continue;
        if (errno == EISCONN) return 0;
        return errno;
    }
    return 0;
}

int64_t UnixSocket::timeoutMilliseconds(double seconds) {
    // Tested first because NaN fails both comparisons below and would reach the integer cast,
    // which is undefined for it.
    if (std::isnan(seconds)) return maxTimeoutMilliseconds;
    const double milliseconds = std::ceil(seconds * 1000.0);
    if (milliseconds < 1.0) return 1;
    // Compared as doubles before the cast, so infinity and values beyond 64 bits are cut here.
    if (milliseconds >= static_cast<double>(maxTimeoutMilliseconds)) return maxTimeoutMilliseconds;
    return static_cast<int64_t>(milliseconds);
}

int UnixSocket::setReceiveTimeout(double seconds) { return setUnixSocketTimeout(fd_, SO_RCVTIMEO, seconds); }
int UnixSocket::setSendTimeout(double seconds) { return setUnixSocketTimeout(fd_, SO_SNDTIMEO, seconds); }

// errno is read only after a failure; after success it may hold an older error.
int UnixSocket::sendAll(std::string_view bytes) { return unixsocket::sendAll(fd_, bytes) ? 0 : errno; }

ssize_t UnixSocket::receive(char* buffer, std::size_t size, int& error) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) {
            error = 0;
            return n;
        }
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

UnixSocket UnixSocket::listening(std::string_view path, int backlog, int& error) {
    UnixSocket socket = stream(error);
    if (!socket.isOpen()) return socket;
    sockaddr_un address;
    socklen_t length = 0;
    if (!unixAddressOf(path, address, length)) {
        error = ENAMETOOLONG;
        return UnixSocket();
    }
    if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(socket.fd_, backlog) != 0) {
        // Saved before returning, since destroying `socket` closes its descriptor and may
        // overwrite errno.
        error = errno;
        return UnixSocket();
    }
    error = 0;
    return socket;
}

UnixSocket UnixSocket::accept(int& error) const {
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            error = 0;
            return UnixSocket(fd);
        }
        // ECONNABORTED concerns one client that left while queued, so the listener goes on to the
        // next.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        error = errno;
        return UnixSocket();
    }
}

void UnixSocket::shutdown() const {
    // The descriptor stays open and owned, so its number cannot be reused while another thread is
    // still blocked on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace qarn
