/*
 * Keeps one shared marks object behind a mutex; installed hands out a shared copy, so an object a
 * caller holds outlives a later replacement.
 */
#include "audio/playback/PlaybackActionMarks.h"

#include <mutex>
#include <utility>

namespace qarn {

namespace {

std::mutex& marksLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<PlaybackActionMarks>& marksSlot() {
    static std::shared_ptr<PlaybackActionMarks> marks;
    return marks;
}

}  // namespace

void PlaybackActionMarks::install(std::shared_ptr<PlaybackActionMarks> marks) {
    // Declared outside the locked scope, so the replaced object is released after unlocking and
    // its destructor may call installed.
    std::shared_ptr<PlaybackActionMarks> old;
    {
        std::lock_guard<std::mutex> held(marksLock());
        old = std::exchange(marksSlot(), std::move(marks));
    }
}

std::shared_ptr<PlaybackActionMarks> PlaybackActionMarks::installed() {
    std::lock_guard<std::mutex> held(marksLock());
    return marksSlot();
}

}  // namespace qarn
