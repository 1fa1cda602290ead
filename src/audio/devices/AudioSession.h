#pragma once
// The one owner of the audio hardware path: turns the user's device choice into a running stream
// (pairing an input and an output device when they differ), publishes what actually runs,
// follows device changes, heals a stalled or vanished output, and holds the render-source slot
// the playback engine installs its mix loop in. Failures are returned as state and notices, never
// thrown. Main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/AggregatePlan.h"
#include "audio/devices/AudioIOUnit.h"
#include "audio/devices/AudioSessionModels.h"
#include "platform/Observable.h"
#include "platform/Subject.h"

namespace qarn {

class EventLoop;
class RetireQueue;
class AudioDeviceWatcher;

class AudioSession {
public:
    static constexpr const char* noOutputNotice = "输出设备不可用（无音频输出设备？）";
    static constexpr const char* aggregateFallbackNotice = "聚合设备创建失败，已降级单设备模式：";
    static constexpr const char* unitFailedNotice = "IO 单元创建失败：";

    // Device changes are polled every `pollIntervalSeconds`; their jobs and the stream's death
    // run on `loop`.
    AudioSession(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop, RetireQueue& retireQueue,
                 double pollIntervalSeconds = 2.0);
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Over the process's backend and the main loop, created on first use.
    static AudioSession& shared();

    Observable<AudioSessionState> state;
    Subject<SessionChangeKind> sessionDidChange;
    Observable<std::optional<std::string>> lastNotice;
    std::function<void(const ActivationStep&)> activationObserver;
    // Makes the pairing of two devices; the in-process pairing when empty.
    AudioAggregateBuilder::Creator aggregateCreator;

    // The user's stored choice, also while a heal runs on the defaults.
    const AudioDeviceSelection& currentSelection() const { return selection_; }
    const std::optional<std::uint32_t>& bufferPreference() const { return bufferPreference_; }
    const std::optional<AudioAggregateBuilder::Result>& aggregate() const { return aggregate_; }
    // Running on the system defaults in place of a stored choice whose devices are gone or stalled;
    // the choice is tried again when the devices change and all of its devices are there.
    bool isHealed() const { return healed_; }

    // A chosen device that is gone is replaced by the system default for now, and the choice kept.
    // `sampleRate` above 0 is asked of the device; one it refuses is noted, not an error.
    AudioSessionState activate(AudioDeviceSelection selection, std::optional<double> sampleRate,
                               std::optional<std::uint32_t> bufferFrames, bool startNow);
    AudioSessionState ensureActive(bool startNow);
    void start();
    void stop();

    void setRenderSource(AudioRenderSource source) { io_.setRenderSource(std::move(source)); }
    std::uint64_t addInputConsumer(AudioInputConsumer consumer) { return io_.addInputConsumer(std::move(consumer)); }
    void removeInputConsumer(std::uint64_t token) { io_.removeInputConsumer(token); }
    AudioIOUnit& io() { return io_; }

    bool healStalledPlayback(bool playbackActive, std::optional<double> callbackAgeMs, double thresholdMs);
    void refreshStateFromDevice() { publishState(state.get().running); }

private:
    struct DeviceMemory {
        std::optional<double> sampleRate;
        std::optional<std::uint32_t> bufferFrames;
    };
    struct DeviceSnapshot {
        std::vector<std::string> ids;
        std::optional<std::string> defaultOutput;
        std::optional<std::string> defaultInput;
        bool operator==(const DeviceSnapshot&) const = default;
    };

    AudioDeviceSelection usableSelection(const AudioDeviceSelection& selection,
                                         const std::vector<AudioBackendDevice>& devices) const;
    AudioSessionState activateWith(AudioDeviceSelection effective, std::optional<double> sampleRate, bool startNow);
    void publishState(bool running);
    void report(const ActivationStep& step);
    void devicesChanged();
    void streamDied(const std::string& reason);
    DeviceSnapshot snapshot();

    std::shared_ptr<AudioDeviceBackend> backend_;
    EventLoop& loop_;
    AudioIOUnit io_;
    std::optional<AudioAggregateBuilder::Result> aggregate_;
    AudioDeviceSelection selection_;
    AudioDeviceSelection activeSelection_;
    std::optional<std::uint32_t> bufferPreference_;
    bool healed_ = false;
    // The devices the stream runs on.
    std::string carrierUID_;
    std::optional<std::string> pairedInputUID_;
    // What was written to each device, as a device keeps its own settings between streams.
    std::map<std::string, DeviceMemory> deviceMemory_;
    DeviceSnapshot lastSnapshot_;
    std::unique_ptr<AudioDeviceWatcher> watcher_;
};

}  // namespace qarn
