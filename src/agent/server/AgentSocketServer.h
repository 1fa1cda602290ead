#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/protocol/AgentAPIErrorCode.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/server/AgentConnectionSession.h"
#include "agent/server/AgentPeer.h"
#include "agent/server/AgentSocketError.h"

namespace qarn {

class SerialQueue;

namespace detail {
struct AgentSocketShared;
}

// The agent interface's transport: a Unix-domain stream socket that only processes of the same
// user may use, one reading thread per connection, newline-delimited request lines in and one
// answer line out per request, in the order of the lines. An answer is written by the thread that
// gives it when the socket takes it at once, else by the connection's thread. It knows nothing of
// JSON-RPC beyond the error lines for an oversized line and for a peer of another user.
class AgentSocketServer : public std::enable_shared_from_this<AgentSocketServer> {
public:
    static constexpr std::size_t maxLineBytes = 8388608;
    static constexpr int maxConnections = 8;
    // Threads of connections that closed while a line was in flight finish it; beyond this many
    // threads in all, new connections wait in the backlog.
    static constexpr int maxConnectionThreads = 2 * maxConnections;
    static constexpr int listenBacklog = 8;
    static constexpr std::size_t connectionStackSize = 524288;
    static constexpr std::size_t readChunkBytes = 65536;

    // Delivers the answer to a line, or none to end the connection; call it once, from any
    // thread. Writes to the socket without blocking. Dropping it uncalled counts as none.
    using Reply = std::function<void(std::optional<std::string>)>;
    // Runs on the connection's thread, or on the thread that answered the line before; must not
    // block: it hands the line on and replies later. A line is handed on only once the answer
    // before it is written.
    using LineHandler = std::function<void(std::string line, std::shared_ptr<AgentConnectionSession> session,
                                           AgentPeer peer, Reply reply)>;

    // A stopped server; nothing is opened or touched. `unauthenticatedIdleTimeout` (seconds; 0 or
    // less: none) closes a connection that waits that long for data before it authenticates.
    static std::shared_ptr<AgentSocketServer> create(std::string path, double unauthenticatedIdleTimeout);
    // Stops listening and shuts the open connections down, so their threads end.
    ~AgentSocketServer();
    AgentSocketServer(const AgentSocketServer&) = delete;
    AgentSocketServer& operator=(const AgentSocketServer&) = delete;

    const std::string& path() const { return path_; }
    double unauthenticatedIdleTimeout() const { return idleTimeout_; }

    // Without a handler every request line ends its connection.
    void setOnLine(LineHandler handler);

    // The text key of what a peer of another user is told before its connection is closed.
    static constexpr const char* strangerMessageKey = "error.agentSocketOtherUser";
    // The effective user whose processes may connect: this process's unless set (so a test can
    // stand for a stranger). Peers of any other user get one `unauthorized` error line naming both
    // users, then the end of the stream.
    void setServedUser(uint32_t uid);

    // Binds and listens (socket mode 0600). Throws AgentSocketError, or FileError when the parent
    // folder cannot be created. A socket file nobody answers on is replaced; one a live process
    // listens on is left alone and the start fails. Main thread.
    void start();
    // Stops listening and removes the socket file; open connections go on being served. Idempotent.
    void stop();
    bool isRunning() const;

    // Ends every open connection (their blocked reads return); the server keeps listening.
    void disconnectAll();
    // Connection threads that have not finished. The limit of `maxConnections` counts only
    // connections that neither side has closed yet.
    int activeConnections() const;

    // One JSON-RPC error response line (without line feed), with {"reason"} as data.
    static std::string errorLine(const std::optional<AgentJSONValue>& id, AgentAPIErrorCode code,
                                 const std::string& message);
    static const std::string& encodingFailedLine();

private:
    AgentSocketServer(std::string path, double unauthenticatedIdleTimeout);

    std::string path_;
    double idleTimeout_;
    // What the accept queue and the connection threads share with the server; they hold it, never
    // the server, so the server may go while they finish.
    std::shared_ptr<detail::AgentSocketShared> shared_;
    std::unique_ptr<SerialQueue> acceptQueue_;
};

}  // namespace qarn
