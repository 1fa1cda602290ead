#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/sources/EffectChainHolder.h"
#include "foundation/FunctionRef.h"
#include "platform/RenderSlot.h"
#include "platform/RetireQueue.h"

namespace qarn {

class AudioClipBackend;
class ParallelRenderPool;
class SamplerBackend;

// The block mixer of live playback and offline mixdown. Per block every entry renders its source,
// takes its gain, goes to an optional per-track sink, into its output bus or the master, and adds
// its post-fader sends into buses; every bus runs its effect chain and is panned and gained into
// the master; then the live-input hook, the master chain, the master gain with the click, the
// master peaks and the master tap. Mute and solo arrive as gains.
//
// The owner publishes the entries (a snapshot), the gains and the hooks; render calls come from one
// thread at a time and neither allocate, lock a mutex, log nor throw. Replaced snapshots and gain
// states are released on the retire queue's loop, never on the render thread.
class MixCore {
public:
    struct Send {
        std::string busID;
        float amp = 1.0f;  // linear
    };

    // One sounding track.
    struct Entry {
        std::string trackID;  // the per-track sink's name and the level key
        std::string gainKey;  // key into GainState::gains
        std::shared_ptr<SamplerBackend> backend;
        std::shared_ptr<AudioClipBackend> clipBackend;  // the owner's; the mixer never reads it
        bool dispatchesMIDI = false;
        std::optional<std::string> outputBusID;  // none: the master
        std::vector<Send> sends;                 // post-fader
    };

    struct BusEntry {
        std::string busID;
        std::shared_ptr<EffectChainHolder> chain;  // shared by the snapshots that take the bus over
    };

    // Linear factors of a bus's channels.
    struct BusPan {
        float panL = 0;
        float panR = 0;
        // The equal-power law at the centre, with the constant 3.1415925 (one unit in the last place
        // below single-precision π): the two factors differ in their last place.
        static const BusPan center;
        bool operator==(const BusPan&) const = default;
    };

    struct GainState {
        // Track gain keys and bus identifiers share this map.
        std::map<std::string, float, std::less<>> gains;
        // For keys without a gain; 0 while anything is soloed.
        float defaultGain = 1.0f;
        // Buses without a pan take BusPan::center.
        std::map<std::string, BusPan, std::less<>> busPans;
    };

    struct SampleRange {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };

    // The entries and buses of one mix, fixed at construction, with the buffers the render thread
    // writes: the last block's peaks and one pair of bus buffers per bus.
    class RenderedSnapshot {
    public:
        RenderedSnapshot(std::vector<Entry> entries, std::vector<BusEntry> buses, std::int64_t capacity);
        RenderedSnapshot(const RenderedSnapshot&) = delete;
        RenderedSnapshot& operator=(const RenderedSnapshot&) = delete;

        const std::vector<Entry>& entries() const noexcept { return entries_; }
        const std::vector<BusEntry>& buses() const noexcept { return buses_; }
        // A shared identifier keeps the later index.
        const std::map<std::string, std::size_t, std::less<>>& busIndexByID() const noexcept { return busIndexByID_; }
        std::int64_t capacity() const noexcept { return capacity_; }

        // The peaks of the block whose render call returned this snapshot: one per entry (and at
        // least one), one per bus after gain and pan (at least one).
        const std::vector<float>& peakL() const noexcept { return peakL_; }
        const std::vector<float>& peakR() const noexcept { return peakR_; }
        const std::vector<float>& busPeakL() const noexcept { return busPeakL_; }
        const std::vector<float>& busPeakR() const noexcept { return busPeakR_; }

    private:
        friend class MixCore;

        struct Route {
            std::size_t bus;
            float amp;
        };

        float* busL(std::size_t bus) noexcept { return busL_.data() + bus * static_cast<std::size_t>(capacity_); }
        float* busR(std::size_t bus) noexcept { return busR_.data() + bus * static_cast<std::size_t>(capacity_); }

        const std::vector<Entry> entries_;
        const std::vector<BusEntry> buses_;
        std::map<std::string, std::size_t, std::less<>> busIndexByID_;
        std::int64_t capacity_ = 0;
        // Routing resolved once: each entry's output bus (or kMaster) and its sends to known buses.
        static constexpr std::size_t kMaster = static_cast<std::size_t>(-1);
        std::vector<std::size_t> outputBus_;
        std::vector<Route> sends_;
        std::vector<std::size_t> sendsBegin_;  // entries + 1 offsets into sends_

