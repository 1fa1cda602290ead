#include "platform/NullAudioBackend.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/Error.h"
#include "platform/MonotonicClock.h"
#include "platform/RenderThread.h"
#include "platform/Thread.h"

namespace qarn {

namespace null_audio {

class NullStream;

const AudioBackendDevice* findDevice(const std::vector<AudioBackendDevice>& devices, const std::string& id) {
    for (const auto& device : devices)
        if (device.id == id) return &device;
    return nullptr;
}

// Frames to nanoseconds of a clock running at rate × skew; saturates rather than wrapping.
std::uint64_t framesToNanos(std::uint64_t frames, double rate, double skew) {
    long double nanos = static_cast<long double>(frames) * 1e9L / (static_cast<long double>(rate) * skew);
    if (!(nanos >= 0)) return 0;
    if (nanos >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::llround(nanos));
}

// What a stream plays, written to a 32-bit float WAV beside `path` as it comes and moved to `path`
// at the end, so that a capture holds in memory only what the disk has not taken yet. A
// free-running stream's render thread hands its blocks over through a ring that a writer thread
// drains; a stepped stream's blocks are written by the thread that steps it.
class Capture {
public:
    // `ringFrames` 0: no ring and no writer thread (stepped streams append).
    Capture(std::filesystem::path path, int channels, double rate, std::size_t maxFrames, std::size_t ringFrames)
        : path_(std::move(path)), channels_(static_cast<std::size_t>(std::max(channels, 1))), rate_(rate),
          maxFrames_(maxFrames), ringFrames_(ringFrames), ring_(ringFrames * channels_) {
        if (ringFrames_ > 0) writer_ = Thread("qarn.audio.capture", [this] { drainUntilFinished(); });
    }

    // Abandoned without `finish`: what was begun is removed.
    ~Capture() {
        endWriter();
        if (file_) sf_close(file_);
        if (opened_) removeTemporary();
    }

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Render thread: copies the block into the ring; what does not fit is lost and counted.
    void push(float* const* planes, std::uint32_t frames) noexcept {
        const std::size_t n = take(frames);
        if (n == 0) return;
        const std::uint64_t written = written_.load(std::memory_order_relaxed);
        const std::size_t room = ringFrames_ -
                                 static_cast<std::size_t>(written - read_.load(std::memory_order_acquire));
        const std::size_t fit = std::min(n, room);
        for (std::size_t done = 0; done < fit;) {
            const std::size_t at = static_cast<std::size_t>((written + done) % ringFrames_);
            const std::size_t piece = std::min(fit - done, ringFrames_ - at);
            float* out = ring_.data() + at * channels_;
            for (std::size_t f = 0; f < piece; ++f)
                for (std::size_t c = 0; c < channels_; ++c) out[f * channels_ + c] = planes[c][done + f];
            done += piece;
        }
        written_.store(written + fit, std::memory_order_release);
        if (fit < n) lost_.fetch_add(n - fit, std::memory_order_relaxed);
    }

    // The stepping thread: writes the planes' frames at once.
    void append(const std::vector<std::vector<float>>& planes) {
        if (planes.size() < channels_) return;
        const std::size_t n = take(planes.front().size());
        scratch_.resize(n * channels_);
        for (std::size_t f = 0; f < n; ++f)
            for (std::size_t c = 0; c < channels_; ++c) scratch_[f * channels_ + c] = planes[c][f];
        write(scratch_.data(), n);
    }

    // After the last block: the rest written, the file completed and moved to `path`. The error
    // text, or empty.
    std::string finish() {
        endWriter();
        drain();
        if (!open()) return error_;
        const int closed = sf_close(file_);
        file_ = nullptr;
        if (error_.empty() && closed != 0) error_ = "cannot write " + path_.string();
        std::error_code failure;
        if (error_.empty()) std::filesystem::rename(temporary(), path_, failure);
        if (failure) error_ = "cannot write " + path_.string() + ": " + failure.message();
        if (!error_.empty()) {
            removeTemporary();
        } else if (const std::uint64_t lost = lost_.load(std::memory_order_relaxed); lost > 0) {
            error_ = "the capture lost " + std::to_string(lost) + " frames that its writer could not keep up with";
        }
        opened_ = false;
        return error_;
    }

private:
    std::filesystem::path temporary() const {
        std::filesystem::path partial = path_;
        partial += ".partial";
        return partial;
    }

