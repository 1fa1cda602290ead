#pragma once
// Runs work on a thread with a small stack, so that unbounded recursion shows up as a crash in
// tests instead of passing on the main thread's large stack.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace qarn::testutil {

inline void runOnSmallStack(const std::function<void()>& work, std::size_t stackBytes = 256 * 1024) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    auto entry = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int status = pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    if (status != 0) throw std::runtime_error("cannot start a thread");
    pthread_join(thread, nullptr);
}

}  // namespace qarn::testutil
