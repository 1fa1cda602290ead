#include "agent/server/AgentSocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentSocketCleanup.h"
#include "foundation/L10n.h"
#include "platform/Files.h"
#include "platform/LineFramer.h"
#include "platform/SerialQueue.h"
#include "platform/SpinLock.h"
#include "platform/Thread.h"
#include "platform/ThreadSignals.h"
#include "platform/Unicode.h"
#include "platform/UnixSocketCalls.h"

namespace qarn {

namespace detail {

struct AgentSocketShared {
    std::mutex stateLock;  // never held across a blocking call
    int listenFD = -1;
    bool running = false;
    int activeConnections = 0;  // connection threads not yet finished
    int openConnections = 0;    // connections neither side has closed; the limit counts these
    // Each connection's descriptor, and whether it still counts as open. A descriptor leaves the
    // map before it is closed, so one found here under the lock is still the connection's.
    std::map<int, bool> connections;
    bool acceptPaused = false;  // too many threads: new connections wait in the backlog
    SpinLock handlerLock;       // guards onLine, which every line reads
    std::shared_ptr<const AgentSocketServer::LineHandler> onLine;
    double idleTimeout = 0;
    uint32_t servedUser = 0;  // the effective user whose processes may connect
    // The text a peer of another user is told (placeholders "owner" and "peer"), read at the start
    // on the main thread, where the language packs live.
    std::string strangerMessage;
    EventLoop* acceptLoop = nullptr;
    FdSource source;  // accept queue only
};

}  // namespace detail

namespace {

using AgentSocketShared = detail::AgentSocketShared;

// How long accepting pauses when the process is out of descriptors; the listener stays readable
// meanwhile, so retrying at once would spin.
constexpr double agentAcceptBackoffSeconds = 0.1;

// Malformed UTF-8 repaired with U+FFFD; carriage returns trimmed at both ends, nothing else.
std::string agentRequestText(std::string line) {
    if (!unicode::isValidUTF8(line)) {
        std::string repaired;
        repaired.reserve(line.size() + 8);
        for (size_t offset = 0; offset < line.size();) {
            const auto decoded = unicode::decodeUTF8(line, offset);
            if (decoded.length == 0) break;
            if (decoded.valid) repaired.append(line, offset, decoded.length);
            else unicode::appendUTF8(repaired, 0xFFFD);
            offset += decoded.length;
        }
        line = std::move(repaired);
    }
    size_t end = line.size();
    while (end > 0 && line[end - 1] == '\r') --end;
    size_t begin = 0;
    while (begin < end && line[begin] == '\r') ++begin;
    if (begin > 0 || end < line.size()) line = line.substr(begin, end - begin);
    return line;
}

enum class AgentSendOutcome { done, wouldBlock, failed };

// Sends from `offset` on without waiting for room; `offset` ends past the bytes the socket took.
AgentSendOutcome agentSendWithoutBlocking(int fd, std::string_view bytes, size_t& offset) {
    while (offset < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            offset += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return AgentSendOutcome::wouldBlock;
        return AgentSendOutcome::failed;
    }
    return AgentSendOutcome::done;
}

// One connection, between its thread, which reads and cuts the lines, and the threads that answer
// them. An answer is written by the thread that gives it, without blocking, so that a quick answer
// costs no hand-back to the connection thread; only what the socket cannot take at once goes to
// the connection thread, which writes it blocking. A line is handed on only once the answer before
// it is written in full, so answers keep the order of their lines and one answer at most is held.
// The lock is held for bookkeeping only, never across a system call: a replier that had to wait
// for it would cost a wake-up per request.
struct AgentConnectionChannel : std::enable_shared_from_this<AgentConnectionChannel> {
    AgentConnectionChannel(std::shared_ptr<AgentSocketShared> shared, int fd, int wakeFD, AgentPeer peer)
        : shared(std::move(shared)), fd(fd), wakeFD(wakeFD), peer(peer),
          session(std::make_shared<AgentConnectionSession>()) {}
    ~AgentConnectionChannel() { ::close(wakeFD); }
    AgentConnectionChannel(const AgentConnectionChannel&) = delete;
    AgentConnectionChannel& operator=(const AgentConnectionChannel&) = delete;

