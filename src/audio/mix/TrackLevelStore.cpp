/*
 * Peaks enter through update, wait in a pending map and are published together, after which
 * stepBallistics turns them into displayed decibels. Publication and the timer both drive that
 * step, and they share lastBallisticsAt_, so each step covers only the time since the previous
 * one. The timer starts while some channel is unsettled and stops once all have come to rest. The
 * query methods read the store's own copies and can combine a track with its monitor channel by
 * taking the louder value per channel.
 */
#include "audio/mix/TrackLevelStore.h"

#include <algorithm>
#include <utility>

#include "foundation/MediaClock.h"
#include "platform/MainLoop.h"

namespace qarn {

namespace {

const std::vector<float> silentPeaks{0.0f, 0.0f};

// Two channels: the first two values, a single value twice, or `fill` twice for none.
std::vector<float> toTwoChannels(const std::vector<float>& values, float fill) {
    if (values.empty()) return {fill, fill};
    if (values.size() == 1) return {values[0], values[0]};
    return {values[0], values[1]};
}

// Reads indexes 0 and 1 unchecked, so both arguments must first go through toTwoChannels.
std::vector<float> channelMax(const std::vector<float>& a, const std::vector<float>& b) {
    return {std::max(a[0], b[0]), std::max(a[1], b[1])};
}

// What a meter can show: everything at or below the floor looks the same.
bool sameOnScale(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::max(a[i], MeterBallistics::floorDB) != std::max(b[i], MeterBallistics::floorDB)) return false;
    return true;
}

// Both maps are sorted by key, so walking them in step compares like with like; a meter added or
// removed counts as a change.
bool sameOnScale(const TrackLevelStore::DisplayLevels& a, const TrackLevelStore::DisplayLevels& b) {
    if (a.size() != b.size()) return false;
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        if (left->first != right->first) return false;
        if (!sameOnScale(left->second.display, right->second.display) ||
            !sameOnScale(left->second.hold, right->second.hold))
            return false;
    }
    return true;
}

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required, because
// ensureTimer relies on weak_from_this.
std::shared_ptr<TrackLevelStore> TrackLevelStore::create(Clock clock) {
    return std::shared_ptr<TrackLevelStore>(new TrackLevelStore(std::move(clock)));
}

// An empty clock is replaced, since calling an empty std::function throws.
TrackLevelStore::TrackLevelStore(Clock clock) : clock_(clock ? std::move(clock) : Clock(MediaClock::now)) {}

TrackLevelStore::~TrackLevelStore() { ballisticsTimer_.cancel(); }

void TrackLevelStore::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(MediaClock::now); }

void TrackLevelStore::update(const std::string& key, std::vector<float> value) {
    ++updateCount_;
    // Checked on each update and before the value is moved away, so an overload is noted even when
    // a later block replaces this one before publication.
    noteOverload(key, value);
    pending_.insert_or_assign(key, std::move(value));
    const double now = clock_();
    // With a publication at 10.000 s, updates at 10.012 and 10.023 only wait, and one at 10.035
    // publishes the last value of every waiting key.
    if (!(now - lastPublishTime_ >= publishInterval)) return;
    lastPublishTime_ = now;
    for (auto& [pendingKey, peaks] : pending_) levels_.insert_or_assign(pendingKey, std::move(peaks));
    pending_.clear();
    levels.set(levels_);
    stepBallistics();
}

void TrackLevelStore::noteOverload(const std::string& key, const std::vector<float>& value) {
    // Full scale itself, 1.0, is no overload. A peak of 1.2 at 10.0 s sets the deadline to 11.5 s,
    // and another one before then pushes it further out.
    if (std::any_of(value.begin(), value.end(), [](float peak) { return peak > 1.0f; }))
        overloadUntil_.insert_or_assign(key, clock_() + overloadSeconds);
}

void TrackLevelStore::stepBallistics() {
    const double now = clock_();
    // A clock that steps back gives 0, and a long pause counts as at most 0.1 s, so meters don't
    // jump after a gap.
    const double dt = std::clamp(now - lastBallisticsAt_, 0.0, longestStep);
    lastBallisticsAt_ = now;

    std::set<std::string> keys;
    for (const auto& entry : levels_) keys.insert(entry.first);
    // Meters that were removed but still have a state stay in the round, with silence as their
    // target, so they fall instead of vanishing.
    for (const auto& entry : ballisticsStates_) keys.insert(entry.first);

    DisplayLevels display;
    bool moving = false;
    for (const std::string& key : keys) {
        const auto published = levels_.find(key);
        const std::vector<float>& target = published != levels_.end() ? published->second : silentPeaks;
        std::vector<MeterBallisticsState>& states = ballisticsStates_[key];
        // A changed channel count restarts the meter from fresh states, which keeps states and
        // target the same length for the loop below.
        if (states.size() != target.size()) states.assign(target.size(), MeterBallisticsState());
        DisplayLevel shown;
        shown.display.reserve(target.size());
        shown.hold.reserve(target.size());
        for (std::size_t channel = 0; channel < target.size(); ++channel) {
            MeterBallisticsState& state = states[channel];
            state = MeterBallistics::step(state, target[channel], dt, now);
            if (MeterBallistics::isUnsettled(state, target[channel])) moving = true;
            shown.display.push_back(state.displayDB);
            shown.hold.push_back(state.holdDB);
        }
        display.emplace(key, std::move(shown));
    }

    // Observers are told only of a visible change, so display_ may keep slightly older values
    // below the floor.
    if (!sameOnScale(display, display_)) {
        display_ = display;
        displayLevels.set(std::move(display));
    }

    if (moving) {
        ensureTimer();
        return;
    }
    stopTimer();
    // Reached only when every channel has settled, so dropping the states of removed meters cuts
    // no fall short.
    for (auto it = ballisticsStates_.begin(); it != ballisticsStates_.end();) {
        if (levels_.count(it->first) == 0) it = ballisticsStates_.erase(it);
        else ++it;
    }
}

