/*
 * Checks local stream sockets and the conversion of time-outs from seconds to milliseconds. Errors
 * come back as errno values, either returned directly or stored through an int reference, and no
 * call is expected to throw. A listener must exist before a client connects, and accept then
 * yields the other end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "platform/UnixSocket.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

TEST(UnixSocket, TimeOutsRoundUpToWholeMillisecondsAndNeverBecomeZero) {
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(120), 120000);
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(0.5), 500);
    // 0.1 ms rounds up to 1, since a socket time-out of zero means waiting without limit.
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(0.0001), 1);
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(1.0001), 1001);
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(0), 1);
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(-3), 1);
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(INFINITY), UnixSocket::maxTimeoutMilliseconds);
    // NaN compares false with everything, so a plain range check would not catch it; it gets the
    // maximum.
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(NAN), UnixSocket::maxTimeoutMilliseconds);
    EXPECT_EQ(UnixSocket::timeoutMilliseconds(1e300), UnixSocket::maxTimeoutMilliseconds);
}

TEST(UnixSocket, ConnectsSendsAndReceives) {
    testing::TempDir dir;
    const std::string path = (dir / "s.sock").string();
    int error = 0;
    UnixSocket listener = UnixSocket::listening(path, 4, error);
    ASSERT_TRUE(listener.isOpen()) << error;
    UnixSocket again = UnixSocket::listening(path, 4, error);
    EXPECT_FALSE(again.isOpen());
    EXPECT_EQ(error, EADDRINUSE);

    UnixSocket client = UnixSocket::stream(error);
    ASSERT_TRUE(client.isOpen());
    // Succeeds before accept() is called, because the listener's queue holds the connection; one
    // thread can therefore play both sides.
    ASSERT_EQ(client.connect(path), 0);
    UnixSocket peer = listener.accept(error);
    ASSERT_TRUE(peer.isOpen());
    EXPECT_EQ(client.sendAll("hello\n"), 0);
    char buffer[16];
    EXPECT_EQ(peer.receive(buffer, sizeof buffer, error), 6);
    EXPECT_EQ(std::string(buffer, 6), "hello\n");

    // A short receive time-out expires with EAGAIN instead of blocking for ever.
    EXPECT_EQ(peer.setReceiveTimeout(0.05), 0);
    EXPECT_EQ(peer.receive(buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, EAGAIN);

    // The peer gone: end of stream, and a write fails with EPIPE rather than a signal.
    client.close();
    EXPECT_EQ(peer.receive(buffer, sizeof buffer, error), 0);
    EXPECT_EQ(peer.sendAll("x"), EPIPE);
}

TEST(UnixSocket, PathsMustFitTheAddress) {
    int error = 0;
    UnixSocket s = UnixSocket::stream(error);
    // One byte over the limit must be refused, not cut short, as a shortened path would name
    // another socket.
    EXPECT_EQ(s.connect(std::string(UnixSocket::maxPathBytes + 1, 'a')), ENAMETOOLONG);
    // At 102 bytes this path still fits, so the error is the missing directory.
    EXPECT_EQ(s.connect("/tmp/q-surely-missing/" + std::string(80, 'a')), ENOENT);
    UnixSocket l = UnixSocket::listening(std::string(UnixSocket::maxPathBytes + 1, 'a'), 1, error);
    EXPECT_FALSE(l.isOpen());
    EXPECT_EQ(error, ENAMETOOLONG);
}

}  // namespace
}  // namespace qarn
