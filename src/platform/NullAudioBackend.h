#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // A capture's own words: a write that failed and what the file keeps, play it lost or left out,
    // its limit reached. Each once, from its writer thread or the thread that controls the backend.
    using CaptureNote = std::function<void(const std::string&)>;
    // A capture's path taken at the start: `path` + ".partial" made (never over a file already
    // there) and held open and locked for the run, so that no other run takes the path before
    // this one plays. Left to itself (nothing took it), the file goes again, empty.
    class CaptureClaim {
    public:
        ~CaptureClaim();
        CaptureClaim(const CaptureClaim&) = delete;
        CaptureClaim& operator=(const CaptureClaim&) = delete;

        const std::filesystem::path& path() const { return path_; }

    private:
        friend class NullAudioBackend;
        CaptureClaim(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
        // The open file, handed to the capture that takes it; -1 after.
        int release();

        std::filesystem::path path_;
        int fd_ = -1;
    };
    // The claim of `path`, or nothing with `refusal` saying why: its partial file is there (the
    // capture of a run still going, or what one that did not finish left, which stays as it is),
    // or it cannot be made.
    static std::unique_ptr<CaptureClaim> claimCapture(const std::filesystem::path& path, std::string& refusal);

    // Streams started afterwards write what they play, up to `maxSeconds` of it, as a 32-bit float
    // WAV: to `path` + ".partial" as it comes (never over a file already there; a free-running
    // stream's writer thread falls at most a few seconds behind and keeps the header true at least
    // every second; a stepped stream's is written by `step`), moved to `path` when the capture
    // finishes. One running stream at a time writes it, and a stream started after another
    // stopped (a device reopened after a stall) goes on in the same file. With `playing`, only the
    // blocks rendered while it holds are kept, and only they count towards the limit. A capture
    // set before is finished first; an empty path ends capturing. A capture that kept nothing
    // writes no file at `path`.
    void setCapture(std::filesystem::path path, double maxSeconds,
                    std::shared_ptr<const std::atomic<bool>> playing = {}, CaptureNote note = {});
    // The same into the partial file of `claim`.
    void setCapture(std::unique_ptr<CaptureClaim> claim, double maxSeconds,
                    std::shared_ptr<const std::atomic<bool>> playing = {}, CaptureNote note = {});
    // What a finished capture left.
    struct CaptureOutcome {
        // The first problem the capture met, or empty.
        std::string problem;
        // Its file is at its path.
        bool written = false;
        // What that file holds, and its length.
        std::uint64_t frames = 0;
        double sampleRate = 0;
        std::uint64_t bytes = 0;
    };
    // Writes the rest, completes the header and moves the file to its path; later blocks are left
    // out. The backend's end does the same. No capture: an empty outcome.
    CaptureOutcome finishCapture();
    // Why a capture could not be written at `path`, asked of its folder without creating or
    // removing anything there; nothing when it can.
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
