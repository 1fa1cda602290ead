#include "platform/MainLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qarn {

EventLoop& MainLoop::shared() {
    // Never destroyed: other threads may still post to it while the process exits.
    static EventLoop* const loop = new EventLoop(EventLoop::Affinity::mainThread);
    return *loop;
}

bool MainLoop::isMainThread() {
    thread_local const bool initial = syscall(SYS_gettid) == getpid();
    return initial;
}

void MainLoop::resetForTesting() { shared().resetForTesting(); }

}  // namespace qarn
