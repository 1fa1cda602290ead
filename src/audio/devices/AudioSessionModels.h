#pragma once
// The values of the audio session: what the user chose, what actually runs, and the small pure
// policies that decide buffer sizes and when a stalled output is healed.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

// What the user asked for; an absent UID follows the system default device.
struct AudioDeviceSelection {
    std::optional<std::string> outputUID;
    std::optional<std::string> inputUID;
    bool operator==(const AudioDeviceSelection&) const = default;
};

struct AudioChannelInfo {
    int index = 0;
    std::string name;
    bool operator==(const AudioChannelInfo&) const = default;
};

// What the audio path actually runs.
struct AudioSessionState {
    std::optional<std::string> activeOutputUID;
    std::optional<std::string> activeInputUID;
    bool isAggregate = false;
    double sampleRate = 0;  // 0 when unknown
    std::uint32_t bufferFrames = 0;
    std::uint32_t inputLatencyFrames = 0;
    std::uint32_t outputLatencyFrames = 0;
    std::vector<AudioChannelInfo> inputChannels;
    std::vector<AudioChannelInfo> outputChannels;
    bool running = false;
    // The running stream's rate is the rate its device consumes at (a server that resamples to
    // it), so it needs no measuring; false for devices that may run off their nominal rate.
    bool sampleRateIsAuthoritative = false;

    double inputLatencyMs() const;
    double outputLatencyMs() const;
    bool operator==(const AudioSessionState&) const = default;
};

enum class SessionChangeKind { deviceList, defaultDevice, configurationRestarted };

// One step of an activation, reported in the order teardown, aggregate, buffer, start.
struct ActivationStep {
    struct BufferApplied {
        std::uint32_t frames = 0;
        bool operator==(const BufferApplied&) const = default;
    };
    struct IOStarted {
        bool ok = false;
        bool operator==(const IOStarted&) const = default;
    };
    struct TeardownCompleted {
        bool operator==(const TeardownCompleted&) const = default;
    };
    struct AggregateRebuilt {
        bool operator==(const AggregateRebuilt&) const = default;
    };
    std::variant<BufferApplied, IOStarted, TeardownCompleted, AggregateRebuilt> value;

    static ActivationStep bufferApplied(std::uint32_t frames) { return {BufferApplied{frames}}; }
    static ActivationStep ioStarted(bool ok) { return {IOStarted{ok}}; }
    static ActivationStep teardownCompleted() { return {TeardownCompleted{}}; }
    static ActivationStep aggregateRebuilt() { return {AggregateRebuilt{}}; }
    bool operator==(const ActivationStep&) const = default;
};

// A rate or duration as a whole number for notices and log lines ("48000"); "nan" and "inf" as such.
std::string wholeNumberText(double value);

namespace BufferPreferencePolicy {

inline constexpr std::uint32_t inheritedFloor = 256;

// A preference is kept as given; without one the device's own size is kept when it is known and
// above the floor, else the floor.
std::uint32_t resolve(std::optional<std::uint32_t> preference, std::optional<std::uint32_t> inheritedFrames);

}  // namespace BufferPreferencePolicy

namespace SessionHealPolicy {

bool shouldHeal(bool running, bool playbackActive, std::optional<double> callbackAgeMs, double thresholdMs);

}  // namespace SessionHealPolicy

}  // namespace qarn
