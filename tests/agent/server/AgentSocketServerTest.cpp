#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "AgentSocketTestClient.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentSocketCleanup.h"
#include "agent/server/AgentSocketServer.h"
#include "foundation/L10n.h"
#include "platform/SerialQueue.h"
#include "platform/UnixSocketCalls.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::AgentSocketTestClient;
using testing::kPatience;
using testing::TempDir;

// Answers on the connection thread: "echo:" + line; "auth" marks the session authenticated;
// "close" yields none; "size" answers the byte count of the line.
struct SocketEchoHandler {
    std::mutex lock;
    std::vector<std::string> lines;

    AgentSocketServer::LineHandler handler() {
        return [this](std::string line, std::shared_ptr<AgentConnectionSession> session, AgentPeer peer,
                      AgentSocketServer::Reply reply) {
            EXPECT_EQ(peer.uid, static_cast<uint32_t>(::geteuid()));
            {
                std::lock_guard<std::mutex> guard(lock);
                lines.push_back(line.size() > 64 ? "<" + std::to_string(line.size()) + " bytes>" : line);
            }
            if (line == "close") return reply(std::nullopt);
            if (line == "auth") session->markAuthenticated();
            if (line.size() > 64) return reply("size:" + std::to_string(line.size()));
            reply("echo:" + line);
        };
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
};

class AgentSocketServerTest : public ::testing::Test {
protected:
    std::shared_ptr<AgentSocketServer> startServer(double idleTimeout = 0) {
        auto server = AgentSocketServer::create(socketPath, idleTimeout);
        server->setOnLine(echo.handler());
        server->start();
        return server;
    }
    bool waitForConnections(AgentSocketServer& server, int count) {
        return MainLoop::shared().runUntil([&] { return server.activeConnections() == count; }, kPatience);
    }

