/*
 * Applies a mixdown's automation block by block on a thread of its own, ahead of the rendering of
 * each block. The caller hands over a sample range through a plain gate and an atomic counter, and
 * a second counter tells it when the values for that range are in place. Track gains and pans and
 * the master gain are taken at the block's first tick, effect parameters and mixes at the
 * scheduler's marks. Between handovers the control thread drains the retire loop and works out the
 * next block's track values. The caller waits for one block before the next is handed over, so the
 * gate and the setup need no lock.
 */
#include "audio/mix/MixdownControlThread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "audio/mix/SpinThenWait.h"
#include "audio/playback/AggregateAutomationResolver.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/SamplerBackend.h"
#include "model/document/AppConstants.h"
#include "model/mixer/AutomationSampler.h"
#include "platform/EventLoop.h"

namespace qarn {

// Negative times give tick 0. A result that is not a number or exceeds 32 bits gives nothing,
// since converting such a double to an unsigned integer would be undefined.
std::optional<std::uint32_t> MixdownRenderer::tickAtSample(std::uint64_t sample, double sampleRate,
                                                           const std::vector<TempoSlot>& tempoSlots) {
    const double seconds = static_cast<double>(sample) / sampleRate;
    const double tick = std::round(AppConstants::secToTick(seconds, tempoSlots, 480));
    if (std::isnan(tick)) return std::nullopt;
    if (tick <= 0) return 0;
    if (!(tick <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) return std::nullopt;
    return static_cast<std::uint32_t>(tick);
}

// Master lanes in the request do not count here, because master volume arrives as its own lane. A
// volume or pan lane counts even without points, while effect lanes count only when some owner has
// a non-empty list.
bool MixdownControlThread::hasWork(const Setup& setup) {
    if (!setup.request) return false;
    if (setup.masterVolumeLane) return true;
    for (const auto& [id, lanes] : setup.request->automation) {
        if (id == AppConstants::masterTrackID) continue;
        for (const AutomationLane& lane : lanes) {
            if (std::holds_alternative<AutomationTarget::Volume>(lane.target.value) ||
                std::holds_alternative<AutomationTarget::Pan>(lane.target.value))
                return true;
        }
    }
    if (setup.effects) {
        for (const auto& [owner, lanes] : setup.effects->effectParamLanes)
            if (!lanes.empty()) return true;
        for (const auto& [owner, lanes] : setup.effects->effectMixLanes)
            if (!lanes.empty()) return true;
    }
    return false;
}

MixdownControlThread::MixdownControlThread(Setup setup) : setup_(std::move(setup)) {
    scheduler_.stride = ControlMarkScheduler::strideFor(setup_.request ? setup_.request->sampleRate : 0);
    if (setup_.effects) {
        // The master and the buses run their chains after the entries' sources have rendered, so a
        // lane owned by one of them sets the flag.
        const auto afterSources = [this](const std::string& owner) {
            return owner == AppConstants::masterTrackID ||
                   std::find(setup_.busIDs.begin(), setup_.busIDs.end(), owner) != setup_.busIDs.end();
        };
        for (const auto& [owner, lanes] : setup_.effects->effectParamLanes)
            writesAfterSources_ = writesAfterSources_ || (!lanes.empty() && afterSources(owner));
        for (const auto& [owner, lanes] : setup_.effects->effectMixLanes)
            writesAfterSources_ = writesAfterSources_ || (!lanes.empty() && afterSources(owner));
    }
    // Started last: the loop reads the setup and the scheduler at once, so both must be complete
    // before the thread exists.
    thread_ = Thread("mixdown-control", [this] { controlLoop(); });
}

// Joins the thread before the members it uses are destroyed; harmless after an explicit finish.
MixdownControlThread::~MixdownControlThread() { finish(); }

void MixdownControlThread::runBlock(std::uint64_t start, std::uint64_t end) {
    beginBlock(start, end);
    awaitBlock();
}

void MixdownControlThread::beginBlock(std::uint64_t start, std::uint64_t end) {
    if (finished_) return;
    // The loop may still be reading the gate for the block before, so that block must be done
    // before the fields are overwritten.
    awaitBlock();
    gate_.start = start;
    gate_.end = end;
    pending_ = true;
    // The increment publishes the plain gate fields written above; moving it before them would let
    // the loop read a stale range.
    handed_.fetch_add(1, std::memory_order_acq_rel);
    handed_.notify_one();
}

void MixdownControlThread::awaitBlock() {
    if (!pending_) return;
    pending_ = false;
    // A relaxed load is enough because the calling side alone advances this counter. After the
    // third handover it holds 3, and the wait ends once the loop has stored 3 as done.
    const std::uint32_t target = handed_.load(std::memory_order_relaxed);
    std::uint32_t done = done_.load(std::memory_order_acquire);
    while (done != target) done = spin_then_wait::awaitChange(done_, done);
}

void MixdownControlThread::finish() {
    if (finished_) return;
    // A block still pending is completed first; otherwise the loop could see the finish flag and
    // leave without applying it.
    awaitBlock();
    finished_ = true;
    gate_.finished = true;
    handed_.fetch_add(1, std::memory_order_acq_rel);
    handed_.notify_one();
    thread_.join();
}

void MixdownControlThread::controlLoop() {
    std::uint32_t seen = 0;
    for (;;) {
        seen = spin_then_wait::awaitChange(handed_, seen);
        if (gate_.finished) break;
        // The gate is the block loop's again once the block is done.
        const std::uint64_t nextStart = gate_.end;
        try {
            applyBlock(gate_.start, gate_.end);
        } catch (...) {
            // Nothing to report to: the block renders with the values already in place, and the
            // loop must be released whatever happened.
        }
        // Pairs with the acquire load in awaitBlock: whoever sees this count also sees the values
        // written for the block. It is stored after a failure too, or the caller would wait
        // forever.
        done_.store(seen, std::memory_order_release);
        done_.notify_one();
        // While the block renders: what it replaced is freed (the render thread never drops these
        // last references itself), and the track values of the block that follows it are worked
        // out, so that handing that block over only has to publish them.
        try {
            if (setup_.retireLoop) setup_.retireLoop->drain();
            if (setup_.request) ahead_ = trackValuesAt(tickAt(nextStart));
        } catch (...) {
            ahead_.reset();  // worked out again when its block comes
        }
    }
}

std::uint32_t MixdownControlThread::tickAt(std::uint64_t sample) const {
    // The engine refuses renders whose ticks do not fit; should one get here, it holds at the
    // last tick instead of wrapping to the start.
    return MixdownRenderer::tickAtSample(sample, setup_.request->sampleRate, setup_.request->tempoSlots)
        .value_or(std::numeric_limits<std::uint32_t>::max());
}

void MixdownControlThread::applyBlock(std::uint64_t start, std::uint64_t end) {
    if (!setup_.request) return;
    const std::uint32_t tick = tickAt(start);
    // The values worked out ahead assume that this block starts where the last one ended. After a
    // jump the ticks differ and they are computed afresh.
    if (ahead_ && ahead_->tick == tick) publishTrackValues(std::move(*ahead_));
    else publishTrackValues(trackValuesAt(tick));
    // Moving from the optional leaves it engaged, so it is cleared to keep emptied values from
    // being published again.
    ahead_.reset();
    applyMasterAutomation(tick);
    for (const std::uint64_t mark : scheduler_.marks(end)) applyEffectAutomation(tickAt(mark));
}

// Each answer is cached for the life of the object and used on the control thread alone. Audio
// tracks are searched first, then vocal tracks, and an identifier found in neither is judged as a
// MIDI track.
bool MixdownControlThread::isAudible(const std::string& trackID) {
    const auto known = audible_.find(trackID);
    if (known != audible_.end()) return known->second;
    const MixdownRequest& request = *setup_.request;
    std::optional<bool> audible;
    for (const auto& item : request.audioTracks) {
        if (item.id.string() == trackID) audible = request.isAudioTrackAudible(item);
    }
    for (const auto& track : request.vocalSynthTracks) {
        if (!audible && track.id.string() == trackID) audible = request.isVocalSynthTrackAudible(track);
    }
    if (!audible) audible = request.isMIDITrackAudible(trackID);
    audible_.emplace(trackID, *audible);
    return *audible;
}

MixdownControlThread::TrackValues MixdownControlThread::trackValuesAt(std::uint32_t tick) {
    const MixdownRequest& request = *setup_.request;
    const AggregateAutomationResolver::Output resolved = AggregateAutomationResolver::resolve(
        request.automation, request.aggregateLayers, request.manualTrackVolumes, request.manualTrackPans, tick, true,
        {});
    TrackValues values;
    values.tick = tick;
    if (!resolved.volumes.empty() && setup_.mixer) {
        MixCore::GainState state;
        // Publishing replaces the whole gain state, so it starts from the base gains to keep
        // tracks and buses without automation at their level.
        state.gains = setup_.baseGains;
        for (const auto& [trackID, level] : resolved.volumes) {
            // Decibels to a linear factor: -6 gives about 0.501, and -120 or less gives exact
            // silence.
            float gain = level <= -120.0f ? 0.0f : std::pow(10.0f, level / 20.0f);
            // The automated gain overwrites the base one, so an inaudible track has to be forced
            // to 0 here or its lane would make it sound.
            if (!isAudible(trackID)) gain = 0;
            state.gains.insert_or_assign(trackID, gain);
        }
        state.defaultGain = 1.0f;
        state.busPans = setup_.busPans;
        values.gains = std::move(state);
    }
    // Maps -100 to 100 onto 0 to 1: -100 gives 0, 0 gives 0.5, 50 gives 0.75.
    for (const auto& [trackID, pan] : resolved.pans)
        values.pans.emplace_back(trackID, (std::clamp(pan, -100.0f, 100.0f) + 100.0f) / 200.0f);
    return values;
}

void MixdownControlThread::publishTrackValues(TrackValues values) {
    if (values.gains) setup_.mixer->setGains(std::move(*values.gains));
    for (const auto& [trackID, normalised] : values.pans) {
        if (const auto backend = setup_.backendsByTrack.find(trackID); backend != setup_.backendsByTrack.end())
            backend->second->setPan(normalised);
        if (const auto clip = setup_.clipBackendsByTrack.find(trackID); clip != setup_.clipBackendsByTrack.end())
            clip->second->setPan(std::clamp(normalised, 0.0f, 1.0f));
    }
}

void MixdownControlThread::applyMasterAutomation(std::uint32_t tick) {
    // A muted master is left alone, as writing a lane value would make it audible again.
    if (!setup_.masterVolumeLane || !setup_.masterGain || setup_.request->masterMuted) return;
    const std::optional<float> level = AutomationSampler::sample(*setup_.masterVolumeLane, tick, true);
    if (!level || std::isnan(*level)) return;
    // A level of 12 is cut to 6, a gain of about 1.995, which stays just under the ceiling of 2
    // applied next.
    const float gain = *level <= -120.0f ? 0.0f : std::pow(10.0f, std::min(*level, 6.0f) / 20.0f);
    setup_.masterGain->set(std::min(gain, 2.0f));
}

// Looks among the tracks before the buses, so a track wins a shared identifier. Callers skip an
// owner that yields null.
ZFXProcessor* MixdownControlThread::processorOf(const std::string& owner) const {
    if (!setup_.effects) return nullptr;
    if (owner == AppConstants::masterTrackID) return setup_.effects->master.get();
    if (const auto found = setup_.effects->trackProcessors.find(owner); found != setup_.effects->trackProcessors.end())
        return found->second.get();
    const auto bus = setup_.effects->busProcessors.find(owner);
    return bus == setup_.effects->busProcessors.end() ? nullptr : bus->second.get();
}

void MixdownControlThread::applyEffectAutomation(std::uint32_t tick) {
    if (!setup_.effects) return;
    for (const auto& [owner, lanes] : setup_.effects->effectParamLanes) {
        ZFXProcessor* processor = processorOf(owner);
        if (!processor) continue;
        for (const auto& lane : lanes) {
            // A lane without a value at this tick pushes nothing, so the parameter keeps its last
            // one.
            const std::optional<float> value = MixdownRenderer::effectLaneValue(lane.points, tick);
            if (value)
                processor->pushParam(lane.slotIdx, lane.key, MixdownRenderer::mappedParamValue(lane.def, *value));
        }
    }
    for (const auto& [owner, lanes] : setup_.effects->effectMixLanes) {
        ZFXProcessor* processor = processorOf(owner);
        if (!processor) continue;
        for (const auto& lane : lanes) {
            if (const std::optional<float> value = MixdownRenderer::effectLaneValue(lane.points, tick))
                processor->setMix(lane.slotIdx, *value);
        }
    }
}

}  // namespace qarn