    void removeTemporary() {
        std::error_code ignored;
        std::filesystem::remove(temporary(), ignored);
    }

    // Frames of a block that the capture keeps: none past its limit.
    std::size_t take(std::size_t frames) noexcept {
        const std::size_t n = std::min(frames, maxFrames_ - taken_);
        taken_ += n;
        return n;
    }

    bool open() {
        if (file_) return true;
        if (!error_.empty()) return false;
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(std::clamp(rate_, 1.0, 1e7)));
        info.channels = static_cast<int>(channels_);
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file_ = sf_open(temporary().c_str(), SFM_WRITE, &info);
        if (!file_) {
            error_ = "cannot create " + temporary().string() + ": " + sf_strerror(nullptr);
            return false;
        }
        opened_ = true;
        return true;
    }

    void write(const float* interleaved, std::size_t frames) {
        if (frames == 0 || !open()) return;
        if (sf_writef_float(file_, interleaved, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
            error_ = "cannot write " + path_.string() + ": " + sf_strerror(file_);
    }

    // The writer thread, or `finish` once it has ended.
    void drain() {
        if (ringFrames_ == 0) return;
        const std::uint64_t end = written_.load(std::memory_order_acquire);
        std::uint64_t at = read_.load(std::memory_order_relaxed);
        while (at < end) {
            const std::size_t offset = static_cast<std::size_t>(at % ringFrames_);
            const std::size_t piece = std::min(static_cast<std::size_t>(end - at), ringFrames_ - offset);
            // After a failed write the rest is dropped, so that the render side never finds the ring full.
            if (error_.empty()) write(ring_.data() + offset * channels_, piece);
            at += piece;
            read_.store(at, std::memory_order_release);
        }
    }

    void drainUntilFinished() {
        std::unique_lock guard(writerLock_);
        while (!finishing_) {
            writerWake_.wait_for(guard, std::chrono::milliseconds(20), [this] { return finishing_; });
            guard.unlock();
            drain();
            guard.lock();
        }
    }

    void endWriter() {
        {
            std::lock_guard guard(writerLock_);
            finishing_ = true;
        }
        writerWake_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    const std::filesystem::path path_;
    const std::size_t channels_;
    const double rate_;
    const std::size_t maxFrames_;
    const std::size_t ringFrames_;
    // Interleaved frames; the render thread writes ahead of `written_`, the writer reads up to it.
    std::vector<float> ring_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> lost_{0};
    // The producing thread's count of frames kept.
    std::size_t taken_ = 0;
    std::vector<float> scratch_;

    // The writer's side (the writer thread, then `finish`).
    SNDFILE* file_ = nullptr;
    bool opened_ = false;
    std::string error_;

    std::mutex writerLock_;
    std::condition_variable writerWake_;
    bool finishing_ = false;
    Thread writer_;
};

}  // namespace null_audio

struct NullAudioBackend::Core {
    mutable std::mutex lock;
    Mode mode = Mode::freeRunning;
    std::vector<AudioBackendDevice> devices;
    std::optional<std::string> defaultOutput;
    std::optional<std::string> defaultInput;
    bool failNoDevices = false;
    bool failOpen = false;
    bool failRate = false;
    bool failStart = false;
    double skew = 1;
    std::filesystem::path capturePath;
    std::size_t captureFrames = 0;
    std::string lastCaptureError;
    std::vector<null_audio::NullStream*> running;  // in start order
};

namespace null_audio {

class NullStream final : public AudioStream {
public:
    NullStream(std::shared_ptr<NullAudioBackend::Core> core, AudioStreamFormat format, std::string outputDevice,
               std::string inputDevice, AudioStreamCallbacks callbacks, EventLoop& loop, NullAudioBackend::Mode mode)
        : core_(std::move(core)), format_(format), outputDevice_(std::move(outputDevice)),
          inputDevice_(std::move(inputDevice)), callbacks_(std::move(callbacks)), loop_(loop), mode_(mode) {
        std::size_t capacity = format_.bufferFrames;
        inputStorage_.assign(static_cast<std::size_t>(format_.inputChannels) * capacity, 0.0f);
        outputStorage_.assign(static_cast<std::size_t>(format_.outputChannels) * capacity, 0.0f);
        inputPlanes_.assign(static_cast<std::size_t>(format_.inputChannels), nullptr);
        outputPlanes_.assign(static_cast<std::size_t>(format_.outputChannels), nullptr);
        thread_ = Thread("qarn.audio.null", [this] { run(); });
    }

    ~NullStream() override { closeStream(); }

    const AudioStreamFormat& format() const override { return format_; }

    std::optional<std::string> start() override {
        // The capture (a ring and its writer in a free-running stream) is made before either lock
        // is taken; a stream keeps the one of its first start until it closes.
        std::unique_ptr<Capture> capture;
        if (!hasCapture()) {
            std::filesystem::path path;
            std::size_t frames = 0;
            {
                std::lock_guard coreGuard(core_->lock);
                path = core_->capturePath;
                frames = core_->captureFrames;
            }
            if (!path.empty()) {
                const bool stepped = mode_ == NullAudioBackend::Mode::stepped;
                capture = std::make_unique<Capture>(path, format_.outputChannels, format_.sampleRate, frames,
                                                    stepped ? 0 : captureRingFrames());
            }
        }
        std::unique_lock guard(lock_);
        if (closed_) return std::string("stream is closed");
        if (running_) return std::nullopt;
        {
            std::lock_guard coreGuard(core_->lock);
            if (core_->failStart) return std::string("device refused to start");
            if (!findDevice(core_->devices, outputDevice_) ||
                (!inputDevice_.empty() && !findDevice(core_->devices, inputDevice_)))
                return std::string("device is gone");
            skew_ = core_->skew;
            core_->running.push_back(this);
        }
        if (capture && !capture_) capture_ = std::move(capture);
        framesDone_ = 0;
        hostStart_ = MonotonicClock::nowNanos();
        running_ = true;
        wake_.notify_all();
        return std::nullopt;
    }

    void stop() override { stopStream(); }
    void close() override { closeStream(); }

    bool isRunning() const override {
        std::lock_guard guard(lock_);
        return running_;
    }

    AudioXrunCounts xruns() const override { return {}; }

    bool uses(const std::string& id) const { return outputDevice_ == id || inputDevice_ == id; }

private:
    void stopStream() {
        {
            std::unique_lock guard(lock_);
            if (!running_) return;
            // A block in progress finishes before the stream counts as stopped.
            done_.wait(guard, [&] { return !stepPending_ && !rendering_; });
            running_ = false;
        }
        wake_.notify_all();
        unregister();
    }

    void closeStream() {
        stopStream();
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            closed_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        writeCapture();
    }

public:
    // Called with the core's lock held by the backend when the device went away.
    void dieLater() {
        loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.expired()) return;
            stop();
            if (callbacks_.died) callbacks_.died("device removed");
        });
    }

