/*
 * Listens on a Unix socket, records each newline-ended request and answers it through a handler
 * that tests can replace. One background thread runs serve() and is alone in touching the
 * connections. Other threads leave their wishes under lock_ and write to a pipe, which wakes the
 * poll. Requests, counters and the handler are shared under lock_, and changed_ tells waiting
 * tests to check them again.
 */
#include "support/FakeAgentServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "agent/protocol/AgentRPCErrorObject.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/protocol/AgentRPCResponse.h"

namespace qarn::testing {

namespace {

std::chrono::steady_clock::duration fakeServerSeconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

FakeAgentServer::Reply FakeAgentServer::Reply::result(const Request& request, const AgentJSONValue& result) {
    return line(AgentRPCResponse::success(request.id, result).encodedLine());
}

FakeAgentServer::Reply FakeAgentServer::Reply::error(const Request& request, int64_t code, const std::string& message,
                                                     std::optional<AgentJSONValue> data) {
    return line(
        AgentRPCResponse::failure(request.id, AgentRPCErrorObject(code, message, std::move(data))).encodedLine());
}

// Names the method in the result, so a test without its own handler can still tell which request
// was answered.
FakeAgentServer::Reply FakeAgentServer::defaultReply(const Request& request) {
    if (request.method == "authenticate")
        return Reply::result(request, AgentJSONValue::object({{"client", AgentJSONValue::string("test")}}));
    return Reply::result(request, AgentJSONValue::object({{"method", AgentJSONValue::string(request.method)}}));
}

FakeAgentServer::FakeAgentServer(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)), handler_(defaultReply) {
    int error = 0;
    listener_ = UnixSocket::listening(socketPath_.string(), 16, error);
    if (!listener_.isOpen()) throw std::runtime_error("cannot listen at " + socketPath_.string());
    int fds[2];
    // Non-blocking on both ends: serve() can read until the pipe is empty, and wake() never stalls
    // on a full one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    // Started last, because serve() uses the listener and the pipe from its first pass. The socket
    // is already listening, so clients may connect once the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

FakeAgentServer::~FakeAgentServer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    // The flag is set before the byte is written, so the pass that this wakes sees it.
    wake();
    // The pipe may be closed only after the join, since serve() polls it until it returns.
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
}

// A request already being answered keeps the handler it copied; later ones get the new one.
void FakeAgentServer::setHandler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

std::vector<FakeAgentServer::Request> FakeAgentServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// Works on the copy that requests() makes under the lock, and puts back the newline that
// handleLines cut off.
std::vector<std::string> FakeAgentServer::lines() const {
    std::vector<std::string> out;
    for (const Request& request : requests()) out.push_back(request.line + "\n");
    return out;
}

std::vector<std::string> FakeAgentServer::methods() const {
    std::vector<std::string> out;
    for (const Request& request : requests()) out.push_back(request.method);
    return out;
}

int FakeAgentServer::connectionCount() const {
    std::lock_guard guard(lock_);
    return accepted_;
}

int FakeAgentServer::closedByPeerCount() const {
    std::lock_guard guard(lock_);
    return closedByPeer_;
}

// The count covers all requests since the start, so lines that came before the call are included.
// Returns false on timeout.
bool FakeAgentServer::waitForLines(std::size_t count, double timeoutSeconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, fakeServerSeconds(timeoutSeconds), [&] { return requests_.size() >= count; });
}

bool FakeAgentServer::waitForClosedByPeer(int count, double timeoutSeconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, fakeServerSeconds(timeoutSeconds), [&] { return closedByPeer_ >= count; });
}

// Returns once serve() has closed the connections. Tickets let callers share a pass: with tickets
// 1 and 2 waiting, one drop sets dropsDone_ to 2 and frees both. A handler must not call this, as
// it runs on the serving thread and would wait for itself.
void FakeAgentServer::dropConnections() {
    std::unique_lock guard(lock_);
    const uint64_t ticket = ++dropRequests_;
    guard.unlock();
    wake();
    guard.lock();
    changed_.wait(guard, [&] { return dropsDone_ >= ticket; });
}

