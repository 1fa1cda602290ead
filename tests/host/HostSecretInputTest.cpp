#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "HostSecretInput.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// What the terminal side shows the user: everything written to the master end so far.
std::string drained(int master) {
    std::string out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool echoes(int fd) {
    struct termios settings {};
    return ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO);
}

// Types `typed` at a pseudo-terminal while `read` reads its other end; what the terminal showed.
std::string typedAt(const std::function<void(int)>& read, const std::string& typed, bool waitForHiddenEcho) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    EXPECT_TRUE(echoes(terminal));
    struct termios before {};
    ::tcgetattr(terminal, &before);
    std::thread reader([&] { read(terminal); });
    // Typing before the echo is off would show the key: wait for the reader to turn it off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
    while (waitForHiddenEcho && echoes(terminal) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    reader.join();
    struct termios after {};
    ::tcgetattr(terminal, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // settings given back
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const std::string shown = drained(master);
    ::close(terminal);
    ::close(master);
    return shown;
}

TEST(HostSecretInputTest, AKeyTypedAtATerminalIsNotShownAndAPipeIsReadAsBefore) {
    std::optional<std::string> key;
    const std::string shown = typedAt([&](int fd) { key = readSecretLine(fd); }, "sk-secret-key\n", true);
    EXPECT_EQ(key, std::optional<std::string>("sk-secret-key"));
    EXPECT_EQ(shown.find("sk-secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find('\n'), std::string::npos);  // the line still ends on screen

    // The same terminal shows what a plain read takes: the test can see an echo.
    const std::string plain = typedAt(
        [](int fd) {
            char buffer[64];
            EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
        },
        "sk-secret-key\n", false);
    EXPECT_NE(plain.find("sk-secret-key"), std::string::npos) << plain;

    // A pipe: one line, the rest left; a last line without a line feed; nothing at the end.
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    const std::string piped = "from-a-pipe\nsecond";
    ASSERT_EQ(::write(pipeFDs[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(pipeFDs[1]);
    EXPECT_EQ(readSecretLine(pipeFDs[0]), std::optional<std::string>("from-a-pipe"));
    EXPECT_EQ(readSecretLine(pipeFDs[0]), std::optional<std::string>("second"));
    EXPECT_EQ(readSecretLine(pipeFDs[0]), std::nullopt);
    ::close(pipeFDs[0]);
}

}  // namespace
}  // namespace qarn