    const std::shared_ptr<AgentSocketShared> shared;
    const int fd;      // closed by the connection thread once `ended` and no other thread uses it
    const int wakeFD;  // an eventfd the connection thread polls while a line is busy
    const AgentPeer peer;
    const std::shared_ptr<AgentConnectionSession> session;

    SpinLock lock;                    // guards the members below
    bool ended = false;               // nothing more is written or handed on
    bool busy = false;                // a line is with the handler, or its answer is not written in full
    bool awaiting = false;            // the handler has not answered the latest line yet
    uint64_t ticket = 0;              // of the latest line handed on
    bool handingOn = false;           // a thread is calling the handler
    bool threadWaits = false;         // the connection thread waits to hear that the busy line is done
    int socketUsers = 0;              // other threads calling on the socket; taken only before `ended`
    std::optional<std::string> next;  // a line for the thread calling the handler to hand on next
    std::deque<std::string> queued;   // lines read while another was busy
    std::string unsent;               // the rest of an answer, for the connection thread to write

    void wakeThread() const { ::eventfd_write(wakeFD, 1); }

    // Connection thread: one line of the stream. False once the connection has ended.
    bool submit(std::string text) {
        {
            std::lock_guard<SpinLock> guard(lock);
            if (ended) return false;
            if (busy) {
                queued.push_back(std::move(text));
                return true;
            }
            busy = true;
            handingOn = true;
        }
        handOn(std::move(text));
        return true;
    }

    // The caller took `handingOn`: calls the handler with the line, then with each line an answer
    // given during the call left in `next`, so that synchronous answers never nest.
    void handOn(std::string text) {
        for (;;) {
            std::shared_ptr<const AgentSocketServer::LineHandler> handler;
            {
                std::lock_guard<SpinLock> guard(shared->handlerLock);
                handler = shared->onLine;
            }
            uint64_t issued = 0;
            {
                std::lock_guard<SpinLock> guard(lock);
                if (handler && !ended) {
                    issued = ++ticket;
                    awaiting = true;
                } else {
                    handingOn = false;
                }
            }
            if (issued == 0) {
                end();
                return;
            }
            (*handler)(std::move(text), session, peer, makeReply(issued));
            std::lock_guard<SpinLock> guard(lock);
            if (!next) {
                handingOn = false;
                return;
            }
            text = std::move(*next);
            next.reset();
        }
    }

    // Any thread, once per line (the reply guard sees to that).
    void complete(uint64_t answered, std::optional<std::string> answer) {
        {
            std::lock_guard<SpinLock> guard(lock);
            if (!awaiting || answered != ticket) return;
            awaiting = false;
            if (ended) return;
            if (answer) ++socketUsers;
        }
        if (!answer) {
            end();
            return;
        }
        answer->push_back('\n');
        size_t offset = 0;
        const AgentSendOutcome outcome = agentSendWithoutBlocking(fd, *answer, offset);
        std::unique_lock<SpinLock> guard(lock);
        --socketUsers;
        if (ended) {
            // The connection thread may be waiting for the socket to be free.
            const bool wake = threadWaits;
            guard.unlock();
            if (wake) wakeThread();
            return;
        }
        switch (outcome) {
            case AgentSendOutcome::done: answerWritten(guard); return;
            case AgentSendOutcome::wouldBlock:
                unsent = offset == 0 ? std::move(*answer) : answer->substr(offset);
                break;
            case AgentSendOutcome::failed: break;
        }
        guard.unlock();
        if (outcome == AgentSendOutcome::failed) end();
        else wakeThread();
    }

