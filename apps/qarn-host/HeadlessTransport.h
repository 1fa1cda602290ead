#pragma once
#include <functional>
#include <memory>

#include "agent/executor/AgentProjectLifecycle.h"

namespace qarn {

class ArrangerDocument;

// The headless host's transport until the real-time engine plays: a playhead that runs on a
// monotonic clock and is read in bars through the open project's tempo and time-signature maps.
// Nothing sounds. Main thread only.
class HeadlessTransport : public AgentTransportBridge {
public:
    // Monotonic seconds; tests pass their own.
    using Clock = std::function<double()>;

    // `document` is read afresh at every query, so tempo edits and project switches take effect
    // at once; it must outlive the transport.
    explicit HeadlessTransport(const ArrangerDocument& document, Clock clock = {});

    bool isPlaying() const override { return playing_; }
    double playheadBar() const override;
    // A bar that is negative or not finite counts as bar 0.
    void play(double fromBar) override;
    // Keeps the playhead where it is.
    void pause() override;
    // Halts and returns the playhead to the start of the song.
    void stop() override;
    // Moves the playhead; playback, if running, goes on from there.
    void seek(double toBar) override;

private:
    double currentSeconds() const;
    double barAtSeconds(double seconds) const;
    double secondsAtBar(double bar) const;

    const ArrangerDocument& document_;
    Clock clock_;
    bool playing_ = false;
    // The song position, in seconds, at the clock reading `anchorClock_`; while stopped it is the
    // playhead itself.
    double anchorSeconds_ = 0;
    double anchorClock_ = 0;
};

}  // namespace qarn
