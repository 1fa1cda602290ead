#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/mix/PlaybackClock.h"
#include "audio/mix/SampleTimeline.h"
#include "foundation/LockedBox.h"
#include "platform/RetireQueue.h"

namespace qarn {

class SamplerBackend;

// Hands each block's notes, controllers and pitch bends of a sample timeline to every track's sound
// source, each with its offset into the block, and keeps per track what it left ringing and which
// controller values it delivered, so that a replaced timeline, a seek or a loop jump never leaves a
// note hanging or a controller stale.
//
// The controlling thread (main thread, or the offline render driver) calls swap, seek and setLoop;
// one render thread at a time calls beginBlock and dispatch, which neither allocate, lock a mutex
// nor free. Everything dispatch needs of a timeline is prepared by swap and handed over with it.
class SampleDispatchHub {
public:
    struct BlockRange {
        uint64_t start = 0;
        uint64_t end = 0;
        bool operator==(const BlockRange&) const = default;
    };

    struct RingingSampleKey {
        uint8_t note = 0;
        uint64_t onSample = 0;
        bool operator==(const RingingSampleKey&) const = default;
    };

    // A value per controller number, -1 where there is none.
    using ControllerValues = std::array<int16_t, 128>;
    static ControllerValues noControllers();

    // What the controller sync sends: with `needsReset`, controller 121 and then every current
    // value; without it, only the values that differ from those delivered.
    struct ControlResetPlan {
        bool needsReset = false;
        ControllerValues controllers = noControllers();
        std::optional<uint16_t> pitchBend;
        bool operator==(const ControlResetPlan&) const = default;
    };
    static ControlResetPlan controlResetPlan(const ControllerValues& currentCC, std::optional<uint16_t> currentPitch,
                                             const ControllerValues& deliveredCC,
                                             std::optional<uint16_t> deliveredPitch);

    explicit SampleDispatchHub(RetireQueue& retireQueue = RetireQueue::shared());
    ~SampleDispatchHub();
    SampleDispatchHub(const SampleDispatchHub&) = delete;
    SampleDispatchHub& operator=(const SampleDispatchHub&) = delete;

    // Controlling thread. Installs a timeline (none on pause and stop): every track brings its
    // sound source up to date at its next block.
    void swap(std::optional<SampleTimeline> timeline);
    void swap(std::shared_ptr<const SampleTimeline> timeline);
    // Controlling thread: jumps; every track is silenced and rebuilt at the new position.
    void seek(uint64_t toSample);
    // Controlling thread: a timeline on other tempo or metre maps, under which the music stands at
    // another sample. The clock moves from `from` (read before) to `to`, keeping what the render
    // side played since; then the timeline and its loop arrive as one value and every track is
    // silenced and rebuilt there, as after a seek.
    void swapAt(std::shared_ptr<const SampleTimeline> timeline, uint64_t from, uint64_t to,
                std::optional<uint64_t> loopStart, std::optional<uint64_t> loopEnd);
    // Both present with start < end, or both absent; anything else removes the loop.
    void setLoop(std::optional<uint64_t> startSample, std::optional<uint64_t> endSample);

    // The loop region in samples, both present or both absent; taken under the hub's lock, so the
    // render thread may ask.
    std::pair<std::optional<uint64_t>, std::optional<uint64_t>> loopRegion();

    // The clock's position as dispatch plays it: folded into the loop once it has passed the loop's
    // end. Any thread.
    uint64_t musicalPosition();

    uint64_t generation();
    uint64_t seekGeneration();
    std::shared_ptr<const SampleTimeline> timeline();

    // Render thread. Every call with the same timestamp answers the same range; the clock moves once.
    BlockRange beginBlock(double timestamp, int64_t frameCount);
    // Render thread. `volume` only gates audibility: at 0 note-ons carry velocity 0. `cc10Pan`,
    // when set, hears every pan controller the block delivers (value / 127).
    void dispatch(std::string_view trackID, SamplerBackend& backend, float volume,
                  const std::function<void(float)>& cc10Pan, BlockRange blockRange);

    PlaybackClock clock;
    // Read elsewhere for diagnostics, without a lock.
    std::atomic<int64_t> diagCalls{0};
    std::atomic<int64_t> diagAdvances{0};

    // Built by swap, read by the render thread (defined in the source file).
    struct Installation;
    struct Track;

private:
    struct SharedState {
        std::shared_ptr<Installation> installation;
        uint64_t generation = 0;
        uint64_t seekGeneration = 0;
        std::optional<uint64_t> loopStartSample;
        std::optional<uint64_t> loopEndSample;
    };
    // The seen generation of a track that the installed timeline does not hold, by a hash of its
    // identifier: a fixed table, so that stopped tracks cost the render thread no allocation.
    struct AbsentTrack {
        uint64_t hash = 0;
        uint64_t generation = 0;
        bool used = false;
    };
    static constexpr std::size_t absentProbes = 16;

    std::shared_ptr<Installation> prepared(std::shared_ptr<const SampleTimeline> timeline);
    void adopt(const std::shared_ptr<Installation>& installation);
    AbsentTrack* absentTrack(std::string_view trackID, bool create);
    void dispatchAbsent(std::string_view trackID, SamplerBackend& backend, uint64_t generation);

    // Everything but the installation, as the render thread last read it.
    struct Positions {
        uint64_t generation = 0;
        uint64_t seekGeneration = 0;
        std::optional<uint64_t> loopStartSample;
        std::optional<uint64_t> loopEndSample;
    };
    // Render thread: reads the shared state again only when a write moved `sharedVersion_`.
    const Positions& sharedForRender();

    RetireQueue& retireQueue_;
    LockedBox<SharedState> shared_{SharedState{}};
    // Moved after every write of `shared_`, so a block's many dispatches take its lock once at most.
    std::atomic<uint64_t> sharedVersion_{1};
    // Controlling thread: the largest ringing storage each track has had.
    std::map<std::string, std::size_t, std::less<>> capacityByTrack_;

    // Render thread only.
    double lastTimestamp_ = -1;
    uint64_t blockStart_ = 0;
    uint64_t blockEnd_ = 0;
    std::shared_ptr<Installation> current_;
    Positions positions_;
    uint64_t seenVersion_ = 0;
    std::array<AbsentTrack, 256> absent_{};
};

}  // namespace qarn
