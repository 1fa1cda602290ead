#pragma once

#include <cstdint>

#include "platform/AudioDeviceBackend.h"

// The null device's one output, at 48 kHz with `frames`-frame blocks, for benchmarks that step it.
inline qarn::AudioBackendDevice steppedOutput(std::uint32_t frames) {
    qarn::AudioBackendDevice device;
    device.id = "null:Out";
    device.name = "Out";
    device.outputChannels = 2;
    device.nominalRate = 48000;
    device.supportedRates = {48000};
    device.bufferFrames = frames;
    return device;
}
