/*
 * Pure helpers for the session's values, with nothing kept between calls: latencies in
 * milliseconds, numbers as text, the buffer size and the heal decision.
 */
#include "audio/devices/AudioSessionModels.h"

#include <cmath>
#include <cstdio>

#include "platform/Numeric.h"

namespace qarn {

double AudioSessionState::inputLatencyMs() const {
    // The negated test also catches a NaN rate, so callers get 0 instead of NaN or infinity.
    if (!(sampleRate > 0)) return 0;
    return static_cast<double>(inputLatencyFrames) / sampleRate * 1000.0;
}

double AudioSessionState::outputLatencyMs() const {
    if (!(sampleRate > 0)) return 0;
    return static_cast<double>(outputLatencyFrames) / sampleRate * 1000.0;
}

std::string wholeNumberText(double value) {
    if (!std::isfinite(value)) return realText(value);
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", std::round(value));
    return text;
}

namespace BufferPreferencePolicy {

std::uint32_t resolve(std::optional<std::uint32_t> preference, std::optional<std::uint32_t> inheritedFrames) {
    if (preference) return *preference;
    // An inherited 512 stays and 128 becomes 256, but an explicit preference of 128 has already
    // returned unchanged.
    if (inheritedFrames && *inheritedFrames > inheritedFloor) return *inheritedFrames;
    return inheritedFloor;
}

}  // namespace BufferPreferencePolicy

namespace SessionHealPolicy {

bool shouldHeal(bool running, bool playbackActive, std::optional<double> callbackAgeMs, double thresholdMs) {
    // An unknown callback age never heals; one equal to the threshold does.
    return running && playbackActive && callbackAgeMs && *callbackAgeMs >= thresholdMs;
}

}  // namespace SessionHealPolicy

}  // namespace qarn
