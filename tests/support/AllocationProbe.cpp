/*
 * Puts counting versions of operator new and delete, and where possible of the C allocation and
 * pthread wait functions, in front of the real ones. A call is noted first and then forwarded.
 * Thread-local counters serve the thread that made the probe, while atomics serve the render
 * threads and the largest request on any thread. The constructor zeroes the counters and turns the
 * noting on; the destructor turns it off. The noting code runs inside malloc and the lock
 * functions, so it must not allocate or lock itself.
 */
#include "support/AllocationProbe.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/RenderThread.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QARN_PROBE_C_FUNCTIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
// The call sits in an #if of its own because a preprocessor without __has_feature could not parse
// it on the line that tests for it.
#define QARN_PROBE_C_FUNCTIONS 0
#endif
#endif
#ifndef QARN_PROBE_C_FUNCTIONS
#define QARN_PROBE_C_FUNCTIONS 1
#endif

namespace {

// The constructing thread's view.
thread_local bool probing = false;
// Plain integers are enough, as each thread reads and writes its own copy. Constant initial values
// mean that no setup code has to run when malloc first touches them.
thread_local std::size_t probeAllocationCount = 0;
thread_local std::size_t largestRequest = 0;

// The render threads' view.
std::atomic<bool> watchingRenderThreads{false};
// The counters are updated with relaxed order: each stands alone and no other data is published
// through it.
std::atomic<std::size_t> renderAllocations{0};
std::atomic<std::size_t> renderFrees{0};
std::atomic<std::size_t> renderBlockingCalls{0};
// Every thread's view: the largest single request.
std::atomic<std::size_t> largestAnywhereRequest{0};

// The flag is tested first, so the thread lookup is skipped while no probe is alive.
bool onWatchedRenderThread() {
    return watchingRenderThreads.load(std::memory_order_relaxed) && qarn::RenderThread::isCurrent();
}

// Runs before the memory is requested, so a request that then fails is counted too. If the probe's
// own thread is also a render thread, one request shows up in both views.
void probeNote(std::size_t size) {
    if (probing) {
        ++probeAllocationCount;
        if (size > largestRequest) largestRequest = size;
    }
    if (onWatchedRenderThread()) renderAllocations.fetch_add(1, std::memory_order_relaxed);
    if (watchingRenderThreads.load(std::memory_order_relaxed)) {
        std::size_t seen = largestAnywhereRequest.load(std::memory_order_relaxed);
        // Raises the maximum without a lock. A failed exchange reloads seen: with size 64 and seen
        // 32, if another thread stores 100 first, seen becomes 100 and the loop ends.
        while (size > seen && !largestAnywhereRequest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {}
    }
}

void probeNoteFree() {
    if (onWatchedRenderThread()) renderFrees.fetch_add(1, std::memory_order_relaxed);
}

// Counts the call itself, whether or not it has to wait, so locking a free mutex counts as well.
void probeNoteBlocking() {
    if (onWatchedRenderThread()) renderBlockingCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if QARN_PROBE_C_FUNCTIONS

// glibc's own allocator under its internal names, so the replacements below can forward to it.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {
// These go straight to glibc because malloc and free are counting replacements in this build;
// through them, each new and delete would be counted twice.
void* rawAllocate(std::size_t size) { return __libc_malloc(size); }
void* rawAllocateAligned(std::size_t alignment, std::size_t size) { return __libc_memalign(alignment, size); }
void rawFree(void* p) { __libc_free(p); }

// The next definition of a pthread function (glibc's, or a preloaded library's), looked up once.
template <class Function> Function nextDefinition(std::atomic<Function>& cache, const char* name) {
    // Null means not looked up yet. Threads that arrive together may each call dlsym, but they get
    // the same address, so the second store changes nothing.
    Function function = cache.load(std::memory_order_acquire);
    if (!function) {
        // RTLD_NEXT skips the definition in this program; finding that one would make the wrapper
        // call itself without end.
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        // Without a next definition there is nothing to forward to, so the program ends here.
        if (!function) std::abort();
        cache.store(function, std::memory_order_release);
    }
    return function;
}
}  // namespace

// Parameters and Arguments are parenthesised lists.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QARN_PROBE_FORWARD(name, Result, Parameters, Arguments) \
    extern "C" Result name Parameters {                         \
        probeNoteBlocking();                                    \
        using Function = Result(*) Parameters;                  \
        static std::atomic<Function> next{nullptr};             \
        return nextDefinition(next, #name) Arguments;           \
    }
// NOLINTEND(bugprone-macro-parentheses)

QARN_PROBE_FORWARD(pthread_mutex_lock, int, (pthread_mutex_t * m), (m))
QARN_PROBE_FORWARD(pthread_mutex_timedlock, int, (pthread_mutex_t * m, const struct timespec* t), (m, t))
QARN_PROBE_FORWARD(pthread_mutex_clocklock, int, (pthread_mutex_t * m, clockid_t c, const struct timespec* t),
                   (m, c, t))
QARN_PROBE_FORWARD(pthread_cond_wait, int, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
QARN_PROBE_FORWARD(pthread_cond_timedwait, int, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t),
                   (c, m, t))
QARN_PROBE_FORWARD(pthread_cond_clockwait, int,
                   (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t), (c, m, k, t))
QARN_PROBE_FORWARD(pthread_rwlock_rdlock, int, (pthread_rwlock_t * l), (l))
QARN_PROBE_FORWARD(pthread_rwlock_wrlock, int, (pthread_rwlock_t * l), (l))
QARN_PROBE_FORWARD(pthread_rwlock_timedrdlock, int, (pthread_rwlock_t * l, const struct timespec* t), (l, t))
QARN_PROBE_FORWARD(pthread_rwlock_timedwrlock, int, (pthread_rwlock_t * l, const struct timespec* t), (l, t))
QARN_PROBE_FORWARD(pthread_rwlock_clockrdlock, int, (pthread_rwlock_t * l, clockid_t c, const struct timespec* t),
                   (l, c, t))
QARN_PROBE_FORWARD(pthread_rwlock_clockwrlock, int, (pthread_rwlock_t * l, clockid_t c, const struct timespec* t),
                   (l, c, t))
QARN_PROBE_FORWARD(sem_wait, int, (sem_t * s), (s))
QARN_PROBE_FORWARD(sem_timedwait, int, (sem_t * s, const struct timespec* t), (s, t))
QARN_PROBE_FORWARD(sem_clockwait, int, (sem_t * s, clockid_t c, const struct timespec* t), (s, c, t))

#undef QARN_PROBE_FORWARD

extern "C" {
void* malloc(std::size_t size) {
    probeNote(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    // Noted as one request for the whole block: calloc(10, 8) counts once, with size 80.
    probeNote(count * size);
    return __libc_calloc(count, size);
}
// A null p makes this a plain allocation with no free noted. For any other p one of each is
// counted, even if the block grows in place.
void* realloc(void* p, std::size_t size) {
    // A reallocation frees and allocates.
    if (p) probeNoteFree();
    probeNote(size);
    return __libc_realloc(p, size);
}
void free(void* p) {
    probeNoteFree();
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    probeNote(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    probeNote(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // The alignment must be a power of two and at least the size of a pointer. The mask clears the
    // lowest set bit: 64 & 63 is 0 and passes, 48 & 47 is 32 and is refused. Refused calls are not
    // counted.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    probeNote(size);
    void* p = __libc_memalign(alignment, size);
    // Failure is reported through the return value, and *out keeps its old value.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

#else

namespace {
// In this build malloc is not replaced, so calling it adds no second count.
void* rawAllocate(std::size_t size) { return std::malloc(size); }
// Rounds up to whole blocks: size 20 with alignment 16 gives (20 + 15) / 16 = 2 blocks, so 32
// bytes. The probe has already noted the unrounded 20.
void* rawAllocateAligned(std::size_t alignment, std::size_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void rawFree(void* p) { std::free(p); }
}  // namespace

#endif

namespace {

// malloc(0) may return null, which would look like a failure here, so size 0 asks for 1 byte. The
// probe still notes 0.
void* allocate(std::size_t size) {
    probeNote(size);
    if (void* p = rawAllocate(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* probeAllocateAligned(std::size_t size, std::align_val_t alignment) {
    probeNote(size);
    const auto align = static_cast<std::size_t>(alignment);
    // Size 0 becomes one full alignment unit, which keeps the result non-null and the size a
    // multiple of the alignment.
    if (void* p = rawAllocateAligned(align, size ? size : align)) return p;
    throw std::bad_alloc();
}

// Deleting a null pointer is counted too, since the note comes before any look at p.
void release(void* p) noexcept {
    probeNoteFree();
    rawFree(p);
}

}  // namespace

// The replacements take every allocation of this test program; memory comes from the same
// allocator either way, so one release matches each, and the library's deletes match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// allocate reports failure by throwing, and an exception leaving a noexcept function would end the
// program, so it becomes null here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
// Goes through the single-object form, which does the noting, so the request is counted once.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return probeAllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return probeAllocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return probeAllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, alignment, tag);
}
// The size, alignment and tag arguments of the forms below are ignored: rawFree takes blocks from
// rawAllocate and rawAllocateAligned alike.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qarn::testing {

// The counters belong to the file, not the object, so a second probe made while this one lives
// would zero them under it.
AllocationProbe::AllocationProbe() {
    probeAllocationCount = 0;
    largestRequest = 0;
    probing = true;
    renderAllocations = 0;
    renderFrees = 0;
    renderBlockingCalls = 0;
    largestAnywhereRequest = 0;
    // Comes after the resets, so that they do not wipe out what render threads have already
    // counted.
    watchingRenderThreads = true;
}

// Must run on the thread that made the probe, because probing is that thread's own copy. The
// counters keep their values until the next probe.
AllocationProbe::~AllocationProbe() {
    watchingRenderThreads = false;
    probing = false;
}

// Reads the calling thread's counter, so another thread would get its own number and not the
// probe's.
std::size_t AllocationProbe::count() const { return probeAllocationCount; }

std::size_t AllocationProbe::largest() const { return largestRequest; }

std::size_t AllocationProbe::largestOnAnyThread() const { return largestAnywhereRequest.load(); }

// The three loads happen one after another and are no common snapshot; the numbers belong together
// only while the render threads are quiet.
RenderThreadCounts AllocationProbe::renderThreadCounts() const {
    return RenderThreadCounts{renderAllocations.load(), renderFrees.load(), renderBlockingCalls.load()};
}

bool AllocationProbe::watchesCFunctions() { return QARN_PROBE_C_FUNCTIONS != 0; }

}  // namespace qarn::testing