void FakeAgentServer::wake() {
    const char byte = 1;
    // A failed write to a full pipe does no harm: the unread bytes already make poll return.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
}

void FakeAgentServer::serve() {
    int nextNumber = 1;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        // Connection i is watched at fds[i + 2], after the pipe and the listener; the loops below
        // rely on this.
        for (const Connection& c : connections_) fds.push_back({c.socket.fd(), POLLIN, 0});
        // Waits without a timeout. After a failure, such as an interrupting signal, the list is
        // built again.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;

        if (fds[0].revents) {
            char sink[64];
            // Empties the pipe, since a byte left behind would make the next poll return at once.
            while (::read(wakeRead_, sink, sizeof sink) > 0) {}
            std::lock_guard guard(lock_);
            if (stopping_) return;
            if (dropsDone_ < dropRequests_) {
                connections_.clear();
                dropsDone_ = dropRequests_;
                changed_.notify_all();
            }
        }
        // Sockets that the drop above closed are not looked at again in this pass.
        const std::size_t watched = fds.size() - 2;
        // A client waiting to be accepted is not lost, as poll reports it again in the next pass.
        if (connections_.size() < watched) continue;

        std::vector<bool> keep(connections_.size(), true);
        for (std::size_t i = 0; i < watched; ++i) {
            if (!fds[i + 2].revents) continue;
            Connection& connection = connections_[i];
            char chunk[65536];
            int error = 0;
            const ssize_t n = connection.socket.receive(chunk, sizeof chunk, error);
            // Covers both end of stream and a read error. Connections closed by dropConnections or
            // by a close reply are not counted here.
            if (n <= 0) {
                keep[i] = false;
                std::lock_guard guard(lock_);
                ++closedByPeer_;
                changed_.notify_all();
                continue;
            }
            connection.buffer.append(chunk, static_cast<std::size_t>(n));
            keep[i] = handleLines(connection);
        }
        // Erases from the back so that the indexes still to be visited keep matching keep.
        for (std::size_t i = connections_.size(); i-- > 0;)
            if (!keep[i]) connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));

        // Accepting comes after the reads and the erasing, because a connection added earlier
        // would have no entry in fds or keep.
        if (fds[1].revents) {
            int error = 0;
            UnixSocket accepted = listener_.accept(error);
            if (accepted.isOpen()) {
                connections_.push_back(Connection{std::move(accepted), nextNumber++, {}});
                std::lock_guard guard(lock_);
                ++accepted_;
                changed_.notify_all();
            }
        }
    }
}

// A read may bring several lines or part of one: from "A\nB", A is answered and B stays in the
// buffer until its newline comes. Returns false when the connection is to be closed.
bool FakeAgentServer::handleLines(Connection& connection) {
    for (;;) {
        const std::size_t end = connection.buffer.find('\n');
        if (end == std::string::npos) return true;
        Request request;
        request.connection = connection.number;
        request.line = connection.buffer.substr(0, end);
        connection.buffer.erase(0, end + 1);
        // A line that cannot be decoded is still recorded and passed to the handler, with method,
        // id and params as a new Request has them.
        try {
            const AgentRPCRequest parsed = AgentRPCRequest::decode(request.line);
            request.method = parsed.method;
            request.id = parsed.id;
            request.params = parsed.params;
        } catch (const std::exception&) {}
        Handler handler;
        {
            std::lock_guard guard(lock_);
            // Recorded before the reply goes out, so a client that has its answer finds the
            // request in requests().
            requests_.push_back(request);
            // The copy lets the handler run without lock_, so it may itself call requests() or
            // setHandler().
            handler = handler_;
            changed_.notify_all();
        }
        const Reply reply = handler(request);
        switch (reply.kind) {
            case Reply::Kind::bytes:
                // A peer that already left makes this fail; the next read notices.
                connection.socket.sendAll(reply.bytes);
                break;
            // Lines still in the buffer are dropped with the connection.
            case Reply::Kind::close: return false;
            case Reply::Kind::none: break;
        }
    }
}

}  // namespace qarn::testing