void TrackLevelStore::ensureTimer() {
    if (timerRunning_) return;
    timerRunning_ = true;
    // The timer holds the store weakly: a tick after the store is gone does nothing.
    std::weak_ptr<TrackLevelStore> weak = weak_from_this();
    ballisticsTimer_ = MainLoop::shared().repeat(timerInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void TrackLevelStore::stopTimer() {
    if (!timerRunning_) return;
    timerRunning_ = false;
    ballisticsTimer_.cancel();
    ballisticsTimer_ = TimerHandle();
}

void TrackLevelStore::tick() {
    // Guards against a tick that still arrives after stopTimer.
    if (!timerRunning_) return;
    if (clock_() - lastPublishTime_ >= tickQuietTime) stepBallistics();
}

// Pending peaks are dropped first so that the next publication can't bring them back. Keys stay
// installed and overload deadlines keep running.
void TrackLevelStore::zeroAll() {
    pending_.clear();
    for (auto& entry : levels_) entry.second = silentPeaks;
    levels.set(levels_);
    stepBallistics();
}

// The ballistics state is left in place, so the next step lets the meter fall; an overload
// deadline also runs out by itself.
void TrackLevelStore::remove(const std::string& key) {
    pending_.erase(key);
    if (levels_.erase(key) == 0) return;
    levels.set(levels_);
}

bool TrackLevelStore::isInstalled(const std::string& key) const { return levels_.count(key) != 0; }

bool TrackLevelStore::isOverloaded(const std::string& key) const {
    const double now = clock_();
    auto ahead = [&](const std::string& name) {
        const auto deadline = overloadUntil_.find(name);
        return deadline != overloadUntil_.end() && now < deadline->second;
    };
    // A track also counts as overloaded when its monitor channel is. Keys that aren't identifiers,
    // such as the master's, stop at their own deadline.
    if (ahead(key)) return true;
    const auto track = UUID::fromString(key);
    return track && monitorTrackIDs.get().count(*track) != 0 && ahead(monitorPrefix + key);
}

// Without a published monitor the track's own channel count is returned as it is; otherwise the
// result has two channels. Own {0.5} with monitor {0.2, 0.7} gives {0.5, 0.7}.
std::vector<float> TrackLevelStore::level(const std::string& key, const std::optional<std::string>& monitorKey) const {
    const auto own = levels_.find(key);
    const std::vector<float>& value = own != levels_.end() ? own->second : silentPeaks;
    if (monitorKey) {
        const auto monitor = levels_.find(*monitorKey);
        if (monitor != levels_.end())
            return channelMax(toTwoChannels(value, 0.0f), toTwoChannels(monitor->second, 0.0f));
    }
    return value;
}

TrackLevelStore::DisplayLevel TrackLevelStore::displayLevel(const std::string& key,
                                                            const std::optional<std::string>& monitorKey) const {
    const auto own = display_.find(key);
    // The end iterator stands both for no monitor key given and for a monitor without displayed
    // levels.
    const auto monitor = monitorKey ? display_.find(*monitorKey) : display_.end();
    if (own == display_.end()) {
        if (monitor != display_.end()) return monitor->second;
        const float silence = MeterBallistics::belowFloorDB;
        return {{silence, silence}, {silence, silence}};
    }
    if (monitor == display_.end()) return own->second;
    // In decibels 0 would mean full scale, so missing channels are filled with the below-floor
    // value, where level uses a linear 0.
    const float fill = MeterBallistics::belowFloorDB;
    return {channelMax(toTwoChannels(own->second.display, fill), toTwoChannels(monitor->second.display, fill)),
            channelMax(toTwoChannels(own->second.hold, fill), toTwoChannels(monitor->second.hold, fill))};
}

std::optional<std::string> TrackLevelStore::monitorKeyOf(const UUID& trackID) const {
    if (monitorTrackIDs.get().count(trackID) == 0) return std::nullopt;
    return monitorPrefix + trackID.string();
}

std::vector<float> TrackLevelStore::levelMerged(const UUID& trackID) const {
    return level(trackID.string(), monitorKeyOf(trackID));
}

TrackLevelStore::DisplayLevel TrackLevelStore::displayLevelMerged(const UUID& trackID) const {
    return displayLevel(trackID.string(), monitorKeyOf(trackID));
}

}  // namespace qarn