    TempDir dir;
    std::string socketPath = (dir / "agent.sock").string();
    SocketEchoHandler echo;
};

TEST_F(AgentSocketServerTest, StartMakesAPrivateSocketAndStopRemovesIt) {
    auto server = startServer();
    EXPECT_TRUE(server->isRunning());
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(AgentSocketCleanup::isRegistered(socketPath));

    AgentSocketTestClient client(socketPath);
    EXPECT_EQ(client.request("hello"), "echo:hello");

    server->stop();
    server->stop();  // idempotent
    EXPECT_FALSE(server->isRunning());
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_FALSE(AgentSocketCleanup::isRegistered(socketPath));
    EXPECT_LT(unixsocket::connectTo(socketPath, 1), 0);
    // The connection opened before the stop is still served.
    EXPECT_EQ(client.request("still"), "echo:still");

    // The same object binds anew.
    server->start();
    AgentSocketTestClient again(socketPath);
    EXPECT_EQ(again.request("again"), "echo:again");
}

TEST_F(AgentSocketServerTest, StartRefusals) {
    // Linux's address holds 107 path bytes; one more fails before anything is created.
    const std::string longFolder = (dir.path() / std::string(120, 'x')).string();
    auto tooLong = AgentSocketServer::create(longFolder + "/agent.sock", 0);
    try {
        tooLong->start();
        FAIL() << "expected pathTooLong";
    } catch (const AgentSocketError& error) {
        EXPECT_EQ(error, AgentSocketError::pathTooLong());
        EXPECT_STREQ(error.what(), "agent.sock path exceeds sun_path limit");
    }
    EXPECT_FALSE(std::filesystem::exists(longFolder));
    const std::string exact =
        (dir.path() / std::string(unixsocket::maxPathBytes() - dir.path().string().size() - 1, 's')).string();
    ASSERT_EQ(exact.size(), unixsocket::maxPathBytes());
    auto fits = AgentSocketServer::create(exact, 0);
    EXPECT_NO_THROW(fits->start());
    fits->stop();

    // A regular file and a folder at the path stay where they are.
    {
        std::ofstream(socketPath) << "mine";
        auto server = AgentSocketServer::create(socketPath, 0);
        EXPECT_THROW(server->start(), AgentSocketError);
        EXPECT_TRUE(std::filesystem::is_regular_file(socketPath));
        std::filesystem::remove(socketPath);
        std::filesystem::create_directory(socketPath);
        try {
            server->start();
            FAIL() << "expected pathOccupied";
        } catch (const AgentSocketError& error) {
            EXPECT_EQ(error, AgentSocketError::pathOccupied());
            EXPECT_STREQ(error.what(), "agent.sock path is occupied by a non-socket file");
        }
        EXPECT_TRUE(std::filesystem::is_directory(socketPath));
        EXPECT_FALSE(server->isRunning());
        std::filesystem::remove(socketPath);
    }

    // A second start of a running server leaves the listener intact.
    auto server = startServer();
    try {
        server->start();
        FAIL() << "expected alreadyRunning";
    } catch (const AgentSocketError& error) {
        EXPECT_EQ(error, AgentSocketError::alreadyRunning());
        EXPECT_STREQ(error.what(), "agent socket is already listening");
    }
    AgentSocketTestClient client(socketPath);
    EXPECT_EQ(client.request("x"), "echo:x");
}

TEST_F(AgentSocketServerTest, AStaleSocketIsReplacedAndALiveOneKept) {
    {
        // A socket file nobody listens on: what a crashed process leaves behind.
        const int fd = unixsocket::openStreamSocket();
        ASSERT_TRUE(unixsocket::bindTo(fd, socketPath));
        ::close(fd);
    }
    ASSERT_TRUE(unixsocket::isSocketFile(socketPath));
    auto first = startServer();
    AgentSocketTestClient client(socketPath);
    EXPECT_EQ(client.request("one"), "echo:one");

    // A second host must not take the running host's socket away.
    auto second = AgentSocketServer::create(socketPath, 0);
    try {
        second->start();
        FAIL() << "expected inUseByAnotherProcess";
    } catch (const AgentSocketError& error) {
        EXPECT_EQ(error.kind(), AgentSocketError::Kind::inUseByAnotherProcess);
    }
    EXPECT_FALSE(second->isRunning());
    AgentSocketTestClient later(socketPath);
    EXPECT_EQ(later.request("two"), "echo:two");
    EXPECT_EQ(client.request("three"), "echo:three");
}

TEST_F(AgentSocketServerTest, FramingOfLines) {
    auto server = startServer();
    AgentSocketTestClient client(socketPath);
    // CRLF, blank lines and two requests in one write.
    ASSERT_TRUE(client.send("a\r\n\n\nb\nc\r\r\n"));
    EXPECT_EQ(client.readLine(), "echo:a");
    EXPECT_EQ(client.readLine(), "echo:b");
    EXPECT_EQ(client.readLine(), "echo:c");
    // A line of only carriage returns is passed on as empty text; inner ones stay.
    ASSERT_TRUE(client.send("\r\nx\ry\n"));
    EXPECT_EQ(client.readLine(), "echo:");
    EXPECT_EQ(client.readLine(), "echo:x\ry");
    // A request split over many writes is answered once its line feed arrives.
    for (char c : std::string("split")) ASSERT_TRUE(client.send(std::string(1, c)));
    ASSERT_TRUE(client.send("\n"));
    EXPECT_EQ(client.readLine(), "echo:split");
    // Malformed UTF-8 is repaired, not refused.
    ASSERT_TRUE(
        client.send("a\xff"
                    "b\n"));
    EXPECT_EQ(client.readLine(),
              "echo:a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(echo.received(), (std::vector<std::string>{"a", "b", "c", "", "x\ry", "split",
                                                         "a\xEF\xBF\xBD"
                                                         "b"}));
}

