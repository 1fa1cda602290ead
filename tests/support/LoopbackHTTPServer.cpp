/*
 * Plays scripted HTTP responses to clients on the loopback interface, including slow, truncated,
 * stalled and reset ones. One thread accepts connections and gives each its own thread, which
 * reads a single request, records it, picks a response by path or from the fallback, sends it
 * piece by piece and closes. Routes, recorded requests and the thread list are guarded by mutex_,
 * while changed_ wakes tests blocked in waitFor(). Each poll also watches wakeFd_, through which
 * stop() interrupts waiting threads before joining them.
 */
#include "support/LoopbackHTTPServer.h"

#include "platform/HTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qarn::testing {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string trimmed(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
}

}  // namespace

std::optional<std::string> LoopbackHTTPServer::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // With a repeated header the first one received wins; the others remain visible in
        // `headers` and `headerLines`.
        if (HTTPClient::sameHeaderName(key, name)) return value;
    }
    return std::nullopt;
}

LoopbackHTTPServer::Response LoopbackHTTPServer::Response::text(int status, std::string body, std::string contentType) {
    Response r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.headers = {{"Content-Type", std::move(contentType)}};
    r.pieces = {{0, std::move(body)}};
    return r;
}

LoopbackHTTPServer::LoopbackHTTPServer() : LoopbackHTTPServer(0) {}

LoopbackHTTPServer::LoopbackHTTPServer(int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t length = sizeof address;
    // When the requested port was 0 the kernel has chosen one, and this is how url() learns it.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Must exist before the accept thread starts, as that thread polls it. Clients may connect
    // even earlier, since listen() already queues them.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() { stop(); }

std::string LoopbackHTTPServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHTTPServer::route(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

void LoopbackHTTPServer::setFallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<LoopbackHTTPServer::Request> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool LoopbackHTTPServer::waitFor(const std::function<bool()>& predicate, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        // The predicate runs without the lock so that it can call requests(), which takes the same
        // mutex. The lock must be held again on return, as wait_for expects.
        lock.unlock();
        const bool ok = predicate();
        lock.lock();
        return ok;
    });
}

void LoopbackHTTPServer::stop() {
    // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
    if (stopping_.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    // The order matters: once the accept thread has ended, no connection thread can be added after
    // the swap below. The eventfd is never read, so it stays readable and wakes every thread that
    // polls it, not just one.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connectionThreads_);
    }
    // Joined without mutex_, because a connection thread may still need it to record its request.
    // The descriptors are closed last, when no thread can be polling them.
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void LoopbackHTTPServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        const int now = ++active_;
        int peak = peak_.load();
        // A failed exchange reloads `peak`, so the loop ends once the stored maximum is at least
        // `now`.
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {}
        std::lock_guard lock(mutex_);
        connectionThreads_.emplace_back([this, fd] {
            serve(fd);
            --active_;
            ::close(fd);
            changed_.notify_all();
        });
        changed_.notify_all();
    }
}

void LoopbackHTTPServer::noteDisconnect() {
    ++disconnects_;
    changed_.notify_all();
}

// Waits on an open connection and returns true only when the time is up; false means the client
// left or the server is stopping, and the caller should give up. A negative time waits without
// limit, so it can only return false.
bool LoopbackHTTPServer::pause(int fd, double seconds, bool countDisconnect) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        // Rounded down to whole milliseconds: with less than one left the pause counts as over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const bool forever = seconds < 0;
        if (!forever && left <= 0) return true;
        pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, forever ? -1 : static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (stopping_ || fds[1].revents) return false;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            if (countDisconnect) noteDisconnect();
            return false;
        }
        if (fds[0].revents & POLLIN) {
            char scratch[512];
            // Bytes the client sends meanwhile are read and dropped; left in the socket they would
            // make poll return at once each time and the loop spin.
            const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                if (countDisconnect) noteDisconnect();
                return false;
            }
        }
    }
}