    // Under the lock, which it releases: the busy line's answer is written in full, and the next
    // queued line is handed on, here or by the thread calling the handler now.
    void answerWritten(std::unique_lock<SpinLock>& guard) {
        if (ended || queued.empty()) {
            busy = false;
            const bool wake = threadWaits;
            guard.unlock();
            if (wake) wakeThread();
            return;
        }
        std::string line = std::move(queued.front());
        queued.pop_front();
        const bool wake = threadWaits && queued.empty();  // it may read on
        const bool here = !handingOn;
        if (here) handingOn = true;
        else next = std::move(line);
        guard.unlock();
        if (wake) wakeThread();
        if (here) handOn(std::move(line));
    }

    // No more answers: the connection thread's read or poll returns, and it ends the connection.
    void end() {
        {
            std::lock_guard<SpinLock> guard(lock);
            if (ended) return;
            markEnded();
            ++socketUsers;
        }
        ::shutdown(fd, SHUT_RDWR);
        {
            std::lock_guard<SpinLock> guard(lock);
            --socketUsers;
        }
        wakeThread();
    }

    // Under the lock.
    void markEnded() {
        ended = true;
        busy = false;
        queued.clear();
        next.reset();
        unsent.clear();
    }

    AgentSocketServer::Reply makeReply(uint64_t issued);
};

// Answers the line with none when the last copy of its reply is dropped uncalled, so a handler
// that loses a line (a stopped main loop) ends the connection instead of hanging it; a second
// call is ignored.
struct AgentReplyGuard {
    std::shared_ptr<AgentConnectionChannel> channel;
    uint64_t ticket = 0;
    std::atomic<bool> called{false};

    AgentReplyGuard(std::shared_ptr<AgentConnectionChannel> channel, uint64_t ticket)
        : channel(std::move(channel)), ticket(ticket) {}
    AgentReplyGuard(const AgentReplyGuard&) = delete;
    AgentReplyGuard& operator=(const AgentReplyGuard&) = delete;
    void complete(std::optional<std::string> answer) {
        if (!called.exchange(true)) channel->complete(ticket, std::move(answer));
    }
    ~AgentReplyGuard() { complete(std::nullopt); }
};

AgentSocketServer::Reply AgentConnectionChannel::makeReply(uint64_t issued) {
    auto guard = std::make_shared<AgentReplyGuard>(shared_from_this(), issued);
    return [guard = std::move(guard)](std::optional<std::string> answer) { guard->complete(std::move(answer)); };
}

// The connection thread's loop. It reads with a plain blocking read while no line is busy; while
// one is, it polls the socket together with its wake-up, which another thread signals to hand it
// an answer the socket could not take at once, or when the thread asked to hear that the busy line
// is done (before an unauthenticated read, at the end of the stream, before an error line, while
// read-ahead lines wait, and before the socket closes).
class AgentConnectionReader {
public:
    AgentConnectionReader(std::shared_ptr<AgentConnectionChannel> channel, double idleTimeout)
        : channel_(std::move(channel)), idleArmed_(idleTimeout > 0), framer_(AgentSocketServer::maxLineBytes),
          chunk_(AgentSocketServer::readChunkBytes, '\0') {}

    // Returns once the socket may be closed.
    void run() {
        while (step()) {}
        AgentConnectionChannel& channel = *channel_;
        for (;;) {
            {
                std::lock_guard<SpinLock> guard(channel.lock);
                if (!channel.ended) channel.markEnded();
                channel.threadWaits = channel.socketUsers > 0;
                if (!channel.threadWaits) return;
            }
            awaitWake();
        }
    }

private:
    enum class Wait { read, socketOrWake, wake };

