/*
 * Keeps the observable lists of output and input devices in step with the audio backend. The
 * watcher calls refresh when devices change, and refresh rebuilds both lists from the backend's
 * current devices, passing each through one conversion that drops unusable ones. Lookups of a
 * single device or of the defaults ask the backend directly instead of reading the lists.
 */
#include "audio/devices/AudioDeviceManager.h"

#include <cmath>
#include <exception>
#include <limits>

#include "audio/devices/AggregatePlan.h"
#include "foundation/Logger.h"
#include "platform/MainLoop.h"

namespace qarn {

double AudioDeviceInfo::bufferLatencyMs() const {
    // The negated test also catches a NaN rate. For example, 512 frames at 48000 Hz give about
    // 10.67 ms.
    if (!(sampleRate > 0)) return 0;
    return static_cast<double>(bufferSize) / sampleRate * 1000.0;
}

AudioDeviceManager::AudioDeviceManager(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop,
                                       double pollIntervalSeconds)
    : backend_(std::move(backend)) {
    try {
        watcher_ = std::make_unique<AudioDeviceWatcher>(
            backend_, loop, [this] { refresh(); }, pollIntervalSeconds);
    } catch (const std::exception&) {
        // The lists then change only on explicit refreshes.
        Logger::warn("[AudioDeviceManager] 设备热插拔监听安装失败 OSStatus=-1");
    }
    // Runs whether or not the watcher could be installed, so the lists are filled once
    // construction ends.
    refresh();
}

// The watcher's callback uses this object, so it is dropped before any other member is destroyed.
AudioDeviceManager::~AudioDeviceManager() { watcher_.reset(); }

AudioDeviceManager& AudioDeviceManager::shared() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static AudioDeviceManager* manager = new AudioDeviceManager(AudioDeviceBackend::shared(), MainLoop::shared());
    return *manager;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> AudioDeviceManager::bufferFrameSizeRange(double minimum,
                                                                                                double maximum) {
    // Rounds to a whole frame count: negative values become 0, values past the 32-bit range stop
    // at its top, and NaN gives nothing.
    auto whole = [](double value) -> std::optional<std::uint32_t> {
        if (std::isnan(value)) return std::nullopt;
        double rounded = std::round(std::max(value, 0.0));
        if (rounded > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
            return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>(rounded);
    };
    auto low = whole(minimum);
    auto high = whole(maximum);
    // Both ends must be usable: 14.6 to 4096.2 becomes 15 to 4096, while a minimum of 0.4 rounds
    // to 0 and discards the range.
    if (!low || !high || *low < 1 || *low > *high) return std::nullopt;
    return std::pair{*low, *high};
}

std::optional<AudioDeviceInfo> AudioDeviceManager::entry(const AudioBackendDevice& device) {
    // Without an identifier or a nominal rate the device gets no entry, so the rate can be read
    // below.
    if (device.id.empty() || !device.nominalRate) return std::nullopt;
    AudioDeviceInfo info;
    info.uid = device.id;
    info.name = device.name.empty() ? std::string(unknownAudioDeviceName) : device.name;
    info.manufacturer = device.manufacturer;
    info.outputChannels = std::max(device.outputChannels, 0);
    info.inputChannels = std::max(device.inputChannels, 0);
    info.sampleRate = *device.nominalRate;
    info.bufferSize = device.bufferFrames;
    if (device.bufferFrameRange)
        info.bufferFrameSizeRange = bufferFrameSizeRange(device.bufferFrameRange->first,
                                                         device.bufferFrameRange->second);
    return info;
}

void AudioDeviceManager::refresh() {
    std::vector<AudioDeviceInfo> outputs;
    std::vector<AudioDeviceInfo> inputs;
    for (const auto& device : backend_->devices()) {
        // Matches only at the start of the identifier; it keeps the app's own private aggregates
        // out of the lists.
        if (device.id.rfind(AudioAggregateBuilder::uidPrefix, 0) == 0) continue;
        auto info = entry(device);
        if (!info) continue;
        // A device with both directions appears in both lists.
        if (info->outputChannels > 0) outputs.push_back(*info);
        if (info->inputChannels > 0) inputs.push_back(*info);
    }
    // Both lists are complete before either is set, but between these two calls the inputs are
    // still the previous ones.
    outputDevices.set(std::move(outputs));
    inputDevices.set(std::move(inputs));
}

std::optional<std::string> AudioDeviceManager::defaultOutputDeviceUID() {
    auto id = backend_->defaultOutputDevice();
    // An empty identifier is treated as no default device.
    if (!id || id->empty()) return std::nullopt;
    return id;
}

std::optional<std::string> AudioDeviceManager::defaultInputDeviceUID() {
    auto id = backend_->defaultInputDevice();
    if (!id || id->empty()) return std::nullopt;
    return id;
}

std::optional<AudioDeviceInfo> AudioDeviceManager::deviceInfo(const std::string& uid) {
    if (uid.empty()) return std::nullopt;
    // Searches the backend's devices rather than the lists, so a private aggregate that refresh
    // leaves out can still be found here.
    for (const auto& device : backend_->devices())
        if (device.id == uid) return entry(device);
    return std::nullopt;
}

}  // namespace qarn
