#pragma once
// The real-time engine as the agent executor reads it: the playback engine implements it; tests pass
// their own.
#include <string>

namespace qarn {

class AgentPlaybackEngine {
public:
    virtual ~AgentPlaybackEngine() = default;
    virtual bool isPlaying() const = 0;
    // The current playback position in seconds; inside the loop while a loop plays.
    virtual double currentSecond() const = 0;
    // The effective rate of the sample-rate authority when there is one, else the fallback rate.
    virtual double sampleRate() const = 0;

    // What the agent's transport does without the shell's transport. An engine that cannot be
    // driven from here keeps these defaults: play never starts, the rest change nothing.
    // Starts the open project from the bar; false when playback did not start.
    virtual bool play(double /*fromBar*/) { return false; }
    virtual void pause() {}
    virtual void stop() {}
    virtual void seekWhilePlaying(double /*toBar*/) {}

    // Mixer: the engine's sets of muted and soloed track ids (main thread). Kept as they are by an
    // engine that cannot be driven from here.
    virtual void setMute(bool /*muted*/, const std::string& /*trackID*/) {}
    virtual void setSolo(bool /*solo*/, const std::string& /*trackID*/) {}
};

}  // namespace qarn
