#pragma once
// Unix-domain stream sockets: the agent socket's client side and its listening side. Every
// descriptor is close-on-exec, writes never raise SIGPIPE, and failures come back as the system's
// error numbers (compare them by symbol: EAGAIN, ECONNREFUSED) rather than as exceptions.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn {

class UnixSocket {
public:
    // The longest path that fits Linux's `sun_path` with its terminating zero byte.
    static constexpr std::size_t maxPathBytes = 107;
    // The longest time-out applied, about 31 years; longer ones (and NaN) are cut to it.
    static constexpr int64_t maxTimeoutMilliseconds = 1'000'000'000'000;

    UnixSocket() = default;
    explicit UnixSocket(int fd) : fd_(fd) {}
    UnixSocket(UnixSocket&& other) noexcept : fd_(other.release()) {}
    UnixSocket& operator=(UnixSocket&& other) noexcept;
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;
    ~UnixSocket() { close(); }

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // A new, unconnected stream socket; on failure it is not open and `error` holds the number.
    static UnixSocket stream(int& error);
    // Connects to the socket at `path`: 0 or the error number (ENAMETOOLONG for a path longer
    // than `maxPathBytes`, without trying).
    int connect(std::string_view path);

    // A time-out in seconds as the socket applies it: rounded up to whole milliseconds, at least
    // one (a zero would mean no time-out at all), at most `maxTimeoutMilliseconds`.
    static int64_t timeoutMilliseconds(double seconds);
    // Receive and send time-outs by that rule: 0 or the error number.
    int setReceiveTimeout(double seconds);
    int setSendTimeout(double seconds);

    // Writes every byte, retrying interrupted writes: 0 or the error number (EAGAIN when the send
    // time-out expired, EPIPE when the peer is gone).
    int sendAll(std::string_view bytes);
    // One read of at most `size` bytes, retrying interrupted reads: the count, 0 when the peer
    // closed the connection, -1 with the number in `error` (EAGAIN: the receive time-out expired).
    ssize_t receive(char* buffer, std::size_t size, int& error);

    // A socket bound at `path` and listening; on failure not open, with the number in `error`.
    // Something already at `path` makes it fail with EADDRINUSE; it is never removed here.
    static UnixSocket listening(std::string_view path, int backlog, int& error);
    // The next connection, waiting for one; on failure not open, with the number in `error`.
    UnixSocket accept(int& error) const;
    // Ends both directions: the peer reads the end of the stream, blocked calls here return.
    void shutdown() const;

private:
    int fd_ = -1;
};

}  // namespace qarn