    bool step() {
        AgentConnectionChannel& channel = *channel_;
        Wait wait = Wait::read;
        std::string rest;
        {
            std::lock_guard<SpinLock> guard(channel.lock);
            if (channel.ended) return false;
            if (!channel.unsent.empty()) {
                rest.swap(channel.unsent);
            } else if (!channel.busy) {
                channel.threadWaits = false;
                if (endOfStream_) return false;  // every line answered
                wait = Wait::read;
            } else if (endOfStream_ || idleArmed_ || !channel.queued.empty()) {
                channel.threadWaits = true;
                wait = Wait::wake;
            } else {
                channel.threadWaits = false;
                wait = Wait::socketOrWake;
            }
        }
        if (!rest.empty()) return writeRest(rest);
        if (wait == Wait::read) return readBlocking();
        if (wait == Wait::wake && endOfStream_ && !hungUp_) {
            // A client that only stopped sending still hears its answers; one that closed the
            // connection hears nothing, and its session is told so (the method decides what of its
            // request it leaves undone).
            pollfd entries[2] = {{channel.wakeFD, POLLIN, 0}, {channel.fd, 0, 0}};
            if (::poll(entries, 2, -1) < 0) return errno == EINTR;
            if (entries[0].revents) clearWake();
            if (entries[1].revents & (POLLHUP | POLLERR)) {
                hungUp_ = true;
                channel.session->closed.cancel();
            }
            return true;
        }
        if (wait == Wait::wake) {
            awaitWake();
            return true;
        }
        pollfd entries[2] = {{channel.wakeFD, POLLIN, 0}, {channel.fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) return errno == EINTR;
        if (entries[0].revents) clearWake();
        if (!entries[1].revents) return true;
        const ssize_t count = ::recv(channel.fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
        if (count < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        return received(static_cast<size_t>(count));
    }

    void awaitWake() {
        pollfd entry{channel_->wakeFD, POLLIN, 0};
        if (::poll(&entry, 1, -1) > 0) clearWake();
    }
    void clearWake() {
        eventfd_t value;
        ::eventfd_read(channel_->wakeFD, &value);
    }

    bool readBlocking() {
        AgentConnectionChannel& channel = *channel_;
        if (idleArmed_ && channel.session->isAuthenticated()) {
            unixsocket::setReceiveTimeout(channel.fd, 0);
            idleArmed_ = false;
        }
        const ssize_t count = ::read(channel.fd, chunk_.data(), chunk_.size());
        if (count < 0) {
            if (errno == EINTR) return true;
            // The idle time-out of an unauthenticated connection, or a failed read: the end.
            return false;
        }
        return received(static_cast<size_t>(count));
    }

    bool received(size_t count) {
        if (count == 0) {
            endOfStream_ = true;  // lines already read are still answered
            return true;
        }
        framer_.append(std::string_view(chunk_.data(), count));
        for (;;) {
            const LineFramer::Status status = framer_.next(line_);
            if (status == LineFramer::Status::needMore) return true;
            if (status == LineFramer::Status::lineTooLong) {
                endWithError("Request line exceeds " + std::to_string(AgentSocketServer::maxLineBytes) + " bytes.");
                return false;
            }
            if (status == LineFramer::Status::overflow) {
                endWithError("Request line too large.");
                return false;
            }
            if (line_.empty()) continue;
            if (!channel_->submit(agentRequestText(std::move(line_)))) return false;
            line_.clear();
        }
    }

    bool writeRest(const std::string& rest) {
        AgentConnectionChannel& channel = *channel_;
        if (!unixsocket::sendAll(channel.fd, rest)) {
            channel.end();
            return false;
        }
        std::unique_lock<SpinLock> guard(channel.lock);
        if (channel.ended) return false;
        channel.answerWritten(guard);
        return true;
    }

    // The lines before the bad one are answered first; then the error line ends the connection.
    void endWithError(const std::string& message) {
        AgentConnectionChannel& channel = *channel_;
        for (;;) {
            std::string rest;
            {
                std::lock_guard<SpinLock> guard(channel.lock);
                if (channel.ended) return;
                if (!channel.busy && channel.socketUsers == 0) {
                    channel.markEnded();
                    channel.threadWaits = false;
                    break;
                }
                rest.swap(channel.unsent);
                channel.threadWaits = rest.empty();
            }
            if (!rest.empty()) {
                if (!writeRest(rest)) return;
                continue;
            }
            awaitWake();
        }
        unixsocket::sendAll(
            channel.fd, AgentSocketServer::errorLine(std::nullopt, AgentAPIErrorCode::invalidRequest, message) + "\n");
    }

    std::shared_ptr<AgentConnectionChannel> channel_;
    bool idleArmed_;
    bool endOfStream_ = false;
    bool hungUp_ = false;
    LineFramer framer_;
    std::string chunk_;
    std::string line_;
};

void agentServeConnection(const std::shared_ptr<AgentSocketShared>& shared, int fd, AgentPeer peer,
                          double idleTimeout) {
    const int wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFD < 0) return;
    AgentConnectionReader(std::make_shared<AgentConnectionChannel>(shared, fd, wakeFD, peer), idleTimeout).run();
}

void agentWatchListener(const std::shared_ptr<AgentSocketShared>& shared);

// Under `stateLock`: a connection whose peer has closed its end (or that this side shut down)
// no longer counts as open, though its thread may still be finishing the line in flight. A client
// that closes and at once connects again is counted once, not twice until the old thread ends.
void agentSweepClosedLocked(AgentSocketShared& shared) {
    std::vector<pollfd> entries;
    entries.reserve(shared.connections.size());
    for (const auto& [fd, open] : shared.connections)
        if (open) entries.push_back({fd, 0, 0});
    if (entries.empty() || ::poll(entries.data(), entries.size(), 0) <= 0) return;
    for (const pollfd& entry : entries) {
        // A Unix stream socket reports hang-up only once both directions are shut: a peer that only
        // stopped writing still waits for its answers.
        if (!(entry.revents & (POLLHUP | POLLERR))) continue;
        shared.connections[entry.fd] = false;
        --shared.openConnections;
    }
}

void agentFinishConnection(const std::shared_ptr<AgentSocketShared>& shared, int fd) {
    {
        // Out of the map before the close, so a disconnect never shuts down a reused descriptor.
        std::lock_guard<std::mutex> guard(shared->stateLock);
        const auto found = shared->connections.find(fd);
        if (found != shared->connections.end()) {
            if (found->second) --shared->openConnections;
            shared->connections.erase(found);
        }
        if (shared->activeConnections > 0) --shared->activeConnections;
        // Posted under the lock: while `running` holds, the accept queue exists.
        if (shared->acceptPaused && shared->running &&
            shared->activeConnections < AgentSocketServer::maxConnectionThreads) {
            shared->acceptPaused = false;
            std::weak_ptr<AgentSocketShared> weak = shared;
            shared->acceptLoop->post([weak] {
                if (auto strong = weak.lock()) agentWatchListener(strong);
            });
        }
    }
    ::close(fd);
}

void agentStartConnection(const std::shared_ptr<AgentSocketShared>& shared, int fd, AgentPeer peer) {
    const double idleTimeout = shared->idleTimeout;
    try {
        Thread thread(
            "qarn.agent.conn",
            [shared, fd, peer, idleTimeout] {
                blockAsyncSignalsOnCurrentThread();
                agentServeConnection(shared, fd, peer, idleTimeout);
                agentFinishConnection(shared, fd);
            },
            AgentSocketServer::connectionStackSize);
        thread.detach();
    } catch (const ThreadError&) {
        agentFinishConnection(shared, fd);
    }
}

// A peer of another user is refused, but told why in the protocol's error form before the close:
// a client would otherwise take the silence for a server whose connections are all taken. The
// line is tiny and the socket fresh, so it goes without waiting or is dropped.
void agentTellStranger(AgentSocketShared& shared, int fd, uint32_t peerUser) {
    std::string message;
    uint32_t servedUser;
    {
        std::lock_guard<std::mutex> guard(shared.stateLock);
        message = shared.strangerMessage;
        servedUser = shared.servedUser;
    }
    message = L10n::interpolate(message, {{"owner", std::to_string(servedUser)}, {"peer", std::to_string(peerUser)}});
    const std::string line = AgentSocketServer::errorLine(std::nullopt, AgentAPIErrorCode::unauthorized, message) +
                             "\n";
    size_t offset = 0;
    agentSendWithoutBlocking(fd, line, offset);
}

void agentAcceptPending(const std::shared_ptr<AgentSocketShared>& shared) {
    for (;;) {
        int listenFD;
        bool paused;
        {
            std::lock_guard<std::mutex> guard(shared->stateLock);
            if (!shared->running || shared->listenFD < 0) return;
            // Closed connections still finishing their lines hold every thread: new ones wait in
            // the backlog until one ends, which watches the listener again.
            paused = shared->activeConnections >= AgentSocketServer::maxConnectionThreads;
            shared->acceptPaused = paused;
            listenFD = shared->listenFD;
        }
        if (paused) {
            shared->source.remove();
            shared->source = FdSource();
            return;
        }
        const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                shared->source.remove();
                shared->source = FdSource();
                std::weak_ptr<AgentSocketShared> weak = shared;
                shared->acceptLoop->postAfter(agentAcceptBackoffSeconds, [weak] {
                    if (auto strong = weak.lock()) agentWatchListener(strong);
                });
            }
            return;  // EAGAIN: drained
        }
        const auto credentials = unixsocket::peerCredentials(fd);
        if (!credentials) {
            ::close(fd);
            continue;
        }
        if (credentials->uid != shared->servedUser) {
            agentTellStranger(*shared, fd, credentials->uid);
            ::close(fd);
            continue;
        }
        if (shared->idleTimeout > 0) unixsocket::setReceiveTimeout(fd, shared->idleTimeout);
        {
            std::lock_guard<std::mutex> guard(shared->stateLock);
            if (shared->openConnections >= AgentSocketServer::maxConnections) agentSweepClosedLocked(*shared);
            if (shared->openConnections >= AgentSocketServer::maxConnections) {
                ::close(fd);
                continue;
            }
            ++shared->activeConnections;
            ++shared->openConnections;
            shared->connections.emplace(fd, true);
        }
        agentStartConnection(shared, fd, AgentPeer{credentials->uid, credentials->gid});
    }
}

// On the accept queue: (re)installs the readiness watch while the server listens.
void agentWatchListener(const std::shared_ptr<AgentSocketShared>& shared) {
    int listenFD;
    {
        std::lock_guard<std::mutex> guard(shared->stateLock);
        if (!shared->running || shared->listenFD < 0) return;
        listenFD = shared->listenFD;
    }
    shared->source.remove();
    std::weak_ptr<AgentSocketShared> weak = shared;
    shared->source = shared->acceptLoop->addReadSource(listenFD, [weak] {
        if (auto strong = weak.lock()) agentAcceptPending(strong);
    });
}

}  // namespace

AgentSocketServer::AgentSocketServer(std::string path, double unauthenticatedIdleTimeout)
    : path_(std::move(path)), idleTimeout_(unauthenticatedIdleTimeout), shared_(std::make_shared<AgentSocketShared>()),
      acceptQueue_(std::make_unique<SerialQueue>("qarn.agent.accept")) {
    shared_->idleTimeout = unauthenticatedIdleTimeout;
    shared_->servedUser = static_cast<uint32_t>(::geteuid());
    shared_->acceptLoop = &acceptQueue_->loop();
}

void AgentSocketServer::setServedUser(uint32_t uid) {
    std::lock_guard<std::mutex> guard(shared_->stateLock);
    shared_->servedUser = uid;
}

std::shared_ptr<AgentSocketServer> AgentSocketServer::create(std::string path, double unauthenticatedIdleTimeout) {
    return std::shared_ptr<AgentSocketServer>(new AgentSocketServer(std::move(path), unauthenticatedIdleTimeout));
}

AgentSocketServer::~AgentSocketServer() {
    stop();
    setOnLine(nullptr);
    disconnectAll();
    acceptQueue_.reset();  // joins the accept thread
}

void AgentSocketServer::setOnLine(LineHandler handler) {
    std::shared_ptr<const LineHandler> installed;
    if (handler) installed = std::make_shared<const LineHandler>(std::move(handler));
    {
        std::lock_guard<SpinLock> guard(shared_->handlerLock);
        installed.swap(shared_->onLine);
    }
    // The replaced handler is released here, outside the lock (a line in progress may still hold it).
}

bool AgentSocketServer::isRunning() const {
    std::lock_guard<std::mutex> guard(shared_->stateLock);
    return shared_->running;
}

int AgentSocketServer::activeConnections() const {
    std::lock_guard<std::mutex> guard(shared_->stateLock);
    return shared_->activeConnections;
}

void AgentSocketServer::start() {
    if (isRunning()) throw AgentSocketError::alreadyRunning();
    if (path_.size() > unixsocket::maxPathBytes()) throw AgentSocketError::pathTooLong();

    const std::filesystem::path file(path_);
    if (file.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) throw FileError(file.parent_path(), "Could not create", error.value());
    }