TEST_F(AgentSocketServerTest, LinesUpToTheLimitAreServedAndLongerOnesCloseTheConnection) {
    auto server = startServer();
    const std::size_t limit = AgentSocketServer::maxLineBytes;
    {
        AgentSocketTestClient client(socketPath);
        ASSERT_TRUE(client.send(std::string(limit, 'a') + "\n"));
        EXPECT_EQ(client.readLine(), "size:8388608");
    }
    {
        AgentSocketTestClient client(socketPath);
        ASSERT_TRUE(client.send(std::string(limit + 1, 'a') + "\n"));
        const auto line = client.readLine();
        ASSERT_TRUE(line);
        const auto response = AgentRPCResponse::decode(*line);
        EXPECT_FALSE(response.id);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(response.error->code, -32600);
        EXPECT_EQ(response.error->data,
                  AgentJSONValue::object({{"reason", AgentJSONValue::string("invalid_request")}}));
        // The whole line may or may not have arrived when the server judged it.
        EXPECT_TRUE(response.error->message == "Request line exceeds 8388608 bytes." ||
                    response.error->message == "Request line too large.")
            << response.error->message;
        EXPECT_TRUE(client.isClosed());
    }
    {
        AgentSocketTestClient client(socketPath);
        client.send(std::string(limit + 70000, 'b'));  // no line feed at all
        const auto line = client.readLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, AgentSocketServer::errorLine(std::nullopt, AgentAPIErrorCode::invalidRequest,
                                                      "Request line too large."));
        EXPECT_TRUE(client.isClosed());
    }
}

TEST_F(AgentSocketServerTest, TheNinthConnectionIsClosedWithoutAByte) {
    auto server = startServer();
    std::vector<std::unique_ptr<AgentSocketTestClient>> clients;
    for (int i = 0; i < AgentSocketServer::maxConnections; ++i) {
        clients.push_back(std::make_unique<AgentSocketTestClient>(socketPath));
        EXPECT_EQ(clients.back()->request("n" + std::to_string(i)), "echo:n" + std::to_string(i));
    }
    EXPECT_EQ(server->activeConnections(), 8);
    AgentSocketTestClient ninth(socketPath);
    ninth.sendLine("hello");
    EXPECT_TRUE(ninth.closedWithoutData());
    // The first eight keep working; after one ends a new connection is accepted.
    EXPECT_EQ(clients[0]->request("still"), "echo:still");
    clients[7].reset();
    ASSERT_TRUE(waitForConnections(*server, 7));
    AgentSocketTestClient next(socketPath);
    EXPECT_EQ(next.request("next"), "echo:next");
}

TEST_F(AgentSocketServerTest, AClientReconnectingAtOnceIsServedWhileSevenAreHeld) {
    // A connection counts as gone once its client closes it, not once its thread has ended, so the
    // eighth place is free again when the same client connects at once.
    auto server = startServer();
    std::vector<std::unique_ptr<AgentSocketTestClient>> held;
    for (int i = 0; i < AgentSocketServer::maxConnections - 1; ++i) {
        held.push_back(std::make_unique<AgentSocketTestClient>(socketPath));
        ASSERT_EQ(held.back()->request("held"), "echo:held");
    }
    // Plain blocking calls (the handler answers on the connection's thread), so that each close
    // is followed by the next connect as closely as a client can.
    const auto answer = [&](const std::string& line) -> std::string {
        const int fd = unixsocket::connectTo(socketPath, kPatience);
        if (fd < 0) return "<no connection>";
        std::string received;
        if (unixsocket::sendAll(fd, line + "\n")) {
            while (received.find('\n') == std::string::npos) {
                pollfd entry{fd, POLLIN, 0};
                char chunk[256];
                if (::poll(&entry, 1, static_cast<int>(kPatience * 1000)) != 1) break;
                const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
                if (count <= 0) break;
                received.append(chunk, static_cast<size_t>(count));
            }
        }
        ::close(fd);
        return received.substr(0, received.find('\n'));
    };
    int unanswered = 0;
    for (int i = 0; i < 2000; ++i)
        if (answer("r" + std::to_string(i)) != "echo:r" + std::to_string(i)) ++unanswered;
    EXPECT_EQ(unanswered, 0);
    for (auto& client : held) EXPECT_EQ(client->request("still"), "echo:still");
    // Every thread ends: only the held connections remain.
    EXPECT_TRUE(waitForConnections(*server, AgentSocketServer::maxConnections - 1));
}

