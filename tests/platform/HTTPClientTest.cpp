/*
 * Drives HTTPClient::perform against a scripted server on the loopback interface, checking both
 * what the caller receives and what the server saw. Tests assign responses to paths, send a
 * request, and compare the delivered head and body, or the error, with the server's record of
 * requests, connections and disconnects. NetworkError reports how a transfer failed, while
 * HTTPRequestError stands for such things as an unusable URL, a malformed header or a body over
 * the caller's limit.
 */
#include "platform/HTTPClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "platform/NetworkError.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using qarn::testing::LoopbackHTTPServer;
using Response = LoopbackHTTPServer::Response;

// The head stays empty until its callback has run, which tells a missing response from an empty
// one. The body is appended to, as it may arrive in several pieces.
struct Collected {
    std::optional<HTTPResponseHead> head;
    std::string body;
};

// Both callbacks return true to let the transfer go on. What has arrived stays in the caller's
// object even when perform throws, and the idle time-out test relies on that.
HTTPTransferResult httpRun(const HTTPRequest& request, Collected& out) {
    return HTTPClient::perform(
        request,
        [&](const HTTPResponseHead& head) {
            out.head = head;
            return true;
        },
        [&](std::string_view bytes) {
            out.body.append(bytes);
            return true;
        });
}

// Catches NetworkError only. An HTTPRequestError passes through and fails the test, so requests
// that are refused that way need their own check.
NetworkErrorCode httpFailure(const HTTPRequest& request) {
    Collected ignored;
    try {
        httpRun(request, ignored);
    } catch (const NetworkError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no network error";
    return NetworkErrorCode::unknown;
}

TEST(HTTPClientTest, SendsTheRequestAndDeliversHeadThenBody) {
    LoopbackHTTPServer server;
    // The end of a body can be marked by a declared length, by chunks or by closing the
    // connection, and the caller must not notice a difference.
    for (auto framing : {Response::Framing::contentLength, Response::Framing::chunked, Response::Framing::close}) {
        Response r = Response::text(201, "");
        r.framing = framing;
        r.headers.push_back({"X-Extra", "  padded  "});
        r.pieces = {{0, "hello "}, {0.01, "world"}};
        server.route("/echo", r);
        HTTPRequest request;
        request.method = "POST";
        request.url = server.url("/echo?x=1");
        request.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
        request.body = std::string(70000, 'b');  // large enough that curl would ask "Expect: 100-continue"
        Collected got;
        const auto result = httpRun(request, got);
        EXPECT_FALSE(result.stoppedByCaller);
        ASSERT_TRUE(got.head);
        EXPECT_EQ(got.head->status, 201);
        // The lookup ignores case, and the spaces around the value are gone.
        EXPECT_EQ(got.head->header("x-extra"), "padded");
        EXPECT_EQ(got.body, "hello world");
    }
    const auto recorded = server.requests();
    // One request for each framing, so none was repeated.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/echo");
    EXPECT_EQ(recorded[0].query, "x=1");
    EXPECT_EQ(recorded[0].body.size(), 70000u);
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer k");
    // libcurl takes a header line with nothing after the colon as a request to leave the header
    // out, so an empty value needs its own treatment to be sent. The server's record gives "" for
    // a header sent empty and nullopt for one not sent.
    EXPECT_EQ(recorded[0].header("X-Empty"), "");
    EXPECT_EQ(recorded[0].header("Expect"), std::nullopt);
}

TEST(HTTPClientTest, HeadersWithLineBreaksNeverReachTheWire) {
    LoopbackHTTPServer server;
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"Authorization", "Bearer k\r\nX-Injected: 1"}, {"X-A", "v\n"}, {"X-B\r\n", "v"}, {"", "v"}}) {
        HTTPRequest request;
        request.url = server.url("/");
        request.headers = {header};
        Collected got;
        try {
            httpRun(request, got);
            ADD_FAILURE() << header.first;
        } catch (const HTTPRequestError& error) {
            EXPECT_EQ(error.kind(), HTTPRequestError::Kind::invalidHeader);
            // A header can carry a credential and messages tend to end up in logs, so the text may
            // not repeat the value.
            EXPECT_EQ(std::string(error.what()).find("Bearer"), std::string::npos);
        }
    }
    // No connection at all shows that the headers are checked before connecting.
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST(HTTPClientTest, OnlyHttpAndHttpsAndNoRedirectsUnlessAsked) {
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "not a url"}) {
        HTTPRequest request;
        request.url = url;
        Collected got;
        EXPECT_THROW(httpRun(request, got), HTTPRequestError) << url;
    }
    LoopbackHTTPServer server;
    Response moved = Response::text(307, "");
    moved.headers.push_back({"Location", server.url("/target")});
    server.route("/moved", moved);
    server.route("/target", Response::text(200, "arrived"));
    HTTPRequest request;
    request.method = "POST";
    request.body = "secret body";
    request.url = server.url("/moved");
    Collected got;
    httpRun(request, got);
    // With redirects off, the 307 itself is the result. The single recorded request shows that the
    // body wasn't sent on to the target.
    EXPECT_EQ(got.head->status, 307);
    EXPECT_EQ(server.requests().size(), 1u);

    request.maxRedirects = 2;
    Collected followed;
    httpRun(request, followed);
    EXPECT_EQ(followed.head->status, 200);
    EXPECT_EQ(followed.body, "arrived");

    Response toFile = Response::text(302, "");
    toFile.headers.push_back({"Location", "file:///etc/passwd"});
    server.route("/tofile", toFile);
    request.url = server.url("/tofile");
    // maxRedirects is still 2, so it is the scheme of the new address that gets refused. In the
    // middle of a transfer this is a NetworkError, unlike a file URL given by the caller.
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::badURL);
}

