#include "agent/server/AgentSocketServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>

#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentSocketCleanup.h"
#include "platform/Files.h"
#include "platform/LineFramer.h"
#include "platform/SerialQueue.h"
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
    int activeConnections = 0;
    std::set<int> connectionFDs;
    AgentSocketServer::LineHandler onLine;
    double idleTimeout = 0;
    EventLoop* acceptLoop = nullptr;
    FdSource source;  // accept queue only
};

}  // namespace detail

namespace {

using AgentSocketShared = detail::AgentSocketShared;

// How long accepting pauses when the process is out of descriptors; the listener stays readable
// meanwhile, so retrying at once would spin.
constexpr double agentAcceptBackoffSeconds = 0.1;

// The answer to the line a connection has in flight, handed from whichever thread replies to the
// connection's thread. One per connection, reused for each of its lines (a connection has one line
// in flight at a time). The connection thread spins briefly before it sleeps, so that a quick
// answer costs the replier no wake-up; only a sleeping connection thread is woken, and only that one.
struct AgentReplyHandoff {
    // Long enough for the main loop to answer a small request; short enough not to matter when
    // the answer takes longer.
    static constexpr std::chrono::microseconds spinLimit{50};

    std::atomic<uint64_t> answered{0};  // the ticket of the latest answered line
    std::atomic<bool> sleeping{false};
    std::mutex lock;
    std::condition_variable ready;
    std::optional<std::string> answer;  // written before `answered` takes its ticket
    uint64_t issued = 0;                // connection thread only

    // Once per ticket (the reply guard sees to that).
    void complete(uint64_t ticket, std::optional<std::string> value) {
        answer = std::move(value);
        answered.store(ticket, std::memory_order_seq_cst);
        // Pairs with the sleeper's store of `sleeping` and load of `answered` (both sequentially
        // consistent): either it sees the ticket before it sleeps, or this sees it sleeping.
        // Taking the lock waits until the sleeper is in its wait (or has not yet looked), so the
        // notification cannot fall between look and wait; notifying after releasing it spares the
        // woken thread a second sleep on the lock, and the replier a second wake-up.
        if (sleeping.load(std::memory_order_seq_cst)) {
            { std::lock_guard<std::mutex> guard(lock); }
            ready.notify_one();
        }
    }

    std::optional<std::string> await(uint64_t ticket) {
        if (!arrivesWhileSpinning(ticket)) {
            std::unique_lock<std::mutex> guard(lock);
            sleeping.store(true, std::memory_order_seq_cst);
            while (answered.load(std::memory_order_seq_cst) != ticket) ready.wait(guard);
            sleeping.store(false, std::memory_order_relaxed);
        }
        return std::move(answer);
    }

private:
    bool arrivesWhileSpinning(uint64_t ticket) {
        const auto deadline = std::chrono::steady_clock::now() + spinLimit;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (answered.load(std::memory_order_acquire) == ticket) return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
    }
};

// Answers the ticket with none when the last copy of a reply is dropped uncalled, so a handler
// that loses a line (a stopped main loop) ends the connection instead of hanging it; a second
// call is ignored.
struct AgentReplyGuard {
    std::shared_ptr<AgentReplyHandoff> handoff;
    uint64_t ticket = 0;
    std::atomic<bool> called{false};