    std::vector<std::vector<float>> step(std::uint32_t frames, const std::vector<std::vector<float>>& input) {
        std::vector<std::vector<float>> output(static_cast<std::size_t>(format_.outputChannels),
                                               std::vector<float>(frames, 0.0f));
        std::vector<std::vector<float>> padded(static_cast<std::size_t>(format_.inputChannels),
                                               std::vector<float>(frames, 0.0f));
        for (std::size_t c = 0; c < padded.size() && c < input.size(); ++c)
            std::copy_n(input[c].begin(), std::min<std::size_t>(frames, input[c].size()), padded[c].begin());
        std::unique_lock guard(lock_);
        if (!running_ || closed_ || mode_ != NullAudioBackend::Mode::stepped) return {};
        stepInput_ = &padded;
        stepOutput_ = &output;
        stepFrames_ = frames;
        stepPending_ = true;
        wake_.notify_all();
        done_.wait(guard, [&] { return !stepPending_; });
        Capture* capture = capture_.get();
        guard.unlock();
        // Written here, by the stepping thread, which also closes the stream.
        if (capture) capture->append(output);
        return output;
    }

    std::uint64_t nextHostTime() const {
        std::lock_guard guard(lock_);
        return running_ ? hostStart_ + framesToNanos(framesDone_, format_.sampleRate, skew_) : 0;
    }

private:
    void unregister() {
        std::lock_guard coreGuard(core_->lock);
        auto& list = core_->running;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

    void run() {
        Thread::tryRealtimePriority();
        std::unique_lock guard(lock_);
        for (;;) {
            if (closed_) return;
            if (mode_ == NullAudioBackend::Mode::stepped) {
                wake_.wait(guard, [&] { return closed_ || stepPending_; });
                if (closed_) return;
                runStep();
                continue;
            }
            if (!running_) {
                wake_.wait(guard, [&] { return closed_ || running_; });
                continue;
            }
            auto due = std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(hostStart_ + framesToNanos(framesDone_, format_.sampleRate, skew_)));
            if (wake_.wait_until(guard, due, [&] { return closed_ || !running_; })) continue;
            rendering_ = true;
            guard.unlock();
            RenderThread::enter();
            for (int c = 0; c < format_.inputChannels; ++c)
                inputPlanes_[c] = inputStorage_.data() + static_cast<std::size_t>(c) * format_.bufferFrames;
            for (int c = 0; c < format_.outputChannels; ++c)
                outputPlanes_[c] = outputStorage_.data() + static_cast<std::size_t>(c) * format_.bufferFrames;
            renderBlock(format_.bufferFrames);
            RenderThread::leave();
            guard.lock();
            rendering_ = false;
            done_.notify_all();
        }
    }