        std::vector<float> peakL_, peakR_, busPeakL_, busPeakR_;
        std::vector<float> busL_, busR_;
        // The gains and pans of the gain state last applied, looked up once per gain state.
        std::uint64_t gainsGeneration_ = 0;
        std::vector<float> entryGain_, busGain_, busPanL_, busPanR_;
        // Gain × pan of each bus channel, as summed into the master.
        std::vector<float> busFactorL_, busFactorR_;
    };

    // Set once by the owner before rendering; read without a lock, so never reassigned while render
    // calls may run. Empty functions act as their defaults.
    struct Hooks {
        // Sends an entry's events of the block's sample range to its source.
        std::function<void(const Entry&, SampleRange)> dispatch;
        std::function<bool()> isPlaying = [] { return true; };
        // Adds live input into the master sum; the entry scratch is free at that point.
        std::function<void(float* sumL, float* sumR, std::int64_t frames)> monitorMix;
        std::function<ChainLease()> masterChain = [] { return ChainLease(); };
        std::function<float()> masterGain = [] { return 1.0f; };
        // Writes every frame of the block's metronome click.
        std::function<void(float* clickL, float* clickR, std::int64_t frames)> renderClick;
        std::function<void(const float* left, const float* right, std::int64_t frames)> masterTap;
    };

    // Sees each entry's post-fader block; its buffers are read-only.
    using TrackSink =
        FunctionRef<void(const std::string& trackID, const float* left, const float* right, std::int64_t frames)>;

    struct RenderResult {
        // The snapshot of the block, its peak arrays holding the block's peaks. Dropping it on the
        // render thread is safe: the entries box or the retire queue keeps a reference of its own.
        std::shared_ptr<RenderedSnapshot> snapshot;
        float masterPeakL = 0;
        float masterPeakR = 0;
    };

    // Receives a finished block's master output, in block order; its buffers are read-only.
    using BlockSink = FunctionRef<void(const float* left, const float* right, std::int64_t frames)>;

    // The state of an offline render whose blocks overlap: while the pool renders one block's
    // sources it also runs the block before's bus chains, and the calling thread the master of the
    // block before that. Each block in flight has its own sums, bus buffers, bus factors and master
    // gain. Made before rendering, for one snapshot's bus count and the mixer's capacity.
    class BlockPipeline {
    public:
        BlockPipeline(std::size_t busCount, std::int64_t capacity);
        BlockPipeline(const BlockPipeline&) = delete;
        BlockPipeline& operator=(const BlockPipeline&) = delete;

    private:
        friend class MixCore;
        static constexpr std::size_t kDepth = 3;
        struct Stage {
            std::shared_ptr<RenderedSnapshot> snapshot;
            std::int64_t frames = 0;
            float masterGain = 1.0f;
            std::vector<float> sumL, sumR, busL, busR;
            std::vector<float> busFactorL, busFactorR;
            float* busLeft(std::size_t bus, std::int64_t capacity) noexcept {
                return busL.data() + bus * static_cast<std::size_t>(capacity);
            }
            float* busRight(std::size_t bus, std::int64_t capacity) noexcept {
                return busR.data() + bus * static_cast<std::size_t>(capacity);
            }
        };
        Stage& stage(std::uint64_t block) noexcept { return stages_[block % kDepth]; }

        std::size_t busCount_ = 0;
        std::int64_t capacity_ = 0;
        Stage stages_[kDepth];
        std::uint64_t begun_ = 0;     // blocks whose sources have rendered
        std::uint64_t chained_ = 0;   // blocks whose bus chains have run
        std::uint64_t finished_ = 0;  // blocks handed to the sink
    };

    class EntriesBox {
    public:
        explicit EntriesBox(RetireQueue& retireQueue);

        // Control thread. Without buses the current snapshot's buses are taken over (their chains
        // shared, not their buffers). The new snapshot is built here, with capacity at least 1.
        void set(std::vector<Entry> entries, std::optional<std::vector<BusEntry>> buses, std::int64_t capacity);
        // Any thread.
        std::shared_ptr<RenderedSnapshot> load() const noexcept { return slot_.load(); }

    private:
        RenderSlot<RenderedSnapshot> slot_;
    };

    explicit MixCore(std::int64_t capacity, RetireQueue& retireQueue = RetireQueue::shared());
    MixCore(const MixCore&) = delete;
    MixCore& operator=(const MixCore&) = delete;

    std::int64_t capacity() const noexcept { return capacity_; }

    // Control thread: replaces the whole gain state. A NaN gain or pan factor is stored as 0.
    void setGains(GainState gains);
    std::shared_ptr<const GainState> gains() const noexcept;

