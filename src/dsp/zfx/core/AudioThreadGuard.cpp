/*
 * Keeps one flag per thread that marks it as an audio thread, and turns control operations away
 * where the flag is set. The flag is thread-local, so testing it needs no lock and registering
 * affects the calling thread alone. The refusal counter, last name and reporter are shared by all
 * threads through atomics.
 */
#include "dsp/zfx/core/AudioThreadGuard.h"

#include <unistd.h>

#include <cstring>

namespace qarn::zfx::core {
namespace {

thread_local bool zfxAudioThreadFlag = false;

// Formats into a fixed buffer and writes once: no allocation and no stream lock on a thread that
// may be a real-time one.
void zfxReportToStandardError(const char* operation, const char* message) {
    char line[256];
    std::size_t length = 0;
    for (const char* part : {"zfx: ", operation, ": ", message, "\n"}) {
        const std::size_t partLength = std::strlen(part);
        // Once the line is full, room is 0 and later parts add nothing, so an overlong message is
        // cut, losing its newline, and never overruns the buffer.
        const std::size_t room = sizeof line - length;
        const std::size_t take = partLength < room ? partLength : room;
        std::memcpy(line + length, part, take);
        length += take;
    }
    const ssize_t written = ::write(STDERR_FILENO, line, length);
    (void)written;
}

}  // namespace

AudioThreadGuard& AudioThreadGuard::instance() {
    static AudioThreadGuard guard;
    return guard;
}

bool AudioThreadGuard::audioThreadRegistered() { return zfxAudioThreadFlag; }

void AudioThreadGuard::registerAudioThread() { zfxAudioThreadFlag = true; }

void AudioThreadGuard::resetForTesting() { zfxAudioThreadFlag = false; }

bool AudioThreadGuard::allowControl(const char* operation) {
    if (!zfxAudioThreadFlag) return true;
    refusals_.fetch_add(1, std::memory_order_relaxed);
    // Keeps the pointer and not the text, so operation must outlive the guard's use of it, as a
    // string literal does.
    lastRefused_.store(operation, std::memory_order_relaxed);
    Reporter reporter = reporter_.load(std::memory_order_acquire);
    (reporter ? reporter : zfxReportToStandardError)(operation, kRefusalMessage);
    return false;
}

void AudioThreadGuard::setReporter(Reporter reporter) { reporter_.store(reporter, std::memory_order_release); }

}  // namespace qarn::zfx::core