    AgentReplyGuard(std::shared_ptr<AgentReplyHandoff> handoff, uint64_t ticket)
        : handoff(std::move(handoff)), ticket(ticket) {}
    AgentReplyGuard(const AgentReplyGuard&) = delete;
    AgentReplyGuard& operator=(const AgentReplyGuard&) = delete;
    void complete(std::optional<std::string> answer) {
        if (!called.exchange(true)) handoff->complete(ticket, std::move(answer));
    }
    ~AgentReplyGuard() { complete(std::nullopt); }
};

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

std::optional<std::string> agentDispatchLine(AgentSocketShared& shared, std::string text,
                                             const std::shared_ptr<AgentConnectionSession>& session, AgentPeer peer,
                                             const std::shared_ptr<AgentReplyHandoff>& handoff) {
    AgentSocketServer::LineHandler handler;
    {
        std::lock_guard<std::mutex> guard(shared.stateLock);
        handler = shared.onLine;
    }
    if (!handler) return std::nullopt;
    const uint64_t ticket = ++handoff->issued;
    {
        auto guard = std::make_shared<AgentReplyGuard>(handoff, ticket);
        AgentSocketServer::Reply reply = [guard = std::move(guard)](std::optional<std::string> answer) {
            guard->complete(std::move(answer));
        };
        handler(std::move(text), session, peer, std::move(reply));
    }
    return handoff->await(ticket);
}

void agentServeConnection(AgentSocketShared& shared, int fd, AgentPeer peer, double idleTimeout) {
    auto session = std::make_shared<AgentConnectionSession>();
    auto handoff = std::make_shared<AgentReplyHandoff>();
    LineFramer framer(AgentSocketServer::maxLineBytes);
    std::string chunk(AgentSocketServer::readChunkBytes, '\0');
    std::string line;
    bool idleArmed = idleTimeout > 0;
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        framer.append(std::string_view(chunk.data(), static_cast<size_t>(count)));
        for (;;) {
            const LineFramer::Status status = framer.next(line);
            if (status == LineFramer::Status::needMore) break;
            if (status == LineFramer::Status::lineTooLong) {
                unixsocket::sendAll(
                    fd, AgentSocketServer::errorLine(
                            std::nullopt, AgentAPIErrorCode::invalidRequest,
                            "Request line exceeds " + std::to_string(AgentSocketServer::maxLineBytes) + " bytes.") +
                            "\n");
                return;
            }
            if (status == LineFramer::Status::overflow) {
                unixsocket::sendAll(fd, AgentSocketServer::errorLine(std::nullopt, AgentAPIErrorCode::invalidRequest,
                                                                     "Request line too large.") +
                                            "\n");
                return;
            }
            if (line.empty()) continue;
            std::optional<std::string> answer = agentDispatchLine(shared, agentRequestText(std::move(line)), session,
                                                                  peer, handoff);
            line.clear();
            if (!answer) return;
            if (idleArmed && session->isAuthenticated()) {
                unixsocket::setReceiveTimeout(fd, 0);
                idleArmed = false;
            }
            answer->push_back('\n');
            if (!unixsocket::sendAll(fd, *answer)) return;
        }
    }
}

void agentFinishConnection(AgentSocketShared& shared, int fd) {
    {
        // Out of the set before the close, so a disconnect never shuts down a reused descriptor.
        std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.connectionFDs.erase(fd);
        if (shared.activeConnections > 0) --shared.activeConnections;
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
                agentServeConnection(*shared, fd, peer, idleTimeout);
                agentFinishConnection(*shared, fd);
            },
            AgentSocketServer::connectionStackSize);
        thread.detach();
    } catch (const ThreadError&) {
        agentFinishConnection(*shared, fd);
    }
}

void agentWatchListener(const std::shared_ptr<AgentSocketShared>& shared);

void agentAcceptPending(const std::shared_ptr<AgentSocketShared>& shared) {
    for (;;) {
        int listenFD;
        {
            std::lock_guard<std::mutex> guard(shared->stateLock);
            if (!shared->running || shared->listenFD < 0) return;
            listenFD = shared->listenFD;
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
        if (!credentials || credentials->uid != static_cast<uint32_t>(::geteuid())) {
            ::close(fd);
            continue;
        }
        if (shared->idleTimeout > 0) unixsocket::setReceiveTimeout(fd, shared->idleTimeout);
        {
            std::lock_guard<std::mutex> guard(shared->stateLock);
            if (shared->activeConnections >= AgentSocketServer::maxConnections) {
                ::close(fd);
                continue;
            }
            ++shared->activeConnections;
            shared->connectionFDs.insert(fd);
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
    shared_->acceptLoop = &acceptQueue_->loop();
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
    std::lock_guard<std::mutex> guard(shared_->stateLock);
    shared_->onLine = std::move(handler);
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
    for (int fd : shared_->connectionFDs) ::shutdown(fd, SHUT_RDWR);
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
