#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace qarn {

// One hosted plug-in instance (a VST3 or Audio Unit effect or instrument), as the effect processor
// and the plug-in instrument back-end drive it. Held by shared reference.
class ExternalHostUnit {
public:
    virtual ~ExternalHostUnit() = default;

    // Render thread, once per block with the whole block: processes `count` frames in place. Leaves
    // the buffers untouched when `count` is below 1 or above the largest block the instance was
    // made for, when no plug-in is live, and while bypassed.
    virtual void render(float* left, float* right, std::int64_t count) = 0;
    // dry × (1 − mix) + wet × mix; from 0.999 on the processed signal alone. A new instance is at 1.
    virtual void setMix(float mix) = 0;
    virtual void setBypassed(bool bypassed) = 0;
    // The value as stored, unclamped: normalised 0 … 1 for VST3, the parameter's own value for
    // Audio Units.
    virtual void setParameter(std::uint32_t id, float value) = 0;
    // The plug-in's latency in frames; 0 without a live plug-in.
    virtual std::int64_t latencySamples() const = 0;
    // The plug-in's state; nothing without a live plug-in or when it gives none.
    virtual std::optional<std::vector<std::uint8_t>> captureState() = 0;
    // Throws the host's error when the plug-in refuses the bytes; nothing without a live plug-in.
    virtual void restoreState(const std::vector<std::uint8_t>& state) = 0;
    // The thread that renders, before `render`: a MIDI message at `offset` frames into the next
    // block. Units that take no MIDI ignore it.
    virtual void midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset) {
        (void)status, (void)data1, (void)data2, (void)offset;
    }
};

}  // namespace qarn