    // With the lock held on entry and exit; renders unlocked, as a marked render thread.
    void runStep() {
        auto& input = *stepInput_;
        auto& output = *stepOutput_;
        std::uint32_t total = stepFrames_;
        std::uint32_t block = std::max<std::uint32_t>(1, format_.bufferFrames);
        std::unique_lock<std::mutex> guard(lock_, std::adopt_lock);
        guard.unlock();
        RenderThread::enter();
        for (std::uint32_t offset = 0; offset < total;) {
            std::uint32_t n = std::min(block, total - offset);
            for (std::size_t c = 0; c < input.size(); ++c) inputPlanes_[c] = input[c].data() + offset;
            for (std::size_t c = 0; c < output.size(); ++c) outputPlanes_[c] = output[c].data() + offset;
            renderBlock(n);
            offset += n;
        }
        RenderThread::leave();
        guard.lock();
        guard.release();
        stepPending_ = false;
        done_.notify_all();
    }

    // The render path: no allocation, no lock, no system call.
    void renderBlock(std::uint32_t frames) noexcept {
        std::uint64_t hostTime = hostStart_ + framesToNanos(framesDone_, format_.sampleRate, skew_);
        if (callbacks_.input && format_.inputChannels > 0)
            callbacks_.input(inputPlanes_.data(), format_.inputChannels, frames, hostTime);
        for (int c = 0; c < format_.outputChannels; ++c) std::fill_n(outputPlanes_[c], frames, 0.0f);
        if (callbacks_.render) callbacks_.render(outputPlanes_.data(), format_.outputChannels, frames, hostTime);
        if (mode_ == NullAudioBackend::Mode::freeRunning && capture_) capture_->push(outputPlanes_.data(), frames);
        framesDone_ += frames;
    }

    bool hasCapture() const {
        std::lock_guard guard(lock_);
        return capture_ != nullptr;
    }

    // Seconds of output that the writer may fall behind by.
    std::size_t captureRingFrames() const {
        constexpr double slack = 4;
        return std::max<std::size_t>(std::size_t{4} * format_.bufferFrames,
                                     static_cast<std::size_t>(std::clamp(format_.sampleRate, 1.0, 1e6) * slack));
    }

    // After the render thread has ended.
    void writeCapture() {
        if (!capture_) return;
        std::string error = capture_->finish();
        capture_.reset();
        std::lock_guard coreGuard(core_->lock);
        core_->lastCaptureError = error;
    }

    std::shared_ptr<NullAudioBackend::Core> core_;
    AudioStreamFormat format_;
    std::string outputDevice_;
    std::string inputDevice_;
    AudioStreamCallbacks callbacks_;
    EventLoop& loop_;
    NullAudioBackend::Mode mode_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool running_ = false;
    bool closed_ = false;
    bool rendering_ = false;
    bool stepPending_ = false;
    std::uint32_t stepFrames_ = 0;
    const std::vector<std::vector<float>>* stepInput_ = nullptr;
    std::vector<std::vector<float>>* stepOutput_ = nullptr;

