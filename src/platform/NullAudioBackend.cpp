#include "platform/NullAudioBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/Error.h"
#include "platform/Files.h"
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

// "12.3": seconds of play with one decimal.
std::string secondsText(std::uint64_t frames, double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(frames) / std::max(rate, 1.0));
    return text;
}

// Removes `path` when it is still the file open as `fd`, and empty: a claim that nothing took
// leaves no trace, and never takes with it a file that another run put in its place.
void removeEmptyClaim(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat there {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || held.st_size != 0) return;
    if (::lstat(path.c_str(), &there) != 0 || there.st_dev != held.st_dev || there.st_ino != held.st_ino) return;
    ::unlink(path.c_str());
}

void putLittleEndian(unsigned char* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The header of a 32-bit float WAV (the extensible form past two channels) with a fact chunk,
// and where its three sizes lie, so that they can be rewritten in place as the data grows.
struct FloatWavHeader {
    std::vector<unsigned char> bytes;
    std::size_t riffSizeAt = 4;
    std::size_t factFramesAt = 0;
    std::size_t dataSizeAt = 0;

    FloatWavHeader(std::size_t channels, double rate) {
        const bool extensible = channels > 2;
        const std::size_t fmtSize = extensible ? 40 : 18;
        bytes.assign(12 + 8 + fmtSize + 12 + 8, 0);
        unsigned char* at = bytes.data();
        const auto tag = [&at](const char* name) {
            std::memcpy(at, name, 4);
            at += 4;
        };
        const auto number = [&at](std::uint64_t value, int size) {
            putLittleEndian(at, value, size);
            at += size;
        };
        const auto sampleRate = static_cast<std::uint32_t>(std::lround(std::clamp(rate, 1.0, 1e7)));
        const auto blockAlign = static_cast<std::uint32_t>(channels * sizeof(float));
        tag("RIFF");
        number(0, 4);
        tag("WAVE");
        tag("fmt ");
        number(fmtSize, 4);
        number(extensible ? 0xFFFE : 3, 2);
        number(channels, 2);
        number(sampleRate, 4);
        number(std::uint64_t{sampleRate} * blockAlign, 4);
        number(blockAlign, 2);
        number(32, 2);
        number(extensible ? 22 : 0, 2);
        if (extensible) {
            number(32, 2);
            number(0, 4);
            // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
            static constexpr unsigned char floatFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            std::memcpy(at, floatFormat, sizeof floatFormat);
            at += sizeof floatFormat;
        }
        tag("fact");
        number(4, 4);
        factFramesAt = static_cast<std::size_t>(at - bytes.data());
        number(0, 4);
        tag("data");
        dataSizeAt = static_cast<std::size_t>(at - bytes.data());
        number(0, 4);
    }
};

// What playback plays, written to a 32-bit float WAV beside `path` as it comes and moved to `path`
// when the capture finishes, so that a capture holds in memory only what the disk has not taken
// yet. It outlives the streams that feed it (a device reopened after a stall goes on in the same
// file) but takes one at a time. A free-running stream's render thread hands its blocks over
// through a ring that a writer thread drains; a stepped stream's blocks are written by the thread
// that steps it. The file's header is kept true as it grows, so that a killed run leaves a WAV of
// what it had written; a write that fails keeps what came before and ends the writing, not the play.
class Capture {
public:
    // `claimed`: the partial file, made and locked at the start, or -1 to make it at the first write.
    Capture(std::filesystem::path path, double maxSeconds, bool stepped,
            std::shared_ptr<const std::atomic<bool>> playing, NullAudioBackend::CaptureNote note, int claimed = -1)
        : path_(std::move(path)), maxSeconds_(maxSeconds), stepped_(stepped), playing_(std::move(playing)),
          note_(std::move(note)), fd_(claimed) {}

    ~Capture() { finish(); }

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The controlling thread: the stream `owner` takes the capture, unless another holds it or
    // the capture has its format from a stream of another one. The first stream's format is the
    // file's; the ring and the writer are made for it here, before anything renders.
    bool claim(const void* owner, int channels, double rate) {
        std::lock_guard guard(claimLock_);
        if (finished_.load(std::memory_order_relaxed) || (owner_ && owner_ != owner)) return false;
        const auto wanted = static_cast<std::size_t>(std::max(channels, 1));
        if (channels_ == 0) {
            channels_ = wanted;
            rate_ = rate;
            const double limit = std::clamp(maxSeconds_, 0.0, 1e7) * std::clamp(rate_, 1.0, 1e7);
            // The header's sizes are 32-bit.
            const std::size_t fits = (std::size_t{0xFFFFFFFFu} - 128) / (channels_ * sizeof(float));
            maxFrames_ = std::min(static_cast<std::size_t>(std::llround(limit)), fits);
            if (!stepped_) {
                ringFrames_ = ringFramesFor(rate_);
                ring_.assign(ringFrames_ * channels_, 0.0f);
                writer_ = Thread("qarn.audio.capture", [this] { drainUntilFinished(); });
            }
        } else if (wanted != channels_ || rate != rate_) {
            if (!formatNoted_) {
                formatNoted_ = true;
                note("the capture " + path_.string() + " stays at " + std::to_string(std::lround(rate_)) + " Hz with " +
                         std::to_string(channels_) + " channels: a stream at " + std::to_string(std::lround(rate)) +
                         " Hz with " + std::to_string(wanted) + " channels is not in it",
                     true);
            }
            return false;
        }
        owner_ = owner;
        return true;
    }

    void release(const void* owner) {
        std::lock_guard guard(claimLock_);
        if (owner_ == owner) owner_ = nullptr;
    }

    // Render thread: copies the block into the ring when it is played; what does not fit is lost
    // and counted.
    void push(float* const* planes, std::uint32_t frames) noexcept {
        if (!keeps()) return;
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

    // The stepping thread: writes the planes' frames at once when they were played.
    void append(const std::vector<std::vector<float>>& planes) {
        if (planes.size() < channels_ || planes.empty() || !keeps()) return;
        const std::size_t n = take(planes.front().size());
        scratch_.resize(n * channels_);
        for (std::size_t f = 0; f < n; ++f)
            for (std::size_t c = 0; c < channels_; ++c) scratch_[f * channels_ + c] = planes[c][f];
        write(scratch_.data(), n);
        noteLimit();
        keepHeaderTrue(false);
    }

    // The rest written, the header completed and the file moved to `path`; later blocks are left
    // out.
    NullAudioBackend::CaptureOutcome finish() {
        bool first = false;
        {
            // Under the claims' lock: a claim after this makes no writer, so the one joined below
            // is the last.
            std::lock_guard guard(claimLock_);
            first = !finished_.exchange(true);
        }
        if (first) {
            endWriter();
            drain();
            noteLoss(true);
            noteLimit();
            closeFile();
        }
        std::lock_guard guard(noteLock_);
        NullAudioBackend::CaptureOutcome outcome = outcome_;
        outcome.problem = firstProblem_;
        return outcome;
    }

private:
    // Seconds of output that the writer may fall behind by.
    static std::size_t ringFramesFor(double rate) {
        constexpr double slack = 4;
        return std::max<std::size_t>(4096, static_cast<std::size_t>(std::clamp(rate, 1.0, 1e6) * slack));
    }

    std::filesystem::path temporary() const {
        std::filesystem::path partial = path_;
        partial += ".partial";
        return partial;
    }

    bool keeps() const noexcept {
        return !finished_.load(std::memory_order_relaxed) && (!playing_ || playing_->load(std::memory_order_relaxed));
    }

    // Frames of a block that the capture keeps: none past its limit.
    std::size_t take(std::size_t frames) noexcept {
        const std::size_t n = std::min(frames, maxFrames_ - taken_);
        taken_ += n;
        if (n < frames) limitReached_.store(true, std::memory_order_relaxed);
        return n;
    }

    // Once for each problem or event; a problem is also what `finish` answers.
    void note(const std::string& text, bool problem) {
        {
            std::lock_guard guard(noteLock_);
            if (problem && firstProblem_.empty()) firstProblem_ = text;
        }
        if (note_) note_(text);
    }

    // The writer's side (the writer thread, then `finish`) from here on.

    bool open() {
        if (header_) return true;
        if (stopped_) return false;
        const std::filesystem::path partial = temporary();
        // Never over a file that is there: another run's capture, or what a killed one left.
        if (fd_ < 0) fd_ = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            const int error = errno;
            stopped_ = true;
            note("cannot write the capture " + path_.string() + ": " +
                     (error == EEXIST ? partial.string() + " is already there" : systemErrorText(error)),
                 true);
            return false;
        }
        header_.emplace(channels_, rate_);
        if (!writeAll(fd_,
                      std::string_view(reinterpret_cast<const char*>(header_->bytes.data()), header_->bytes.size()))) {
            // Nothing of the play is in it yet: the file is this capture's own and goes.
            const int error = errno;
            header_.reset();
            [[maybe_unused]] const int emptied = ::ftruncate(fd_, 0);
            removeEmptyClaim(fd_, partial);
            ::close(fd_);
            fd_ = -1;
            stopped_ = true;
            note("cannot write the capture " + path_.string() + ": " + systemErrorText(error), true);
            return false;
        }
        return true;
    }

    void write(const float* interleaved, std::size_t frames) {
        if (frames == 0 || stopped_ || !open()) return;
        const auto* bytes = reinterpret_cast<const char*>(interleaved);
        std::size_t left = frames * channels_ * sizeof(float);
        while (left > 0) {
            const ssize_t done = ::write(fd_, bytes, left);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                failWriting(done < 0 ? errno : ENOSPC);
                return;
            }
            bytes += done;
            left -= static_cast<std::size_t>(done);
            dataBytes_ += static_cast<std::uint64_t>(done);
        }
    }

    // After a failed write: the file keeps the whole frames written before it, with a true
    // header, and takes nothing more.
    void failWriting(int error) {
        const std::uint64_t blockAlign = channels_ * sizeof(float);
        dataBytes_ -= dataBytes_ % blockAlign;
        [[maybe_unused]] const int truncated = ::ftruncate(fd_, static_cast<off_t>(header_->bytes.size() + dataBytes_));
        stopped_ = true;
        writeHeaderSizes();
        note("cannot write the capture " + path_.string() + ": " + systemErrorText(error) + "; it keeps the " +
                 secondsText(dataBytes_ / blockAlign, rate_) + " s of play written before",
             true);
    }

    bool writeHeaderSizes() {
        if (fd_ < 0 || !header_) return true;
        const std::uint64_t headerBytes = header_->bytes.size();
        const auto field = [this](std::size_t at, std::uint64_t value) {
            unsigned char bytes[4];
            putLittleEndian(bytes, value, 4);
            return ::pwrite(fd_, bytes, sizeof bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof bytes);
        };
        const bool written = field(header_->riffSizeAt, headerBytes - 8 + dataBytes_) &&
                             field(header_->factFramesAt, dataBytes_ / (channels_ * sizeof(float))) &&
                             field(header_->dataSizeAt, dataBytes_);
        headerBytes_ = dataBytes_;
        headerAt_ = std::chrono::steady_clock::now();
        return written;
    }

    // At least every second while it grows, so that a killed run's file says what it holds; and
    // whether the file is still there to be moved at the end.
    void keepHeaderTrue(bool checkStillThere) {
        if (fd_ < 0 || stopped_) return;
        if (headerBytes_ == dataBytes_ || std::chrono::steady_clock::now() - headerAt_ < std::chrono::milliseconds(500))
            return;
        if (checkStillThere) {
            struct stat status {};
            if (::fstat(fd_, &status) == 0 && status.st_nlink == 0) {
                stopped_ = true;
                removed_ = true;
                note("the capture " + path_.string() + " is lost: " + temporary().string() +
                         " was removed while it was written (" + systemErrorText(ENOENT) + ")",
                     true);
                return;
            }
        }
        if (!writeHeaderSizes()) failWriting(errno);
    }

    void closeFile() {
        if (fd_ < 0) return;
        if (!header_) {
            // Claimed, and nothing was played into it.
            removeEmptyClaim(fd_, temporary());
            ::close(fd_);
            fd_ = -1;
            return;
        }
        const bool whole = !stopped_;
        if (whole && !writeHeaderSizes()) failWriting(errno);
        if (!removed_ && fsyncRetrying(fd_) != 0 && !stopped_) failWriting(errno);
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0 && !stopped_) failWriting(errno);
        if (removed_) return;
        std::error_code failure;
        std::filesystem::rename(temporary(), path_, failure);
        if (failure) {
            note("cannot move the capture " + temporary().string() + " to " + path_.string() + ": " + failure.message(),
                 true);
            return;
        }
        std::lock_guard guard(noteLock_);
        outcome_.written = true;
        outcome_.frames = dataBytes_ / (channels_ * sizeof(float));
        outcome_.sampleRate = rate_;
        outcome_.bytes = header_->bytes.size() + dataBytes_;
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
            write(ring_.data() + offset * channels_, piece);
            at += piece;
            read_.store(at, std::memory_order_release);
        }
    }

    // Play that the ring could not hold while the file took no writes: said once it is over (no
    // more was lost since the writer's last look, or the capture finishes).
    void noteLoss(bool finishing) {
        const std::uint64_t lost = lost_.load(std::memory_order_relaxed);
        const bool settled = lost == lastSeenLost_;
        lastSeenLost_ = lost;
        if (lost == reportedLost_ || (!settled && !finishing)) return;
        note("the capture " + path_.string() + " lost " + secondsText(lost - reportedLost_, rate_) +
                 " s of play: its file took no writes for longer than the " + secondsText(ringFrames_, rate_) +
                 " s it can hold",
             true);
        reportedLost_ = lost;
    }

    void noteLimit() {
        if (limitNoted_ || !limitReached_.load(std::memory_order_relaxed)) return;
        limitNoted_ = true;
        note("the capture " + path_.string() + " holds its limit of " + secondsText(maxFrames_, rate_) +
                 " s of play: what plays after it is not in it",
             false);
    }

    void drainUntilFinished() {
        std::unique_lock guard(writerLock_);
        while (!finishing_) {
            writerWake_.wait_for(guard, std::chrono::milliseconds(20), [this] { return finishing_; });
            guard.unlock();
            drain();
            noteLoss(false);
            noteLimit();
            keepHeaderTrue(true);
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
    const double maxSeconds_;
    const bool stepped_;
    // Read by the render thread for every block; null keeps every block.
    const std::shared_ptr<const std::atomic<bool>> playing_;
    const NullAudioBackend::CaptureNote note_;

    // Set once by the first claim, before any stream renders into the capture.
    std::mutex claimLock_;
    const void* owner_ = nullptr;
    bool formatNoted_ = false;
    std::size_t channels_ = 0;
    double rate_ = 0;
    std::size_t maxFrames_ = 0;
    std::size_t ringFrames_ = 0;
    // Interleaved frames; the render thread writes ahead of `written_`, the writer reads up to it.
    std::vector<float> ring_;

    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<bool> limitReached_{false};
    // The producing threads' count of frames kept; streams take turns through the claim.
    std::size_t taken_ = 0;
    std::vector<float> scratch_;

    // The writer's side (the writer thread, then `finish`).
    int fd_ = -1;
    std::optional<FloatWavHeader> header_;
    std::uint64_t dataBytes_ = 0;
    std::uint64_t headerBytes_ = 0;
    std::chrono::steady_clock::time_point headerAt_{};
    // No more writes: one failed, or the file is gone.
    bool stopped_ = false;
    bool removed_ = false;
    std::uint64_t reportedLost_ = 0;
    std::uint64_t lastSeenLost_ = 0;
    bool limitNoted_ = false;

    std::mutex noteLock_;
    std::string firstProblem_;
    NullAudioBackend::CaptureOutcome outcome_;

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
    // Taken by the streams that start while it is set; finished when it is replaced, by
    // `finishCapture` or with the last of the backend and its streams.
    std::shared_ptr<null_audio::Capture> capture;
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
        // The capture is claimed (its ring and writer made by the first stream) before the
        // stream's lock is taken; a running stream holds it until it stops.
        std::shared_ptr<Capture> capture;
        {
            std::lock_guard coreGuard(core_->lock);
            capture = core_->capture;
        }
        if (capture && !capture->claim(this, format_.outputChannels, format_.sampleRate)) capture.reset();
        std::unique_lock guard(lock_);
        const auto refuse = [&](const char* reason) -> std::optional<std::string> {
            if (capture && capture != capture_) capture->release(this);
            return std::string(reason);
        };
        if (closed_) return refuse("stream is closed");
        if (running_) {
            // Started before: it keeps the capture it has.
            if (capture && capture != capture_) capture->release(this);
            return std::nullopt;
        }
        {
            std::lock_guard coreGuard(core_->lock);
            if (core_->failStart) return refuse("device refused to start");
            if (!findDevice(core_->devices, outputDevice_) ||
                (!inputDevice_.empty() && !findDevice(core_->devices, inputDevice_)))
                return refuse("device is gone");
            skew_ = core_->skew;
            core_->running.push_back(this);
        }
        capture_ = std::move(capture);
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
        std::shared_ptr<Capture> capture;
        {
            std::unique_lock guard(lock_);
            if (!running_) return;
            // A block in progress finishes before the stream counts as stopped.
            done_.wait(guard, [&] { return !stepPending_ && !rendering_; });
            running_ = false;
            capture = std::move(capture_);
        }
        // The next stream to start (a reopened device) goes on with the capture.
        if (capture) capture->release(this);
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
    // Claimed by `start` under the lock before the stream runs; released by `stop` once no block
    // renders.
    std::shared_ptr<Capture> capture_;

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

void NullAudioBackend::setCapture(std::filesystem::path path, double maxSeconds,
                                  std::shared_ptr<const std::atomic<bool>> playing, CaptureNote note) {
    std::shared_ptr<null_audio::Capture> next;
    if (!path.empty())
        next = std::make_shared<null_audio::Capture>(std::move(path), maxSeconds, core_->mode == Mode::stepped,
                                                     std::move(playing), std::move(note));
    std::shared_ptr<null_audio::Capture> previous;
    {
        std::lock_guard guard(core_->lock);
        previous = std::exchange(core_->capture, std::move(next));
    }
    if (previous) previous->finish();
}

void NullAudioBackend::setCapture(std::unique_ptr<CaptureClaim> claim, double maxSeconds,
                                  std::shared_ptr<const std::atomic<bool>> playing, CaptureNote note) {
    if (!claim) {
        setCapture(std::filesystem::path(), maxSeconds);
        return;
    }
    auto next = std::make_shared<null_audio::Capture>(claim->path(), maxSeconds, core_->mode == Mode::stepped,
                                                      std::move(playing), std::move(note), claim->release());
    std::shared_ptr<null_audio::Capture> previous;
    {
        std::lock_guard guard(core_->lock);
        previous = std::exchange(core_->capture, std::move(next));
    }
    if (previous) previous->finish();
}

NullAudioBackend::CaptureOutcome NullAudioBackend::finishCapture() {
    std::shared_ptr<null_audio::Capture> capture;
    {
        std::lock_guard guard(core_->lock);
        capture = std::move(core_->capture);
    }
    return capture ? capture->finish() : CaptureOutcome{};
}

NullAudioBackend::CaptureClaim::~CaptureClaim() {
    if (fd_ < 0) return;
    std::filesystem::path partial = path_;
    partial += ".partial";
    null_audio::removeEmptyClaim(fd_, partial);
    ::close(fd_);
}

int NullAudioBackend::CaptureClaim::release() { return std::exchange(fd_, -1); }

std::unique_ptr<NullAudioBackend::CaptureClaim> NullAudioBackend::claimCapture(const std::filesystem::path& path,
                                                                               std::string& refusal) {
    std::filesystem::path partial = path;
    partial += ".partial";
    const std::string refused = "cannot write the capture " + path.string() + ": ";
    // Never over a file that is there. The running capture holds a write lock on its file, which
    // tells it from a leftover; asking about the lock takes none, so the claim's own lock never
    // meets another start's question.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error != EEXIST) {
            refusal = refused + systemErrorText(error);
            return nullptr;
        }
        bool running = false;
        if (const int there = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); there >= 0) {
            struct flock asked {};
            asked.l_type = F_RDLCK;
            asked.l_whence = SEEK_SET;
            running = ::fcntl(there, F_OFD_GETLK, &asked) == 0 && asked.l_type != F_UNLCK;
            ::close(there);
        }
        refusal = refused + partial.string() + " is already there" +
                  (running ? " (the capture of another qarn-host, which still runs)"
                           : " (what a capture that did not finish left); move it away first");
        return nullptr;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Without it (a file system that takes no locks) the claim still stands; only the refusal of
    // another start says less.
    [[maybe_unused]] const int locked = ::fcntl(fd, F_OFD_SETLK, &lock);
    return std::unique_ptr<CaptureClaim>(new CaptureClaim(path, fd));
}

std::optional<std::string> NullAudioBackend::captureProblem(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return "cannot write the capture " + name + ": it is a folder";
    // The folder it goes into, asked rather than written: the path may be another run's capture.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return "cannot write the capture " + name + ": " + systemErrorText(errno);
    if (!S_ISDIR(status.st_mode)) return "cannot write the capture " + name + ": " + systemErrorText(ENOTDIR);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot write the capture " + name + ": " + systemErrorText(errno);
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
