#pragma once
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client/AgentCLIError.h"
#include "agent/protocol/AgentJSONValue.h"
#include "platform/EventLoop.h"

namespace qarn {

class SerialQueue;

// The one client of the workstation's agent socket. It connects lazily on the first call,
// authenticates once per connection, then sends one JSON-RPC request line at a time and reads one
// response line. A connection that went stale between calls is replaced; a read method whose
// connection breaks is sent once more, a write method never is. After a time-out or an oversized
// reply the connection is closed, so that the late bytes are never taken for the next answer.
// Every failure is an AgentCLIError. Calls are serialised by one lock; any thread may call.
class AgentCLIClient {
public:
    // Monotonic seconds; injectable so that tests decide how idle a connection is.
    using Clock = std::function<double()>;

    // The longest response line accepted.
    static constexpr std::size_t maxResponseBytes = 8388608;
    // The read chunk of a response.
    static constexpr std::size_t readChunkBytes = 16384;

    // No input or output here. `timeout` is the socket's send and receive time-out, applied in
    // whole milliseconds rounded up. A heartbeat interval that is negative or not finite counts
    // as 0 (none); above 0 a timer on the queue "qarn.agent.cli.heartbeat" pings an idle
    // connection.
    AgentCLIClient(std::string socketPath, std::string token, double timeout, double heartbeatInterval,
                   Clock clock = {});
    // Cancels the heartbeat (waiting for a tick in progress) and closes the socket.
    ~AgentCLIClient();
    AgentCLIClient(const AgentCLIClient&) = delete;
    AgentCLIClient& operator=(const AgentCLIClient&) = delete;

    const std::string& socketPath() const;
    const std::string& token() const;
    double timeout() const;
    double heartbeatInterval() const;

    // Sends `method` with `params` (no "params" member when absent) and returns the response's
    // "result", or JSON null when it has neither "result" nor "error". Blocks until the answer
    // arrives or a failure occurs. Throws AgentCLIError.
    AgentJSONValue call(std::string_view method, const std::optional<AgentJSONValue>& params = std::nullopt);
    // The same call on a worker of the shared pool; the future holds its result or its error.
    std::future<AgentJSONValue> callAsync(std::string method, std::optional<AgentJSONValue> params = std::nullopt);

    // One heartbeat tick, as the timer runs it: skipped while a call holds the lock, without a
    // connection, or when the connection carried traffic less than 0.9 intervals ago; otherwise a
    // `ping` whose failure closes the connection and tries one silent reconnection.
    void heartbeatTick();
    // Whether the heartbeat timer runs.
    bool hasHeartbeat() const;
    // Whether a socket is open and whether it has authenticated (waits for a call in flight).
    bool isConnected() const;
    bool isAuthenticated() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialQueue> heartbeatQueue_;
    TimerHandle heartbeatTimer_;
};

}  // namespace qarn
