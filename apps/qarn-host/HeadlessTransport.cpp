#include "HeadlessTransport.h"

#include <cmath>

#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
#include "model/document/AppConstants.h"
#include "platform/MonotonicClock.h"
#include "storage/ArrangerDocument.h"

namespace qarn {

namespace {

double headlessUsableBar(double bar) { return std::isfinite(bar) && bar > 0 ? bar : 0; }

}  // namespace

HeadlessTransport::HeadlessTransport(const ArrangerDocument& document, Clock clock)
    : document_(document), clock_(clock ? std::move(clock) : Clock([] { return MonotonicClock::seconds(); })) {}

HeadlessTransport::HeadlessTransport(Arranger& arranger, PlaybackEngine& engine)
    : HeadlessTransport(static_cast<const ArrangerDocument&>(arranger)) {
    engine_ = &engine;
}

bool HeadlessTransport::isPlaying() const { return engine_ ? engine_->isPlaying() : playing_; }

double HeadlessTransport::barAtSeconds(double seconds) const {
    const Arrangement& arrangement = document_.arrangement();
    const double bar = AppConstants::tickToBar(AppConstants::secToTick(seconds, arrangement.tempos),
                                               arrangement.timeSignatures);
    return headlessUsableBar(bar);
}

double HeadlessTransport::secondsAtBar(double bar) const {
    const Arrangement& arrangement = document_.arrangement();
    const double seconds = AppConstants::tickToSec(
        AppConstants::barToTick(headlessUsableBar(bar), arrangement.timeSignatures), arrangement.tempos);
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

double HeadlessTransport::currentSeconds() const {
    // Where the engine plays: inside the loop while a loop plays, so that a pause anchors there.
    if (engine_) return engine_->isPlaying() ? engine_->currentPlayheadSec() : anchorSeconds_;
    if (!playing_) return anchorSeconds_;
    const double elapsed = clock_() - anchorClock_;
    return anchorSeconds_ + (std::isfinite(elapsed) && elapsed > 0 ? elapsed : 0);
}

double HeadlessTransport::playheadBar() const { return barAtSeconds(currentSeconds()); }

void HeadlessTransport::play(double fromBar) {
    if (engine_) {
        const double bar = headlessUsableBar(fromBar);
        anchorSeconds_ = secondsAtBar(bar);
        // The engine's start is the shell's transport start (its `transportStarter`).
        engine_->play(bar);
        if (onPlayingChanged) onPlayingChanged(isPlaying());
        return;
    }
    anchorSeconds_ = secondsAtBar(fromBar);
    anchorClock_ = clock_();
    playing_ = true;
    if (onPlayingChanged) onPlayingChanged(true);
}

void HeadlessTransport::pause() {
    anchorSeconds_ = currentSeconds();
    if (engine_) engine_->pause();
    playing_ = false;
    if (onPlayingChanged) onPlayingChanged(false);
}

void HeadlessTransport::stop() {
    if (engine_) engine_->stop();
    anchorSeconds_ = 0;
    playing_ = false;
    if (onPlayingChanged) onPlayingChanged(false);
}

void HeadlessTransport::seek(double toBar) {
    anchorSeconds_ = secondsAtBar(toBar);
    if (engine_) {
        engine_->seekToBarWhilePlaying(headlessUsableBar(toBar));
        return;
    }
    anchorClock_ = clock_();
}

}  // namespace qarn
