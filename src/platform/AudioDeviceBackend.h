#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Thread.h"

namespace qarn {

// The name a device gets when the system cannot tell its own.
inline constexpr const char* unknownAudioDeviceName = "未知设备";

// One sound device as the backend sees it. `id` is stable across runs and re-plugs (indices are
// not): for RtAudio the API name, ":" and the device name. An empty `id` or an absent
// `nominalRate` mean the system could not say; callers skip such devices.
struct AudioBackendDevice {
    std::string id;
    std::string name = unknownAudioDeviceName;
    std::string manufacturer;
    int outputChannels = 0;
    int inputChannels = 0;
    std::optional<double> nominalRate;
    std::vector<double> supportedRates;
    std::uint32_t bufferFrames = 0;  // 0 when unknown
    // The smallest and largest buffer as the device reports them, not yet rounded.
    std::optional<std::pair<double, double>> bufferFrameRange;
    // Names of single channels; a missing or empty entry is unnamed (see channelName).
    std::vector<std::string> inputChannelNames;
    std::vector<std::string> outputChannelNames;
    // Latencies a stream on this device reports, in frames.
    std::uint32_t inputLatencyFrames = 0;
    std::uint32_t outputLatencyFrames = 0;

    bool operator==(const AudioBackendDevice&) const = default;
};

// The device's name for a channel, or "Input n" / "Output n" (n counting from 1) when unnamed.
std::string channelName(const AudioBackendDevice& device, int channel, bool input);

// What a caller asks of `open`. A different `inputDevice` pairs the two devices in one stream.
struct AudioStreamRequest {
    std::string outputDevice;
    std::optional<std::string> inputDevice;
    bool wantsInput = false;
    std::optional<double> sampleRate;
    std::optional<double> bufferFrames;
};

// What an opened stream actually runs.
struct AudioStreamFormat {
    double sampleRate = 0;
    std::uint32_t bufferFrames = 0;
    std::uint32_t inputLatencyFrames = 0;
    std::uint32_t outputLatencyFrames = 0;
    int inputChannels = 0;
    int outputChannels = 0;
    bool paired = false;
    // The device consumes frames at exactly `sampleRate` (a sound server that resamples to the
    // stream's rate); false when its own clock may run off the rate it claims.
    bool rateIsAuthoritative = false;
};

// The two real-time callbacks of a stream, both on the stream's render thread, the input first.
// Planes are non-interleaved 32-bit floats of `frames` samples; the host time is the block's, in
// nanoseconds of CLOCK_MONOTONIC. They must not allocate, lock, log or throw. `died` runs on the
// event loop given to `open` when the stream stops by itself (the device went away).
struct AudioStreamCallbacks {
    std::function<void(const float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime)> input;
    std::function<void(float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime)> render;
    std::function<void(const std::string& reason)> died;
};

struct AudioXrunCounts {
    std::uint64_t underflows = 0;
    std::uint64_t overflows = 0;
    bool operator==(const AudioXrunCounts&) const = default;
};

// A running or stopped stream. Control calls come from one thread; closing happens on destruction too.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual const AudioStreamFormat& format() const = 0;
    // Nothing on success, else the error text.
    virtual std::optional<std::string> start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
    virtual bool isRunning() const = 0;
    virtual AudioXrunCounts xruns() const = 0;
};

struct AudioOpenResult {
    std::unique_ptr<AudioStream> stream;
    std::string error;  // when there is no stream
};

// The sound devices of the system and the streams on them. `devices` and the defaults may be
// called from any thread (the change watcher polls them on a worker); everything else comes from
// the thread that owns the backend.
class AudioDeviceBackend {
public:
    virtual ~AudioDeviceBackend() = default;

    virtual std::vector<AudioBackendDevice> devices() = 0;
    virtual std::optional<std::string> defaultOutputDevice() = 0;
    virtual std::optional<std::string> defaultInputDevice() = 0;
    // A rate or buffer size that is not finite or not positive is refused with an error text.
    virtual AudioOpenResult open(const AudioStreamRequest& request, AudioStreamCallbacks callbacks,
                                 EventLoop& loop) = 0;

    // The process's backend: the null device in tests and on machines without sound devices,
    // otherwise RtAudio. Set one for a run with `setShared`.
    static std::shared_ptr<AudioDeviceBackend> shared();
    static void setShared(std::shared_ptr<AudioDeviceBackend> backend);
};

// Nothing when the request's numbers are usable, else why not.
std::optional<std::string> validateAudioStreamRequest(const AudioStreamRequest& request);

// A stream's latency as RtAudio reports it (one figure, the sum of the directions the stream has)
// split into its input and output parts: all of it to the one direction of a one-way stream; in a
// duplex stream both directions run with one buffer size and count, so each carries half (an odd
// frame goes to the output). A negative total counts as 0.
struct StreamLatencySplit {
    std::uint32_t inputFrames = 0;
    std::uint32_t outputFrames = 0;
    bool operator==(const StreamLatencySplit&) const = default;
};
StreamLatencySplit splitStreamLatency(long totalFrames, bool hasInput, bool hasOutput);

// Real devices through RtAudio: PulseAudio when its server answers, else ALSA when the system has
// sound cards, else no devices (logged once through `log`).
std::shared_ptr<AudioDeviceBackend> makeRtAudioBackend(std::function<void(const std::string&)> log = {});

// Polls a backend's devices and defaults on its own thread and calls `onChange` on `loop` once
// per observed change. Stops polling on destruction.
class AudioDeviceWatcher {
public:
    AudioDeviceWatcher(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop, std::function<void()> onChange,
                       double intervalSeconds = 2.0);
    ~AudioDeviceWatcher();
    AudioDeviceWatcher(const AudioDeviceWatcher&) = delete;
    AudioDeviceWatcher& operator=(const AudioDeviceWatcher&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    Thread thread_;
};

// Plays one buffer on the default output, once or looping, and calls `onDone` on the loop when a
// non-looping buffer has been played out. The render side reads preallocated planes and signals
// the end through an atomic that a loop timer picks up.
class AudioBufferPlayer {
public:
    AudioBufferPlayer(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop);
    ~AudioBufferPlayer();
    AudioBufferPlayer(const AudioBufferPlayer&) = delete;
    AudioBufferPlayer& operator=(const AudioBufferPlayer&) = delete;

    // Stops what is playing (without its completion) and plays `planes` at `sampleRate`. Nothing on
    // success, else the error text; on error nothing plays and `onDone` is not kept.
    std::optional<std::string> play(std::vector<std::vector<float>> planes, double sampleRate, bool loops,
                                    std::function<void()> onDone);
    // Ends the playback; its completion is not called.
    void stop();
    bool isPlaying() const;

private:
    struct Voice;
    void finish();

    std::shared_ptr<AudioDeviceBackend> backend_;
    EventLoop& loop_;
    std::shared_ptr<Voice> voice_;
    std::unique_ptr<AudioStream> stream_;
    std::function<void()> onDone_;
    TimerHandle endWatch_;
};

}  // namespace qarn