    // Render-side state: written by the render thread while a block runs, read by control calls
    // under the lock between blocks.
    double skew_ = 1;
    std::uint64_t hostStart_ = 0;
    std::uint64_t framesDone_ = 0;
    std::vector<float> inputStorage_;
    std::vector<float> outputStorage_;
    std::vector<const float*> inputPlanes_;
    std::vector<float*> outputPlanes_;
    // Set by `start` under the lock before the stream runs; ended and dropped by `close` after the
    // render thread has ended.
    std::unique_ptr<Capture> capture_;

    Thread thread_;
};

}  // namespace null_audio

using null_audio::findDevice;
using null_audio::NullStream;

NullAudioBackend::NullAudioBackend(Mode mode) : NullAudioBackend(mode, defaultDevices()) {}

NullAudioBackend::NullAudioBackend(Mode mode, std::vector<AudioBackendDevice> devices)
    : core_(std::make_shared<Core>()) {
    core_->mode = mode;
    core_->devices = std::move(devices);
    for (const auto& device : core_->devices) {
        if (!core_->defaultOutput && device.outputChannels > 0) core_->defaultOutput = device.id;
        if (!core_->defaultInput && device.inputChannels > 0) core_->defaultInput = device.id;
    }
}

NullAudioBackend::~NullAudioBackend() = default;

std::vector<AudioBackendDevice> NullAudioBackend::defaultDevices() {
    AudioBackendDevice output;
    output.id = "null:Null Output";
    output.name = "Null Output";
    output.manufacturer = "Qarn";
    output.outputChannels = 2;
    output.nominalRate = 48000;
    output.supportedRates = {44100, 48000, 88200, 96000};
    output.bufferFrames = 512;
    output.bufferFrameRange = std::pair<double, double>{32, 4096};
    output.outputLatencyFrames = 512;
    AudioBackendDevice input = output;
    input.id = "null:Null Input";
    input.name = "Null Input";
    input.outputChannels = 0;
    input.inputChannels = 2;
    input.outputLatencyFrames = 0;
    input.inputLatencyFrames = 512;
    return {output, input};
}

std::vector<AudioBackendDevice> NullAudioBackend::devices() {
    std::lock_guard guard(core_->lock);
    if (core_->failNoDevices) return {};
    return core_->devices;
}

std::optional<std::string> NullAudioBackend::defaultOutputDevice() {
    std::lock_guard guard(core_->lock);
    if (core_->failNoDevices) return std::nullopt;
    return core_->defaultOutput;
}

std::optional<std::string> NullAudioBackend::defaultInputDevice() {
    std::lock_guard guard(core_->lock);
    if (core_->failNoDevices) return std::nullopt;
    return core_->defaultInput;
}

AudioOpenResult NullAudioBackend::open(const AudioStreamRequest& request, AudioStreamCallbacks callbacks,
                                       EventLoop& loop) {
    if (auto error = validateAudioStreamRequest(request)) return {nullptr, *error};
    AudioStreamFormat format;
    std::string inputID;
    Mode mode;
    {
        std::lock_guard guard(core_->lock);
        mode = core_->mode;
        if (core_->failNoDevices) return {nullptr, "no audio devices"};
        if (core_->failOpen) return {nullptr, "device refused to open"};
        const auto* output = findDevice(core_->devices, request.outputDevice);
        if (!output) return {nullptr, "no such output device: " + request.outputDevice};
        if (output->outputChannels < 1) return {nullptr, "device has no outputs: " + request.outputDevice};
        if (request.sampleRate && core_->failRate) return {nullptr, "device refused the sample rate"};
        format.outputChannels = output->outputChannels;
        format.outputLatencyFrames = output->outputLatencyFrames;
        // Like a device that keeps its own clock, a rate outside the supported list gives the nominal one.
        double nominal = output->nominalRate.value_or(48000);
        const auto& rates = output->supportedRates;
        format.sampleRate = request.sampleRate && (rates.empty() || std::find(rates.begin(), rates.end(),
                                                                              *request.sampleRate) != rates.end())
                                ? *request.sampleRate
                                : nominal;
        format.bufferFrames = request.bufferFrames ? static_cast<std::uint32_t>(std::lround(*request.bufferFrames))
                                                   : (output->bufferFrames ? output->bufferFrames : 512);
        if (request.wantsInput) {
            inputID = request.inputDevice.value_or(request.outputDevice);
            const auto* input = findDevice(core_->devices, inputID);
            if (!input) return {nullptr, "no such input device: " + inputID};
            format.inputChannels = input->inputChannels;
            format.inputLatencyFrames = input->inputLatencyFrames;
            format.paired = inputID != request.outputDevice;
        }
    }
    std::unique_ptr<AudioStream> stream = std::make_unique<NullStream>(core_, format, request.outputDevice, inputID,
                                                                       std::move(callbacks), loop, mode);
    return {std::move(stream), {}};
}