TEST_F(AgentSocketServerTest, ClientsClosingWithALineInFlightHoldBackNewConnectionsOnlyBeyondTheThreadLimit) {
    // A connection whose client left while its line is handled no longer counts as open, but its
    // thread waits for the answer; past the thread limit a new connection waits in the backlog and
    // is served as soon as one of those threads ends.
    std::mutex lock;
    std::vector<AgentSocketServer::Reply> pending;
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(
        [&](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer, AgentSocketServer::Reply reply) {
            if (line.starts_with("hold")) {
                std::lock_guard<std::mutex> guard(lock);
                pending.push_back(std::move(reply));
                return;
            }
            reply("echo:" + line);
        });
    server->start();
    const auto pendingCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return pending.size();
    };
    for (size_t i = 0; i < static_cast<size_t>(AgentSocketServer::maxConnectionThreads); ++i) {
        AgentSocketTestClient leaving(socketPath);
        ASSERT_TRUE(leaving.sendLine("hold"));
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return pendingCount() == i + 1; }, kPatience));
    }
    EXPECT_EQ(server->activeConnections(), AgentSocketServer::maxConnectionThreads);
    AgentSocketTestClient waiting(socketPath);
    ASSERT_TRUE(waiting.sendLine("hello"));
    EXPECT_FALSE(waiting.readLine(0.2));
    std::vector<AgentSocketServer::Reply> replies;
    {
        std::lock_guard<std::mutex> guard(lock);
        replies.swap(pending);
    }
    replies[0]("late");  // nobody reads it; the connection ends and its thread with it
    EXPECT_EQ(waiting.readLine(), "echo:hello");
    for (size_t i = 1; i < replies.size(); ++i) replies[i]("late");
    EXPECT_TRUE(waitForConnections(*server, 1));
    EXPECT_EQ(waiting.request("again"), "echo:again");
}

TEST_F(AgentSocketServerTest, IdleUnauthenticatedConnectionsAreClosedAuthenticatedOnesStay) {
    auto server = startServer(0.2);
    AgentSocketTestClient authenticated(socketPath);
    EXPECT_EQ(authenticated.request("auth"), "echo:auth");
    AgentSocketTestClient unauthenticated(socketPath);
    EXPECT_EQ(unauthenticated.request("hello"), "echo:hello");
    // Silent now: the unauthenticated one is closed after its time-out, without a byte.
    EXPECT_TRUE(unauthenticated.closedWithoutData());
    // The authenticated one has been silent longer and is still served.
    EXPECT_EQ(authenticated.request("later"), "echo:later");
}

TEST_F(AgentSocketServerTest, HandlerEndingAConnectionAndDisconnectAll) {
    auto server = startServer();
    {
        AgentSocketTestClient client(socketPath);
        client.sendLine("close");
        EXPECT_TRUE(client.closedWithoutData());
    }
    AgentSocketTestClient a(socketPath);
    AgentSocketTestClient b(socketPath);
    EXPECT_EQ(a.request("a"), "echo:a");
    EXPECT_EQ(b.request("b"), "echo:b");
    server->disconnectAll();
    EXPECT_TRUE(a.isClosed());
    EXPECT_TRUE(b.isClosed());
    ASSERT_TRUE(waitForConnections(*server, 0));
    AgentSocketTestClient c(socketPath);
    EXPECT_EQ(c.request("c"), "echo:c");

    // Without a handler every line ends its connection.
    server->setOnLine(nullptr);
    AgentSocketTestClient d(socketPath);
    d.sendLine("x");
    EXPECT_TRUE(d.closedWithoutData());
}

