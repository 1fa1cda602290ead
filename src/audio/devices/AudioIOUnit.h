#pragma once
// The lowest layer of the live audio path: one backend stream bound to an output device (paired
// with an input device when they differ), the render-source slot and the input consumers it
// calls, and the device queries the session asks of the backend.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/AudioSessionModels.h"
#include "platform/AudioDeviceBackend.h"
#include "platform/Error.h"
#include "platform/RenderSlot.h"

namespace qarn {

class EventLoop;
class RetireQueue;

// Fills one output block; called on the render thread, never with more than 4096 frames.
using AudioRenderSource =
    std::function<std::int32_t(float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime)>;
// Receives one input block before the output block is rendered; on the render thread, never with
// more than 4096 frames. Must not block.
using AudioInputConsumer =
    std::function<void(const float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime)>;

// A unit that could not be created: domain "AudioIOUnit"; the message is the step's text with the
// backend's reason in parentheses.
class AudioIOUnitError : public Error {
public:
    AudioIOUnitError(std::int32_t code, std::string message) : Error(std::move(message)), code_(code) {}
    static constexpr const char* domain = "AudioIOUnit";
    std::int32_t code() const noexcept { return code_; }
    std::string describe() const override;

private:
    std::int32_t code_;
};

// What `create` binds: the output device, an input device to pair with it when it differs, and
// the rate and buffer size the stream is opened with (absent: the device's own).
struct AudioUnitBinding {
    std::string outputUID;
    std::optional<std::string> inputUID;
    bool wantsInput = false;
    std::optional<double> sampleRate;
    std::optional<std::uint32_t> bufferFrames;
};

class AudioIOUnit {
public:
    // Larger device blocks reach sources and consumers in pieces of at most this many frames.
    static constexpr std::uint32_t maxBlockFrames = 4096;

    AudioIOUnit(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop, RetireQueue& retireQueue);
    ~AudioIOUnit();
    AudioIOUnit(const AudioIOUnit&) = delete;
    AudioIOUnit& operator=(const AudioIOUnit&) = delete;

    // Replaces any stream by a new one, opened but not started. Throws AudioIOUnitError.
    void create(const AudioUnitBinding& binding);
    // Stops and closes the stream, if any.
    void teardown();
    bool hasInstance() const { return stream_ != nullptr; }
    // What the stream runs; null without one.
    const AudioStreamFormat* format() const { return stream_ ? &stream_->format() : nullptr; }
    // Nothing on success, else why not; refused without a stream.
    std::optional<std::string> start();
    void stop();

    // Main thread. The replaced source goes to the retire queue, which lets it go once no render
    // call holds it. An empty function installs none: the output then stays silent.
    void setRenderSource(AudioRenderSource source);
    // Main thread. Tokens are never reused.
    std::uint64_t addInputConsumer(AudioInputConsumer consumer);
    void removeInputConsumer(std::uint64_t token);
    // Host time of the last input block delivered.
    std::uint64_t lastInputHostTime() const;

    // Called on the loop when the running stream stopped by itself (its device went away).
    std::function<void(const std::string& reason)> onStreamDied;

    struct Slots;
    struct Glue;

private:
    std::shared_ptr<AudioDeviceBackend> backend_;
    EventLoop& loop_;
    std::shared_ptr<Slots> slots_;
    std::unique_ptr<Glue> glue_;
    std::unique_ptr<AudioStream> stream_;
    std::mutex controlLock_;
    std::uint64_t nextToken_ = 1;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Device questions over the backend; each answers the empty result when the device cannot be
// found or read.
namespace AudioHAL {

std::optional<std::string> defaultOutputUID(AudioDeviceBackend& backend);
std::optional<std::string> defaultInputUID(AudioDeviceBackend& backend);
std::optional<AudioBackendDevice> device(AudioDeviceBackend& backend, const std::string& uid);
std::vector<AudioChannelInfo> channels(const AudioBackendDevice& device, bool input);

}  // namespace AudioHAL

}  // namespace qarn
