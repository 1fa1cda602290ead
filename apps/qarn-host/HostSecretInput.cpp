#include "HostSecretInput.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace qarn {

namespace {

// The terminal as it was, for the signal handler; only set while the echo is off.
int hiddenFD = -1;
struct termios shownSettings {};
constexpr int hostSecretSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[sizeof hostSecretSignals / sizeof hostSecretSignals[0]];

void showAgainAndRedeliver(int signal) {
    if (hiddenFD >= 0) ::tcsetattr(hiddenFD, TCSAFLUSH, &shownSettings);
    for (size_t i = 0; i < std::size(hostSecretSignals); ++i)
        if (hostSecretSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    ::raise(signal);
}

// Echo off (line feeds still shown) until destroyed.
class HiddenEcho {
public:
    explicit HiddenEcho(int fd) {
        if (!::isatty(fd) || ::tcgetattr(fd, &shownSettings) != 0) return;
        struct termios hidden = shownSettings;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        hiddenFD = fd;
        struct sigaction action {};
        action.sa_handler = showAgainAndRedeliver;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(hostSecretSignals); ++i)
            ::sigaction(hostSecretSignals[i], &action, &previousActions[i]);
        if (::tcsetattr(fd, TCSAFLUSH, &hidden) == 0) return;
        restore();
    }
    ~HiddenEcho() { restore(); }
    HiddenEcho(const HiddenEcho&) = delete;
    HiddenEcho& operator=(const HiddenEcho&) = delete;

private:
    void restore() {
        if (hiddenFD < 0) return;
        ::tcsetattr(hiddenFD, TCSAFLUSH, &shownSettings);
        hiddenFD = -1;
        for (size_t i = 0; i < std::size(hostSecretSignals); ++i)
            ::sigaction(hostSecretSignals[i], &previousActions[i], nullptr);
    }
};

}  // namespace

std::optional<std::string> readSecretLine(int fd) {
    HiddenEcho hidden(fd);
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    if (!any) return std::nullopt;
    return line;
}

}  // namespace qarn