    // A socket file is stale only when nobody answers on it; a live host keeps its socket.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) throw AgentSocketError::pathOccupied();
        if (unixsocket::hasListener(path_)) throw AgentSocketError::inUseByAnotherProcess();
        ::unlink(path_.c_str());
    } else if (errno != ENOENT) {
        throw AgentSocketError::pathOccupied();
    }

    {
        std::string message = L10n::shared().t(strangerMessageKey);
        std::lock_guard<std::mutex> guard(shared_->stateLock);
        shared_->strangerMessage = std::move(message);
    }
    const int fd = unixsocket::openStreamSocket();
    if (fd < 0) throw AgentSocketError::socketFailed(errno);
    // Until the chmod below the file has the umask's bits; the peer check refuses other users meanwhile.
    if (!unixsocket::bindTo(fd, path_)) {
        const int code = errno;
        ::close(fd);
        throw AgentSocketError::bindFailed(code);
    }
    if (::chmod(path_.c_str(), 0600) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        throw AgentSocketError::chmodFailed(code);
    }
    if (::listen(fd, listenBacklog) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        throw AgentSocketError::listenFailed(code);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> guard(shared_->stateLock);
        shared_->listenFD = fd;
        shared_->running = true;
        shared_->acceptPaused = false;
    }
    auto shared = shared_;
    acceptQueue_->invoke([shared] { agentWatchListener(shared); });
    AgentSocketCleanup::registerPath(path_);
}

