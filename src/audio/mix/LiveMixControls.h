#pragma once
// The live half of mix edits made outside the mixer's own views (the assistant's): values that
// reach the running engine at once instead of waiting for a rebuilt chain. The real-time playback
// engine implements it beside ArrangerPlayer; callers find it on the attached player and, without
// it, only write the document. Main thread only; nothing waits for the render thread.
#include <cstdint>
#include <optional>
#include <string>

namespace qarn {

class LiveMixControls {
public:
    virtual ~LiveMixControls() = default;

    // The engine's own mute and solo of a MIDI track.
    virtual void setMute(bool muted, const std::string& trackID) = 0;
    virtual void setSolo(bool solo, const std::string& trackID) = 0;

    // One parameter of a track's slot: the track's processor, the monitor chain when the track is
    // the monitored one, the track's monitor group channel, and the monitor's copy of the slots.
    virtual void pushEffectParam(const std::string& trackID, int64_t moduleIndex, const std::string& key,
                                 float value) = 0;
    // The track's processor and the monitor chain of the same track.
    virtual void setEffectMix(const std::string& trackID, int64_t moduleIndex, float mix) = 0;
    virtual void setEffectBypass(const std::string& trackID, int64_t moduleIndex, bool bypassed) = 0;

    // On the bus's processor when its chain is built; otherwise nothing.
    virtual void pushBusEffectParam(const std::string& busID, int64_t moduleIndex, const std::string& key,
                                    float value) = 0;
    virtual void setBusEffectMix(const std::string& busID, int64_t moduleIndex, float mix) = 0;
    // On the master chain's processor when it is built; otherwise nothing.
    virtual void pushMasterEffectParam(int64_t moduleIndex, const std::string& key, float value) = 0;
    virtual void setMasterEffectMix(int64_t moduleIndex, float mix) = 0;

    // The track taking live input, which the assistant treats as the selected track.
    virtual std::optional<std::string> monitorTrackID() const = 0;
};

}  // namespace qarn
