#pragma once
// Unix-domain socket calls on plain descriptors for the agent server; the owning `UnixSocket` class builds on them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::unixsocket {

// The longest socket path in bytes that fits Linux's address (its path field less the closing zero).
std::size_t maxPathBytes();

// A new stream socket with close-on-exec; -1 with errno set on failure.
int openStreamSocket();

// Binds `fd` to `path`; false with errno set (ENAMETOOLONG for a path over maxPathBytes()).
bool bindTo(int fd, const std::string& path);

// Connects a new socket to `path`, waiting at most `timeoutSeconds` (0 or less: no limit) for the
// connection, and sets the same time-out for later sends and receives. The descriptor, or -1 with
// errno set (ECONNREFUSED when nobody listens, ENOENT when no file is there, ETIMEDOUT).
int connectTo(const std::string& path, double timeoutSeconds);

// Whether a process is accepting on the socket file at `path` right now.
bool hasListener(const std::string& path, double timeoutSeconds = 1.0);

// The peer's effective user and group ids as the kernel recorded them at connect time.
struct PeerCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
};
std::optional<PeerCredentials> peerCredentials(int fd);

// Sets SO_RCVTIMEO (SO_SNDTIMEO) to `seconds`; 0 or less clears it. False on failure.
bool setReceiveTimeout(int fd, double seconds);
bool setSendTimeout(int fd, double seconds);

// Sends every byte (retrying after EINTR and short sends) without raising SIGPIPE on a closed
// peer. False when a send fails or sends nothing.
bool sendAll(int fd, std::string_view bytes);

// Whether the file at `path` (not following links) is a socket.
bool isSocketFile(const std::string& path);

}  // namespace qarn::unixsocket
