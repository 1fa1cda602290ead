#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mix/GlideRegionMap.h"
#include "platform/SpinLock.h"
#include "sfz/Synth.h"

namespace qarn {

// One event waiting for the next rendered block.
struct PendingEvent {
    enum class Kind : std::uint8_t { noteOn, noteOff, cc, pitchBend, allNotesOff };
    Kind kind = Kind::noteOn;
    std::uint8_t a = 0;         // note or controller
    std::uint8_t b = 0;         // velocity or controller value
    std::uint16_t bend = 8192;  // 0 ... 16383, 8192 the centre

    static PendingEvent noteOn(std::uint8_t note, std::uint8_t velocity) { return {Kind::noteOn, note, velocity}; }
    static PendingEvent noteOff(std::uint8_t note) { return {Kind::noteOff, note, 0}; }
    static PendingEvent cc(std::uint8_t controller, std::uint8_t value) { return {Kind::cc, controller, value}; }
    static PendingEvent pitchBend(std::uint16_t value) { return {Kind::pitchBend, 0, 0, value}; }
    static PendingEvent allNotesOff() { return {Kind::allNotesOff}; }
    bool operator==(const PendingEvent&) const = default;
};

struct PendingMIDI {
    std::uint32_t delay = 0;
    PendingEvent event;
    bool operator==(const PendingMIDI&) const = default;
};

// One engine instance loaded with one instrument, with an event queue that any thread may fill and
// the render thread drains block by block. Instances are built loaded or not at all. Whoever drops
// a reference that the render thread may still hold hands it to a RetireQueue, so an instance is
// never destroyed on the render thread or while it renders.
class SfizzSynth {
public:
    // Room for a seek into a dense track or a run of glide ramps: both lists are reserved at this
    // size, so queueing and draining never allocate; more events before one block are dropped.
    static constexpr std::size_t queueCapacity = 8192;
    static constexpr int chunkFrames = sfz::Synth::maxBlock;
    static constexpr std::size_t eventsPerChunk = sfz::Synth::eventCapacity;

    static std::shared_ptr<SfizzSynth> fromFile(const std::filesystem::path& file, double sampleRate, int numVoices);
    // Sample paths and includes resolve from the folder of `virtualPath` when it is a real location.
    static std::shared_ptr<SfizzSynth> fromText(std::string_view text, const std::string& virtualPath,
                                                double sampleRate, int numVoices);
    ~SfizzSynth();
    SfizzSynth(const SfizzSynth&) = delete;
    SfizzSynth& operator=(const SfizzSynth&) = delete;

    // Any thread. Sorted by delay; equal delays keep their arrival order.
    void enqueue(PendingEvent event, std::uint32_t delay) noexcept;
    // Render thread, one at a time per instance. Events at or beyond `frames` are discarded.
    void render(float* left, float* right, std::int64_t frames) noexcept;
    // Engine thread, when the instance is published again: the queue emptied, then sustain up,
    // controllers reset and all notes off at the start of the next block.
    void resetForPublish() noexcept;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::vector<GlideRegionMap::KeyRange>& regionKeyRanges() const { return regionKeyRanges_; }
    int activeVoices() const { return synth_.activeVoices(); }
    const sfz::Synth& engine() const { return synth_; }
    void setRandomSeed(std::uint64_t seed) { synth_.setRandomSeed(seed); }
    // Events refused because the queue was full, or beyond what the engine takes per chunk.
    std::uint64_t droppedEvents() const;
    std::size_t queuedEvents() const;

    // The chunking of one block: for each chunk of at most 512 frames, `send(offset, event)` for the
    // drained events inside it (at most `eventsPerChunk`, further ones are dropped and counted) and
    // then `renderChunk(start, length)`. Answers the number of events dropped.
    template <class Send, class RenderChunk> static std::size_t dispatch(std::span<const PendingMIDI> events,
                                                                         std::int64_t frames, Send&& send,
                                                                         RenderChunk&& renderChunk) {
        std::size_t dropped = 0;
        std::size_t next = 0;
        for (std::int64_t start = 0; start < frames; start += chunkFrames) {
            const std::int64_t length = std::min<std::int64_t>(chunkFrames, frames - start);
            std::size_t sent = 0;
            while (next < events.size() && static_cast<std::int64_t>(events[next].delay) < start + length) {
                if (sent < eventsPerChunk) {
                    send(static_cast<int>(events[next].delay - start), events[next].event);
                    ++sent;
                } else {
                    ++dropped;
                }
                ++next;
            }
            renderChunk(start, static_cast<int>(length));
        }
        return dropped;
    }

private:
    SfizzSynth(double sampleRate, int numVoices);
    void send(int offset, const PendingEvent& event) noexcept;

    sfz::Synth synth_;
    std::filesystem::path fileURL_;
    std::vector<GlideRegionMap::KeyRange> regionKeyRanges_;
    mutable SpinLock queueLock_;
    std::vector<PendingMIDI> queue_;
    std::uint64_t dropped_ = 0;  // under queueLock_
    // Render thread only.
    std::vector<PendingMIDI> drainScratch_;
};

}  // namespace qarn