TEST(HTTPClientTest, IdleTimeOutAndConnectFailures) {
    LoopbackHTTPServer server;
    Response silent = Response::text(200, "first");
    silent.ending = Response::Ending::holdOpen;
    // With a declared length of 5 the client would be finished after "first". Chunked and held
    // open, the body has no end, so only the time-out can stop the transfer.
    silent.framing = Response::Framing::chunked;
    server.route("/silent", silent);
    Response never;
    never.neverAnswer = true;
    server.route("/never", never);
    HTTPRequest request;
    request.idleTimeout = 0.3;
    request.url = server.url("/silent");
    Collected got;
    try {
        httpRun(request, got);
        FAIL();
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.code(), NetworkErrorCode::timedOut);
    }
    EXPECT_EQ(got.body, "first");
    request.url = server.url("/never");
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::timedOut);
    // One disconnect for each request that timed out: the client has to drop the connection. The
    // server notices this a little later, hence the wait.
    EXPECT_TRUE(server.waitFor([&] { return server.clientDisconnects() >= 2; }, testing::kPatience));

    // Nothing listens on the port any more, so connecting fails at once, with a code that differs
    // from a time-out's.
    server.stop();
    request.url = server.url("/gone");
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::cannotConnectToHost);
}

TEST(HTTPClientTest, ATransferTooSlowForTooLongFails) {
    LoopbackHTTPServer server;
    Response trickle = Response::text(200, "first");
    trickle.ending = Response::Ending::holdOpen;
    trickle.framing = Response::Framing::chunked;
    server.route("/trickle", trickle);
    HTTPRequest request;
    request.url = server.url("/trickle");
    // The idle time-out is left at its default. Five bytes followed by silence stay below 1024
    // bytes per second for the one second allowed, so this rule ends the transfer.
    request.lowSpeedBytesPerSecond = 1024;
    request.lowSpeedSeconds = 1;
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::timedOut);
    EXPECT_TRUE(server.waitFor([&] { return server.clientDisconnects() >= 1; }, testing::kPatience));
}

