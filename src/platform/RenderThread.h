#pragma once

namespace qarn {

// Marks the threads that render audio. A thread that renders calls `enter` once when it starts (or
// before a stretch of rendering on a pooled thread, with `leave` after it): denormal inputs read as
// zero and tiny results flush to zero there, so decaying filters and reverb tails never fall onto
// the processor's slow path, and tests can tell the thread apart.
class RenderThread {
public:
    // Turns on flush-to-zero and denormals-are-zero for the calling thread and marks it. Repeated
    // calls keep the floating-point state saved by the first.
    static void enter() noexcept;
    // Restores the floating-point state saved by `enter` and removes the mark; nothing when the
    // thread is not marked.
    static void leave() noexcept;
    static bool isCurrent() noexcept;
    // Whether flush-to-zero and denormals-are-zero are both on for the calling thread (always
    // false on processors without them).
    static bool flushesDenormals() noexcept;
};

}  // namespace qarn
