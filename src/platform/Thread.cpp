/*
 * Runs a function on a new pthread and ties the thread's lifetime to a movable handle. The
 * constructor passes name and body to `trampoline` in a heap record, which the new thread takes
 * over, names itself from and frees before the body runs. `joinable_` alone says whether a handle
 * still has a thread to join or detach, so each move, join and detach must keep it right. The full
 * name lives in thread-local state, beside the shortened one given to the OS.
 */
#include "platform/Thread.h"

#include "platform/ThreadSignals.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace qarn {

namespace {

thread_local std::string currentFullName;
// Kept apart from the string so that a thread named with an empty string still counts as named.
thread_local bool hasFullName = false;

constexpr std::size_t kOSNameBytes = 15;

struct StartRecord {
    std::string name;
    std::function<void()> body;
};

// Owns the record from its first line, so nothing leaks once the thread has started. `noexcept` is
// what turns an exception escaping the body into termination.
void* trampoline(void* arg) noexcept {
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(arg));
    // A stack overflow on this thread must still leave the crash note.
    AlternateSignalStack alternateStack;
    Thread::setCurrentName(record->name);
    // Moved to a local so the record can be freed before a body that may run for long. Declared
    // after `alternateStack`, the body and its captures are destroyed while that stack is still in
    // place.
    auto body = std::move(record->body);
    record.reset();
    body();
    return nullptr;
}

// The error is passed in because pthread calls return their code and do not set errno.
std::string systemMessage(const char* call, int error) { return std::string(call) + ": " + systemErrorText(error); }

}  // namespace

Thread::Thread(std::string name, std::function<void()> body, std::size_t stackSize) : name_(std::move(name)) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) throw ThreadError(systemMessage("pthread_attr_init", rc));
    if (stackSize > 0) {
        const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        std::size_t size = stackSize < minimum ? minimum : stackSize;
        const long page = sysconf(_SC_PAGESIZE);
        if (page > 0) {
            const auto p = static_cast<std::size_t>(page);
            // Rounds up to whole pages: with 4096-byte pages, 100000 becomes 25 * 4096 = 102400.
            size = (size + p - 1) / p * p;
        }
        if (int rc = pthread_attr_setstacksize(&attr, size)) {
            pthread_attr_destroy(&attr);
            throw ThreadError(systemMessage("pthread_attr_setstacksize", rc));
        }
    }
    // The name is copied, since this handle keeps its own for `name()`.
    auto* record = new StartRecord{name_, std::move(body)};
    int rc = pthread_create(&handle_, &attr, trampoline, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The trampoline never ran, so the record is still ours to free.
        delete record;
        throw ThreadError(systemMessage("pthread_create", rc));
    }
    // Set last: a constructor that throws leaves no thread behind to join.
    joinable_ = true;
}

Thread::~Thread() {
    if (!joinable_) return;
    // Joining ourselves would deadlock; a thread that destroys its own handle lets itself go.
    if (pthread_equal(handle_, pthread_self())) {
        detach();
    } else {
        pthread_join(handle_, nullptr);
        joinable_ = false;
    }
}

Thread::Thread(Thread&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_), joinable_(other.joinable_) {
    // Both objects now hold the same pthread handle; clearing the flag keeps the source from
    // joining it a second time.
    other.joinable_ = false;
}

// NOLINTNEXTLINE(bugprone-exception-escape,performance-noexcept-move-constructor): joining may throw
Thread& Thread::operator=(Thread&& other) {
    if (this != &other) {
        if (joinable_) join();
        name_ = std::move(other.name_);
        handle_ = other.handle_;
        joinable_ = other.joinable_;
        other.joinable_ = false;
    }
    return *this;
}

void Thread::join() {
    if (!joinable_) throw ThreadError("join: the thread is not joinable");
    if (pthread_equal(handle_, pthread_self())) throw ThreadError(systemMessage("pthread_join", EDEADLK));
    if (int rc = pthread_join(handle_, nullptr)) throw ThreadError(systemMessage("pthread_join", rc));
    // Reached only after a successful join; a failed one throws with the handle still joinable.
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(handle_);
    joinable_ = false;
}

std::string Thread::currentName() {
    if (hasFullName) return currentFullName;
    return currentOSName();
}

std::string Thread::currentOSName() {
    char buffer[kOSNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

// `pthread_setname_np` refuses a name that is too long instead of cutting it, hence `osName`. The
// full name is stored first and does not depend on the OS call.
void Thread::setCurrentName(const std::string& name) {
    currentFullName = name;
    hasFullName = true;
    pthread_setname_np(pthread_self(), osName(name).c_str());
}

std::string Thread::osName(const std::string& name) {
    // The OS name is a C string, so anything from the first NUL on is dropped here.
    std::string result = name.substr(0, name.find('\0'));
    if (result.size() <= kOSNameBytes) return result;
    // `result[cut]` is the first byte left out. With 14 ASCII letters and a two-byte character,
    // byte 15 is a continuation byte, so the cut moves to 14 and drops the whole character.
    std::size_t cut = kOSNameBytes;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
    result.resize(cut);
    return result;
}

bool Thread::tryRealtimePriority() noexcept {
    sched_param param{};
    int low = sched_get_priority_min(SCHED_RR);
    int high = sched_get_priority_max(SCHED_RR);
    if (low < 0 || high < 0) return false;
    // Below the top, so the system's own watchdogs stay above the audio threads.
    param.sched_priority = low + (high - low) * 3 / 4;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

std::size_t usableCores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // Fallback for when the affinity mask cannot be read, for instance because the kernel's mask
    // is larger than `cpu_set_t`.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace qarn
