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

void zeroFrames(float* samples, std::int64_t frames) noexcept {
    if (frames > 0) std::memset(samples, 0, static_cast<std::size_t>(frames) * sizeof(float));
}

void scaleFrames(float* samples, std::int64_t frames, float factor) noexcept {
    for (std::int64_t i = 0; i < frames; ++i) samples[i] *= factor;
}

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
    float lanes[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        for (std::int64_t j = 0; j < kLanes; ++j) {
            const float t = kGain ? gain * source[i + j] : source[i + j];
            destination[i + j] += t;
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

float nanAsZero(float value) noexcept { return std::isnan(value) ? 0.0f : value; }

// An entry without a source is silent.
void renderSource(const MixCore::Entry& entry, float* left, float* right, std::int64_t frames) noexcept {
    if (entry.backend) {
        entry.backend->renderQuantum(left, right, frames);
    } else {
        zeroFrames(left, frames);
        zeroFrames(right, frames);
    }
}

}  // namespace

const MixCore::BusPan MixCore::BusPan::center{0.70710683f, 0.70710677f};

MixCore::RenderedSnapshot::RenderedSnapshot(std::vector<Entry> entries, std::vector<BusEntry> buses,
                                            std::int64_t capacity)
    : entries_(std::move(entries)), buses_(std::move(buses)), capacity_(std::max<std::int64_t>(capacity, 0)) {
    for (std::size_t b = 0; b < buses_.size(); ++b) busIndexByID_[buses_[b].busID] = b;
    const auto find = [this](const std::string& busID) {
        const auto found = busIndexByID_.find(busID);
        return found == busIndexByID_.end() || found->second >= buses_.size() ? kMaster : found->second;
    };
    outputBus_.reserve(entries_.size());
    sendsBegin_.reserve(entries_.size() + 1);
    for (const Entry& entry : entries_) {
        outputBus_.push_back(entry.outputBusID ? find(*entry.outputBusID) : kMaster);
        sendsBegin_.push_back(sends_.size());
        for (const Send& send : entry.sends) {
            const std::size_t bus = find(send.busID);
            if (bus != kMaster) sends_.push_back({bus, send.amp});
        }
    }
    sendsBegin_.push_back(sends_.size());

    const std::size_t entrySlots = std::max<std::size_t>(entries_.size(), 1);
    const std::size_t busSlots = std::max<std::size_t>(buses_.size(), 1);
    peakL_.assign(entrySlots, 0.0f);
    peakR_.assign(entrySlots, 0.0f);
    busPeakL_.assign(busSlots, 0.0f);
    busPeakR_.assign(busSlots, 0.0f);
    busL_.assign(buses_.size() * static_cast<std::size_t>(capacity_), 0.0f);
    busR_.assign(buses_.size() * static_cast<std::size_t>(capacity_), 0.0f);
    entryGain_.assign(entries_.size(), 1.0f);
    busGain_.assign(buses_.size(), 1.0f);
    busPanL_.assign(buses_.size(), BusPan::center.panL);
    busPanR_.assign(buses_.size(), BusPan::center.panR);
}

MixCore::EntriesBox::EntriesBox(RetireQueue& retireQueue)
    : slot_(std::make_shared<RenderedSnapshot>(std::vector<Entry>{}, std::vector<BusEntry>{}, 1), retireQueue) {}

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

void MixCore::setGains(GainState gains) {
    for (auto& [key, gain] : gains.gains) gain = nanAsZero(gain);
    gains.defaultGain = nanAsZero(gains.defaultGain);
    for (auto& [busID, pan] : gains.busPans) pan = BusPan{nanAsZero(pan.panL), nanAsZero(pan.panR)};
    gainsBox_.store(std::make_shared<const PublishedGains>(PublishedGains{std::move(gains), nextGeneration_++}));
}

std::shared_ptr<const MixCore::GainState> MixCore::gains() const noexcept {
    auto published = gainsBox_.load();
    return std::shared_ptr<const GainState>(published, &published->state);
}

bool MixCore::acceptsBlock(const RenderedSnapshot& snap, std::int64_t frames) const noexcept {
    return frames >= 0 && frames <= capacity_ && (snap.buses_.empty() || frames <= snap.capacity_);
}

MixCore::RenderResult MixCore::rejectBlock(std::shared_ptr<RenderedSnapshot> snapshot) noexcept {
    for (auto* peaks : {&snapshot->peakL_, &snapshot->peakR_, &snapshot->busPeakL_, &snapshot->busPeakR_})
        std::fill(peaks->begin(), peaks->end(), 0.0f);
    return {std::move(snapshot), 0.0f, 0.0f};
}

// Takes the gain state by reference (its gains resolved once per snapshot and state) and zeroes
// the sums.
void MixCore::prepareBlock(RenderedSnapshot& snap, std::int64_t frames) noexcept {
    const auto published = gainsBox_.load();
    if (snap.gainsGeneration_ != published->generation) {
        const GainState& state = published->state;
        const auto gainOf = [&state](const std::string& key) {
            const auto found = state.gains.find(key);
            return found == state.gains.end() ? state.defaultGain : found->second;
        };
        for (std::size_t i = 0; i < snap.entries_.size(); ++i) snap.entryGain_[i] = gainOf(snap.entries_[i].gainKey);
        for (std::size_t b = 0; b < snap.buses_.size(); ++b) {
            const std::string& busID = snap.buses_[b].busID;
            snap.busGain_[b] = gainOf(busID);
            const auto pan = state.busPans.find(busID);
            const BusPan busPan = pan == state.busPans.end() ? BusPan::center : pan->second;
            snap.busPanL_[b] = busPan.panL;
            snap.busPanR_[b] = busPan.panR;
        }
        snap.gainsGeneration_ = published->generation;
    }
    zeroFrames(sumL_.data(), frames);
    zeroFrames(sumR_.data(), frames);
    for (std::size_t b = 0; b < snap.buses_.size(); ++b) {
        zeroFrames(snap.busL(b), frames);
        zeroFrames(snap.busR(b), frames);
    }
}

void MixCore::dispatch(const Entry& entry, SampleRange range) const {
    if (entry.dispatchesMIDI && (!hooks.isPlaying || hooks.isPlaying()) && hooks.dispatch) hooks.dispatch(entry, range);
}

// One rendered entry, its gain applied here unless 1: sink, route with its peaks, sends. The
// block is scaled in place first where it is read more than once after the gain (a sink, several
// sends, or a send into its own route); otherwise gain, route and first send take one pass.
void MixCore::mixEntry(RenderedSnapshot& snap, std::size_t index, float* left, float* right, float gain,
                       std::int64_t frames, TrackSink perTrack) noexcept {
    const std::size_t bus = snap.outputBus_[index];
    float* toL = bus == RenderedSnapshot::kMaster ? sumL_.data() : snap.busL(bus);
    float* toR = bus == RenderedSnapshot::kMaster ? sumR_.data() : snap.busR(bus);
    const std::size_t firstSend = snap.sendsBegin_[index];
    const std::size_t endSends = snap.sendsBegin_[index + 1];
    const bool fuseSend = endSends - firstSend == 1 && snap.sends_[firstSend].bus != bus;
    if (gain != 1.0f && (perTrack || endSends - firstSend > 1 || (endSends > firstSend && !fuseSend))) {
        scaleFrames(left, frames, gain);
        scaleFrames(right, frames, gain);
        gain = 1.0f;
    }
    if (perTrack) perTrack(snap.entries_[index].trackID, left, right, frames);
    float* sendL = nullptr;
    float* sendR = nullptr;
    float amp = 0;
    std::size_t nextSend = firstSend;
    if (fuseSend) {
        const RenderedSnapshot::Route send = snap.sends_[nextSend++];
        sendL = snap.busL(send.bus);
        sendR = snap.busR(send.bus);
        amp = send.amp;
    }
    snap.peakL_[index] = routeChannel(toL, left, gain, sendL, amp, frames);
    snap.peakR_[index] = routeChannel(toR, right, gain, sendR, amp, frames);
    for (; nextSend < endSends; ++nextSend) {
        const RenderedSnapshot::Route send = snap.sends_[nextSend];
        addScaled(snap.busL(send.bus), left, send.amp, frames);
        addScaled(snap.busR(send.bus), right, send.amp, frames);
    }
}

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

MixCore::RenderResult MixCore::renderBlockParallel(std::int64_t frames, SampleRange range, TrackSink perTrack,
                                                   ParallelRenderPool& pool,
                                                   FunctionRef<void()> sourcesRendered) noexcept {
    std::shared_ptr<RenderedSnapshot> snapshot = entriesBox.load();
    RenderedSnapshot& snap = *snapshot;
    const auto entryCount = static_cast<std::int64_t>(snap.entries_.size());
    if (pool.trackCapacity() < entryCount || pool.isShutDown() || frames > pool.blockCapacity()) {
        RenderResult result = renderQuantum(frames, range, perTrack);
        if (sourcesRendered) sourcesRendered();
        return result;
    }
    if (!acceptsBlock(snap, frames)) return rejectBlock(std::move(snapshot));
    prepareBlock(snap, frames);
    for (const Entry& entry : snap.entries_) dispatch(entry, range);
    const auto render = [&snap, &pool, entryCount](std::int64_t slot, std::int64_t count) {
        if (slot >= entryCount) return;
        float* left = pool.scratchL(slot);
        float* right = pool.scratchR(slot);
        const auto index = static_cast<std::size_t>(slot);
        renderSource(snap.entries_[index], left, right, count);
        const float gain = snap.entryGain_[index];
        if (gain != 1.0f) {
            scaleFrames(left, count, gain);
            scaleFrames(right, count, gain);
        }
    };
    pool.fanOut(frames, render);
    if (sourcesRendered) sourcesRendered();
    for (std::int64_t i = 0; i < entryCount; ++i)
        mixEntry(snap, static_cast<std::size_t>(i), pool.scratchL(i), pool.scratchR(i), 1.0f, frames, perTrack);
    return mixdownTail(frames, std::move(snapshot), &pool);
}

MixCore::RenderResult MixCore::mixdownTail(std::int64_t frames, std::shared_ptr<RenderedSnapshot> snapshot,
                                           ParallelRenderPool* pool) noexcept {
    RenderedSnapshot& snap = *snapshot;
    const auto busCount = static_cast<std::int64_t>(snap.buses_.size());
    const auto applyBusChain = [&snap](std::int64_t bus, std::int64_t count) {
        const auto b = static_cast<std::size_t>(bus);
        if (const auto& holder = snap.buses_[b].chain) holder->lease().apply(snap.busL(b), snap.busR(b), count);
    };
    const bool chainsOnPool = pool && busCount >= 2 && busCount <= pool->trackCapacity();
    if (chainsOnPool) {
        pool->fanOut(frames, [&applyBusChain, busCount](std::int64_t slot, std::int64_t count) {
            if (slot < busCount) applyBusChain(slot, count);
        });
    }
    for (std::size_t b = 0; b < snap.buses_.size(); ++b) {
        float* busL = snap.busL(b);
        float* busR = snap.busR(b);
        if (!chainsOnPool) applyBusChain(static_cast<std::int64_t>(b), frames);
        const float gain = snap.busGain_[b];
        snap.busPeakL_[b] = addScaledWithPeak(sumL_.data(), busL, gain * snap.busPanL_[b], frames);
        snap.busPeakR_[b] = addScaledWithPeak(sumR_.data(), busR, gain * snap.busPanR_[b], frames);
    }
    if (hooks.monitorMix) hooks.monitorMix(sumL_.data(), sumR_.data(), frames);
    if (hooks.masterChain) hooks.masterChain().apply(sumL_.data(), sumR_.data(), frames);
    const float master = hooks.masterGain ? hooks.masterGain() : 1.0f;
    if (hooks.renderClick) {
        hooks.renderClick(clickL_.data(), clickR_.data(), frames);
        for (std::int64_t i = 0; i < frames; ++i) {
            sumL_[static_cast<std::size_t>(i)] = master * sumL_[static_cast<std::size_t>(i)] +
                                                 master * clickL_[static_cast<std::size_t>(i)];
            sumR_[static_cast<std::size_t>(i)] = master * sumR_[static_cast<std::size_t>(i)] +
                                                 master * clickR_[static_cast<std::size_t>(i)];
        }
    } else if (master != 1.0f) {
        scaleFrames(sumL_.data(), frames, master);
        scaleFrames(sumR_.data(), frames, master);
    }
    const float masterPeakL = peakOf(sumL_.data(), frames);
    const float masterPeakR = peakOf(sumR_.data(), frames);
    if (hooks.masterTap) hooks.masterTap(sumL_.data(), sumR_.data(), frames);
    return {std::move(snapshot), masterPeakL, masterPeakR};
}

}  // namespace qarn
