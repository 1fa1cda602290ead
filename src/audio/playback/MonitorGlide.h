#pragma once
// Live portamento for one monitor channel: the state machine that decides, on whichever thread
// delivers a key, whether the key bends the sounding voice, retriggers with a glide or plays
// plainly, and the ramp that turns a decided glide into pitch-bend steps every 2 ms on a thread of
// its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/mix/SoloTrackGlide.h"
#include "foundation/LockedBox.h"
#include "platform/EventLoop.h"
#include "platform/SerialQueue.h"

namespace qarn {

class SamplerBackend;

// The state of one channel. Every read and write happens under the box's spin lock; the decision
// reads the configuration in place, so it neither copies nor allocates.
class MonitorGlideRTState {
public:
    // Keys 0...127 in two words: 0...63 in the first.
    struct Bits {
        std::array<std::uint64_t, 2> words{};
        bool contains(std::uint8_t key) const noexcept {
            return key < 128 && (words[key >> 6] >> (key & 63) & 1u) != 0;
        }
        void insert(std::uint8_t key) noexcept {
            if (key < 128) words[key >> 6] |= std::uint64_t{1} << (key & 63);
        }
        void erase(std::uint8_t key) noexcept {
            if (key < 128) words[key >> 6] &= ~(std::uint64_t{1} << (key & 63));
        }
        bool empty() const noexcept { return words[0] == 0 && words[1] == 0; }
        void clear() noexcept { words = {}; }
        std::optional<std::uint8_t> lowest() const noexcept;
        std::optional<std::uint8_t> highest() const noexcept;
    };

    using StartRamp = std::function<void(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from,
                                         std::uint16_t to, double timeMs, GlideCurve curve)>;

    struct State {
        Bits held;
        Bits dropped;
        std::optional<SoloTrackGlide::Config> config;
        double bendDomain = 2.0;
        std::optional<std::uint8_t> voiceKey;
        std::uint16_t voiceBend = SoloTrackGlide::centerBend;
        // Set once when the channel is wired; shared so that a reader copies a reference only.
        std::shared_ptr<const StartRamp> startRamp;
    };

    struct LegatoHit {
        bool bendOnly = false;
        std::uint16_t rampFrom = SoloTrackGlide::centerBend;
        std::uint16_t rampTo = SoloTrackGlide::centerBend;
        double timeMs = 0;
        GlideCurve curve = GlideCurve::easeOut;
        std::uint8_t previousKey = 0;
        bool operator==(const LegatoHit&) const = default;
    };

    struct NoteUpResult {
        std::uint8_t key = 0;
        bool suppressNoteOff = false;
        std::uint16_t rampFrom = 0;
        bool noRamp = true;
        std::uint16_t rampTo = SoloTrackGlide::centerBend;
        double timeMs = 0;
        GlideCurve curve = GlideCurve::easeOut;
        bool operator==(const NoteUpResult&) const = default;
    };

    LockedBox<State> box{State{}};

    // Above 0 and finite only.
    void setBendDomain(double semitones);
    // Swaps the configuration in; the previous one is released after the lock, on the caller.
    void setConfig(std::optional<SoloTrackGlide::Config> config);
    void setStartRamp(std::shared_ptr<const StartRamp> startRamp);
    bool hasStartRamp();
    // Forgets keys and voice, keeping the configuration.
    void clearVoice() noexcept;

    // A key went down; a hit when a glide applies. Any thread.
    std::optional<LegatoHit> beginLegato(std::uint8_t note) noexcept;
    // A key went up. Any thread.
    NoteUpResult noteUp(std::uint8_t key) noexcept;
    // Empties keys and voice and drops the configuration; the bend domain and start function stay.
    void reset();

    // Starts a ramp through the wired function, outside the lock.
    void startRampIfWired(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from, std::uint16_t to,
                          double timeMs, GlideCurve curve);
};

// Sends one channel's glide as pitch-bend steps every 2 ms from its own serial queue. At most one
// ramp runs at a time; a new start replaces it. A ramp always ends exactly on its target.
class MonitorGlideRamp : public std::enable_shared_from_this<MonitorGlideRamp> {
public:
    static constexpr double stepSeconds = 0.002;
    static constexpr double longestMs = 2000;
    static constexpr const char* queueLabel = "qarn.monitor.glide.ramp";

    using StepHandler = std::function<void(std::uint16_t)>;

    static std::shared_ptr<MonitorGlideRamp> create();
    ~MonitorGlideRamp();
    MonitorGlideRamp(const MonitorGlideRamp&) = delete;
    MonitorGlideRamp& operator=(const MonitorGlideRamp&) = delete;

    // Steps of a ramp of `timeMs` (not above 0: none, the target is sent at once).
    static std::int64_t stepsFor(double timeMs);
    // The bend sent at `step` of `totalSteps`.
    static std::uint16_t valueAt(std::uint16_t from, std::uint16_t to, std::int64_t step, std::int64_t totalSteps,
                                 GlideCurve curve);

    void setStepHandler(StepHandler handler);
    // The source an asynchronous start may drive. A request names its source by address only, so
    // the real-time side never adds or drops a reference; one for another source is ignored.
    void setTarget(const std::shared_ptr<SamplerBackend>& backend);
    // Replaces any running ramp, from the calling thread.
    void start(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from, std::uint16_t to, double timeMs,
               GlideCurve curve, std::uint8_t channel);
    // The same on the ramp's queue. Real-time safe: it stores the request in a preallocated slot and
    // wakes the queue through an event descriptor, so nothing is allocated or locked for long.
    void startAsync(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from, std::uint16_t to, double timeMs,
                    GlideCurve curve, std::uint8_t channel) noexcept;
    // Any thread. No bend is sent.
    void stop();
    // Any thread: sends the centre to the running ramp's source, and always tells the step handler.
    void stopAndRecenter(std::uint8_t channel);
    bool isRunning() const;

private:
    MonitorGlideRamp();
    void advance(std::uint8_t channel);
    void takeRequest();

    struct Active {
        std::weak_ptr<SamplerBackend> backend;
        std::uint16_t from = 0;
        std::uint16_t to = 0;
        std::int64_t totalSteps = 1;
        std::int64_t step = 0;
        GlideCurve curve = GlideCurve::easeOut;
        TimerHandle timer;
    };
    struct Request {
        const SamplerBackend* backend = nullptr;
        std::uint16_t from = 0;
        std::uint16_t to = 0;
        double timeMs = 0;
        GlideCurve curve = GlideCurve::easeOut;
        std::uint8_t channel = 0;
        bool pending = false;
    };

    mutable std::mutex lock_;
    std::optional<Active> active_;
    StepHandler stepHandler_;
    std::weak_ptr<SamplerBackend> target_;
    // Request slots written by the real-time side; the queue empties them.
    LockedBox<Request> request_{Request{}};
    int wakeFd_ = -1;
    std::unique_ptr<SerialQueue> queue_;
    FdSource wakeSource_;
};

}  // namespace qarn
