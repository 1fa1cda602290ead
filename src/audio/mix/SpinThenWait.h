#pragma once
// How the threads of an offline render wait for each other between blocks: spin for about one
// round's cost, then yield the processor to other threads (on a busy machine, often the very
// thread waited for) for about the owner's own share of a block, then sleep. Back-to-back blocks
// so pass without a wake-up, an idle thread soon stops taking processor time, and the side that
// signals makes no system call while nobody sleeps (`std::atomic::notify_*` checks for sleepers).
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qarn::spin_then_wait {

inline constexpr std::chrono::microseconds kSpin{2};
inline constexpr std::chrono::microseconds kYield{50};

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `signal` no longer holds `old`; returns the new value.
inline std::uint32_t awaitChange(const std::atomic<std::uint32_t>& signal, std::uint32_t old) noexcept {
    std::uint32_t now = signal.load(std::memory_order_acquire);
    if (now != old) return now;
    const auto start = std::chrono::steady_clock::now();
    for (int spins = 1;; ++spins) {
        pause();
        now = signal.load(std::memory_order_acquire);
        if (now != old) return now;
        if (spins % 16 == 0 && std::chrono::steady_clock::now() - start >= kSpin) break;
    }
    while (std::chrono::steady_clock::now() - start < kYield) {
        sched_yield();
        now = signal.load(std::memory_order_acquire);
        if (now != old) return now;
    }
    while (now == old) {
        signal.wait(old, std::memory_order_acquire);
        now = signal.load(std::memory_order_acquire);
    }
    return now;
}

}  // namespace qarn::spin_then_wait
