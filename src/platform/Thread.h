#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/Error.h"

namespace qarn {

// Starting or joining a thread failed; the message names the call and the system error.
class ThreadError : public Error {
public:
    using Error::Error;
};

// A named thread over pthreads. The OS keeps at most 15 bytes of a name; the full name is kept
// beside it and is what `currentName()` reports. Destroying a joinable Thread joins it.
class Thread {
public:
    Thread() noexcept = default;
    // Starts `body` at once. `stackSize` 0 takes the system default; other sizes are raised to the
    // system minimum and rounded up to whole pages. Throws ThreadError when the thread cannot start.
    // An exception escaping `body` terminates the process, as with std::thread.
    Thread(std::string name, std::function<void()> body, std::size_t stackSize = 0);
    ~Thread();

    Thread(Thread&& other) noexcept;
    // Joins the thread this one held, if any; that join throws when called on the thread itself.
    Thread& operator=(Thread&& other);  // NOLINT(performance-noexcept-move-constructor)
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const noexcept { return joinable_; }
    // Throws ThreadError when called on the thread itself.
    void join();
    void detach();
    const std::string& name() const noexcept { return name_; }

    // The full name of the calling thread: the one it was started or named with, else the OS name.
    static std::string currentName();
    // The name as the OS keeps it (at most 15 bytes).
    static std::string currentOSName();
    // Names the calling thread (the main thread, or one not started through Thread).
    static void setCurrentName(const std::string& name);
    // The OS form of a name: at most 15 bytes, cut at a character boundary.
    static std::string osName(const std::string& name);
    // Asks for real-time (round-robin) scheduling for the calling thread; false when the system
    // does not grant it, and the thread goes on at its normal priority.
    static bool tryRealtimePriority() noexcept;

private:
    std::string name_;
    pthread_t handle_{};
    bool joinable_ = false;
};

// The cores this process may run on (its CPU affinity, which `taskset` or a container narrows),
// at least 1. Pools that spin while they wait size themselves by it: more threads than cores
// only take turns.
std::size_t usableCores() noexcept;

}  // namespace qarn
