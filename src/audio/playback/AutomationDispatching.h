#pragma once
#include <cstdint>
#include <string>

namespace qarn {

// Where automation values go: the playback engine, or a recorder in tests and benchmarks. Volumes
// are in dB, pans in -100...100, effect values in the parameter's own units, mixes in 0...1.
class AutomationDispatching {
public:
    virtual ~AutomationDispatching() = default;
    virtual float currentVolume(const std::string& id) = 0;
    virtual float currentPan(const std::string& id) = 0;
    virtual void applyAutomationVolume(float volumeDb, const std::string& id) = 0;
    virtual void applyAutomationPan(float pan, const std::string& id) = 0;
    virtual void applyAutomationEffectParam(const std::string& trackID, std::int64_t moduleIndex,
                                            const std::string& key, float value) = 0;
    virtual void applyAutomationEffectMix(const std::string& trackID, std::int64_t moduleIndex, float mix) = 0;
};

}  // namespace qarn
