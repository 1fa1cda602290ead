#include "HostSecretInput.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <utility>

namespace qarn {

namespace {

// The terminal as it was, for the signal handler; only set while the echo is off.
int hiddenFD = -1;
struct termios shownSettings {};
constexpr int hostSecretSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[std::size(hostSecretSignals)];
bool handled[std::size(hostSecretSignals)];

// A signal the program was started ignoring (nohup, a background job) stays ignored.
bool ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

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
            handled[i] = !ignored(hostSecretSignals[i]) &&
                         ::sigaction(hostSecretSignals[i], &action, &previousActions[i]) == 0;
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
            if (std::exchange(handled[i], false)) ::sigaction(hostSecretSignals[i], &previousActions[i], nullptr);
    }
};

// The termination signals reach the calling thread until destroyed, also where the program
// blocks them for its main loop: a prompt waiting for a key must not outlast Ctrl-C.
class TerminationSignalsDelivered {
public:
    TerminationSignalsDelivered() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal : hostSecretSignals)
            if (!ignored(signal)) sigaddset(&signals, signal);
        active_ = ::pthread_sigmask(SIG_UNBLOCK, &signals, &previous_) == 0;
    }
    ~TerminationSignalsDelivered() {
        if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    TerminationSignalsDelivered(const TerminationSignalsDelivered&) = delete;
    TerminationSignalsDelivered& operator=(const TerminationSignalsDelivered&) = delete;

private:
    sigset_t previous_{};
    bool active_ = false;
};

}  // namespace

std::optional<std::string> readSecretLine(int fd) {
    HiddenEcho hidden(fd);
    // Blocked again before the echo comes back: a signal from then on waits for the caller.
    TerminationSignalsDelivered delivered;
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
