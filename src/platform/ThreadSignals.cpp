/*
 * Controls how the calling thread meets signals: which ones it blocks, and which stack their
 * handlers may use. An `AlternateSignalStack` must be destroyed on the thread that made it, as
 * `sigaltstack` acts on the caller.
 */
#include "platform/ThreadSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <initializer_list>

namespace qarn {

void blockAsyncSignalsOnCurrentThread() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, signal);
    // Adds to the mask already in force; threads created from here on inherit it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::size_t AlternateSignalStack::size() noexcept {
    constexpr std::size_t wanted = 64 * 1024;
    const auto minimum = static_cast<std::size_t>(SIGSTKSZ);
    return minimum > wanted ? minimum : wanted;
}

AlternateSignalStack::AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) return;  // the thread has one already
    void* memory = std::malloc(size());
    if (memory == nullptr) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size();
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    // Stays null on every earlier return, which tells the destructor there is nothing to undo.
    memory_ = memory;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory_);
}

}  // namespace qarn