TEST_F(AgentSocketServerTest, RepliesFromAnotherThreadAreAnsweredOnceEachAndInOrder) {
    // Replies come from a queue of their own, the way the main loop answers: a second reply to a
    // line is ignored, and a reply dropped uncalled ends the connection.
    SerialQueue replier("test.replier");
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine([&replier](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer,
                                 AgentSocketServer::Reply reply) {
        replier.post([line = std::move(line), reply = std::move(reply)] {
            if (line == "drop") return;
            if (line.starts_with("twice:")) {
                reply("first:" + line.substr(6));
                reply("second:" + line.substr(6));
                return;
            }
            reply("later:" + line);
        });
    });
    server->start();
    AgentSocketTestClient a(socketPath);
    AgentSocketTestClient b(socketPath);
    // Several lines in one write: each is handed on only once the one before it is answered.
    ASSERT_TRUE(a.send("1\n2\ntwice:3\n4\n"));
    ASSERT_TRUE(b.send("x\ny\n"));
    for (const char* expected : {"later:1", "later:2", "first:3", "later:4"}) EXPECT_EQ(a.readLine(), expected);
    EXPECT_EQ(b.readLine(), "later:x");
    EXPECT_EQ(b.readLine(), "later:y");
    for (int i = 0; i < 200; ++i) ASSERT_EQ(a.request(std::to_string(i)), "later:" + std::to_string(i));
    a.sendLine("drop");
    EXPECT_TRUE(a.closedWithoutData());
    EXPECT_EQ(b.request("z"), "later:z");
}

TEST_F(AgentSocketServerTest, AnswersInBurstsReachEveryWaitingConnection) {
    // The replier holds each round's lines until every connection has one in flight, then answers
    // them all at once: connection threads that went to sleep meanwhile are each woken with their
    // own answer, none missed.
    constexpr int connections = AgentSocketServer::maxConnections;
    SerialQueue replier("test.replier");
    std::vector<std::pair<std::string, AgentSocketServer::Reply>> held;  // replier's thread only
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(
        [&](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer, AgentSocketServer::Reply reply) {
            replier.post([&held, line = std::move(line), reply = std::move(reply)]() mutable {
                held.emplace_back(std::move(line), std::move(reply));
                if (held.size() < static_cast<size_t>(connections)) return;
                for (auto& [text, answer] : held) answer("burst:" + text);
                held.clear();
            });
        });
    server->start();
    std::vector<std::unique_ptr<AgentSocketTestClient>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<AgentSocketTestClient>(socketPath));
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < connections; ++i)
            ASSERT_TRUE(clients[i]->sendLine(std::to_string(i) + ":" + std::to_string(round)));
        for (int i = 0; i < connections; ++i)
            ASSERT_EQ(clients[i]->readLine(), "burst:" + std::to_string(i) + ":" + std::to_string(round));
    }
    replier.invoke([] {});
}

