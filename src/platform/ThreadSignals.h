#pragma once
#include <cstddef>

namespace qarn {

// Blocks the process-directed termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and SIGPIPE
// on the calling thread, so they reach the main loop's signalfd and never interrupt a worker.
void blockAsyncSignalsOnCurrentThread();

// Gives the calling thread an alternate signal stack for its lifetime, so a fatal-signal handler
// still runs after a stack overflow. Does nothing when the thread already has one; the stack is
// released (after being switched off) when the object goes.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

    static std::size_t size() noexcept;

private:
    void* memory_ = nullptr;
};

}  // namespace qarn
