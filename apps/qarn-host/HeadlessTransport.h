#pragma once
#include <functional>
#include <memory>

#include "agent/executor/AgentProjectLifecycle.h"

namespace qarn {

class Arranger;
class ArrangerDocument;
class PlaybackEngine;

// The headless host's transport. With an engine it plays: play starts the arranger's transport on
// the engine, pause and stop end it, and the playhead follows the engine's clock, read in bars on the
// tempo and time-signature maps the engine plays. Without one it is a playhead that runs on a
// monotonic clock, read through the open project's maps. A pause keeps its bar whatever the maps
// do meanwhile. Main thread only.
class HeadlessTransport : public AgentTransportBridge {
public:
    // Monotonic seconds; tests pass their own.
    using Clock = std::function<double()>;

    // `document` is read afresh at every query, so tempo edits and project switches take effect
    // at once; it must outlive the transport.
    explicit HeadlessTransport(const ArrangerDocument& document, Clock clock = {});
    // Plays through `engine`, whose `transportStarter` starts the arranger's transport; both must
    // outlive the transport.
    HeadlessTransport(Arranger& arranger, PlaybackEngine& engine);

    bool isPlaying() const override;
    double playheadBar() const override;
    // A bar that is negative or not finite counts as bar 0.
    void play(double fromBar) override;
    // Keeps the playhead where it is.
    void pause() override;
    // Halts and returns the playhead to the start of the song.
    void stop() override;
    // Moves the playhead; playback, if running, goes on from there.
    void seek(double toBar) override;

    // Told after every play, pause and stop whether the transport now plays.
    std::function<void(bool playing)> onPlayingChanged;

private:
    double barAtSeconds(double seconds) const;
    double secondsAtBar(double bar) const;

    const ArrangerDocument& document_;
    PlaybackEngine* engine_ = nullptr;
    Clock clock_;
    bool playing_ = false;
    // The song position, in bars, at the clock reading `anchorClock_`; while paused or stopped it is
    // the playhead itself.
    double anchorBar_ = 0;
    double anchorClock_ = 0;
};

}  // namespace qarn
