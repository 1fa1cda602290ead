/*
 * Decides how overlapping keys share one gliding voice and moves the pitch bend in timed steps.
 * MonitorGlideRTState keeps the held keys, the keys absorbed by a bend, the sounding key and its
 * bend under one lock; beginLegato and noteUp update them and return the ramp to run.
 * MonitorGlideRamp runs a ramp: startAsync leaves a request and wakes the queue's loop, which
 * calls start, and a repeating timer then calls advance until the target is reached. A newer ramp
 * replaces a running one.
 */
#include "audio/playback/MonitorGlide.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "audio/sources/SamplerBackend.h"

namespace qarn {

namespace {

constexpr double glideUnconfiguredMs = 80;

double glideAdaptiveMs(double distance, double perSemitone) {
    // The sign is dropped, so a glide down takes as long as the same glide up.
    return std::clamp(std::abs(distance) * perSemitone, SoloTrackGlide::adaptiveTimeMsRange.lower,
                      SoloTrackGlide::adaptiveTimeMsRange.upper);
}

// The sounding offset of a bend, in semitones.
double glideBentSemitones(std::uint16_t bend, double domain) {
    if (!(domain > 0) || !std::isfinite(domain)) return 0;
    // With the MIDI centre of 8192, bend 16383 gives exactly +1 times the domain, while 0 gives
    // -8192 / 8191, which the clamp brings to -1.
    return domain * std::clamp((static_cast<double>(bend) - SoloTrackGlide::centerBend) / 8191.0, -1.0, 1.0);
}

}  // namespace

// --- Key sets ------------------------------------------------------------------------------------

std::optional<std::uint8_t> MonitorGlideRTState::Bits::lowest() const noexcept {
    // The first word holds keys 0 to 63, the second 64 to 127. Key 70 is bit 6 of the second word:
    // 64 + 6 here, and 127 - 57 leading zeros in highest.
    if (words[0]) return static_cast<std::uint8_t>(std::countr_zero(words[0]));
    if (words[1]) return static_cast<std::uint8_t>(64 + std::countr_zero(words[1]));
    return std::nullopt;
}

std::optional<std::uint8_t> MonitorGlideRTState::Bits::highest() const noexcept {
    if (words[1]) return static_cast<std::uint8_t>(127 - std::countl_zero(words[1]));
    if (words[0]) return static_cast<std::uint8_t>(63 - std::countl_zero(words[0]));
    return std::nullopt;
}

// --- State ---------------------------------------------------------------------------------------

void MonitorGlideRTState::setBendDomain(double semitones) {
    // A value that is zero, negative or not finite leaves the former domain in force.
    if (!(semitones > 0) || !std::isfinite(semitones)) return;
    box.withLock([&](State& s) { s.bendDomain = semitones; });
}

void MonitorGlideRTState::setConfig(std::optional<SoloTrackGlide::Config> config) {
    // Swapped, so the lock covers no allocation and the old table is freed here, after it.
    box.withLock([&](State& s) { std::swap(s.config, config); });
}

void MonitorGlideRTState::setStartRamp(std::shared_ptr<const StartRamp> startRamp) {
    // The parameter carries the old callback out, so its reference is released after the lock.
    box.withLock([&](State& s) { std::swap(s.startRamp, startRamp); });
}

bool MonitorGlideRTState::hasStartRamp() {
    return box.withLock([](State& s) { return s.startRamp != nullptr; });
}

// Forgets the keys and the voice but keeps the configuration, the bend domain and the callback.
void MonitorGlideRTState::clearVoice() noexcept {
    box.withLock([](State& s) {
        s.held.clear();
        s.dropped.clear();
        s.voiceKey.reset();
        s.voiceBend = SoloTrackGlide::centerBend;
    });
}

void MonitorGlideRTState::reset() {
    // Declared outside the lock so that the old configuration is freed after it is released. The
    // bend domain and the callback survive a reset.
    std::optional<SoloTrackGlide::Config> old;
    box.withLock([&](State& s) {
        s.held.clear();
        s.dropped.clear();
        std::swap(old, s.config);
        s.voiceKey.reset();
        s.voiceBend = SoloTrackGlide::centerBend;
    });
}

// Registers a pressed key and returns the glide it calls for. There is none for the first key,
// without a configuration, or when the lowest held key is pressed again.
std::optional<MonitorGlideRTState::LegatoHit> MonitorGlideRTState::beginLegato(std::uint8_t k) noexcept {
    // Not a key: it can neither sound nor become the voice.
    if (k >= 128) return std::nullopt;
    return box.withLock([&](State& s) -> std::optional<LegatoHit> {
        const std::optional<std::uint8_t> lowest = s.held.lowest();
        if (!s.config || !lowest) {
            s.voiceKey = k;
            s.voiceBend = SoloTrackGlide::centerBend;
            s.held.insert(k);
            return std::nullopt;
        }
        const std::uint8_t h = *lowest;
        if (h == k) {
            s.held.insert(k);
            return std::nullopt;
        }
        const SoloTrackGlide::Config& config = *s.config;
        // The voice key can be empty while keys are still held, after noteUp gave it up. The
        // lowest held key then serves as the glide's origin, and the bend condition below fails,
        // so the new key becomes the voice.
        const std::uint8_t v = s.voiceKey.value_or(h);
        const double distance = static_cast<double>(k) - static_cast<double>(v);
        bool policyAllows = false;
        switch (config.samplePolicy) {
            case GlideSamplePolicy::hold: policyAllows = true; break;
            case GlideSamplePolicy::retrigger: policyAllows = false; break;
            case GlideSamplePolicy::automatic: {
                // Automatic bends only when both keys fall in the same region of a known table.
                const auto from = config.regionTable.region(v), to = config.regionTable.region(k);
                policyAllows = config.regionTable.isKnown() && from && to && *from == *to;
                break;
            }
        }
        // With a domain of 12 and voice 60, key 64 can bend the voice by 4; key 75 is 15 away and
        // becomes a new voice.
        const bool bend = s.voiceKey && std::abs(distance) <= s.bendDomain && policyAllows;
        // The pitch heard now, which may be in the middle of a glide: voice 60 bent up by 2 sounds
        // at 62, so the adaptive time to key 64 covers 2 semitones, not 4.
        const double sounding = static_cast<double>(v) + glideBentSemitones(s.voiceBend, s.bendDomain);
        const double time = config.timeAdaptive
                                ? glideAdaptiveMs(static_cast<double>(k) - sounding, config.timePerSemitoneMs)
                                : config.timeMs;
        LegatoHit hit;
        hit.timeMs = time;
        hit.curve = config.curve;
        if (bend) {
            // The voice key stays as it is. Marking the new key as dropped lets noteUp hold back
            // its note-off later.
            s.dropped.insert(k);
            hit.bendOnly = true;
            hit.rampFrom = s.voiceBend;
            hit.rampTo = SoloTrackGlide::bend14(distance, s.bendDomain);
            hit.previousKey = h;
        } else {
            // The new voice starts bent to the pitch of the old one and glides to its own. With 62
            // sounding and key 64 retriggered, the start is 2 semitones below centre.
            const std::uint16_t start = SoloTrackGlide::bend14(
                SoloTrackGlide::foldStartSemitones(sounding - static_cast<double>(k), s.bendDomain), s.bendDomain);
            // These keys were bends of the former voice. They stay in held, but no longer count as
            // bend targets.
            s.dropped.clear();
            s.voiceKey = k;
            s.voiceBend = start;
            hit.bendOnly = false;
            hit.rampFrom = start;
            hit.rampTo = SoloTrackGlide::centerBend;
            hit.previousKey = v;
        }
        s.held.insert(k);
        return hit;
    });
}

// Removes a released key and tells the caller which note to end, if any, and which ramp to run.
// The last key up ends the voice, a dropped key up bends to another key, and a voice key up leaves
// the voice sounding while dropped keys remain.
MonitorGlideRTState::NoteUpResult MonitorGlideRTState::noteUp(std::uint8_t key) noexcept {
    return box.withLock([&](State& s) {
        bool wasDropped = false;
        if (key < 128) {
            s.held.erase(key);
            wasDropped = s.dropped.contains(key);
            s.dropped.erase(key);
        }
        const SoloTrackGlide::Config* config = s.config ? &*s.config : nullptr;
        NoteUpResult r;
        r.timeMs = config ? config->timeMs : glideUnconfiguredMs;
        r.curve = config ? config->curve : GlideCurve::easeOut;
        r.key = key;
        const double u = glideBentSemitones(s.voiceBend, s.bendDomain);
        auto timeFor = [&](double distance) {
            if (!config) return glideUnconfiguredMs;
            if (!config->timeAdaptive) return config->timeMs;
            return glideAdaptiveMs(distance, config->timePerSemitoneMs);
        };
        if (s.held.empty()) {
            // The note to end is the voice key, not the released one. With voice 60 and dropped
            // key 64, releasing 60 first is suppressed; releasing 64 then ends 60.
            if (s.voiceKey) {
                r.timeMs = timeFor(u);
                r.key = *s.voiceKey;
                r.suppressNoteOff = false;
            } else {
                r.key = wasDropped ? 0 : key;
                r.suppressNoteOff = wasDropped;
            }
            // The result is filled in before the voice is cleared below, since it needs the old
            // bend.
            r.noRamp = s.voiceBend == SoloTrackGlide::centerBend;
            r.rampFrom = r.noRamp ? 0 : s.voiceBend;
            r.rampTo = SoloTrackGlide::centerBend;
            s.voiceKey.reset();
            s.voiceBend = SoloTrackGlide::centerBend;
            return r;
        }
        if (wasDropped) {
            const std::uint8_t w = s.voiceKey.value_or(key);
            // The highest remaining dropped key takes over. With voice 60 and dropped keys 64 and
            // 67, releasing 67 ramps to +4 semitones; releasing 64 after that ramps back to the
            // centre.
            const std::optional<std::uint8_t> target = s.dropped.highest();
            const std::uint8_t t = target.value_or(w);
            r.rampTo = target ? SoloTrackGlide::bend14(static_cast<double>(t) - static_cast<double>(w), s.bendDomain)
                              : SoloTrackGlide::centerBend;
            r.noRamp = s.voiceBend == r.rampTo;
            r.rampFrom = r.noRamp ? 0 : s.voiceBend;
            // Measured from the sounding pitch: voice 60 bent by 7 and heading for 64 covers 3
            // semitones.
            r.timeMs = timeFor(static_cast<double>(t) - (static_cast<double>(w) + u));
            r.key = 0;
            r.suppressNoteOff = true;
            return r;
        }
        if (s.voiceKey && *s.voiceKey == key) {
            // Dropped keys still sound through this voice, so its note-off waits until the last
            // key is up.
            if (!s.dropped.empty()) {
                r.key = 0;
                r.suppressNoteOff = true;
                return r;
            }
            // Other keys are held but none bends this voice, so it is given up; the next new key
            // starts a voice of its own.
            s.voiceKey.reset();
            s.voiceBend = SoloTrackGlide::centerBend;
        }
        return r;
    });
}

void MonitorGlideRTState::startRampIfWired(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from,
                                           std::uint16_t to, double timeMs, GlideCurve curve) {
    // Set once per channel and kept, so this copy is never the last reference.
    std::shared_ptr<const StartRamp> start = box.withLock([](State& s) { return s.startRamp; });
    // Called after the lock is released, so a callback that uses this state again does not find it
    // locked.
    if (start && *start) (*start)(backend, from, to, timeMs, curve);
}

// --- Ramp ----------------------------------------------------------------------------------------

std::shared_ptr<MonitorGlideRamp> MonitorGlideRamp::create() {
    std::shared_ptr<MonitorGlideRamp> ramp(new MonitorGlideRamp());
    // A strong reference in the callback would let the ramp's own loop keep it alive for good.
    std::weak_ptr<MonitorGlideRamp> weak = ramp;
    ramp->wakeSource_ = ramp->queue_->loop().addReadSource(ramp->wakeFd_, [weak] {
        if (auto self = weak.lock()) self->takeRequest();
    });
    return ramp;
}

MonitorGlideRamp::MonitorGlideRamp()
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), queue_(std::make_unique<SerialQueue>(queueLabel)) {}

