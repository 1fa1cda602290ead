#include "platform/ThreadSignals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace qarn {

void blockAsyncSignalsOnCurrentThread() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qarn