void AgentSocketServer::stop() {
    int fd;
    bool wasRunning;
    {
        std::lock_guard<std::mutex> guard(shared_->stateLock);
        wasRunning = shared_->running;
        fd = shared_->listenFD;
        shared_->running = false;
        shared_->listenFD = -1;
    }
    if (!wasRunning) return;
    // On the accept queue, so no accept is running on the descriptor while it closes.
    auto shared = shared_;
    acceptQueue_->invoke([shared, fd] {
        shared->source.remove();
        shared->source = FdSource();
        if (fd >= 0) ::close(fd);
    });
    if (unixsocket::isSocketFile(path_)) ::unlink(path_.c_str());
    AgentSocketCleanup::unregisterPath(path_);
}

void AgentSocketServer::disconnectAll() {
    std::lock_guard<std::mutex> guard(shared_->stateLock);
    for (const auto& entry : shared_->connections) ::shutdown(entry.first, SHUT_RDWR);
}

const std::string& AgentSocketServer::encodingFailedLine() {
    static const std::string line =
        "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,\"message\":\"encoding failed\"}}";
    return line;
}

std::string AgentSocketServer::errorLine(const std::optional<AgentJSONValue>& id, AgentAPIErrorCode code,
                                         const std::string& message) {
    try {
        AgentRPCErrorObject error(
            rawValue(code), message,
            AgentJSONValue::object({{"reason", AgentJSONValue::string(std::string(reason(code)))}}));
        return AgentRPCResponse::failure(id, std::move(error)).encodedLine();
    } catch (const std::exception&) {
        return encodingFailedLine();
    }
}

}  // namespace qarn
