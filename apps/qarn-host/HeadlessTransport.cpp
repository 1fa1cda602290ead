/*
 * Keeps the playhead as an anchor bar and, with an engine, hands playback to it. Without one, the
 * position while playing is the anchor plus the clock time since it was set, converted through the
 * document's maps. Play, pause, stop and seek each move the anchor, and all but seek report
 * through onPlayingChanged.
 */
#include "HeadlessTransport.h"

#include <cmath>

#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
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
    // From here on engine_ decides the mode; clock_ and anchorClock_ then play no part in the
    // position.
    engine_ = &engine;
}

bool HeadlessTransport::isPlaying() const { return engine_ ? engine_->isPlaying() : playing_; }

double HeadlessTransport::barAtSeconds(double seconds) const {
    const Arrangement& arrangement = document_.arrangement();
    return PlaybackEngine::barAtSeconds(seconds, arrangement.tempos, arrangement.timeSignatures);
}

double HeadlessTransport::secondsAtBar(double bar) const {
    const Arrangement& arrangement = document_.arrangement();
    return PlaybackEngine::secondsAtBar(bar, arrangement.tempos, arrangement.timeSignatures);
}

double HeadlessTransport::playheadBar() const {
    if (engine_) {
        if (!engine_->isPlaying()) return anchorBar_;
        // Where the engine plays (inside the loop while a loop plays), read on the maps it plays:
        // the document's may already hold a tempo or metre the engine takes up a moment later.
        if (const auto bar = engine_->currentPlayheadBar()) return *bar;
        return barAtSeconds(engine_->currentPlayheadSec());
    }
    if (!playing_) return anchorBar_;
    const double elapsed = clock_() - anchorClock_;
    // Time is added in seconds because a bar's length depends on the maps. At 120 BPM in 4/4 a bar
    // lasts 2 s: anchor bar 4 and 3 s elapsed give 8 + 3 = 11 s, bar 5.5.
    return barAtSeconds(secondsAtBar(anchorBar_) + (std::isfinite(elapsed) && elapsed > 0 ? elapsed : 0));
}

void HeadlessTransport::play(double fromBar) {
    anchorBar_ = headlessUsableBar(fromBar);
    if (engine_) {
        // The engine's start is the shell's transport start (its `transportStarter`).
        engine_->play(anchorBar_);
        // Asks the engine instead of passing true, since its start can fail.
        if (onPlayingChanged) onPlayingChanged(isPlaying());
        return;
    }
    anchorClock_ = clock_();
    playing_ = true;
    if (onPlayingChanged) onPlayingChanged(true);
}

void HeadlessTransport::pause() {
    // Read before anything halts: once playback has ended, playheadBar returns the old anchor.
    anchorBar_ = playheadBar();
    if (engine_) engine_->pause();
    playing_ = false;
    if (onPlayingChanged) onPlayingChanged(false);
}

void HeadlessTransport::stop() {
    if (engine_) engine_->stop();
    anchorBar_ = 0;
    playing_ = false;
    if (onPlayingChanged) onPlayingChanged(false);
}

void HeadlessTransport::seek(double toBar) {
    anchorBar_ = headlessUsableBar(toBar);
    if (engine_) {
        engine_->seekToBarWhilePlaying(anchorBar_);
        return;
    }
    // Bar and clock reading move together; otherwise the time played before the seek would be
    // added to the new bar.
    anchorClock_ = clock_();
}

}  // namespace qarn
