#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDeviceBackend.h"

namespace qarn {

// A sound device without hardware: a scripted device table, failures on demand, and streams that
// run the callbacks on their own render thread, either paced by the monotonic clock (free-running)
// or one `step` at a time under a test's control (stepped). Host time advances by frames ÷ (rate ×
// skew), so a device can claim one rate and run at another. A stall is simply not stepping.
class NullAudioBackend : public AudioDeviceBackend {
public:
    enum class Mode { freeRunning, stepped };
    enum class Failure { noDevices, open, rate, start };

    explicit NullAudioBackend(Mode mode = Mode::freeRunning);
    NullAudioBackend(Mode mode, std::vector<AudioBackendDevice> devices);
    ~NullAudioBackend() override;

    // A requested rate outside a device's supported rates (when it lists any) opens at its nominal
    // rate, as a device with its own clock does.
    //
    // One stereo output "null:Null Output" and one stereo input "null:Null Input", both at
    // 48 kHz with 512-frame buffers, and the defaults set to them.
    static std::vector<AudioBackendDevice> defaultDevices();

    std::vector<AudioBackendDevice> devices() override;
    std::optional<std::string> defaultOutputDevice() override;
    std::optional<std::string> defaultInputDevice() override;
    AudioOpenResult open(const AudioStreamRequest& request, AudioStreamCallbacks callbacks, EventLoop& loop) override;

    void setFailure(Failure failure, bool on);
    // Adds or replaces the device with the same id.
    void addDevice(AudioBackendDevice device);
    // Removes the device; a running stream on it stops and reports that it died.
    void removeDevice(const std::string& id);
    void setDefaultOutputDevice(std::optional<std::string> id);
    void setDefaultInputDevice(std::optional<std::string> id);
    // The device clock's speed against the rate it claims, for streams started afterwards
    // (0.99375 runs a 48 kHz device at 47,700 Hz). Not finite or not positive: 1.
    void setClockSkew(double skew);
    // Streams started afterwards keep up to `maxFrames` of their output as a 32-bit float WAV: written
    // as they play to `path` + ".partial" (a free-running stream's writer thread falls at most a few
    // seconds behind; a stepped stream's is written by `step`), and moved to `path` when they close.
    // An empty path ends capturing.
    void setCapture(std::filesystem::path path, std::size_t maxFrames);
    // The last capture's write error; empty when it was written whole.
    std::string lastCaptureError() const;
    // Why a capture could not be written at `path`, found by creating and removing its partial
    // file; nothing when it can.
    static std::optional<std::string> captureProblem(const std::filesystem::path& path);

    // Stepped mode: runs `frames` frames through the most recently started running stream, in
    // blocks of at most its buffer size, on its render thread, and returns its output planes.
    // `input` planes (missing ones and samples are silence) feed the input callback. Nothing when
    // no stream runs.
    std::vector<std::vector<float>> step(std::uint32_t frames, const std::vector<std::vector<float>>& input = {});
    // The host time the next block of the running stream will carry; 0 when none runs.
    std::uint64_t nextHostTime() const;
    int runningStreamCount() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace qarn
