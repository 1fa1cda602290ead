/*
 * Switches the calling thread's floating-point control register to flush denormals, and back. The
 * mark and the saved register are thread-local, so threads do not affect each other and leave must
 * run on the thread that called enter.
 */
#include "platform/RenderThread.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qarn {

namespace {

thread_local bool renderThreadMarked = false;
thread_local std::uint64_t savedFloatingPointState = 0;

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr std::uint64_t kDenormalBits = 0x8040u;
std::uint64_t readFloatingPointState() { return _mm_getcsr(); }
void writeFloatingPointState(std::uint64_t state) { _mm_setcsr(static_cast<unsigned>(state)); }
#elif defined(__aarch64__)
// FPCR: flush-to-zero (bit 24), which covers denormal inputs too.
constexpr std::uint64_t kDenormalBits = std::uint64_t{1} << 24;
std::uint64_t readFloatingPointState() {
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
void writeFloatingPointState(std::uint64_t state) { __asm__ __volatile__("msr fpcr, %0" : : "r"(state)); }
#else
// With no bits to set, enter and leave still maintain the mark but change no processor state.
constexpr std::uint64_t kDenormalBits = 0;
std::uint64_t readFloatingPointState() { return 0; }
void writeFloatingPointState(std::uint64_t) {}
#endif

}  // namespace

void RenderThread::enter() noexcept {
    // Saved only on the first call; a repeated one would otherwise save the state with flushing
    // already on. Calls do not nest: one leave undoes them all.
    if (!renderThreadMarked) savedFloatingPointState = readFloatingPointState();
    writeFloatingPointState(readFloatingPointState() | kDenormalBits);
    renderThreadMarked = true;
}

void RenderThread::leave() noexcept {
    if (!renderThreadMarked) return;
    // Restores the whole register, so other control bits changed since enter are reverted too.
    writeFloatingPointState(savedFloatingPointState);
    renderThreadMarked = false;
}

bool RenderThread::isCurrent() noexcept { return renderThreadMarked; }

// Reads the register rather than the mark.
bool RenderThread::flushesDenormals() noexcept {
    return kDenormalBits != 0 && (readFloatingPointState() & kDenormalBits) == kDenormalBits;
}

}  // namespace qarn
