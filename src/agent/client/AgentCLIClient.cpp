/*
 * Speaks newline-terminated JSON-RPC to a running Qarn host over a Unix socket, with one shared
 * State doing the work behind a thin client object. A request signs in first (connect, then send
 * the token), writes one line and reads one line back; a failure in transit closes the socket, so
 * the next request starts on a fresh one. Blocking calls, pool workers and the heartbeat timer
 * enter through State::call or State::heartbeatTick, which take the lock that the helpers beneath
 * them rely on. The kind of an AgentCLIError decides whether a request is sent again.
 */
#include "agent/client/AgentCLIClient.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "platform/MonotonicClock.h"
#include "platform/SerialQueue.h"
#include "platform/UnixSocket.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace {

std::string agentClientErrnoText(const char* call, int error) {
    return std::string(call) + "() failed (errno " + std::to_string(error) + ").";
}

// A blocking socket with a send or receive time-out reports the elapsed time as one of these two
// codes.
bool isAgentClientTimeout(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::string noFreeConnectionText() {
    return "Qarn closed the connection without answering: it serves at most " +
           std::to_string(AgentAPIProtocolInfo::maxConcurrentConnections) +
           " connections at once and all are taken. A connection that has not authenticated is closed after " +
           std::to_string(AgentAPIProtocolInfo::unauthenticatedIdleSeconds) +
           " seconds of silence; one that has stays open until its client ends it (each running MCP client keeps "
           "one through qarn-mcp). Close a client you do not need and try again.";
}

// What becomes of a request whose answer did not come in time. The client closes the connection,
// and Qarn runs no request whose client has gone before it began (a write waiting behind another,
// such as an export): sending it again cannot do it twice. One that had begun may still complete,
// and an export whose render has begun goes on to place its files.
std::string whatBecomesOf(std::string_view method, const std::optional<AgentJSONValue>& params) {
    // A name that agentAPIMethodFromString does not know gets the same sentence as a read.
    const std::optional<AgentAPIMethod> known = agentAPIMethodFromString(method);
    if (!known || !isWrite(*known)) return "A request that had not begun by then is not run.";
    const bool stems = *known == AgentAPIMethod::exportStems;
    if (stems || *known == AgentAPIMethod::exportMix || *known == AgentAPIMethod::exportAudioClip) {
        // For exportStems with {"directory": "/out"} the text says "its stems will be in /out".
        // Without params, or when the member is missing or not a string, the code falls through to
        // the general sentence for writes.
        const AgentJSONValue* given = params ? (*params)[stems ? "directory" : "path"] : nullptr;
        if (const std::optional<std::string> where = given ? given->stringValue() : std::nullopt)
            return std::string("An export whose render has begun goes on in Qarn; ") +
                   (stems ? "its stems will be in " : "its file will be at ") + *where +
                   ". One whose render had not begun is not run.";
    }
    return "A request that had not begun by then (one waiting behind another write, such as an export) is not run; "
           "one that had begun may still be applied: look at the project (query_state) before sending it again.";
}

}  // namespace

// Held by shared_ptr because pool workers use it as well as the client object: a callAsync still
// running keeps it alive after the client is gone.
struct AgentCLIClient::State {
    std::string socketPath;
    std::string token;
    double timeout = 0;
    double heartbeatInterval = 0;
    Clock clock;

    // Guards socket, didAuthenticate and lastActivity. Only call and heartbeatTick take it here;
    // the other methods expect it held and must not lock it again, since std::mutex is not
    // recursive. The fields above it do not change after the constructor, so the accessors read
    // them without it.
    mutable std::mutex lock;
    UnixSocket socket;  // not open: disconnected
    // Belongs to the open connection: closeConnection clears it together with the socket, because
    // a new connection has to send the token again.
    bool didAuthenticate = false;
    // The clock's reading at the last successful sign-in, request or ping; heartbeatTick measures
    // idleness from it.
    double lastActivity = 0;

