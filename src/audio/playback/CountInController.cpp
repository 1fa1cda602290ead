/*
 * Drives a count-in as a small state machine: starting reports the state, sounds the click and
 * arms a timer of one bar, and the last tick or a skip hands over to playback. Both endings go
 * through cancel first, so listeners see the count-in inactive before playback begins. A separate
 * static calculation finds the beat on which a metronome started mid-song should be anchored.
 */
#include "audio/playback/CountInController.h"

#include <algorithm>
#include <cmath>

#include "model/document/AppConstants.h"
#include "platform/MainLoop.h"

namespace qarn {

CountInController::CountInController(Dependencies deps, EventLoop* loop)
    : deps_(std::move(deps)), loop_(loop ? loop : &MainLoop::shared()) {}

// Neither reports a state change nor stops the click.
CountInController::~CountInController() { tickTimer_.cancel(); }

void CountInController::report() {
    if (onStateChange) onStateChange(isActive_, remainingBars_, startBar_);
}

void CountInController::startTransport(double fromBar) {
    if (deps_.metronomeEnabled() && deps_.countInBars() >= 1) begin(fromBar);
    else deps_.beginPlayback(fromBar);
}

void CountInController::begin(double fromBar) {
    // A new start replaces a running count, so listeners first get an inactive report and then the
    // new active one.
    cancel();
    const std::int64_t bars = deps_.countInBars();
    if (bars < 1) {
        deps_.beginPlayback(fromBar);
        return;
    }
    const double tempo = deps_.tempo();
    const MetronomePattern pattern = deps_.metronomePatternAt(fromBar);
    const double barSeconds = countInBarSeconds(tempo, pattern);
    // A bar without a usable length cannot be counted: play at once, without a click.
    if (!std::isfinite(barSeconds) || !(barSeconds > 0)) {
        deps_.beginPlayback(fromBar);
        return;
    }
    isActive_ = true;
    remainingBars_ = bars;
    startBar_ = fromBar;
    report();
    deps_.startClick(tempo, pattern.beatsPerBar, pattern.beatUnit, pattern.accentMask, deps_.metronomeVolume());
    std::weak_ptr<int> alive = alive_;
    tickTimer_ = loop_->repeat(barSeconds, [this, alive] {
        if (!alive.expired()) tick();
    });
    deps_.debugPrint("[TD-115] count-in " + std::to_string(bars) + " 小节");
}

// With 2 bars of 4/4 at 120 BPM a bar lasts 2 s: begin reports 2, the first tick at 2 s reports 1,
// and the second at 4 s starts playback.
void CountInController::tick() {
    if (!isActive_) return;
    remainingBars_ -= 1;
    if (remainingBars_ > 0) {
        report();
        return;
    }
    // Copied first because cancel runs the state listener, which could start another count-in and
    // change startBar_.
    const double bar = startBar_;
    cancel();
    // The click is stopped only after playback has been asked for.
    deps_.beginPlayback(bar);
    deps_.stopClick();
}

// Reports even when nothing was running. startBar_ keeps its last value.
void CountInController::cancel() {
    tickTimer_.cancel();
    tickTimer_ = {};
    isActive_ = false;
    remainingBars_ = 0;
    report();
}

void CountInController::skipAndPlay() {
    // Without a running count there is nothing to skip, so a repeated call cannot start playback
    // twice.
    if (!isActive_) return;
    const double bar = startBar_;
    cancel();
    deps_.beginPlayback(bar);
    deps_.stopClick();
}

// The tempo counts quarter notes: 6/8 at 120 gives 4 / 8 × 6 × 60 / 120 = 1.5 s. NaN stays NaN and
// an infinite tempo gives 0; begin answers both by playing at once.
double CountInController::countInBarSeconds(double tempo, const MetronomePattern& pattern) {
    const double unit = pattern.beatUnit >= 2 ? static_cast<double>(pattern.beatUnit) : 1.0;
    const double bpm = std::isnan(tempo) ? tempo : std::max(tempo, 20.0);
    return 4.0 / unit * static_cast<double>(pattern.beatsPerBar) * 60.0 / bpm;
}

CountInController::BeatAnchor CountInController::beatAnchor(double sec, const std::vector<TempoSlot>& tempoSlots,
                                                            const std::vector<TimeSignatureSlot>& timeSignatures,
                                                            double sampleRate) {
    constexpr double tpq = AppConstants::defaultTPQ;
    const double seconds = std::isfinite(sec) && sec > 0 ? sec : 0;
    const double tick = AppConstants::secToTick(seconds, tempoSlots, tpq);
    BeatAnchor anchor;
    if (!tempoSlots.empty()) {
        anchor.bpm = tempoSlots.front().tempo;
        // Searching from the back finds the latest slot at or before the tick, which relies on
        // slots in ascending order. If all lie later, the first slot's tempo stands.
        for (auto it = tempoSlots.rbegin(); it != tempoSlots.rend(); ++it) {
            if (it->tick <= tick) {
                anchor.bpm = it->tempo;
                break;
            }
        }
    }
    const TimeSignatureSlot signature = AppConstants::timeSignature(AppConstants::tickToBar(tick, timeSignatures, tpq),
                                                                    timeSignatures);
    anchor.pattern = MetronomePattern(signature.beatsPerBar, signature.beatUnit);
    // With beat unit 4 a beat is 480 ticks, so tick 2000 falls in beat 4, which starts at tick
    // 1920; in 3/4 that is beat 4 mod 3 = 1 of its bar.
    const double beatTicks = 1920.0 / static_cast<double>(anchor.pattern.beatUnit);
    const double beatTick = beatTicks * std::floor(tick / beatTicks);
    anchor.beatStartSec = AppConstants::tickToSec(beatTick, tempoSlots, tpq);
    const double start = std::round(sampleRate * anchor.beatStartSec);
    // The bound lies just under 2^64, which keeps the conversion defined; anything unusable
    // becomes sample 0.
    anchor.startSample = std::isfinite(start) && start > 0 ? (start < 1.8e19 ? static_cast<std::uint64_t>(start) : 0)
                                                           : 0;
    anchor.beatInBar = static_cast<std::int64_t>(
        std::fmod(std::floor(beatTick / beatTicks), static_cast<double>(anchor.pattern.beatsPerBar)));
    return anchor;
}

}  // namespace qarn
