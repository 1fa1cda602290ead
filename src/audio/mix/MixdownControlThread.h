#pragma once
// The automation of an offline render, applied from a thread of its own ("mixdown-control") in
// strict alternation with the block loop: before each block the loop names the block's frames and
// waits until track gains and pans, the master gain and the effect parameters and mixes are up to
// date; only then does the block render. Nothing written here is read while a block renders, so
// the result does not depend on thread timing, and the effect chains' control calls never come
// from a thread that processes them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/mix/GainControl.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/MixdownEffects.h"
#include "audio/mix/MixdownRequest.h"
#include "audio/playback/ControlMarkScheduler.h"
#include "model/document/TempoSlot.h"
#include "model/mixer/AutomationPoint.h"
#include "platform/Thread.h"

namespace qarn {

class AudioClipBackend;
class EventLoop;
class SamplerBackend;

namespace MixdownRenderer {

// The tick (480 a quarter, rounded half away from zero, never negative) of a sample position under
// the tempo list; nothing when it does not fit 32 bits, so a render that long can be refused
// rather than wrapped.
std::optional<std::uint32_t> tickAtSample(std::uint64_t sample, double sampleRate,
                                          const std::vector<TempoSlot>& tempoSlots);

}  // namespace MixdownRenderer

class MixdownControlThread {
public:
    // What the render engine sets up. The mixer, master gain and sources outlive this object.
    struct Setup {
        std::shared_ptr<const MixdownRequest> request;
        std::shared_ptr<const MixdownRenderer::PreparedEffects> effects;
        // The gains and bus pans the mixer was given at set-up; gains that automation does not
        // name keep these values block after block.
        std::map<std::string, float, std::less<>> baseGains;
        std::map<std::string, MixCore::BusPan, std::less<>> busPans;
        MixCore* mixer = nullptr;
        std::map<std::string, std::shared_ptr<SamplerBackend>> backendsByTrack;
        std::map<std::string, std::shared_ptr<AudioClipBackend>> clipBackendsByTrack;
        std::optional<std::vector<AutomationPoint>> masterVolumeLane;
        GainControl* masterGain = nullptr;
        // Buses, whose chains run after the sources.
        std::vector<std::string> busIDs;
        // The loop of the render's retire queue, which nothing else runs: this thread drains it
        // after each block, so the gain states it replaces are freed as the render goes rather
        // than all held to the end.
        EventLoop* retireLoop = nullptr;
    };

    // Whether a render set up this way has anything for the thread to apply: a volume or pan lane of
    // a track (muted ones too, whose tracks take their manual values), a master volume lane, an
    // effect parameter or mix lane. Without any, every block renders with the values in place
    // before the first, and the render runs no control thread at all.
    static bool hasWork(const Setup& setup);

    // Starts the thread, which waits for the first block. Throws ThreadError when it cannot start.
    explicit MixdownControlThread(Setup setup);
    // Ends the thread when `finish` was not called.
    ~MixdownControlThread();
    MixdownControlThread(const MixdownControlThread&) = delete;
    MixdownControlThread& operator=(const MixdownControlThread&) = delete;

    // Block loop: brings every automated value up to date for frames [start, end) and returns when
    // the control thread is done. Nothing after `finish`.
    void runBlock(std::uint64_t start, std::uint64_t end);
    // The same in two halves, so the block loop can go on meanwhile: `beginBlock` hands the block
    // over and returns at once, `awaitBlock` returns when it is done (at once when none is pending).
    void beginBlock(std::uint64_t start, std::uint64_t end);
    void awaitBlock();
    // Whether any value this thread writes is read after a block's sources have rendered (an effect
    // lane of the master or of a bus). When not, the next block may begin while the current one
    // finishes its buses and master.
    bool writesAfterSources() const { return writesAfterSources_; }
    // Block loop, at the end of a render (aborted or not): returns once the control thread has
    // left. Later calls do nothing.
    void finish();

private:
    // Written by the block loop before it moves `handed_` on, read by this thread after it saw
    // the move.
    struct BlockGate {
        bool finished = false;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };

    // The track gains and pans automation gives at a tick: a pure function of the tick, so they
    // may be worked out ahead of their block.
    struct TrackValues {
        std::uint32_t tick = 0;
        std::optional<MixCore::GainState> gains;
        std::vector<std::pair<std::string, float>> pans;  // normalised
    };

    void controlLoop();
    void applyBlock(std::uint64_t start, std::uint64_t end);
    TrackValues trackValuesAt(std::uint32_t tick);
    void publishTrackValues(TrackValues values);
    void applyMasterAutomation(std::uint32_t tick);
    void applyEffectAutomation(std::uint32_t tick);
    ZFXProcessor* processorOf(const std::string& owner) const;
    bool isAudible(const std::string& trackID);
    std::uint32_t tickAt(std::uint64_t sample) const;

    Setup setup_;
    ControlMarkScheduler scheduler_;
    // Each track judged by the rule of its own kind, once.
    std::map<std::string, bool> audible_;
    BlockGate gate_;
    // This thread's own: the values of the block after the one handed over last.
    std::optional<TrackValues> ahead_;
    // Blocks handed over (and the finish), and blocks done: each waiter spins, yields, then sleeps,
    // so a render's thousands of blocks pass mostly without system calls.
    std::atomic<std::uint32_t> handed_{0};
    std::atomic<std::uint32_t> done_{0};
    bool finished_ = false;  // block loop's own record
    bool pending_ = false;   // block loop's own record: a block handed over and not yet awaited
    bool writesAfterSources_ = false;
    Thread thread_;
};

}  // namespace qarn