    void closeConnection() {
        socket.close();
        didAuthenticate = false;
    }

    void connectIfNeeded() {
        if (socket.isOpen()) return;
        int error = 0;
        // Everything happens on a local socket that is moved into place only after connect
        // succeeds, so any throw below leaves the member closed and the next call starts over.
        UnixSocket fresh = UnixSocket::stream(error);
        if (!fresh.isOpen()) throw AgentCLIError::connection(agentClientErrnoText("socket", error));
        fresh.setReceiveTimeout(timeout);
        fresh.setSendTimeout(timeout);
        if (socketPath.size() > UnixSocket::maxPathBytes)
            throw AgentCLIError::connection("Socket path is too long: " + socketPath);
        error = fresh.connect(socketPath);
        // ENOENT means there is no socket file at the path, ECONNREFUSED that a file is there but
        // nobody listens on it. Both get the hint about starting the host.
        if (error == ECONNREFUSED || error == ENOENT)
            throw AgentCLIError::connection(
                "Cannot reach Qarn at " + socketPath +
                ". Is qarn-host running, with \"enabled\": true under \"agentAccess\" in its "
                "settings.json (the default)?");
        if (error != 0) throw AgentCLIError::connection(agentClientErrnoText("connect", error));
        socket = std::move(fresh);
    }

    void connectAndAuthenticate() {
        // Taken before connectIfNeeded, since afterwards the socket is open in either case.
        const bool fresh = !socket.isOpen();
        connectIfNeeded();
        if (didAuthenticate) return;
        // A refused token leaves the connection open and unauthenticated: the next call asks again.
        try {
            performRequest("authenticate", AgentJSONValue::object({{"token", AgentJSONValue::string(token)}}), 0);
        } catch (const AgentCLIError& e) {
            // The host accepts a connection beyond its limit and closes it without a byte.
            if (!fresh || e.kind() != AgentCLIError::Kind::connection) throw;
            throw AgentCLIError::connection(noFreeConnectionText());
        }
        didAuthenticate = true;
        lastActivity = clock();
    }

    // A failure in the middle of an exchange closes the connection: unread bytes of it must never
    // be taken for the next answer.
    [[noreturn]] void failAndClose(AgentCLIError error) {
        closeConnection();
        throw error;
    }

    void writeLine(std::string_view line) {
        const int error = socket.sendAll(line);
        if (error == 0) return;
        if (isAgentClientTimeout(error)) failAndClose(AgentCLIError::timeout());
        // A host that refuses a connection says why before it closes it (a peer of another user):
        // that line is still there to read.
        if (error == EPIPE || error == ECONNRESET)
            if (auto said = lastWord()) failAndClose(AgentCLIError::rpc(std::move(*said)));
        failAndClose(AgentCLIError::connection(agentClientErrnoText("write", error)));
    }