void NullAudioBackend::setFailure(Failure failure, bool on) {
    std::lock_guard guard(core_->lock);
    switch (failure) {
        case Failure::noDevices: core_->failNoDevices = on; break;
        case Failure::open: core_->failOpen = on; break;
        case Failure::rate: core_->failRate = on; break;
        case Failure::start: core_->failStart = on; break;
    }
}

void NullAudioBackend::addDevice(AudioBackendDevice device) {
    std::lock_guard guard(core_->lock);
    for (auto& existing : core_->devices) {
        if (existing.id == device.id) {
            existing = std::move(device);
            return;
        }
    }
    core_->devices.push_back(std::move(device));
}

void NullAudioBackend::removeDevice(const std::string& id) {
    std::lock_guard guard(core_->lock);
    auto& list = core_->devices;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; }), list.end());
    if (core_->defaultOutput == id) core_->defaultOutput.reset();
    if (core_->defaultInput == id) core_->defaultInput.reset();
    for (auto* stream : core_->running)
        if (stream->uses(id)) stream->dieLater();
}

void NullAudioBackend::setDefaultOutputDevice(std::optional<std::string> id) {
    std::lock_guard guard(core_->lock);
    core_->defaultOutput = std::move(id);
}

void NullAudioBackend::setDefaultInputDevice(std::optional<std::string> id) {
    std::lock_guard guard(core_->lock);
    core_->defaultInput = std::move(id);
}

void NullAudioBackend::setClockSkew(double skew) {
    std::lock_guard guard(core_->lock);
    core_->skew = std::isfinite(skew) && skew > 0 ? skew : 1.0;
}

void NullAudioBackend::setCapture(std::filesystem::path path, std::size_t maxFrames) {
    std::lock_guard guard(core_->lock);
    core_->capturePath = std::move(path);
    core_->captureFrames = maxFrames;
}

std::string NullAudioBackend::lastCaptureError() const {
    std::lock_guard guard(core_->lock);
    return core_->lastCaptureError;
}

std::optional<std::string> NullAudioBackend::captureProblem(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return "cannot write the capture " + name + ": it is a folder";
    std::filesystem::path partial = path;
    partial += ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write the capture " + name + ": " + systemErrorText(errno);
    ::close(fd);
    ::unlink(partial.c_str());
    return std::nullopt;
}

std::vector<std::vector<float>> NullAudioBackend::step(std::uint32_t frames,
                                                       const std::vector<std::vector<float>>& input) {
    NullStream* stream = nullptr;
    {
        std::lock_guard guard(core_->lock);
        if (!core_->running.empty()) stream = core_->running.back();
    }
    // Streams are stopped and closed on the thread that steps them, so it stays alive here.
    return stream ? stream->step(frames, input) : std::vector<std::vector<float>>{};
}

std::uint64_t NullAudioBackend::nextHostTime() const {
    NullStream* stream = nullptr;
    {
        std::lock_guard guard(core_->lock);
        if (!core_->running.empty()) stream = core_->running.back();
    }
    return stream ? stream->nextHostTime() : 0;
}

int NullAudioBackend::runningStreamCount() const {
    std::lock_guard guard(core_->lock);
    return static_cast<int>(core_->running.size());
}

}  // namespace qarn
