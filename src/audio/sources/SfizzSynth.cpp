/*
 * Wraps one synth instance with a queue of timed events. Other threads add events under a short
 * lock; `render` takes the whole queue at once and plays it into the block. The queue is kept
 * sorted by delay, and its two buffers trade places so that the render thread need not allocate.
 */
#include "audio/sources/SfizzSynth.h"

#include <mutex>

#include "audio/playback/PlaybackCrashDiagnostics.h"

namespace qarn {

SfizzSynth::SfizzSynth(double sampleRate, int numVoices) {
    // Both buffers get the full capacity because they are swapped in each block; with the size
    // check in `enqueue`, an insertion does not reallocate.
    queue_.reserve(queueCapacity);
    drainScratch_.reserve(queueCapacity);
    synth_.setSampleRate(sampleRate);
    synth_.setSamplesPerBlock(chunkFrames);
    synth_.setNumVoices(numVoices);
    synth_.setVolume(0.0f);
}

SfizzSynth::~SfizzSynth() {
    PlaybackCrashDiagnostics::record("sfizzFree inst=" + PlaybackCrashDiagnostics::address(this) +
                                     " file=" + fileURL_.filename().string());
}

std::shared_ptr<SfizzSynth> SfizzSynth::fromFile(const std::filesystem::path& file, double sampleRate, int numVoices) {
    std::shared_ptr<SfizzSynth> synth(new SfizzSynth(sampleRate, numVoices));
    // Set before loading, so that the destructor's log names the file even when the load fails.
    synth->fileURL_ = file;
    if (!synth->synth_.loadFile(file)) return nullptr;
    return synth;
}

std::shared_ptr<SfizzSynth> SfizzSynth::fromText(std::string_view text, const std::string& virtualPath,
                                                 double sampleRate, int numVoices) {
    std::shared_ptr<SfizzSynth> synth(new SfizzSynth(sampleRate, numVoices));
    // For an edited instrument this is the real file's path, for a generated one a made-up name.
    synth->fileURL_ = virtualPath;
    synth->regionKeyRanges_ = GlideRegionMap::regionKeyRanges(text);
    if (!synth->synth_.loadString(virtualPath, text)) return nullptr;
    return synth;
}

void SfizzSynth::enqueue(PendingEvent event, std::uint32_t delay) noexcept {
    bool overflow = false;
    {
        std::lock_guard guard(queueLock_);
        if (queue_.size() >= queueCapacity) {
            ++dropped_;
            overflow = true;
        } else {
            // Finds the first event with a greater delay, so equal delays keep their order of
            // arrival: a new 10 in 0, 10, 20 goes between 10 and 20.
            const auto at = std::upper_bound(
                queue_.begin(), queue_.end(), delay,
                [](std::uint32_t d, const PendingMIDI& queued) { return d < queued.delay; });
            queue_.insert(at, PendingMIDI{delay, event});
        }
    }
    // Logged after the lock is released, so that the render thread does not wait for it.
    if (overflow) PlaybackCrashDiagnostics::recordStatic("sfizzEventQueue overflow drop");
}

void SfizzSynth::send(int offset, const PendingEvent& event) noexcept {
    switch (event.kind) {
        case PendingEvent::Kind::noteOn: synth_.noteOn(offset, event.a, event.b); break;
        case PendingEvent::Kind::noteOff: synth_.noteOff(offset, event.a, 0); break;
        case PendingEvent::Kind::cc: synth_.cc(offset, event.a, event.b); break;
        // The wheel value is centred on zero: 8192 becomes 0, 0 becomes -8192 and 16383 becomes
        // 8191.
        case PendingEvent::Kind::pitchBend: synth_.pitchWheel(offset, static_cast<int>(event.bend) - 8192); break;
        case PendingEvent::Kind::allNotesOff: synth_.cc(offset, 123, 0); break;
    }
}

void SfizzSynth::render(float* left, float* right, std::int64_t frames) noexcept {
    if (frames <= 0) return;
    {
        std::lock_guard guard(queueLock_);
        // The scratch buffer is empty here, so the swap also empties the queue. Events that arrive
        // during rendering wait for the next block.
        queue_.swap(drainScratch_);
    }
    const std::size_t dropped = dispatch(
        drainScratch_, frames, [this](int offset, const PendingEvent& event) { send(offset, event); },
        [&](std::int64_t start, int length) { synth_.render(left + start, right + start, length); });
    // Needed before the next swap, or these events would return to the queue and play again; the
    // capacity is kept.
    drainScratch_.clear();
    if (dropped) {
        {
            std::lock_guard guard(queueLock_);
            dropped_ += dropped;
        }
        PlaybackCrashDiagnostics::recordStatic("sfizzEventQueue chunk overflow drop");
    }
}

// Discards events left from an earlier publication and queues the three resets under one lock, so
// nothing gets between them. New events with delay 0 sort behind them.
void SfizzSynth::resetForPublish() noexcept {
    std::lock_guard guard(queueLock_);
    queue_.clear();
    queue_.push_back({0, PendingEvent::cc(64, 0)});
    queue_.push_back({0, PendingEvent::cc(121, 0)});
    queue_.push_back({0, PendingEvent::allNotesOff()});
}

std::uint64_t SfizzSynth::droppedEvents() const {
    std::lock_guard guard(queueLock_);
    return dropped_;
}

std::size_t SfizzSynth::queuedEvents() const {
    std::lock_guard guard(queueLock_);
    return queue_.size();
}

}  // namespace qarn