    // The error line the host left on a connection it closed, if any.
    std::optional<AgentRPCErrorObject> lastWord() {
        try {
            const AgentRPCResponse response = AgentRPCResponse::decode(readLine());
            return response.error;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Collects chunks until a newline arrives and returns the text before it. If 16384 bytes come
    // without a newline and then 100 more, the buffer grows to 32768, is cut to 16484, and the
    // search starts at 16384, so earlier bytes are not scanned twice.
    std::string readLine() {
        std::string buffer;
        std::size_t searched = 0;
        for (;;) {
            buffer.resize(searched + readChunkBytes);
            int error = 0;
            const ssize_t n = socket.receive(buffer.data() + searched, readChunkBytes, error);
            if (n < 0) {
                if (isAgentClientTimeout(error)) failAndClose(AgentCLIError::timeout());
                failAndClose(AgentCLIError::connection(agentClientErrnoText("read", error)));
            }
            // Zero bytes mean the host ended the stream. A partly received line is dropped with
            // it, and the connection kind lets call send a read again.
            if (n == 0) failAndClose(AgentCLIError::connection("Qarn closed the connection unexpectedly."));
            const std::size_t total = searched + static_cast<std::size_t>(n);
            buffer.resize(total);
            // The count includes the newline, and a total of exactly maxResponseBytes still
            // passes. Without this limit an endless line would grow the buffer without bound.
            if (total > maxResponseBytes) failAndClose(AgentCLIError::protocolViolation("Response is too large."));
            const std::size_t end = buffer.find('\n', searched);
            if (end != std::string::npos) {
                buffer.resize(end);
                return buffer;
            }
            searched = total;
        }
    }

    AgentJSONValue performRequest(std::string_view method, const std::optional<AgentJSONValue>& params, int id) {
        const AgentRPCRequest request("2.0", AgentJSONValue::int_(id), std::string(method), params);
        std::string line = request.jsonValue().encodedString(false);
        line += '\n';
        writeLine(line);
        const std::string responseLine = readLine();
        AgentRPCResponse response;
        try {
            // The answer line has been read completely by now, so neither a malformed answer nor
            // an rpc error closes the connection.
            response = AgentRPCResponse::decode(responseLine);
        } catch (const AgentJSONError&) {
            throw AgentCLIError::protocolViolation("Malformed response from Qarn.");
        }
        if (response.error) throw AgentCLIError::rpc(std::move(*response.error));
        return response.result ? std::move(*response.result) : AgentJSONValue::null();
    }

    // connectAndAuthenticate before a request, whose time-out says that the request was not sent.
    void signIn() {
        try {
            connectAndAuthenticate();
        } catch (const AgentCLIError& e) {
            if (e.kind() == AgentCLIError::Kind::timeout) throw AgentCLIError::timeout("The request was not sent.");
            throw;
        }
    }

    // One request on the open connection; its time-out says what becomes of the request.
    AgentJSONValue requestOnce(std::string_view method, const std::optional<AgentJSONValue>& params) {
        try {
            AgentJSONValue result = performRequest(method, params, 1);
            lastActivity = clock();
            return result;
        } catch (const AgentCLIError& e) {
            if (e.kind() == AgentCLIError::Kind::timeout) throw AgentCLIError::timeout(whatBecomesOf(method, params));
            throw;
        }
    }

    AgentJSONValue call(std::string_view method, const std::optional<AgentJSONValue>& params) {
        std::lock_guard guard(lock);
        // Remembered because a failed sign-in is repeated only if a connection existed before;
        // when the first connect fails, a second would meet the same host.
        const bool wasConnected = socket.isOpen();
        try {
            signIn();
        } catch (const AgentCLIError& e) {
            // signIn sends nothing on a connection that has already authenticated, so a stale one
            // of that sort passes here and is noticed only by requestOnce below.
            if (e.kind() != AgentCLIError::Kind::connection || !wasConnected) throw;
            // The connection went stale while idle: one fresh attempt, whose error wins.
            closeConnection();
            signIn();
        }
        try {
            return requestOnce(method, params);
        } catch (const AgentCLIError& e) {
            // Time-outs, rpc errors and protocol violations go straight to the caller; only a
            // broken connection is considered for a second attempt.
            if (e.kind() != AgentCLIError::Kind::connection) throw;
        }
        closeConnection();
        const std::optional<AgentAPIMethod> known = agentAPIMethodFromString(method);
        // The host may have applied the write before the connection broke, so sending it again
        // could apply it twice. The connection is already closed, and the caller's next call signs
        // in anew.
        if (known && isWrite(*known))
            throw AgentCLIError::connectionDropped("Connection to Qarn dropped while '" + std::string(method) +
                                                   "' was in flight. " +
                                                   "The request may or may not have been applied \u2014 read the " +
                                                   "project state (query_state) before retrying a write.");
        signIn();
        // The last attempt: a second failure reaches the caller as it is.
        return requestOnce(method, params);
    }

    void heartbeatTick() {
        // Waiting here would hold up the timer's queue, and a call in flight is traffic anyway.
        std::unique_lock guard(lock, std::try_to_lock);
        if (!guard.owns_lock() || !socket.isOpen()) return;
        // With an interval of 30 seconds the limit is 27: 26 seconds of idleness are skipped, 28
        // are pinged. The margin keeps a tick that comes slightly early from postponing the ping
        // by a whole interval.
        if (clock() - lastActivity < 0.9 * heartbeatInterval) return;
        // Callers wait for the lock during a ping, so each receive is limited to 5 seconds, or to
        // the client's own time-out if that is shorter.
        socket.setReceiveTimeout(std::min(timeout, 5.0));
        try {
            performRequest("ping", std::nullopt, 0);
            lastActivity = clock();
        } catch (...) {
            closeConnection();
            try {
                connectAndAuthenticate();
            } catch (...) {
                // The next call reports what is wrong.
            }
        }
        // After a successful ping the socket still has the short limit, which would cut off slow
        // answers to later calls.
        if (socket.isOpen()) socket.setReceiveTimeout(timeout);
    }
};

AgentCLIClient::AgentCLIClient(std::string socketPath, std::string token, double timeout, double heartbeatInterval,
                               Clock clock)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.socketPath = std::move(socketPath);
    s.token = std::move(token);
    s.timeout = timeout;
    s.heartbeatInterval = std::isfinite(heartbeatInterval) && heartbeatInterval > 0 ? heartbeatInterval : 0;
    s.clock = clock ? std::move(clock) : Clock([] { return MonotonicClock::seconds(); });
    s.lastActivity = s.clock();
    if (s.heartbeatInterval > 0) {
        heartbeatQueue_ = std::make_unique<SerialQueue>("qarn.agent.cli.heartbeat");
        // Weak, so that the timer does not keep the state and its open socket alive.
        std::weak_ptr<State> weak = state_;
        heartbeatTimer_ = heartbeatQueue_->loop().repeat(s.heartbeatInterval, [weak] {
            if (auto state = weak.lock()) state->heartbeatTick();
        });
    }
}

AgentCLIClient::~AgentCLIClient() {
    // The timer goes first because it runs on the loop of the queue destroyed next.
    heartbeatTimer_.cancel();
    heartbeatQueue_.reset();
}

const std::string& AgentCLIClient::socketPath() const { return state_->socketPath; }
const std::string& AgentCLIClient::token() const { return state_->token; }
double AgentCLIClient::timeout() const { return state_->timeout; }
double AgentCLIClient::heartbeatInterval() const { return state_->heartbeatInterval; }

AgentJSONValue AgentCLIClient::call(std::string_view method, const std::optional<AgentJSONValue>& params) {
    return state_->call(method, params);
}

std::future<AgentJSONValue> AgentCLIClient::callAsync(std::string method, std::optional<AgentJSONValue> params) {
    auto promise = std::make_shared<std::promise<AgentJSONValue>>();
    std::future<AgentJSONValue> future = promise->get_future();
    std::shared_ptr<State> state = state_;
    // The closure owns the method, the params and a reference to the state, since it may run after
    // the caller has returned or the client is destroyed. The promise is shared because
    // std::promise cannot be copied.
    WorkerPool::shared().submit([state, promise, method = std::move(method), params = std::move(params)] {
        try {
            promise->set_value(state->call(method, params));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

void AgentCLIClient::heartbeatTick() { state_->heartbeatTick(); }

bool AgentCLIClient::hasHeartbeat() const { return heartbeatTimer_.isPending(); }

bool AgentCLIClient::isConnected() const {
    std::lock_guard guard(state_->lock);
    return state_->socket.isOpen();
}

bool AgentCLIClient::isAuthenticated() const {
    std::lock_guard guard(state_->lock);
    return state_->didAuthenticate;
}

}  // namespace qarn