void LoopbackHTTPServer::serve(int fd) {
    std::string data;
    char chunk[16384];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (stopping_ || fds[1].revents) return;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        data.append(chunk, static_cast<std::size_t>(n));
        // Searches all data received so far, since the blank line may be split across two reads.
        headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos && data.size() > kMaxHeadBytes) return;
    }
    Request request;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headEnd) {
        // Always found, because the last header line ends where the blank line begins. For "GET
        // /a?x=1 HTTP/1.1" and "Host: h", headEnd is 28; after the second line lineStart is 30 and
        // the loop stops.
        std::size_t lineEnd = data.find("\r\n", lineStart);
        const std::string line = data.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) return;
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            const auto q = request.target.find('?');
            // For "/a?x=1" the path is "/a" and the query "x=1". Routes are looked up by path, so
            // the query does not affect the choice. Without a '?' the path is the whole target.
            request.path = request.target.substr(0, q);
            if (q != std::string::npos) request.query = request.target.substr(q + 1);
            continue;
        }
        request.headerLines.push_back(line);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    std::size_t contentLength = 0;
    if (auto length = request.header("Content-Length")) contentLength = std::stoul(*length);
    if (contentLength > kMaxBodyBytes) return;
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < contentLength) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        request.body.append(chunk, static_cast<std::size_t>(n));
    }
    // Drops bytes past the declared length; with no Content-Length the body ends up empty.
    request.body.resize(std::min(request.body.size(), contentLength));

    Response response;
    {
        // The request is recorded before any answer, so tests see it even if none is sent. The
        // fallback runs with the lock held and so must not call members that take it, such as
        // route() or requests(). The response is a copy, so sending needs no lock and a later
        // route() does not alter it.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        if (auto found = routes_.find(request.path); found != routes_.end()) response = found->second;
        else if (fallback_) response = fallback_(request);
        else response = Response::text(404, "not found");
    }
    if (response.neverAnswer) {
        pause(fd, -1);
        return;
    }
    if (response.delayBeforeHead > 0 && !pause(fd, response.delayBeforeHead)) return;

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.framing == Response::Framing::contentLength) {
        std::size_t total = 0;
        for (const Piece& p : response.pieces) total += p.bytes.size();
        // Pieces of 3 and 4 bytes give 7, but a declaredLength of 10 replaces that and leaves the
        // client waiting for 3 bytes that never come.
        head += "Content-Length: " + std::to_string(response.declaredLength.value_or(total)) + "\r\n";
    } else if (response.framing == Response::Framing::chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!sendAll(fd, head)) {
        noteDisconnect();
        return;
    }
    for (const Piece& piece : response.pieces) {
        // The gate is checked again every 10 ms, and the pause between checks notices a client
        // that leaves or a stopping server.
        while (piece.gate && !piece.gate->load())
            if (!pause(fd, 0.01)) return;
        if (piece.delayBefore > 0 && !pause(fd, piece.delayBefore)) return;
        // An empty chunk would mark the end of a chunked body. Skipping it here, after the waits,
        // lets an empty piece serve as a plain delay.
        if (piece.bytes.empty()) continue;
        std::string bytes = piece.bytes;
        if (response.framing == Response::Framing::chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            bytes = size + bytes + "\r\n";
        }
        if (!sendAll(fd, bytes)) {
            noteDisconnect();
            return;
        }
    }
    switch (response.ending) {
        case Response::Ending::normal:
            if (response.framing == Response::Framing::chunked) sendAll(fd, "0\r\n\r\n");
            ::shutdown(fd, SHUT_WR);
            // Let the client read to the end before the socket goes.
            pause(fd, 5, false);
            break;
        // No final chunk is sent, so a chunked body stays unfinished for as long as the client
        // waits.
        case Response::Ending::holdOpen: pause(fd, -1); break;
        case Response::Ending::reset: {
            // Lingering for zero seconds makes the close that follows serve() send a reset instead
            // of an orderly end.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
    }
}

}  // namespace qarn::testing