TEST(HTTPClientTest, CancellationStopsAWaitingTransfer) {
    LoopbackHTTPServer server;
    Response never;
    never.neverAnswer = true;
    server.route("/never", never);
    HTTPRequest request;
    request.url = server.url("/never");
    std::thread canceller([&] {
        // Waits until the server has recorded the request, so that the cancellation meets a
        // transfer waiting for its answer and not one that hasn't begun.
        server.waitFor([&] { return server.requests().size() == 1; }, testing::kPatience);
        request.token.cancel();
    });
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::cancelled);
    // httpFailure catches the NetworkError, so this line is reached; destroying a thread that
    // hasn't been joined would end the program.
    canceller.join();
    HTTPRequest early;
    early.url = server.url("/never");
    early.token.cancel();
    EXPECT_EQ(httpFailure(early), NetworkErrorCode::cancelled);
}

TEST(HTTPClientTest, BodyCapShortBodyResetAndCallerStop) {
    LoopbackHTTPServer server;
    server.route("/big", Response::text(200, std::string(5000, 'x')));
    Response shortBody = Response::text(200, "abc");
    // 100 bytes are announced and 3 are sent, so the early end must count as a lost connection and
    // not as a complete body.
    shortBody.declaredLength = 100;
    server.route("/short", shortBody);
    Response reset = Response::text(200, "partial");
    reset.framing = Response::Framing::chunked;
    reset.ending = Response::Ending::reset;
    server.route("/reset", reset);

    HTTPRequest request;
    request.url = server.url("/big");
    request.maxBodyBytes = 1000;
    Collected got;
    try {
        httpRun(request, got);
        FAIL();
    } catch (const HTTPRequestError& error) {
        EXPECT_EQ(error.kind(), HTTPRequestError::Kind::bodyLimitExceeded);
    }
    // /big is requested again below, and its 5000 bytes exceed the cap of 1000.
    request.maxBodyBytes.reset();
    request.url = server.url("/short");
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::networkConnectionLost);
    request.url = server.url("/reset");
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::networkConnectionLost);

    request.url = server.url("/big");
    std::size_t seen = 0;
    // The head callback may be null. Returning false ends the transfer without an exception and
    // sets stoppedByCaller. The size of the first piece is up to the transport, so only more than
    // 0 bytes is expected.
    const auto result = HTTPClient::perform(request, nullptr, [&](std::string_view bytes) {
        seen += bytes.size();
        return false;
    });
    EXPECT_TRUE(result.stoppedByCaller);
    EXPECT_GT(seen, 0u);
}

TEST(HTTPClientTest, CallbackExceptionsArriveAfterTheTransfer) {
    LoopbackHTTPServer server;
    server.route("/x", Response::text(200, "body"));
    HTTPRequest request;
    request.url = server.url("/x");
    // An exception can't be allowed to unwind through the C library's frames, so it has to be held
    // back and thrown again afterwards. domain_error derives from logic_error, so the second check
    // also shows that the exact type survives.
    EXPECT_THROW(HTTPClient::perform(
                     request, [](const HTTPResponseHead&) -> bool { throw std::logic_error("head"); }, nullptr),
                 std::logic_error);
    EXPECT_THROW(
        HTTPClient::perform(request, nullptr, [](std::string_view) -> bool { throw std::domain_error("body"); }),
        std::domain_error);
}

TEST(HTTPClientTest, TheAddressHookCanRefuseAConnection) {
    LoopbackHTTPServer server;
    server.route("/x", Response::text(200, "body"));
    HTTPRequest request;
    request.url = server.url("/x");
    int asked = 0;
    request.allowAddress = [&](const sockaddr* address, std::size_t) {
        ++asked;
        // Refuses IPv4, the family of the server's address, so no address is left to connect to.
        return address->sa_family != AF_INET;
    };
    EXPECT_EQ(httpFailure(request), NetworkErrorCode::cannotConnectToHost);
    // Asked once, for the one address, and the server accepted nothing: the hook decides before
    // the connection is made.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

}  // namespace
}  // namespace qarn