// The order matters: the timer stops, the wake source leaves the loop, the queue goes, and only
// then is the descriptor closed, so the loop does not watch a closed one.
MonitorGlideRamp::~MonitorGlideRamp() {
    stop();
    // A callback's temporary reference can be the last, which runs this on the queue itself;
    // waiting there for the queue would block forever.
    if (queue_ && queue_->isCurrent()) {
        wakeSource_.remove();
    } else if (queue_) {
        try {
            // An exception leaving a destructor would end the program, so it is swallowed.
            queue_->invoke([this] { wakeSource_.remove(); });
        } catch (...) {}
    }
    queue_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::int64_t MonitorGlideRamp::stepsFor(double timeMs) {
    // Zero, negative and NaN times all give no steps. A positive time gives at least 1, however
    // short, and the cap below keeps the cast in range.
    if (!(timeMs > 0)) return 0;
    if (std::isinf(timeMs)) return 40;
    const double steps = std::round(std::min(timeMs, longestMs) / 1000.0 / stepSeconds);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(steps));
}

std::uint16_t MonitorGlideRamp::valueAt(std::uint16_t from, std::uint16_t to, std::int64_t step,
                                        std::int64_t totalSteps, GlideCurve curve) {
    // The end returns the exact target, free of rounding, and a total of 0 does not reach the
    // division.
    if (totalSteps <= 0 || step >= totalSteps) return to;
    double p = static_cast<double>(step) / static_cast<double>(totalSteps);
    p = std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
    const double shaped = SoloTrackGlide::curveProgress(p, curve);
    // Computed in doubles so that downward ramps work: a quarter of the way from 8192, the value
    // is 9216 towards 12288 and 7168 towards 4096.
    const double value = std::round(from + shaped * (static_cast<double>(to) - static_cast<double>(from)));
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

void MonitorGlideRamp::setStepHandler(StepHandler handler) {
    std::lock_guard guard(lock_);
    stepHandler_ = std::move(handler);
}

void MonitorGlideRamp::setTarget(const std::shared_ptr<SamplerBackend>& backend) {
    std::lock_guard guard(lock_);
    target_ = backend;
}

void MonitorGlideRamp::start(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from, std::uint16_t to,
                             double timeMs, GlideCurve curve, std::uint8_t channel) {
    // The old ramp must go first, even when the new one only jumps, or its next tick would
    // overwrite the target.
    stop();
    if (from != to && timeMs > 0) {
        Active active;
        active.backend = backend;
        active.from = from;
        active.to = to;
        active.totalSteps = stepsFor(timeMs);
        active.curve = curve;
        // The timer sends nothing for from itself; the first tick, one step later, sends the value
        // of step 1.
        std::weak_ptr<MonitorGlideRamp> weak = weak_from_this();
        std::lock_guard guard(lock_);
        // Created under the lock so that a first tick finds the ramp in place.
        active.timer = queue_->loop().repeat(stepSeconds, [weak, channel] {
            if (auto self = weak.lock()) self->advance(channel);
        });
        active_ = std::move(active);
        return;
    }
    // Equal ends or no time still send the target once, so backend and handler both learn the
    // final value.
    if (backend) backend->pitchBend(channel, to, 0);
    StepHandler handler;
    {
        std::lock_guard guard(lock_);
        // Copied so that it runs outside the lock and may call back into the ramp.
        handler = stepHandler_;
    }
    if (handler) handler(to);
}

void MonitorGlideRamp::startAsync(const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from, std::uint16_t to,
                                  double timeMs, GlideCurve curve, std::uint8_t channel) noexcept {
    request_.withLock([&](Request& r) {
        // Only the address is kept, to be compared later and not dereferenced, so no reference
        // count changes here. A request not yet taken is overwritten, and the newest wins.
        r.backend = backend.get();
        r.from = from;
        r.to = to;
        r.timeMs = timeMs;
        r.curve = curve;
        r.channel = channel;
        r.pending = true;
    });
    // Written after the request is stored, so the woken loop finds it.
    eventfd_write(wakeFd_, 1);
}

void MonitorGlideRamp::takeRequest() {
    eventfd_t ignored;
    // Resets the counter before the request is taken. A request that arrives in between makes the
    // descriptor readable again and is not lost.
    eventfd_read(wakeFd_, &ignored);
    Request taken;
    request_.withLock([&](Request& r) {
        // Two requests may be served by one wake, so a later wake can find nothing to do.
        if (!r.pending) return;
        std::swap(taken, r);
        r.pending = false;
    });
    if (!taken.pending) return;
    std::shared_ptr<SamplerBackend> target;
    {
        std::lock_guard guard(lock_);
        target = target_.lock();
    }
    // A request runs only for the backend last given to setTarget; one for a replaced or destroyed
    // backend is dropped.
    if (target && target.get() == taken.backend)
        start(target, taken.from, taken.to, taken.timeMs, taken.curve, taken.channel);
}

void MonitorGlideRamp::advance(std::uint8_t channel) {
    std::shared_ptr<SamplerBackend> backend;
    std::uint16_t value = 0;
    TimerHandle finished;
    bool last = false;
    StepHandler handler;
    {
        std::lock_guard guard(lock_);
        // A tick already under way when the ramp was stopped finds nothing and sends nothing.
        if (!active_) return;
        Active& a = *active_;
        // Counted before use: with 4 steps, ticks 1 to 3 send values along the curve and tick 4
        // sends the target.
        a.step += 1;
        backend = a.backend.lock();
        if (a.step < a.totalSteps) {
            value = valueAt(a.from, a.to, a.step, a.totalSteps, a.curve);
        } else {
            value = a.to;
            finished = a.timer;
            last = true;
            active_.reset();
        }
        handler = stepHandler_;
    }
    if (last) finished.cancel();
    // The handler is told the value even when the backend is gone.
    if (backend) backend->pitchBend(channel, value, 0);
    if (handler) handler(value);
}

// Leaves the bend where the last step put it. Taking the ramp out under the lock stops later ticks
// at once; the timer is cancelled outside it.
void MonitorGlideRamp::stop() {
    std::optional<Active> taken;
    {
        std::lock_guard guard(lock_);
        std::swap(taken, active_);
    }
    if (taken) taken->timer.cancel();
}

void MonitorGlideRamp::stopAndRecenter(std::uint8_t channel) {
    std::optional<Active> taken;
    StepHandler handler;
    {
        std::lock_guard guard(lock_);
        std::swap(taken, active_);
        handler = stepHandler_;
    }
    // The backend is centred only if a ramp was running, while the handler is told the centre
    // either way.
    if (taken)
        if (auto backend = taken->backend.lock()) backend->pitchBend(channel, SoloTrackGlide::centerBend, 0);
    if (handler) handler(SoloTrackGlide::centerBend);
    if (taken) taken->timer.cancel();
}

// Turns false on the last tick, just before the target value is sent.
bool MonitorGlideRamp::isRunning() const {
    std::lock_guard guard(lock_);
    return active_.has_value();
}

}  // namespace qarn
