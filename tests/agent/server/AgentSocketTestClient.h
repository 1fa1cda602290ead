#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/MainLoop.h"
#include "platform/UnixSocketCalls.h"
#include "support/Patience.h"

namespace qarn::testing {

// A plain client of the agent socket. Its waits turn the main loop, so a server whose requests
// are handled on the main thread answers while the test waits.
class AgentSocketTestClient {
public:
    explicit AgentSocketTestClient(const std::string& path) : fd_(unixsocket::connectTo(path, kPatience)) {
        if (fd_ < 0) throw std::runtime_error("connect failed: errno " + std::to_string(errno));
    }
    ~AgentSocketTestClient() { close(); }
    AgentSocketTestClient(const AgentSocketTestClient&) = delete;
    AgentSocketTestClient& operator=(const AgentSocketTestClient&) = delete;

    int fd() const { return fd_; }
    bool send(std::string_view bytes) { return unixsocket::sendAll(fd_, bytes); }
    bool sendLine(std::string_view line) { return send(std::string(line) + "\n"); }

    // The next line (without its line feed), or none at end of stream or after `timeout`.
    std::optional<std::string> readLine(double timeout = kAnswerPatience) {
        MainLoop::shared().runUntil([&] { return pump(), hasLine() || closed_; }, timeout);
        pump();
        if (!hasLine()) return std::nullopt;
        const size_t end = buffer_.find('\n');
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

    // Whether the server closed the connection, with no byte left unread, within `timeout`.
    bool closedWithoutData(double timeout = kPatience) {
        MainLoop::shared().runUntil([&] { return pump(), closed_ || !buffer_.empty(); }, timeout);
        return closed_ && buffer_.empty();
    }
    bool isClosed(double timeout = kPatience) {
        MainLoop::shared().runUntil([&] { return pump(), closed_; }, timeout);
        return closed_;
    }
    std::string request(std::string_view line) {
        sendLine(line);
        return readLine().value_or("<no answer>");
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool hasLine() const { return buffer_.find('\n') != std::string::npos; }
    void pump() {
        char chunk[65536];
        while (!closed_ && fd_ >= 0) {
            const ssize_t count = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (count > 0) {
                buffer_.append(chunk, static_cast<size_t>(count));
                continue;
            }
            if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
            break;
        }
    }

    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace qarn::testing
