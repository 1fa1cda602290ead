#pragma once
// Captures the live input of a take. The input callback (the render thread on Linux) only copies
// samples into fixed-size chunks that the main thread prepared ahead of need, and hands each full
// chunk back through a lock-free ring: it never allocates, frees, locks or waits, and its cost per
// block does not grow with the take. The main thread collects full chunks, keeps them in order,
// tops up the spare chunks and folds the preview's peaks once per chunk.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio/sources/WaveformExtractor.h"
#include "foundation/PCMSampleBuffer.h"

namespace qarn {

class AudioRecorder {
public:
    static constexpr std::int64_t chunkFrames = 16384;
    // Spare chunks handed to the input side: at 48 kHz about 11 s before the main thread must act.
    static constexpr std::size_t spareChunks = 32;
    // Frames per preview peak cell; a chunk holds a whole number of them.
    static constexpr std::int64_t peakCellFrames = 256;
    static constexpr double defaultSampleRate = 44100;

    AudioRecorder();
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // --- Main thread ----------------------------------------------------------------------------
    // Ignored while recording. A rate that is not above 0 (or not finite) records at 44100 Hz; a
    // negative channel records from channel 0.
    void start(bool isMono, std::int64_t inputChannel, double sampleRate);
    bool isRecording() const { return isRecording_; }
    // Moves full chunks into the take, tops the spare chunks up and folds their peaks.
    void collect();
    // Ends the input side at once; the take stays readable. An input block already running finishes
    // first (the wait is for one block's copy).
    void halt();
    // Halts, takes the whole take and frees its chunks: the first recorded channel, then the second
    // unless mono. Nothing when not recording or not one frame was recorded.
    std::optional<PCMSampleBuffer> stop();

    // Frames the main thread can read now (after the last `collect`).
    std::int64_t availableFrames() const;
    // Frames the input side has counted so far, including any it had to drop.
    std::int64_t recordedFrames() const { return recordedFrames_.load(std::memory_order_acquire); }
    // Frames dropped because no spare chunk was ready (the main thread stalled); they read as silence.
    std::int64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
    // Whether some block lacked the recorded channel; those frames read as silence.
    bool sawMissingChannel() const { return missingChannel_.load(std::memory_order_relaxed); }
    // Frames [from, to) of the available take (silence where frames were dropped), one plane per
    // recorded channel, at the take's rate.
    PCMSampleBuffer slice(std::int64_t from, std::int64_t to) const;
    // Peaks of the available take in at most `buckets` buckets of whole cells.
    WaveformExtractor::Peaks livePeaks(int buckets) const;

    double sampleRate() const { return sampleRate_; }
    bool isMono() const { return isMono_; }
    std::int64_t inputChannel() const { return inputChannel_; }

    // --- Input thread ---------------------------------------------------------------------------
    // One block of non-interleaved 32-bit float channels. The first recorded channel is the smaller
    // of the configured one and the last plane; the second is the next plane when it exists, else
    // the same. A missing plane records silence.
    void accumulate(const float* const* planes, int channels, std::uint32_t frames) noexcept;

    // "rec_" + milliseconds since 1970 + ".wav" in the project's "assets/recordings", or in
    // "Recordings" under the application-support root without a project; the folder is made first
    // (a failure shows in the write). A name already taken gets "-2", "-3", ... before ".wav".
    static std::filesystem::path newRecordingURL(const std::optional<std::filesystem::path>& projectRoot);
    static std::filesystem::path recordingsDirectory();

    struct Chunk;

private:
    template <std::size_t N> class Ring {
    public:
        bool push(Chunk* chunk) noexcept;
        bool pop(Chunk*& chunk) noexcept;

    private:
        std::array<Chunk*, N> slots_{};
        std::atomic<std::size_t> head_{0};
        std::atomic<std::size_t> tail_{0};
    };
    static constexpr std::size_t ringSlots = 64;
    static_assert(ringSlots > spareChunks);

    void topUp();
    Chunk* takeSpare();
    void foldPeaks(const Chunk& chunk, std::int64_t frames, std::vector<float>& maxL, std::vector<float>& minL,
                   std::vector<float>& maxR, std::vector<float>& minR) const;
    void release();
    // The chunk the input side writes or will write next, and how much of it is readable.
    std::pair<const Chunk*, std::int64_t> partial() const;

    // Main thread.
    bool isRecording_ = false;
    bool halted_ = false;
    std::vector<std::unique_ptr<Chunk>> owned_;
    std::vector<Chunk*> pool_;
    std::deque<Chunk*> issued_;
    std::vector<Chunk*> take_;
    std::vector<float> cellMaxL_, cellMinL_, cellMaxR_, cellMinR_;
    std::int64_t finalFrames_ = 0;

    // Written by the main thread while the input side is shut, read by the input side.
    double sampleRate_ = defaultSampleRate;
    bool isMono_ = false;
    std::int64_t inputChannel_ = 0;

    // Input side.
    Chunk* current_ = nullptr;
    std::int64_t cursor_ = 0;

    Ring<ringSlots> spare_;
    Ring<ringSlots> full_;
    std::atomic<bool> accepting_{false};
    std::atomic<bool> busy_{false};
    std::atomic<std::int64_t> recordedFrames_{0};
    std::atomic<std::int64_t> droppedFrames_{0};
    std::atomic<bool> missingChannel_{false};
};

}  // namespace qarn
