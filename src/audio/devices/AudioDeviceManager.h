#pragma once
// The observable lists of the devices that can play and record, refreshed when the system's
// device list changes, and small questions about single devices.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioDeviceBackend.h"
#include "platform/Observable.h"

namespace qarn {

class EventLoop;

struct AudioDeviceInfo {
    std::string uid;
    std::string name;
    std::string manufacturer;
    int outputChannels = 0;
    int inputChannels = 0;
    double sampleRate = 0;
    std::uint32_t bufferSize = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bufferFrameSizeRange;

    // 0 unless the rate is above 0.
    double bufferLatencyMs() const;
    bool operator==(const AudioDeviceInfo&) const = default;
};

class AudioDeviceManager {
public:
    // Lists the devices at once and follows changes by polling the backend every
    // `pollIntervalSeconds` on a worker; refreshes run on `loop`.
    AudioDeviceManager(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop, double pollIntervalSeconds = 2.0);
    ~AudioDeviceManager();
    AudioDeviceManager(const AudioDeviceManager&) = delete;
    AudioDeviceManager& operator=(const AudioDeviceManager&) = delete;

    // Over the process's backend and the main loop, created on first use.
    static AudioDeviceManager& shared();

    Observable<std::vector<AudioDeviceInfo>> outputDevices;
    Observable<std::vector<AudioDeviceInfo>> inputDevices;

    void refresh();
    std::optional<std::string> defaultOutputDeviceUID();
    std::optional<std::string> defaultInputDeviceUID();
    // Also the devices the lists leave out for want of channels, and our own aggregates.
    std::optional<AudioDeviceInfo> deviceInfo(const std::string& uid);
    bool listenerInstalled() const { return watcher_ != nullptr; }

    // A device's reported smallest and largest buffer, each clamped at 0 and rounded; nothing unless
    // the smallest is at least 1 and not above the largest.
    static std::optional<std::pair<std::uint32_t, std::uint32_t>> bufferFrameSizeRange(double minimum, double maximum);

private:
    static std::optional<AudioDeviceInfo> entry(const AudioBackendDevice& device);

    std::shared_ptr<AudioDeviceBackend> backend_;
    std::unique_ptr<AudioDeviceWatcher> watcher_;
};

}  // namespace qarn
