/*
 * Runs automation as a start, step and stop cycle driven by the play state and the mode. Starting
 * snapshots the manual volumes and pans and arms a repeating timer; a tick then samples the lanes
 * at the playhead and passes the values through two filters, one deciding what goes to the
 * dispatcher and one deciding what observers hear. Stopping either puts the snapshot back or
 * leaves the last automated values standing. The snapshot must come before the first tick, because
 * from then on the dispatcher's current values may be automated ones.
 */
#include "audio/playback/AutomationEngine.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "audio/playback/AggregateAutomationResolver.h"
#include "edit/EffectParamDefs.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "model/mixer/AutomationSampler.h"
#include "platform/MainLoop.h"

namespace qarn {

namespace {

// Shared by dB, pan, parameter units and mix alike. From magnitude 16 upwards neighbouring floats
// lie further apart than this, so there any change counts as a move.
constexpr float sendTolerance = 1e-6f;
const std::string masterKey = AppConstants::masterTrackID;

// A value is sent when nothing was sent for its key yet, or when it moved by more than the
// tolerance; an absent entry never compares equal to a real value.
bool needsSend(const std::map<std::string, float>& last, const std::string& key, float value) {
    const auto found = last.find(key);
    return found == last.end() || std::fabs(value - found->second) > sendTolerance;
}

// Rounds to the nearest tick and keeps it within 32 bits. A bar that is not finite counts as bar
// 0, a negative or NaN tick becomes 0, and larger ticks stay at 4294967295, since converting a
// bigger double would be undefined.
std::uint32_t playheadTick(double bar, const Arrangement& arrangement) {
    const double tick = std::round(
        AppConstants::barToTick(std::isfinite(bar) ? bar : 0, arrangement.timeSignatures, AppConstants::defaultTPQ));
    if (!(tick > 0)) return 0;
    return tick >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(tick);
}

}  // namespace

const char* toString(AutomationMode mode) {
    switch (mode) {
        case AutomationMode::off: return "off";
        case AutomationMode::read: return "read";
        case AutomationMode::readWrite: return "readWrite";
    }
    return "off";
}

AutomationEngine::AutomationEngine(Clock clock, ArrangementProvider arrangement, AutomationDispatching* dispatcher,
                                   EventLoop* loop)
    : clock_(std::move(clock)), arrangementProvider_(std::move(arrangement)), dispatcher_(dispatcher),
      loop_(loop ? loop : &MainLoop::shared()) {}

// Stops the timer only; manual values are not restored here, so an owner that wants them back must
// stop sampling first.
AutomationEngine::~AutomationEngine() { timer_.cancel(); }

// While stopped this only stores the mode. During playback, a change between read and readWrite
// leaves the running timer and its snapshot alone, while a change to off restores the manual
// values whichever mode was active.
void AutomationEngine::setMode(AutomationMode mode) {
    const AutomationMode old = mode_;
    mode_ = mode;
    if (old == mode || !isPlaying_) return;
    if (mode != AutomationMode::off) startSamplingIfNeeded();
    else stopSampling(true);
}

// Only read mode puts the manual values back when playback stops; in readWrite the tracks stay
// where automation left them.
void AutomationEngine::setPlaying(bool playing) {
    if (playing == isPlaying_) return;
    isPlaying_ = playing;
    if (playing) startSamplingIfNeeded();
    else stopSampling(mode_ == AutomationMode::read);
}

void AutomationEngine::startSamplingIfNeeded() {
    // A pending timer means sampling already runs. Going on would snapshot automated values as if
    // they were manual ones.
    if (mode_ == AutomationMode::off || !isPlaying_ || timer_.isPending()) return;
    snapshotManualValues();
    // With no remembered values, the first tick sends every volume and pan it resolves, even one
    // equal to the last value of the previous run.
    lastDispatchedVolumes_.clear();
    lastDispatchedPans_.clear();
    // The callback checks this token before it touches the engine, so a call that arrives after
    // destruction does nothing.
    std::weak_ptr<int> alive = alive_;
    timer_ = loop_->repeat(controlInterval, [this, alive] {
        if (!alive.expired()) tick();
    });
    isSampling_.set(true);
    Logger::debug(std::string("[Automation] 开始控制率采样 mode=") + toString(mode_));
}

// Without a provider or a dispatcher both maps stay empty, and a later stop has nothing to put
// back.
void AutomationEngine::snapshotManualValues() {
    manualVolumes_.clear();
    manualPans_.clear();
    if (!arrangementProvider_ || !dispatcher_) return;
    const Arrangement& arrangement = arrangementProvider_();
    // Only the set of affected ids is used from this result; the values resolved for tick 0 are
    // dropped.
    const auto resolved = AggregateAutomationResolver::resolve(
        arrangement.automation, AggregateAutomationResolver::aggregateLayerMap(arrangement),
        AggregateAutomationResolver::manualVolumeMap(arrangement),
        AggregateAutomationResolver::manualPanMap(arrangement), 0, true, {});
    std::set<std::string> ids = resolved.affectedTrackIDs;
    // The master's own lanes are looked up separately, here and in tick. A muted lane counts too,
    // so unmuting it during playback still finds a manual value to return to.
    if (const auto master = arrangement.automation.find(masterKey); master != arrangement.automation.end()) {
        for (const auto& lane : master->second) {
            if (std::holds_alternative<AutomationTarget::Volume>(lane.target.value) ||
                std::holds_alternative<AutomationTarget::Pan>(lane.target.value))
                ids.insert(masterKey);
        }
    }
    // Volume and pan are both saved for an id even when its lanes drive just one of them.
    for (const auto& id : ids) {
        manualVolumes_[id] = dispatcher_->currentVolume(id);
        manualPans_[id] = dispatcher_->currentPan(id);
    }
}

// Used for both ways of ending. The snapshot is consumed here, so it must be cleared only after
// the restore, and write gestures still open end with the sampling.
void AutomationEngine::stopSampling(bool restoreManual) {
    timer_.cancel();
    timer_ = {};
    isSampling_.set(false);
    if (restoreManual) {
        ValueMap volumes = *publishedVolumes_;
        ValueMap pans = *publishedPans_;
        for (const auto& [id, v] : manualVolumes_) {
            // Goes straight to the dispatcher, past the tolerance check, so the manual value is
            // sent even if it nearly equals the last automated one.
            if (dispatcher_) dispatcher_->applyAutomationVolume(v, id);
            volumes[id] = v;
        }
        for (const auto& [id, p] : manualPans_) {
            if (dispatcher_) dispatcher_->applyAutomationPan(p, id);
            pans[id] = p;
        }
        // Drops ids that have no snapshot, such as a track whose first lane was added during
        // playback, so no stale automated value stays published.
        std::erase_if(volumes, [this](const auto& entry) { return !manualVolumes_.count(entry.first); });
        std::erase_if(pans, [this](const auto& entry) { return !manualPans_.count(entry.first); });
        publishVolumes(std::move(volumes));
        publishPans(std::move(pans));
        publishEffects({});
        Logger::debug("[Automation] 停止采样，已恢复 " + std::to_string(manualVolumes_.size()) + " 轨手动音量/声像");
    } else {
        ValueMap volumes = *publishedVolumes_;
        // emplace keeps existing entries: an id that has an automated volume keeps it, and only
        // ids without one get their manual volume.
        for (const auto& [id, m] : manualVolumes_) volumes.emplace(id, m);
        publishVolumes(std::move(volumes));
    }
    manualVolumes_.clear();
    manualPans_.clear();
    activeWriteTrackIDs_.clear();
}

// The first value for an id is always sent. Later ones are compared with the last value sent, not
// the last one seen, so slow drift still gets through: after 0, a value of 0.0000006 is skipped,
// but 0.0000012 is sent.
void AutomationEngine::sendVolume(const std::string& id, float value) {
    const auto last = lastDispatchedVolumes_.try_emplace(id, value);
    if (!last.second && std::fabs(value - last.first->second) <= sendTolerance) return;
    if (dispatcher_) dispatcher_->applyAutomationVolume(value, id);
    last.first->second = value;
}

void AutomationEngine::sendPan(const std::string& id, float value) {
    const auto last = lastDispatchedPans_.try_emplace(id, value);
    if (!last.second && std::fabs(value - last.first->second) <= sendTolerance) return;
    if (dispatcher_) dispatcher_->applyAutomationPan(value, id);
    last.first->second = value;
}

void AutomationEngine::tick() {
    if (mode_ == AutomationMode::off || !isPlaying_ || !arrangementProvider_) return;
    const Arrangement& arrangement = arrangementProvider_();
    const auto& automation = arrangement.automation;
    if (automation.empty()) return;
    const std::uint32_t tick = playheadTick(clock_ ? clock_() : 0, arrangement);

    auto resolved = AggregateAutomationResolver::resolve(
        automation, AggregateAutomationResolver::aggregateLayerMap(arrangement),
        AggregateAutomationResolver::manualVolumeMap(arrangement),
        AggregateAutomationResolver::manualPanMap(arrangement), tick, holdsEndpointsOutside, activeWriteTrackIDs_);
    for (const auto& [id, v] : resolved.volumes) sendVolume(id, v);
    for (const auto& [id, p] : resolved.pans) sendPan(id, p);

    // These lane maps are what gets published, while the volumes and pans sent above are what the
    // dispatcher hears. Master and held values are added below before both maps are moved out.
    ValueMap& laneVolumes = resolved.laneVolumes;
    ValueMap& lanePans = resolved.lanePans;
    const auto master = automation.find(masterKey);
    if (master != automation.end() && !activeWriteTrackIDs_.count(masterKey)) {
        for (const auto& lane : master->second) {
            if (lane.isMuted) continue;
            const bool isVolume = std::holds_alternative<AutomationTarget::Volume>(lane.target.value);
            const bool isPan = std::holds_alternative<AutomationTarget::Pan>(lane.target.value);
            if (!isVolume && !isPan) continue;
            const std::optional<float> value = AutomationSampler::sample(lane.points, tick, holdsEndpointsOutside);
            if (!value || !std::isfinite(*value)) continue;
            if (isVolume) {
                // A master volume sample is already in dB and is only limited to the range -120 to
                // 6.
                const float x = std::clamp(*value, -120.0f, 6.0f);
                sendVolume(masterKey, x);
                laneVolumes.insert_or_assign(masterKey, x);
            } else {
                // A pan sample is normalized: 0 is full left, 0.5 the centre, and 0.75 gives 0.75
                // × 200 - 100 = 50.
                const float x = std::clamp(*value * 200.0f - 100.0f, -100.0f, 100.0f);
                sendPan(masterKey, x);
                lanePans.insert_or_assign(masterKey, x);
            }
        }
    }
    // A control the user holds keeps showing its last automated value.
    for (const auto& id : activeWriteTrackIDs_) {
        if (!laneVolumes.count(id))
            if (auto held = publishedVolumes_->find(id); held != publishedVolumes_->end()) laneVolumes.emplace(*held);
        if (!lanePans.count(id))
            if (auto held = publishedPans_->find(id); held != publishedPans_->end()) lanePans.emplace(*held);
    }
    publishVolumes(std::move(laneVolumes));
    publishPans(std::move(lanePans));

    bool effectsChanged = false;
    for (const auto& [id, lanes] : automation) {
        // A gesture on a track pauses all its effect lanes too, whichever control is being held.
        if (activeWriteTrackIDs_.count(id)) continue;
        for (const auto& lane : lanes) {
            if (lane.isMuted || lane.points.empty()) continue;
            const auto* param = std::get_if<AutomationTarget::EffectParam>(&lane.target.value);
            const auto* mix = std::get_if<AutomationTarget::EffectMix>(&lane.target.value);
            if (!param && !mix) continue;
            const std::optional<float> value = AutomationSampler::sample(lane.points, tick, holdsEndpointsOutside);
            if (!value || !std::isfinite(*value)) continue;
            // The apply calls return nothing and may give up early, so comparing the counter
            // before and after shows whether this lane changed a published value.
            const std::size_t published = publishedEffectCount_;
            if (param) applyEffectParam(id, arrangement, param->slotID, param->key, *value);
            else applyEffectMix(id, arrangement, mix->slotID, *value);
            effectsChanged = effectsChanged || publishedEffectCount_ != published;
        }
    }
    if (effectsChanged) automatedEffectParams_.set(std::make_shared<const EffectValueMap>(publishedEffects_));
}

void AutomationEngine::applyEffectParam(const std::string& trackID, const Arrangement& arrangement, const UUID& slotID,
                                        const std::string& key, float normalized) {
    const std::vector<EffectSlot>* slots = arrangement.effects(trackID);
    if (!slots) return;
    // The lane refers to its slot by id, so it follows the effect when slots are reordered. The
    // dispatcher gets the slot's position at this moment; a lane whose slot is gone does nothing.
    const auto slot = std::find_if(slots->begin(), slots->end(), [&](const EffectSlot& s) { return s.id == slotID; });
    if (slot == slots->end()) return;
    const std::optional<EffectParamDef> def = EffectParamDefs::def(*slot, key);
    if (!def) return;
    // Maps the normalized sample linearly onto the parameter's range: 0.25 on a range of -24 to 24
    // gives -24 + 0.25 × 48 = -12.
    const float value = def->minValue + normalized * (def->maxValue - def->minValue);
    if (!std::isfinite(value)) return;
    sendEffectValue(trackID, slot - slots->begin(), slotID.string() + "|" + key, &key, value);
}

void AutomationEngine::applyEffectMix(const std::string& trackID, const Arrangement& arrangement, const UUID& slotID,
                                      float normalized) {
    const std::vector<EffectSlot>* slots = arrangement.effects(trackID);
    if (!slots) return;
    const auto slot = std::find_if(slots->begin(), slots->end(), [&](const EffectSlot& s) { return s.id == slotID; });
    if (slot == slots->end()) return;
    // std::clamp would hand NaN through unchanged, hence the separate test.
    const float mix = std::isnan(normalized) ? 0.0f : std::clamp(normalized, 0.0f, 1.0f);
    sendEffectValue(trackID, slot - slots->begin(), slotID.string() + "|mix", nullptr, mix);
}

// A null paramKey selects the mix call. Sending and publishing are judged separately: the
// dispatcher hears moves above the tolerance, while the published map takes any difference, so a
// move of 0.0000005 is published but not sent.
void AutomationEngine::sendEffectValue(const std::string& trackID, std::int64_t index, const std::string& shortKey,
                                       const std::string* paramKey, float value) {
    const std::string fullKey = trackID + "|" + shortKey;
    if (needsSend(lastDispatchedEffectParams_, fullKey, value)) {
        if (dispatcher_) {
            if (paramKey) dispatcher_->applyAutomationEffectParam(trackID, index, *paramKey, value);
            else dispatcher_->applyAutomationEffectMix(trackID, index, value);
        }
        lastDispatchedEffectParams_[fullKey] = value;
    }
    ValueMap& inner = publishedEffects_[trackID];
    const auto found = inner.find(shortKey);
    if (found == inner.end() || found->second != value) {
        inner[shortKey] = value;
        ++publishedEffectCount_;
    }
}

void AutomationEngine::publishVolumes(ValueMap values) {
    if (values == *publishedVolumes_) return;
    // Builds a new map instead of editing the old one, so a holder of the earlier pointer keeps a
    // stable view. The member is replaced before observers are told, so one that calls
    // automatedVolumes() then reads the new values.
    publishedVolumes_ = std::make_shared<const ValueMap>(std::move(values));
    automatedVolumes_.set(publishedVolumes_);
}

void AutomationEngine::publishPans(ValueMap values) {
    if (values == *publishedPans_) return;
    publishedPans_ = std::make_shared<const ValueMap>(std::move(values));
    automatedPans_.set(publishedPans_);
}

// Serves the restore path, which passes an empty map. A tick edits publishedEffects_ in place and
// publishes it itself.
void AutomationEngine::publishEffects(EffectValueMap values) {
    if (values == publishedEffects_) return;
    publishedEffects_ = std::move(values);
    automatedEffectParams_.set(std::make_shared<const EffectValueMap>(publishedEffects_));
}

}  // namespace qarn
