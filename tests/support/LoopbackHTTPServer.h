#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a port the kernel chooses) for the tests of HTTP clients.
// Each path answers with a scripted response: status, headers, and a body sent in timed pieces,
// framed by Content-Length (true or false), chunked, or by closing the connection. Every request
// is recorded (method, path, query, raw header lines, body), as are the peak number of
// simultaneous connections and the connections the client closed before the answer was over.
// One thread accepts; each connection gets its own thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::testing {

class LoopbackHTTPServer {
public:
    struct Request {
        std::string method;
        std::string target;  // as sent: path and query
        std::string path;
        std::optional<std::string> query;
        std::vector<std::string> headerLines;  // raw, without CRLF
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // The first header of that name, compared without case.
        std::optional<std::string> header(const std::string& name) const;
    };

    struct Piece {
        // A constructor, not an aggregate: the many `{delay, bytes}` pieces need not name the gate.
        Piece(double delayBefore = 0, std::string bytes = {}, std::shared_ptr<std::atomic<bool>> gate = {})
            : delayBefore(delayBefore), bytes(std::move(bytes)), gate(std::move(gate)) {}
        double delayBefore;  // seconds the server waits before sending it
        std::string bytes;
        // When set, the server holds the piece (and what follows) until the test sets it true.
        std::shared_ptr<std::atomic<bool>> gate;
    };

    struct Response {
        enum class Framing { contentLength, chunked, close };
        enum class Ending {
            normal,    // close after the last piece
            holdOpen,  // keep the connection open and silent until the client leaves or the server stops
            reset,     // after the last piece, end the connection with a TCP reset
        };
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<Piece> pieces;
        Framing framing = Framing::contentLength;
        // With contentLength framing, the length announced instead of the true one.
        std::optional<std::size_t> declaredLength;
        Ending ending = Ending::normal;
        // Accept and read the request, then never answer (until the client leaves or the server stops).
        bool neverAnswer = false;
        double delayBeforeHead = 0;

        static Response text(int status, std::string body, std::string contentType = "text/plain");
    };

    using Handler = std::function<Response(const Request&)>;

    LoopbackHTTPServer();
    // On a given port (0: one the kernel chooses). Throws std::runtime_error when it is taken.
    explicit LoopbackHTTPServer(int port);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;

    // A fixed response for one path (without query); replaces an earlier one.
    void route(const std::string& path, Response response);
    // Answers every path without a route; 404 otherwise.
    void setFallback(Handler handler);

    std::vector<Request> requests() const;
    int connectionsAccepted() const { return accepted_; }
    int peakConnections() const { return peak_; }
    // Connections the client closed while the server was still answering or holding them open.
    int clientDisconnects() const { return disconnects_; }
    // Waits (without sleeping blindly) until `predicate` holds over the server's counters.
    bool waitFor(const std::function<bool()>& predicate, double seconds) const;

    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    // Waits up to `seconds`; false when the client left or the server is stopping.
    bool pause(int fd, double seconds, bool countDisconnect = true);
    void noteDisconnect();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> connectionThreads_;
    std::map<std::string, Response> routes_;
    Handler fallback_;
    std::vector<Request> requests_;
    std::atomic<int> accepted_{0};
    std::atomic<int> active_{0};
    std::atomic<int> peak_{0};
    std::atomic<int> disconnects_{0};
};

}  // namespace qarn::testing
