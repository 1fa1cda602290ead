#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/AgentJSONValue.h"
#include "platform/UnixSocket.h"

namespace qarn::testing {

// A stand-in for the workstation's agent socket: listens at a path (put it in a TempDir), reads
// request lines on every connection it accepts and answers each through a handler that the test
// sets. Every line received is recorded in order, so tests can check the exact bytes a client
// sent. One thread serves all connections; the handler runs on it.
class FakeAgentServer {
public:
    // One line received. `method`, `id` and `params` are read from it when it is a JSON object.
    struct Request {
        int connection = 0;  // 1 for the first connection accepted, then 2, ...
        std::string line;    // without its line feed
        std::string method;
        std::optional<AgentJSONValue> id;
        std::optional<AgentJSONValue> params;
    };

    // What the server does with one request.
    struct Reply {
        enum class Kind { bytes, close, none };
        Kind kind = Kind::none;
        std::string bytes;  // sent as they are

        // A response line: {"id":<the request's id>,"jsonrpc":"2.0","result":...} and a line feed.
        static Reply result(const Request& request, const AgentJSONValue& result);
        // An error response line with this code, message and optional data.
        static Reply error(const Request& request, int64_t code, const std::string& message,
                           std::optional<AgentJSONValue> data = std::nullopt);
        // `text` and a line feed; the bytes exactly as given; closing the connection unanswered;
        // no answer at all.
        static Reply line(const std::string& text) { return {Kind::bytes, text + "\n"}; }
        static Reply raw(std::string bytes) { return {Kind::bytes, std::move(bytes)}; }
        static Reply close() { return {Kind::close, {}}; }
        static Reply none() { return {Kind::none, {}}; }
    };
    using Handler = std::function<Reply(const Request&)>;

    // `authenticate` succeeds with {"client":"test"}; every other method answers {"method":<name>}.
    static Reply defaultReply(const Request& request);

    explicit FakeAgentServer(std::filesystem::path socketPath);
    ~FakeAgentServer();
    FakeAgentServer(const FakeAgentServer&) = delete;
    FakeAgentServer& operator=(const FakeAgentServer&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }
    void setHandler(Handler handler);

    std::vector<Request> requests() const;
    // The lines alone, each with its line feed put back: the bytes as the client sent them.
    std::vector<std::string> lines() const;
    std::vector<std::string> methods() const;
    int connectionCount() const;
    // Connections that the peer closed (not those the server closed itself).
    int closedByPeerCount() const;

    // Wait (on a condition, never a fixed time) until so many lines arrived or so many
    // connections were closed by the peer; false when `timeoutSeconds` passed first.
    bool waitForLines(std::size_t count, double timeoutSeconds = 5);
    bool waitForClosedByPeer(int count, double timeoutSeconds = 5);

    // Closes every open connection unanswered; returns once they are closed.
    void dropConnections();

private:
    struct Connection {
        UnixSocket socket;
        int number = 0;
        std::string buffer;
    };

    void serve();
    void wake();
    // False when the connection was closed while handling it.
    bool handleLines(Connection& connection);

    std::filesystem::path socketPath_;
    UnixSocket listener_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<Connection> connections_;  // the serving thread's own

    mutable std::mutex lock_;
    std::condition_variable changed_;
    Handler handler_;
    std::vector<Request> requests_;
    int accepted_ = 0;
    int closedByPeer_ = 0;
    bool stopping_ = false;
    uint64_t dropRequests_ = 0;
    uint64_t dropsDone_ = 0;
    std::thread thread_;
};

}  // namespace qarn::testing