TEST_F(AgentSocketServerTest, AnswersFromTheMainLoopReachEveryConnectionWhileOneLeaves) {
    // The main loop answers each round's lines at once, from clients on threads of their own.
    // Halfway, one client sends a line and hangs up: its connection ends while its answer is
    // pending, and every other connection still gets each of its answers, in order.
    constexpr int connections = AgentSocketServer::maxConnections;
    constexpr int rounds = 100;
    constexpr int leaveRound = 50;
    std::map<int, std::vector<std::pair<std::string, AgentSocketServer::Reply>>> held;  // main thread only
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(
        [&](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer, AgentSocketServer::Reply reply) {
            MainLoop::post([&held, line = std::move(line), reply = std::move(reply)]() mutable {
                if (line == "solo") return reply("solo");
                const int round = std::stoi(line.substr(line.find(':') + 1));
                auto& burst = held[round];
                burst.emplace_back(std::move(line), std::move(reply));
                if (burst.size() < static_cast<size_t>(round > leaveRound ? connections - 1 : connections)) return;
                for (auto& [text, answer] : burst) answer("main:" + text);
                held.erase(round);
            });
        });
    server->start();
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            // Blocking reads: only the test's thread runs the main loop.
            const int fd = unixsocket::connectTo(socketPath, kPatience);
            std::string pending;
            for (int round = 0; round < rounds && fd >= 0; ++round) {
                const std::string line = std::to_string(i) + ":" + std::to_string(round);
                if (!unixsocket::sendAll(fd, line + "\n")) {
                    ++failures;
                    break;
                }
                if (i == 0 && round == leaveRound) break;
                while (pending.find('\n') == std::string::npos) {
                    pollfd entry{fd, POLLIN, 0};
                    char chunk[4096];
                    const ssize_t count = ::poll(&entry, 1, static_cast<int>(kPatience * 1000)) == 1
                                              ? ::recv(fd, chunk, sizeof chunk, 0)
                                              : -1;
                    if (count <= 0) break;
                    pending.append(chunk, static_cast<size_t>(count));
                }
                const size_t end = pending.find('\n');
                if (end == std::string::npos || pending.substr(0, end) != "main:" + line) {
                    ++failures;
                    break;
                }
                pending.erase(0, end + 1);
            }
            if (fd >= 0) ::close(fd);
            else ++failures;
            ++finished;
        });
    }
    const bool done = MainLoop::shared().runUntil([&] { return finished == connections; }, kPatience);
    if (!done) server->disconnectAll();
    for (auto& client : clients) client.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 0);
    AgentSocketTestClient after(socketPath);
    EXPECT_EQ(after.request("solo"), "solo");
}

// Answers from a queue of their own, the way the main loop answers: "big:N" gets N bytes, "auth"
// marks the session authenticated, anything else "later:" and the line.
struct SocketQueuedHandler {
    SerialQueue replier{"test.replier"};

    AgentSocketServer::LineHandler handler() {
        return [this](std::string line, std::shared_ptr<AgentConnectionSession> session, AgentPeer,
                      AgentSocketServer::Reply reply) {
            replier.post([line = std::move(line), session = std::move(session), reply = std::move(reply)] {
                if (line.starts_with("big:")) return reply(std::string(std::stoul(line.substr(4)), 'x'));
                if (line == "auth") session->markAuthenticated();
                reply("later:" + line);
            });
        };
    }
};

TEST_F(AgentSocketServerTest, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
    SocketQueuedHandler queued;
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(queued.handler());
    server->start();
    AgentSocketTestClient client(socketPath);
    // Far more than the socket's buffers hold, so most of it is written once the client reads.
    constexpr size_t size = 6000000;
    ASSERT_TRUE(client.send("big:" + std::to_string(size) + "\nsmall\nbig:100\n"));
    const auto big = client.readLine();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), size);
    EXPECT_EQ(big->find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(client.readLine(), "later:small");
    EXPECT_EQ(client.readLine(), std::string(100, 'x'));
    EXPECT_EQ(client.request("after"), "later:after");
}

TEST_F(AgentSocketServerTest, LinesSentBeforeTheClientStopsWritingAreAllAnswered) {
    SocketQueuedHandler queued;
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(queued.handler());
    server->start();
    AgentSocketTestClient client(socketPath);
    ASSERT_TRUE(client.send("1\n2\nbig:300000\n3\n"));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    EXPECT_EQ(client.readLine(), "later:1");
    EXPECT_EQ(client.readLine(), "later:2");
    EXPECT_EQ(client.readLine(), std::string(300000, 'x'));
    EXPECT_EQ(client.readLine(), "later:3");
    EXPECT_TRUE(client.isClosed());
}