    // Render thread. Mixes `frames` (0 … capacity) frames and leaves the block in sumL and sumR.
    // A larger or negative count mixes nothing, calls no hook and reports zero peaks.
    RenderResult renderQuantum(std::int64_t frames, SampleRange range, TrackSink perTrack = {}) noexcept;
    // The same mix, bit for bit, with the sources rendered on the pool's workers; serial when the
    // pool has fewer slots than entries, is shut down, or its blocks are shorter than `frames`.
    // `sourcesRendered`, when given, is called once every source of the block has rendered (also on
    // the serial fallback), before the sums, the buses and the master.
    RenderResult renderBlockParallel(std::int64_t frames, SampleRange range, TrackSink perTrack,
                                     ParallelRenderPool& pool, FunctionRef<void()> sourcesRendered = {}) noexcept;

    // The same mix again, bit for bit, with its blocks overlapped through `pipeline` (see
    // BlockPipeline): each call renders its block's sources and hands the block of the call before
    // the last one to `finished`; `flushPipeline` finishes the blocks still in flight. `sourcesRendered` as
    // above. A call that cannot overlap (another snapshot or bus count, a block the pool cannot
    // take) first flushes, then mixes its block whole. Unlike the other render calls, the sums
    // and peaks of a block are not left in the mixer.
    void renderBlockPipelined(std::int64_t frames, SampleRange range, TrackSink perTrack, ParallelRenderPool& pool,
                              BlockPipeline& pipeline, BlockSink finished,
                              FunctionRef<void()> sourcesRendered = {}) noexcept;
    void flushPipeline(BlockPipeline& pipeline, ParallelRenderPool* pool, BlockSink finished) noexcept;

    const float* sumL() const noexcept { return sumL_.data(); }
    const float* sumR() const noexcept { return sumR_.data(); }

    EntriesBox entriesBox;
    Hooks hooks;

private:
    struct PublishedGains {
        GainState state;
        std::uint64_t generation = 0;
    };

    RenderResult rejectBlock(std::shared_ptr<RenderedSnapshot> snapshot) noexcept;
    // Where an entry's block goes: the master sums and the bus buffers, `busStride` floats apart.
    struct MixTargets {
        float* sumL;
        float* sumR;
        float* busL;
        float* busR;
        std::int64_t busStride;
    };
    void mixEntry(RenderedSnapshot& snap, std::size_t index, float* left, float* right, float gain, std::int64_t frames,
                  TrackSink perTrack) noexcept;
    void mixEntry(RenderedSnapshot& snap, std::size_t index, float* left, float* right, float gain, std::int64_t frames,
                  TrackSink perTrack, const MixTargets& to) noexcept;
    // With a pool, the bus chains (independent of each other) run on its workers; the sums keep
    // their order either way.
    RenderResult mixdownTail(std::int64_t frames, std::shared_ptr<RenderedSnapshot> snap,
                             ParallelRenderPool* pool = nullptr) noexcept;
    // The bus chains of one block, its bus buffers `busStride` floats apart; on the pool when given.
    void runBusChains(RenderedSnapshot& snap, float* busL, float* busR, std::int64_t busStride, std::int64_t frames,
                      ParallelRenderPool* pool) noexcept;
    // Then the bus sums, live input, master chain, master gain with the click and master tap of that
    // block; returns the master peaks. Without `masterGain` the hook gives it, after the chain.
    std::pair<float, float> finishMaster(RenderedSnapshot& snap, float* sumL, float* sumR, const float* busL,
                                         const float* busR, std::int64_t busStride, const float* busFactorL,
                                         const float* busFactorR, std::optional<float> masterGain,
                                         std::int64_t frames) noexcept;
    void finishPipelinedBlock(BlockPipeline& pipeline, BlockSink finished) noexcept;
    static void renderSlotSource(RenderedSnapshot& snap, ParallelRenderPool& pool, std::int64_t index,
                                 std::int64_t frames) noexcept;
    bool acceptsBlock(const RenderedSnapshot& snap, std::int64_t frames) const noexcept;
    void refreshGains(RenderedSnapshot& snap) noexcept;
    void prepareBlock(RenderedSnapshot& snap, std::int64_t frames) noexcept;
    void dispatch(const Entry& entry, SampleRange range) const;

    RenderSlot<const PublishedGains> gainsBox_;
    std::uint64_t nextGeneration_ = 2;  // 0 marks a snapshot that has applied no gains yet
    std::vector<float> trackL_, trackR_, sumL_, sumR_, clickL_, clickR_;
    std::int64_t capacity_ = 0;
};

}  // namespace qarn
