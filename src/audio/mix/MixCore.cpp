// Built with -ffp-contract=off and outside the unity batches: the serial and the parallel path must
// round every product and sum the same way, so no multiply may fuse with an add. Both paths go
// through the same kernels below.
#include "audio/mix/MixCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/mix/ParallelRenderPool.h"
#include "audio/sources/SamplerBackend.h"

namespace qarn {

namespace {

// Plain loops the compiler vectorises. The peaks run in four lanes, which the compiler keeps in one
// vector register; the maximum does not depend on the order, so both paths agree anyway.
constexpr std::int64_t kLanes = 4;

// The guard also keeps a negative count from turning into a huge size in the cast.
void zeroFrames(float* samples, std::int64_t frames) noexcept {
    if (frames > 0) std::memset(samples, 0, static_cast<std::size_t>(frames) * sizeof(float));
}

void scaleFrames(float* samples, std::int64_t frames, float factor) noexcept {
    for (std::int64_t i = 0; i < frames; ++i) samples[i] *= factor;
}

// `std::max(peak, lane)` keeps its first argument when the comparison fails. The lane updates are
// written the same way round, so a NaN sample is passed over and a peak is never NaN; swapping the
// arguments would change that.
float lanePeak(const float (&lanes)[kLanes]) noexcept {
    float peak = 0;
    for (const float lane : lanes) peak = std::max(peak, lane);
    return peak;
}

// One channel of an entry into its route: t = gain × source (when kGain), destination += t and,
// when kSend, send += amp × t; returns the largest magnitude of t (0 when empty). One pass, so
// the entry's block is read once; the products round exactly as separate passes would. The send
// must not be the destination.
template <bool kGain, bool kSend> float routeChannel(float* __restrict destination, const float* __restrict source,
                                                     float gain, float* __restrict send, float amp,
                                                     std::int64_t frames) noexcept {
    // With 10 frames the grouped loop covers 0 to 7 and the tail loop adds 8 and 9 into lane 0.
    // The tail may share a lane because only the maximum over the lanes is returned.
    float lanes[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        for (std::int64_t j = 0; j < kLanes; ++j) {
            const float t = kGain ? gain * source[i + j] : source[i + j];
            destination[i + j] += t;
            // The send multiplies the already rounded t, so it computes amp × (gain × source).
            // Folding amp × gain into one factor would round differently from the path that scales
            // the block first and adds the sends afterwards.
            if constexpr (kSend) send[i + j] += amp * t;
            lanes[j] = std::max(lanes[j], std::fabs(t));
        }
    }
    for (; i < frames; ++i) {
        const float t = kGain ? gain * source[i] : source[i];
        destination[i] += t;
        if constexpr (kSend) send[i] += amp * t;
        lanes[0] = std::max(lanes[0], std::fabs(t));
    }
    return lanePeak(lanes);
}

// Picks the loop variant once per call, so the inner loops carry no branch. Leaving out a
// multiplication by exactly 1 does not alter a sample, and a null `send` selects the variants that
// do not touch the send pointer.
float routeChannel(float* destination, const float* source, float gain, float* send, float amp,
                   std::int64_t frames) noexcept {
    if (gain != 1.0f) {
        return send ? routeChannel<true, true>(destination, source, gain, send, amp, frames)
                    : routeChannel<true, false>(destination, source, gain, nullptr, 0, frames);
    }
    return send ? routeChannel<false, true>(destination, source, 1, send, amp, frames)
                : routeChannel<false, false>(destination, source, 1, nullptr, 0, frames);
}

// destination += factor × source; the largest magnitude of what was added.
float addScaledWithPeak(float* __restrict destination, const float* __restrict source, float factor,
                        std::int64_t frames) noexcept {
    // The lanes follow the scaled contribution and not the destination after the addition, so the
    // result is the level of this one source whatever was summed before it.
    float lanes[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        for (std::int64_t j = 0; j < kLanes; ++j) {
            const float added = factor * source[i + j];
            destination[i + j] += added;
            lanes[j] = std::max(lanes[j], std::fabs(added));
        }
    }
    for (; i < frames; ++i) {
        const float added = factor * source[i];
        destination[i] += added;
        lanes[0] = std::max(lanes[0], std::fabs(added));
    }
    return lanePeak(lanes);
}

// Returns no peak because its caller, the loop over the remaining sends, has already taken the
// entry's peaks while routing it.
void addScaled(float* __restrict destination, const float* __restrict source, float factor,
               std::int64_t frames) noexcept {
    for (std::int64_t i = 0; i < frames; ++i) destination[i] += factor * source[i];
}

float peakOf(const float* samples, std::int64_t frames) noexcept {
    float lanes[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= frames; i += kLanes)
        for (std::int64_t j = 0; j < kLanes; ++j) lanes[j] = std::max(lanes[j], std::fabs(samples[i + j]));
    for (; i < frames; ++i) lanes[0] = std::max(lanes[0], std::fabs(samples[i]));
    return lanePeak(lanes);
}

// Only NaN is replaced; infinities pass through unchanged.
float nanAsZero(float value) noexcept { return std::isnan(value) ? 0.0f : value; }

// An entry without a source is silent.
void renderSource(const MixCore::Entry& entry, float* left, float* right, std::int64_t frames) noexcept {
    if (entry.backend) {
        entry.backend->renderQuantum(left, right, frames);
    } else {
        // The buffers are reused from entry to entry or block to block, so without clearing them a
        // silent entry would repeat older audio.
        zeroFrames(left, frames);
        zeroFrames(right, frames);
    }
}

}  // namespace

// Used for a bus without a pan of its own. Both factors are about 0.7071, roughly −3 dB, but they
// are two neighbouring float values, so a centred bus is not bit-identical left and right; making
// them equal would change rendered output.
const MixCore::BusPan MixCore::BusPan::center{0.70710683f, 0.70710677f};

// Turns the bus names into indices and allocates the buffers up front, so that rendering a block
// looks up no bus by name for routing and needs no allocation here. A negative capacity becomes 0.
MixCore::RenderedSnapshot::RenderedSnapshot(std::vector<Entry> entries, std::vector<BusEntry> buses,
                                            std::int64_t capacity)
    : entries_(std::move(entries)), buses_(std::move(buses)), capacity_(std::max<std::int64_t>(capacity, 0)) {
    // With duplicate IDs the last bus wins: for "a", "b", "a" the name "a" leads to index 2. Bus 0
    // then receives no routed signal, though it still takes part in the chains and the master sum.
    for (std::size_t b = 0; b < buses_.size(); ++b) busIndexByID_[buses_[b].busID] = b;
    const auto find = [this](const std::string& busID) {
        const auto found = busIndexByID_.find(busID);
        return found == busIndexByID_.end() || found->second >= buses_.size() ? kMaster : found->second;
    };
    outputBus_.reserve(entries_.size());
    sendsBegin_.reserve(entries_.size() + 1);
    for (const Entry& entry : entries_) {
        // An entry with no output bus, or with one whose ID is unknown, goes to the master, so it
        // stays audible.
        outputBus_.push_back(entry.outputBusID ? find(*entry.outputBusID) : kMaster);
        // The sends of all entries lie in one flat list, and entry i owns the range from
        // `sendsBegin_[i]` up to but excluding `sendsBegin_[i + 1]`. Entries with 2, 0 and 1 sends
        // give 0, 2, 2, 3.
        sendsBegin_.push_back(sends_.size());
        for (const Send& send : entry.sends) {
            const std::size_t bus = find(send.busID);
            // An unknown send target is dropped, unlike an unknown output: sending it to the
            // master would add the entry there on top of its main route. Hence a stored send index
            // is never `kMaster`.
            if (bus != kMaster) sends_.push_back({bus, send.amp});
        }
    }
    // Closes the range of the last entry; `mixEntry` reads index + 1 without a special case.
    sendsBegin_.push_back(sends_.size());

    // The peak lists have at least one slot even with no entries or buses, so reading their first
    // element is valid.
    const std::size_t entrySlots = std::max<std::size_t>(entries_.size(), 1);
    const std::size_t busSlots = std::max<std::size_t>(buses_.size(), 1);
    peakL_.assign(entrySlots, 0.0f);
    peakR_.assign(entrySlots, 0.0f);
    busPeakL_.assign(busSlots, 0.0f);
    busPeakR_.assign(busSlots, 0.0f);
    // The buses share one allocation per side, and bus b starts at b × capacity. With a capacity
    // of 512, bus 2 occupies samples 1024 to 1535.
    busL_.assign(buses_.size() * static_cast<std::size_t>(capacity_), 0.0f);
    busR_.assign(buses_.size() * static_cast<std::size_t>(capacity_), 0.0f);
    entryGain_.assign(entries_.size(), 1.0f);
    busGain_.assign(buses_.size(), 1.0f);
    busPanL_.assign(buses_.size(), BusPan::center.panL);
    busPanR_.assign(buses_.size(), BusPan::center.panR);
    busFactorL_.assign(buses_.size(), BusPan::center.panL);
    busFactorR_.assign(buses_.size(), BusPan::center.panR);
}

// Starts from an empty snapshot instead of a null one, so a block rendered before the first `set`
// finds something to work on and yields silence from the entries.
MixCore::EntriesBox::EntriesBox(RetireQueue& retireQueue)
    : slot_(std::make_shared<RenderedSnapshot>(std::vector<Entry>{}, std::vector<BusEntry>{}, 1), retireQueue) {}

// Builds a whole new snapshot for each call, with fresh peaks and bus buffers, and leaves the
// published one unmodified. Passing no `buses` keeps the current bus list, while passing an empty
// list removes the buses.
void MixCore::EntriesBox::set(std::vector<Entry> entries, std::optional<std::vector<BusEntry>> buses,
                              std::int64_t capacity) {
    std::vector<BusEntry> nextBuses = buses ? std::move(*buses) : slot_.load()->buses();
    slot_.store(std::make_shared<RenderedSnapshot>(std::move(entries), std::move(nextBuses),
                                                   std::max<std::int64_t>(capacity, 1)));
}

MixCore::MixCore(std::int64_t capacity, RetireQueue& retireQueue)
    : entriesBox(retireQueue),
      gainsBox_(std::make_shared<const PublishedGains>(PublishedGains{GainState{}, 1}), retireQueue),
      capacity_(std::max<std::int64_t>(capacity, 0)) {
    // At least one float each, so hooks never see a null buffer.
    const auto floats = static_cast<std::size_t>(std::max<std::int64_t>(capacity_, 1));
    for (auto* buffer : {&trackL_, &trackR_, &sumL_, &sumR_, &clickL_, &clickR_}) buffer->assign(floats, 0.0f);
}

// Cleans the values before publishing them, because one NaN gain would spread through a sum to
// everything mixed with it; as 0 it merely mutes. Each call takes a new generation number even
// when the values are equal, which makes `refreshGains` resolve them again at the next block.
void MixCore::setGains(GainState gains) {
    for (auto& [key, gain] : gains.gains) gain = nanAsZero(gain);
    gains.defaultGain = nanAsZero(gains.defaultGain);
    for (auto& [busID, pan] : gains.busPans) pan = BusPan{nanAsZero(pan.panL), nanAsZero(pan.panR)};
    gainsBox_.store(std::make_shared<const PublishedGains>(PublishedGains{std::move(gains), nextGeneration_++}));
}

std::shared_ptr<const MixCore::GainState> MixCore::gains() const noexcept {
    auto published = gainsBox_.load();
    // This pointer shares ownership of the whole published object while pointing at the state
    // inside it, so the state outlives a later `setGains` for as long as the caller holds it.
    return std::shared_ptr<const GainState>(published, &published->state);
}

bool MixCore::acceptsBlock(const RenderedSnapshot& snap, std::int64_t frames) const noexcept {
    // The snapshot's own capacity sizes only its bus buffers, so it counts only when there are
    // buses. With a core capacity of 1024 and a snapshot capacity of 512, a block of 800 frames
    // passes without buses and is refused with them. Zero frames are accepted.
    return frames >= 0 && frames <= capacity_ && (snap.buses_.empty() || frames <= snap.capacity_);
}

MixCore::RenderResult MixCore::rejectBlock(std::shared_ptr<RenderedSnapshot> snapshot) noexcept {
    // Clears the peaks so that a refused block does not report the levels of the block before. The
    // sum buffers are not touched.
    for (auto* peaks : {&snapshot->peakL_, &snapshot->peakR_, &snapshot->busPeakL_, &snapshot->busPeakR_})
        std::fill(peaks->begin(), peaks->end(), 0.0f);
    return {std::move(snapshot), 0.0f, 0.0f};
}

// Takes the gain state by reference (its gains resolved once per snapshot and state).
void MixCore::refreshGains(RenderedSnapshot& snap) noexcept {
    const auto published = gainsBox_.load();
    // The string lookups run only when the generation differs from the one this snapshot last
    // resolved; otherwise the cost is a single comparison.
    if (snap.gainsGeneration_ != published->generation) {
        const GainState& state = published->state;
        const auto gainOf = [&state](const std::string& key) {
            const auto found = state.gains.find(key);
            return found == state.gains.end() ? state.defaultGain : found->second;
        };
        // Entries look up their `gainKey` and buses their `busID` in the same map, so equal
        // strings share one gain. A key that is absent takes the default gain, for buses as well.
        for (std::size_t i = 0; i < snap.entries_.size(); ++i) snap.entryGain_[i] = gainOf(snap.entries_[i].gainKey);
        for (std::size_t b = 0; b < snap.buses_.size(); ++b) {
            const std::string& busID = snap.buses_[b].busID;
            snap.busGain_[b] = gainOf(busID);
            const auto pan = state.busPans.find(busID);
            const BusPan busPan = pan == state.busPans.end() ? BusPan::center : pan->second;
            snap.busPanL_[b] = busPan.panL;
            snap.busPanR_[b] = busPan.panR;
            // Gain and pan are multiplied once here and the product is used by the serial,
            // parallel and pipelined paths alike, so they round the same way. A gain of 0.5 at the
            // centre gives about 0.354.
            snap.busFactorL_[b] = snap.busGain_[b] * busPan.panL;
            snap.busFactorR_[b] = snap.busGain_[b] * busPan.panR;
        }
        snap.gainsGeneration_ = published->generation;
    }
}

// Resolves the gains and zeroes the sums.
void MixCore::prepareBlock(RenderedSnapshot& snap, std::int64_t frames) noexcept {
    // Callers must have passed `acceptsBlock` first, since the clearing below writes `frames`
    // samples into the sums and into every bus.
    refreshGains(snap);
    zeroFrames(sumL_.data(), frames);
    zeroFrames(sumR_.data(), frames);
    for (std::size_t b = 0; b < snap.buses_.size(); ++b) {
        zeroFrames(snap.busL(b), frames);
        zeroFrames(snap.busR(b), frames);
    }
}

void MixCore::dispatch(const Entry& entry, SampleRange range) const {
    // A missing `isPlaying` hook counts as playing. The hook is asked once per entry that
    // dispatches MIDI, and not at all for the others.
    if (entry.dispatchesMIDI && (!hooks.isPlaying || hooks.isPlaying()) && hooks.dispatch) hooks.dispatch(entry, range);
}

// One rendered entry, its gain applied here unless 1: sink, route with its peaks, sends. The
// block is scaled in place first where it is read more than once after the gain (a sink, several
// sends, or a send into its own route); otherwise gain, route and first send take one pass.
void MixCore::mixEntry(RenderedSnapshot& snap, std::size_t index, float* left, float* right, float gain,
                       std::int64_t frames, TrackSink perTrack) noexcept {
    // Mixes into the core's own sums and the snapshot's bus buffers; the pipelined path calls the
    // other overload with the buffers of a stage.
    mixEntry(snap, index, left, right, gain, frames, perTrack,
             {sumL_.data(), sumR_.data(), snap.busL_.data(), snap.busR_.data(), snap.capacity_});
}

void MixCore::mixEntry(RenderedSnapshot& snap, std::size_t index, float* left, float* right, float gain,
                       std::int64_t frames, TrackSink perTrack, const MixTargets& to) noexcept {
    const auto stride = static_cast<std::size_t>(to.busStride);
    const auto busL = [&to, stride](std::size_t b) { return to.busL + b * stride; };
    const auto busR = [&to, stride](std::size_t b) { return to.busR + b * stride; };
    const std::size_t bus = snap.outputBus_[index];
    float* toL = bus == RenderedSnapshot::kMaster ? to.sumL : busL(bus);
    float* toR = bus == RenderedSnapshot::kMaster ? to.sumR : busR(bus);
    const std::size_t firstSend = snap.sendsBegin_[index];
    const std::size_t endSends = snap.sendsBegin_[index + 1];
    // One send can share the routing pass only if it targets a different bus from the route,
    // because `routeChannel` declares its pointers `__restrict`. An entry routed to the master can
    // always fuse a single send, since no send targets the master.
    const bool fuseSend = endSends - firstSend == 1 && snap.sends_[firstSend].bus != bus;
    // With gain 0.5, one send to another bus and no sink, the block stays unscaled and
    // `routeChannel` applies the gain. With two sends it is scaled here, because `addScaled` below
    // knows nothing of the gain; setting `gain` to 1 then keeps it from being applied twice.
    if (gain != 1.0f && (perTrack || endSends - firstSend > 1 || (endSends > firstSend && !fuseSend))) {
        scaleFrames(left, frames, gain);
        scaleFrames(right, frames, gain);
        gain = 1.0f;
    }
    // The sink runs after the gain and before any routing, so it receives the entry at its mixed
    // level but without bus or master processing.
    if (perTrack) perTrack(snap.entries_[index].trackID, left, right, frames);
    float* sendL = nullptr;
    float* sendR = nullptr;
    float amp = 0;
    std::size_t nextSend = firstSend;
    if (fuseSend) {
        const RenderedSnapshot::Route send = snap.sends_[nextSend++];
        sendL = busL(send.bus);
        sendR = busR(send.bus);
        amp = send.amp;
    }
    snap.peakL_[index] = routeChannel(toL, left, gain, sendL, amp, frames);
    snap.peakR_[index] = routeChannel(toR, right, gain, sendR, amp, frames);
    // Empty when the only send was fused. Otherwise `left` and `right` already carry the gain, and
    // a send into the entry's own route simply adds to it a second time.
    for (; nextSend < endSends; ++nextSend) {
        const RenderedSnapshot::Route send = snap.sends_[nextSend];
        addScaled(busL(send.bus), left, send.amp, frames);
        addScaled(busR(send.bus), right, send.amp, frames);
    }
}

// The serial path. One pair of track buffers serves all entries, so each entry has to be mixed
// before the next is rendered. The local snapshot pointer keeps entries and buffers alive through
// the block and then passes to the caller, who reads the peaks from it.
MixCore::RenderResult MixCore::renderQuantum(std::int64_t frames, SampleRange range, TrackSink perTrack) noexcept {
    std::shared_ptr<RenderedSnapshot> snapshot = entriesBox.load();
    RenderedSnapshot& snap = *snapshot;
    if (!acceptsBlock(snap, frames)) return rejectBlock(std::move(snapshot));
    prepareBlock(snap, frames);
    for (std::size_t i = 0; i < snap.entries_.size(); ++i) {
        const Entry& entry = snap.entries_[i];
        dispatch(entry, range);
        renderSource(entry, trackL_.data(), trackR_.data(), frames);
        mixEntry(snap, i, trackL_.data(), trackR_.data(), snap.entryGain_[i], frames, perTrack);
    }
    return mixdownTail(frames, std::move(snapshot));
}

// Entry `index`'s source into the pool's scratch of the same index, its gain applied there.
void MixCore::renderSlotSource(RenderedSnapshot& snap, ParallelRenderPool& pool, std::int64_t index,
                               std::int64_t frames) noexcept {
    float* left = pool.scratchL(index);
    float* right = pool.scratchR(index);
    const auto entry = static_cast<std::size_t>(index);
    renderSource(snap.entries_[entry], left, right, frames);
    const float gain = snap.entryGain_[entry];
    // Applied on the thread that rendered the source, which is why the callers hand `mixEntry` a
    // gain of 1. The product is the same gain × source that the serial path forms, so the samples
    // agree bit for bit.
    if (gain != 1.0f) {
        scaleFrames(left, frames, gain);
        scaleFrames(right, frames, gain);
    }
}

MixCore::RenderResult MixCore::renderBlockParallel(std::int64_t frames, SampleRange range, TrackSink perTrack,
                                                   ParallelRenderPool& pool,
                                                   FunctionRef<void()> sourcesRendered) noexcept {
    std::shared_ptr<RenderedSnapshot> snapshot = entriesBox.load();
    RenderedSnapshot& snap = *snapshot;
    const auto entryCount = static_cast<std::int64_t>(snap.entries_.size());
    // Each entry needs a scratch pair of its own that holds the whole block. If the pool cannot
    // provide that, the serial path does the block; it loads the snapshot anew, so a `set` in
    // between already takes effect there.
    if (pool.trackCapacity() < entryCount || pool.isShutDown() || frames > pool.blockCapacity()) {
        RenderResult result = renderQuantum(frames, range, perTrack);
        if (sourcesRendered) sourcesRendered();
        return result;
    }
    if (!acceptsBlock(snap, frames)) return rejectBlock(std::move(snapshot));
    prepareBlock(snap, frames);
    // All dispatching happens on the calling thread before the pool starts, so the hooks are not
    // called from its workers and each entry's dispatch still precedes its rendering.
    for (const Entry& entry : snap.entries_) dispatch(entry, range);
    const auto render = [&snap, &pool, entryCount](std::int64_t slot, std::int64_t count) {
        // The pool may have more slots than there are entries; the surplus ones do nothing.
        if (slot < entryCount) renderSlotSource(snap, pool, slot, count);
    };
    // The mixing below reads every entry's scratch, so it depends on `fanOut` returning only when
    // all slots are done. The mixing itself stays on this thread in entry order, because float
    // sums depend on order: 1e8 − 1e8 + 1 gives 1, but 1 + 1e8 − 1e8 gives 0.
    pool.fanOut(frames, render);
    if (sourcesRendered) sourcesRendered();
    for (std::int64_t i = 0; i < entryCount; ++i)
        mixEntry(snap, static_cast<std::size_t>(i), pool.scratchL(i), pool.scratchR(i), 1.0f, frames, perTrack);
    return mixdownTail(frames, std::move(snapshot), &pool);
}

MixCore::RenderResult MixCore::mixdownTail(std::int64_t frames, std::shared_ptr<RenderedSnapshot> snapshot,
                                           ParallelRenderPool* pool) noexcept {
    RenderedSnapshot& snap = *snapshot;
    runBusChains(snap, snap.busL_.data(), snap.busR_.data(), snap.capacity_, frames, pool);
    // No master gain is passed, so `finishMaster` reads the hook at this moment; only the
    // pipelined path fixes the value earlier.
    const auto [masterPeakL, masterPeakR] = finishMaster(snap, sumL_.data(), sumR_.data(), snap.busL_.data(),
                                                         snap.busR_.data(), snap.capacity_, snap.busFactorL_.data(),
                                                         snap.busFactorR_.data(), std::nullopt, frames);
    return {std::move(snapshot), masterPeakL, masterPeakR};
}

// Applies each bus's chain in place to that bus's own stretch of the buffers. The chains share no
// samples, so they can run side by side; a bus without a chain passes unchanged.
void MixCore::runBusChains(RenderedSnapshot& snap, float* busL, float* busR, std::int64_t busStride,
                           std::int64_t frames, ParallelRenderPool* pool) noexcept {
    const auto busCount = static_cast<std::int64_t>(snap.buses_.size());
    const auto stride = static_cast<std::size_t>(busStride);
    const auto applyBusChain = [&snap, busL, busR, stride](std::int64_t bus, std::int64_t count) {
        const auto b = static_cast<std::size_t>(bus);
        if (const auto& holder = snap.buses_[b].chain)
            holder->lease().apply(busL + b * stride, busR + b * stride, count);
    };
    // A single bus would gain nothing from the pool, and more buses than slots would leave some
    // unprocessed, so both cases run in the loop below.
    if (pool && busCount >= 2 && busCount <= pool->trackCapacity()) {
        pool->fanOut(frames, [&applyBusChain, busCount](std::int64_t slot, std::int64_t count) {
            if (slot < busCount) applyBusChain(slot, count);
        });
    } else {
        for (std::int64_t b = 0; b < busCount; ++b) applyBusChain(b, frames);
    }
}

// The order fixes what each step works on: bus sums, monitor hook, master chain, master gain with
// click, peaks, tap. The buffers come in as arguments so that the core's own sums and a pipeline
// stage go through the same code.
std::pair<float, float> MixCore::finishMaster(RenderedSnapshot& snap, float* sumL, float* sumR, const float* busL,
                                              const float* busR, std::int64_t busStride, const float* busFactorL,
                                              const float* busFactorR, std::optional<float> masterGain,
                                              std::int64_t frames) noexcept {
    const auto stride = static_cast<std::size_t>(busStride);
    for (std::size_t b = 0; b < snap.buses_.size(); ++b) {
        // A bus peak is measured after the bus chain, gain and pan, on what the bus adds to the
        // master.
        snap.busPeakL_[b] = addScaledWithPeak(sumL, busL + b * stride, busFactorL[b], frames);
        snap.busPeakR_[b] = addScaledWithPeak(sumR, busR + b * stride, busFactorR[b], frames);
    }
    if (hooks.monitorMix) hooks.monitorMix(sumL, sumR, frames);
    if (hooks.masterChain) hooks.masterChain().apply(sumL, sumR, frames);
    // A value passed in wins over the hook, and without either the gain is 1. The pipeline passes
    // the gain it read when the block began.
    const float master = masterGain ? *masterGain : hooks.masterGain ? hooks.masterGain() : 1.0f;
    // The click joins after the master chain, so the chain does not process it, but the master
    // gain does scale it: master 0.5, sum 0.4 and click 0.2 give 0.3. The click buffers hold
    // `capacity_` frames, which `acceptsBlock` has already enforced as the limit.
    if (hooks.renderClick) {
        hooks.renderClick(clickL_.data(), clickR_.data(), frames);
        for (std::int64_t i = 0; i < frames; ++i) {
            sumL[i] = master * sumL[i] + master * clickL_[static_cast<std::size_t>(i)];
            sumR[i] = master * sumR[i] + master * clickR_[static_cast<std::size_t>(i)];
        }
    } else if (master != 1.0f) {
        scaleFrames(sumL, frames, master);
        scaleFrames(sumR, frames, master);
    }
    // Taken after gain and click but before the tap, so they describe the signal that is handed to
    // the tap.
    const float masterPeakL = peakOf(sumL, frames);
    const float masterPeakR = peakOf(sumR, frames);
    if (hooks.masterTap) hooks.masterTap(sumL, sumR, frames);
    return {masterPeakL, masterPeakR};
}

// Each stage owns a full set of sums, bus buffers and factors, so blocks at different steps do not
// share samples. The bus count is fixed here; a snapshot with another count cannot enter the
// pipeline.
MixCore::BlockPipeline::BlockPipeline(std::size_t busCount, std::int64_t capacity)
    : busCount_(busCount), capacity_(std::max<std::int64_t>(capacity, 1)) {
    const auto frames = static_cast<std::size_t>(capacity_);
    for (Stage& stage : stages_) {
        stage.sumL.assign(frames, 0.0f);
        stage.sumR.assign(frames, 0.0f);
        stage.busL.assign(busCount_ * frames, 0.0f);
        stage.busR.assign(busCount_ * frames, 0.0f);
        stage.busFactorL.assign(busCount_, 0.0f);
        stage.busFactorR.assign(busCount_, 0.0f);
    }
}

// The oldest block in flight, whose bus chains have run: bus sums, master, sink. Its snapshot
// reference stays in the stage until the stage is reused, so nothing is released here.
void MixCore::finishPipelinedBlock(BlockPipeline& pipeline, BlockSink finished) noexcept {
    // The three counters keep `finished_` ≤ `chained_` ≤ `begun_`. Bus peaks written here belong
    // to this older block, while the entry peaks in the same snapshot come from the block mixed
    // most recently.
    BlockPipeline::Stage& stage = pipeline.stage(pipeline.finished_);
    finishMaster(*stage.snapshot, stage.sumL.data(), stage.sumR.data(), stage.busL.data(), stage.busR.data(),
                 pipeline.capacity_, stage.busFactorL.data(), stage.busFactorR.data(), stage.masterGain, stage.frames);
    if (finished) finished(stage.sumL.data(), stage.sumR.data(), stage.frames);
    ++pipeline.finished_;
}

void MixCore::flushPipeline(BlockPipeline& pipeline, ParallelRenderPool* pool, BlockSink finished) noexcept {
    if (pool && pool->isShutDown()) pool = nullptr;
    while (pipeline.finished_ < pipeline.begun_) {
        // With `begun_` 5, `chained_` 4 and `finished_` 3, the first turn finishes block 3 and the
        // second runs the chains of block 4 before finishing it. Chains and sink thus still get
        // the blocks in order.
        if (pipeline.chained_ == pipeline.finished_) {
            BlockPipeline::Stage& stage = pipeline.stage(pipeline.chained_);
            runBusChains(*stage.snapshot, stage.busL.data(), stage.busR.data(), pipeline.capacity_, stage.frames, pool);
            ++pipeline.chained_;
        }
        finishPipelinedBlock(pipeline, finished);
    }
}

void MixCore::renderBlockPipelined(std::int64_t frames, SampleRange range, TrackSink perTrack, ParallelRenderPool& pool,
                                   BlockPipeline& pipeline, BlockSink finished,
                                   FunctionRef<void()> sourcesRendered) noexcept {
    std::shared_ptr<RenderedSnapshot> snapshot = entriesBox.load();
    RenderedSnapshot& snap = *snapshot;
    const auto entryCount = static_cast<std::int64_t>(snap.entries_.size());
    const auto busCount = static_cast<std::int64_t>(snap.buses_.size());
    // An empty pipeline accepts any snapshot; otherwise it must be the one the newest block uses.
    // Hence all blocks in flight share one snapshot.
    const bool sameSnapshot = pipeline.begun_ == pipeline.finished_ ||
                              pipeline.stage(pipeline.begun_ - 1).snapshot == snapshot;
    // Bus chains and sources go to the pool in one round here, so it needs a slot for each bus
    // plus each entry, more than the parallel path asks for.
    if (!sameSnapshot || snap.buses_.size() != pipeline.busCount_ || !acceptsBlock(snap, frames) ||
        frames > pipeline.capacity_ || pool.trackCapacity() < entryCount + busCount || pool.isShutDown() ||
        frames > pool.blockCapacity()) {
        // Blocks in flight must leave first, or the sink would receive this block ahead of them.
        // It is then rendered completely within this call, without the pipeline's delay.
        flushPipeline(pipeline, &pool, finished);
        renderBlockParallel(frames, range, perTrack, pool, sourcesRendered);
        if (finished && frames >= 0 && frames <= capacity_) finished(sumL_.data(), sumR_.data(), frames);
        return;
    }

    // This block's stage: the block three back finished in the call before.
    const std::uint64_t block = pipeline.begun_;
    BlockPipeline::Stage& stage = pipeline.stage(block);
    refreshGains(snap);
    stage.snapshot = snapshot;
    stage.frames = frames;
    // Gains are frozen per block: the master step runs two calls later in steady flow, and by then
    // `refreshGains` may have overwritten the factors in the shared snapshot.
    stage.masterGain = hooks.masterGain ? hooks.masterGain() : 1.0f;
    std::copy(snap.busFactorL_.begin(), snap.busFactorL_.end(), stage.busFactorL.begin());
    std::copy(snap.busFactorR_.begin(), snap.busFactorR_.end(), stage.busFactorR.begin());
    zeroFrames(stage.sumL.data(), frames);
    zeroFrames(stage.sumR.data(), frames);
    for (std::size_t b = 0; b < pipeline.busCount_; ++b) {
        zeroFrames(stage.busLeft(b, pipeline.capacity_), frames);
        zeroFrames(stage.busRight(b, pipeline.capacity_), frames);
    }
    for (const Entry& entry : snap.entries_) dispatch(entry, range);

    // One round: the bus chains of the block before (first, the longest jobs) and this block's
    // sources on the pool, the master of the block before that on this thread.
    const bool chainsDue = pipeline.chained_ < block;
    BlockPipeline::Stage* chainStage = chainsDue ? &pipeline.stage(pipeline.chained_) : nullptr;
    const bool masterDue = pipeline.finished_ < pipeline.chained_;
    const std::int64_t capacity = pipeline.capacity_;
    // Slots hold the buses first, then the entries: with 2 buses and 5 entries, slots 0 and 1 run
    // chains, 2 to 6 render entries 0 to 4, and higher ones do nothing. Bus slots idle when no
    // chains are due.
    const auto work = [&snap, &pool, chainStage, entryCount, busCount, capacity](std::int64_t slot,
                                                                                 std::int64_t count) {
        if (slot < busCount) {
            if (!chainStage) return;
            const auto b = static_cast<std::size_t>(slot);
            // Uses the frame count stored in the stage and not `count`, since the earlier block
            // may have had a different length.
            if (const auto& holder = chainStage->snapshot->buses_[b].chain)
                holder->lease().apply(chainStage->busLeft(b, capacity), chainStage->busRight(b, capacity),
                                      chainStage->frames);
            return;
        }
        if (slot - busCount < entryCount) renderSlotSource(snap, pool, slot - busCount, count);
    };
    // Finishing works on a different stage from the one whose chains are running, so the two can
    // overlap. `masterDue` was settled before the round, so a block whose chains are only now
    // running is not picked up.
    const auto ownerFirst = [this, &pipeline, masterDue, finished] {
        if (masterDue) finishPipelinedBlock(pipeline, finished);
    };
    pool.fanOut(frames, work, ownerFirst);
    // Counted only after the round has returned, when the chains are complete; raising it earlier
    // would mark the block as ready for its master step too soon.
    if (chainsDue) ++pipeline.chained_;
    ++pipeline.begun_;
    if (sourcesRendered) sourcesRendered();

    // This block's sums and bus inputs, while the control thread prepares the next block.
    for (std::int64_t i = 0; i < entryCount; ++i)
        mixEntry(snap, static_cast<std::size_t>(i), pool.scratchL(i), pool.scratchR(i), 1.0f, frames, perTrack,
                 {stage.sumL.data(), stage.sumR.data(), stage.busL.data(), stage.busR.data(), capacity});
}

}  // namespace qarn