// A client that closes its connection while its line is in flight: the session hears so (its
// request is given up on). One that only stops sending still gets its answer, and its session is
// not told it closed.
TEST_F(AgentSocketServerTest, AClientClosingWithALineInFlightClosesItsSessionOneThatOnlyStopsSendingDoesNot) {
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        std::shared_ptr<AgentConnectionSession> session;
        AgentSocketServer::Reply reply;
        bool closed = false;
    };
    auto held = std::make_shared<Held>();
    std::vector<CancellationToken::Registration> heard;
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine([held](std::string, std::shared_ptr<AgentConnectionSession> session, AgentPeer,
                             AgentSocketServer::Reply reply) {
        std::lock_guard guard(held->lock);
        held->session = std::move(session);
        held->reply = std::move(reply);
        held->changed.notify_all();
    });
    server->start();
    const auto awaitLine = [&] {
        std::unique_lock guard(held->lock);
        EXPECT_TRUE(held->changed.wait_for(guard, std::chrono::duration<double>(kPatience),
                                           [&] { return held->reply != nullptr; }));
        heard.push_back(held->session->closed.onCancel([held] {
            std::lock_guard inner(held->lock);
            held->closed = true;
            held->changed.notify_all();
        }));
        return std::exchange(held->reply, nullptr);
    };

    AgentSocketTestClient stopping(socketPath);
    ASSERT_TRUE(stopping.sendLine("held"));
    ASSERT_EQ(::shutdown(stopping.fd(), SHUT_WR), 0);
    AgentSocketServer::Reply first = awaitLine();
    first("answered");
    EXPECT_EQ(stopping.readLine(), "answered");
    EXPECT_TRUE(stopping.isClosed());
    {
        std::lock_guard guard(held->lock);
        EXPECT_FALSE(held->closed);
    }

    AgentSocketTestClient leaving(socketPath);
    ASSERT_TRUE(leaving.sendLine("held"));
    AgentSocketServer::Reply second = awaitLine();
    leaving.close();
    {
        std::unique_lock guard(held->lock);
        EXPECT_TRUE(
            held->changed.wait_for(guard, std::chrono::duration<double>(kPatience), [&] { return held->closed; }));
    }
    second("nobody hears this");
    heard.clear();
}

TEST_F(AgentSocketServerTest, ALineTooLongIsRefusedAfterTheLinesBeforeItAreAnswered) {
    SocketQueuedHandler queued;
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(queued.handler());
    server->start();
    AgentSocketTestClient client(socketPath);
    ASSERT_TRUE(client.send("a\nb\n" + std::string(AgentSocketServer::maxLineBytes + 1, 'c') + "\n"));
    EXPECT_EQ(client.readLine(), "later:a");
    EXPECT_EQ(client.readLine(), "later:b");
    const auto line = client.readLine();
    ASSERT_TRUE(line);
    const auto response = AgentRPCResponse::decode(*line);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -32600);
    EXPECT_TRUE(client.isClosed());
}

TEST_F(AgentSocketServerTest, IdleTimeOutWithAnswersFromAnotherThread) {
    SocketQueuedHandler queued;
    auto server = AgentSocketServer::create(socketPath, 0.2);
    server->setOnLine(queued.handler());
    server->start();
    AgentSocketTestClient authenticated(socketPath);
    EXPECT_EQ(authenticated.request("auth"), "later:auth");
    AgentSocketTestClient unauthenticated(socketPath);
    EXPECT_EQ(unauthenticated.request("hello"), "later:hello");
    EXPECT_TRUE(unauthenticated.closedWithoutData());
    EXPECT_EQ(authenticated.request("later"), "later:later");
}

TEST_F(AgentSocketServerTest, DestroyingTheServerEndsBlockedReads) {
    auto server = startServer();
    AgentSocketTestClient client(socketPath);
    EXPECT_EQ(client.request("a"), "echo:a");
    server.reset();
    EXPECT_TRUE(client.isClosed());
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

// What a peer of user `peer` is told by a server of user `owner`, in the language in use.
std::string strangerLine(uint32_t owner, uint32_t peer) {
    const std::string text = L10n::interpolate(L10n::shared().t(AgentSocketServer::strangerMessageKey),
                                               {{"owner", std::to_string(owner)}, {"peer", std::to_string(peer)}});
    return AgentSocketServer::errorLine(std::nullopt, AgentAPIErrorCode::unauthorized, text);
}

// A peer of another user is refused, and told why in the protocol's own error form, so that it
// can tell this from a server whose connections are all taken; its lines never reach the handler.
TEST_F(AgentSocketServerTest, APeerOfAnotherUserIsToldWhyAndClosed) {
    const uint32_t stranger = static_cast<uint32_t>(::geteuid());
    const uint32_t owner = stranger + 1;
    auto server = AgentSocketServer::create(socketPath, 0);
    server->setOnLine(echo.handler());
    server->setServedUser(owner);
    server->start();
    for (const bool sendsFirst : {false, true}) {
        SCOPED_TRACE(sendsFirst ? "sends its line at once" : "waits for the server");
        AgentSocketTestClient client(socketPath);
        if (sendsFirst) client.sendLine("hello");
        const auto line = client.readLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, strangerLine(owner, stranger));
        const AgentRPCResponse response = AgentRPCResponse::decode(*line);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(response.error->code, -32001);
        EXPECT_NE(response.error->message.find(std::to_string(owner)), std::string::npos) << response.error->message;
        EXPECT_TRUE(client.isClosed());
    }
    EXPECT_TRUE(echo.received().empty());
    EXPECT_EQ(server->activeConnections(), 0);
}

TEST_F(AgentSocketServerTest, APeerRunningAsAnotherUserIsToldWhyAndClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    auto server = startServer();
    // Let the other user reach the socket file so that only the peer check stands in its way.
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string expected = strangerLine(0, 65534) + "\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        const int fd = unixsocket::connectTo(socketPath, 10);
        if (fd < 0) _exit(11);
        unixsocket::sendAll(fd, "hello\n");
        char said[4096];
        size_t got = 0;
        for (;;) {
            const ssize_t count = ::recv(fd, said + got, sizeof said - got, 0);
            if (count <= 0 || (got += static_cast<size_t>(count)) == sizeof said) break;
        }
        // The line, then the end of the stream.
        _exit(got == expected.size() && expected.compare(0, got, said, got) == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(echo.received().empty());
    AgentSocketTestClient same(socketPath);
    EXPECT_EQ(same.request("me"), "echo:me");
}

TEST_F(AgentSocketServerTest, ErrorLineForm) {
    EXPECT_EQ(AgentSocketServer::errorLine(std::nullopt, AgentAPIErrorCode::invalidRequest, "Request line too large."),
              "{\"error\":{\"code\":-32600,\"data\":{\"reason\":\"invalid_request\"},\"message\":\"Request line too "
              "large.\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(AgentSocketServer::errorLine(AgentJSONValue::number(7), AgentAPIErrorCode::parseError, "x"),
              "{\"error\":{\"code\":-32700,\"data\":{\"reason\":\"parse_error\"},\"message\":\"x\"},\"id\":7,"
              "\"jsonrpc\":\"2.0\"}");
}

TEST_F(AgentSocketServerTest, ExitCleanupUnlinksRegisteredSocketsOnly) {
    const std::string other = (dir / "b.sock").string();
    for (const auto& path : {socketPath, other}) {
        const int fd = unixsocket::openStreamSocket();
        ASSERT_TRUE(unixsocket::bindTo(fd, path));
        ::close(fd);
        AgentSocketCleanup::registerPath(path);
    }
    // A regular file that took a socket's place is left alone.
    std::filesystem::remove(other);
    std::ofstream(other) << "not a socket";
    AgentSocketCleanup::unlinkAll();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_TRUE(std::filesystem::is_regular_file(other));
    EXPECT_FALSE(AgentSocketCleanup::isRegistered(socketPath));
}

}  // namespace
}  // namespace qarn
