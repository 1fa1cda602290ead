/*
 * Records live input into fixed-size chunks that circulate between a controlling side and an input
 * side. The controlling side issues empty chunks through spare_, accumulate fills them without
 * locking or allocating, and full ones come back through full_ for collect to append to the take.
 * Once recording has started only collect issues further spares, so it must run regularly or input
 * frames are dropped. Stopping closes the input, waits for a call in progress, copies the take out
 * and recycles the chunks.
 */
#include "audio/playback/AudioRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "foundation/AppPaths.h"

namespace qarn {

struct AudioRecorder::Chunk {
    std::vector<float> left;
    std::vector<float> right;
    // Where the chunk lies in the take; written by the input side before its first fill.
    std::int64_t startFrame = 0;
    // Publishes the samples: the input side stores it with release after copying, so a reader that
    // loads it with acquire may read startFrame and that many samples, and nothing beyond them.
    std::atomic<std::int64_t> fill{0};
};

// Works for exactly one pushing and one popping thread. Both indexes only grow and the slot is the
// index modulo N, so all N slots are usable: with N = 4, tail 7 and head 3 mean full, and one pop
// frees slot 3 for the next push.
template <std::size_t N> bool AudioRecorder::Ring<N>::push(Chunk* chunk) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= N) return false;
    slots_[tail % N] = chunk;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

template <std::size_t N> bool AudioRecorder::Ring<N>::pop(Chunk*& chunk) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    chunk = slots_[head % N];
    // Released only after the slot was read, so push cannot overwrite it too early.
    head_.store(head + 1, std::memory_order_release);
    return true;
}

AudioRecorder::AudioRecorder() = default;

// Waits for an input call that is still copying before the chunks are freed.
AudioRecorder::~AudioRecorder() { halt(); }

void AudioRecorder::start(bool isMono, std::int64_t inputChannel, double sampleRate) {
    if (isRecording_) return;
    halt();
    release();
    sampleRate_ = std::isfinite(sampleRate) && sampleRate > 0 ? sampleRate : defaultSampleRate;
    isMono_ = isMono;
    inputChannel_ = inputChannel < 0 ? 0 : inputChannel;
    current_ = nullptr;
    cursor_ = 0;
    recordedFrames_.store(0, std::memory_order_relaxed);
    droppedFrames_.store(0, std::memory_order_relaxed);
    missingChannel_.store(false, std::memory_order_relaxed);
    finalFrames_ = 0;
    halted_ = false;
    // Spares must be in the ring before accepting_ opens, or the first input call would find none
    // and drop its frames.
    topUp();
    isRecording_ = true;
    // Publishes everything above to the input side.
    accepting_.store(true, std::memory_order_seq_cst);
}

AudioRecorder::Chunk* AudioRecorder::takeSpare() {
    Chunk* chunk = nullptr;
    if (!pool_.empty()) {
        chunk = pool_.back();
        pool_.pop_back();
    } else {
        // owned_ alone keeps chunks alive; the pool, rings and take hold plain pointers into it.
        owned_.push_back(std::make_unique<Chunk>());
        chunk = owned_.back().get();
        chunk->left.resize(static_cast<std::size_t>(chunkFrames));
    }
    // A pooled chunk may come from a mono take and have no right plane yet.
    if (!isMono_ && chunk->right.size() < static_cast<std::size_t>(chunkFrames))
        chunk->right.resize(static_cast<std::size_t>(chunkFrames));
    // Old samples stay in the buffers; a fill of zero hides them, since readers go no further than
    // the fill.
    chunk->fill.store(0, std::memory_order_relaxed);
    chunk->startFrame = 0;
    return chunk;
}

void AudioRecorder::topUp() {
    // issued_ holds every chunk handed out and not yet collected, in ring order, which bounds how
    // many are out at once.
    while (issued_.size() < spareChunks) {
        Chunk* chunk = takeSpare();
        if (!spare_.push(chunk)) {
            pool_.push_back(chunk);
            break;
        }
        issued_.push_back(chunk);
    }
}

void AudioRecorder::collect() {
    Chunk* chunk = nullptr;
    while (full_.pop(chunk)) {
        // The input side takes spares in the order they were issued.
        if (!issued_.empty() && issued_.front() == chunk) issued_.pop_front();
        take_.push_back(chunk);
        foldPeaks(*chunk, chunkFrames, cellMaxL_, cellMinL_, cellMaxR_, cellMinR_);
    }
    // Nothing is issued once halted, because halt is about to take the unused spares back.
    if (isRecording_ && !halted_) topUp();
}

void AudioRecorder::halt() {
    // A repeated halt leaves the take and finalFrames_ as the first one set them.
    if (halted_ || !accepting_.load(std::memory_order_relaxed)) {
        accepting_.store(false, std::memory_order_seq_cst);
        return;
    }
    // This side closes accepting_ and then reads busy_, while accumulate sets busy_ and then reads
    // accepting_. Sequential consistency makes at least one of them see the other's store; with
    // weaker ordering both could miss it, and chunks would be moved while still being written.
    accepting_.store(false, std::memory_order_seq_cst);
    while (busy_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    halted_ = true;
    // Full chunks must join the take before the one in progress, because slice searches the take
    // by ascending start frame. From here on current_ and the popping end of spare_ may be used by
    // this side.
    collect();
    // The chunk in progress joins the take; spares that were never written go back to the pool.
    if (current_) {
        if (!issued_.empty() && issued_.front() == current_) issued_.pop_front();
        take_.push_back(current_);
        current_ = nullptr;
    }
    Chunk* spare = nullptr;
    while (spare_.pop(spare)) pool_.push_back(spare);
    issued_.clear();
    finalFrames_ = recordedFrames_.load(std::memory_order_acquire);
}

std::optional<PCMSampleBuffer> AudioRecorder::stop() {
    if (!isRecording_) return std::nullopt;
    halt();
    isRecording_ = false;
    const std::int64_t frames = finalFrames_;
    std::optional<PCMSampleBuffer> out;
    if (frames > 0) {
        // Copied before release, which returns the chunks being read to the pool.
        out.emplace(slice(0, frames));
        PCMSampleBuffer::checkPlanes(out->channels);
    }
    release();
    return out;
}

void AudioRecorder::release() {
    for (Chunk* chunk : take_) pool_.push_back(chunk);
    take_.clear();
    cellMaxL_.clear();
    cellMinL_.clear();
    cellMaxR_.clear();
    cellMinR_.clear();
    // Memory of a long take goes back; enough for the next take's spares stays.
    if (pool_.size() > spareChunks) {
        std::vector<Chunk*> keep(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(spareChunks));
        std::vector<Chunk*> drop(pool_.begin() + static_cast<std::ptrdiff_t>(spareChunks), pool_.end());
        pool_ = std::move(keep);
        // The pool has already let go of these pointers, so freeing their owners leaves none
        // dangling there.
        std::erase_if(owned_, [&drop](const std::unique_ptr<Chunk>& chunk) {
            return std::find(drop.begin(), drop.end(), chunk.get()) != drop.end();
        });
    }
}

// The oldest uncollected chunk is normally the one being written. If collect lags behind it is a
// full one instead, and the chunks after it stay unseen until the next collect.
std::pair<const AudioRecorder::Chunk*, std::int64_t> AudioRecorder::partial() const {
    if (halted_ || issued_.empty()) return {nullptr, 0};
    const Chunk* chunk = issued_.front();
    const std::int64_t fill = chunk->fill.load(std::memory_order_acquire);
    // With no fill published, startFrame may not have been written yet either.
    if (fill <= 0) return {nullptr, 0};
    return {chunk, fill};
}

std::int64_t AudioRecorder::availableFrames() const {
    if (halted_) return finalFrames_;
    if (auto [chunk, fill] = partial(); chunk) return chunk->startFrame + fill;
    // While recording, only full chunks enter the take, so the last one ends a whole chunk after
    // its start.
    if (!take_.empty()) return take_.back()->startFrame + chunkFrames;
    return 0;
}

PCMSampleBuffer AudioRecorder::slice(std::int64_t from, std::int64_t to) const {
    from = std::max<std::int64_t>(from, 0);
    // A reversed range or one past the end becomes empty: from 500 to 200 gives to = 500 and a
    // length of 0.
    to = std::max(from, std::min(to, availableFrames()));
    const auto length = static_cast<std::size_t>(to - from);
    // Starts as zeros, so stretches dropped for want of a spare stay silent and later audio keeps
    // its position.
    std::vector<PCMSampleBuffer::Plane> planes(isMono_ ? 1 : 2, PCMSampleBuffer::Plane(length, 0.0f));
    auto copyFrom = [&](const Chunk& chunk, std::int64_t fill) {
        // Copies just the overlap: for a chunk starting at 1000 with 400 frames and a request for
        // 1200 to 2000, frames 1200 to 1400 go from chunk offset 200 to output offset 0.
        const std::int64_t begin = std::max(from, chunk.startFrame);
        const std::int64_t end = std::min(to, chunk.startFrame + fill);
        if (begin >= end) return;
        const auto n = static_cast<std::size_t>(end - begin);
        const auto at = static_cast<std::size_t>(begin - chunk.startFrame);
        const auto into = static_cast<std::size_t>(begin - from);
        std::memcpy(planes[0].data() + into, chunk.left.data() + at, n * sizeof(float));
        if (!isMono_) std::memcpy(planes[1].data() + into, chunk.right.data() + at, n * sizeof(float));
    };
    // Chunks lie in take order; start at the first that can reach `from`.
    auto first = std::upper_bound(take_.begin(), take_.end(), from,
                                  [](std::int64_t frame, const Chunk* chunk) { return frame < chunk->startFrame; });
    // The search finds the first chunk starting after the requested frame, so the one before it
    // may hold that frame: with starts 0, 500 and 1000, frame 700 finds 1000 and steps back to
    // 500.
    if (first != take_.begin()) --first;
    for (auto it = first; it != take_.end() && (*it)->startFrame < to; ++it)
        copyFrom(**it, (*it)->fill.load(std::memory_order_acquire));
    if (auto [chunk, fill] = partial(); chunk) copyFrom(*chunk, fill);
    return PCMSampleBuffer(std::move(planes), sampleRate_);
}

void AudioRecorder::foldPeaks(const Chunk& chunk, std::int64_t frames, std::vector<float>& maxL,
                              std::vector<float>& minL, std::vector<float>& maxR, std::vector<float>& minR) const {
    for (std::int64_t cell = 0; cell * peakCellFrames < frames; ++cell) {
        const std::int64_t begin = cell * peakCellFrames;
        const std::int64_t end = std::min(frames, begin + peakCellFrames);
        auto fold = [&](const std::vector<float>& samples, std::vector<float>& highs, std::vector<float>& lows) {
            // Lows are kept as positive depths and both values start at zero: samples 0.3 and -0.5
            // give a high of 0.3 and a low of 0.5.
            float high = 0, low = 0;
            for (std::int64_t i = begin; i < end; ++i) {
                const float v = samples[static_cast<std::size_t>(i)];
                high = std::max(high, v);
                low = std::max(low, -v);
            }
            highs.push_back(high);
            lows.push_back(low);
        };
        fold(chunk.left, maxL, minL);
        if (!isMono_) fold(chunk.right, maxR, minR);
    }
}

WaveformExtractor::Peaks AudioRecorder::livePeaks(int buckets) const {
    // Works on copies, because the unfinished chunk's cells are provisional and are folded again
    // when collect receives it full.
    std::vector<float> maxL = cellMaxL_, minL = cellMinL_, maxR = cellMaxR_, minR = cellMinR_;
    if (auto [chunk, fill] = partial(); chunk) foldPeaks(*chunk, fill, maxL, minL, maxR, minR);
    WaveformExtractor::Peaks out;
    const std::size_t cells = maxL.size();
    if (cells == 0) return out;
    // Never more buckets than cells, so a short take returns fewer than requested.
    const std::size_t count = buckets < 1 ? 1 : std::min(cells, static_cast<std::size_t>(buckets));
    auto reduce = [&](const std::vector<float>& values, std::vector<float>& into) {
        if (values.empty()) return;
        into.assign(count, 0.0f);
        for (std::size_t b = 0; b < count; ++b) {
            // Integer bounds cover the cells without gaps: 10 cells in 4 buckets split at 0, 2, 5,
            // 7 and 10.
            const std::size_t begin = b * cells / count;
            const std::size_t end = std::max(begin + 1, (b + 1) * cells / count);
            into[b] = *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(begin),
                                        values.begin() + static_cast<std::ptrdiff_t>(std::min(end, values.size())));
        }
    };
    reduce(maxL, out.maxL);
    reduce(minL, out.minL);
    reduce(maxR, out.maxR);
    reduce(minR, out.minR);
    return out;
}

void AudioRecorder::accumulate(const float* const* planes, int channels, std::uint32_t frames) noexcept {
    busy_.store(true, std::memory_order_seq_cst);
    if (!accepting_.load(std::memory_order_seq_cst) || frames == 0) {
        busy_.store(false, std::memory_order_release);
        return;
    }
    const float* left = nullptr;
    const float* right = nullptr;
    if (planes && channels > 0) {
        // A channel beyond the device's falls back to its last one: channel 5 of 2 reads plane 1,
        // and in stereo the right side repeats that plane.
        const auto index = static_cast<int>(std::min<std::int64_t>(inputChannel_, channels - 1));
        left = planes[index];
        if (!isMono_) {
            right = index + 1 < channels ? planes[index + 1] : planes[index];
            if (!right) right = left;
        }
    }
    // Missing input is recorded as zeros, which keeps the take's length in step with the input.
    if (!left) missingChannel_.store(true, std::memory_order_relaxed);

    std::int64_t done = 0;
    const auto total = static_cast<std::int64_t>(frames);
    while (done < total) {
        if (!current_) {
            if (!spare_.pop(current_)) {
                current_ = nullptr;
                droppedFrames_.fetch_add(total - done, std::memory_order_relaxed);
                // The position advances over dropped frames, so the next chunk starts where its
                // audio belongs.
                cursor_ += total - done;
                break;
            }
            current_->startFrame = cursor_;
        }
        const std::int64_t fill = current_->fill.load(std::memory_order_relaxed);
        // A block may straddle chunks: with 256 frames left and room for 100, 100 go here and the
        // next pass puts 156 in a new chunk.
        const std::int64_t n = std::min(total - done, chunkFrames - fill);
        const auto at = static_cast<std::size_t>(fill);
        const auto bytes = static_cast<std::size_t>(n) * sizeof(float);
        if (left) std::memcpy(current_->left.data() + at, left + done, bytes);
        else std::memset(current_->left.data() + at, 0, bytes);
        if (!isMono_) {
            if (right) std::memcpy(current_->right.data() + at, right + done, bytes);
            else std::memset(current_->right.data() + at, 0, bytes);
        }
        current_->fill.store(fill + n, std::memory_order_release);
        done += n;
        cursor_ += n;
        if (fill + n == chunkFrames) {
            // The ring has room for every issued chunk, so this cannot fail.
            full_.push(current_);
            // Once pushed, the chunk belongs to the controlling side and must not be touched here.
            current_ = nullptr;
        }
    }
    // Counts dropped frames too, so the finished length covers the gaps.
    recordedFrames_.store(cursor_, std::memory_order_release);
    busy_.store(false, std::memory_order_release);
}

std::filesystem::path AudioRecorder::recordingsDirectory() {
    std::filesystem::path folder = AppPaths::appSupportRoot() / "Recordings";
    std::error_code ignored;
    // A failure is not reported here; the path is returned either way.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::filesystem::path AudioRecorder::newRecordingURL(const std::optional<std::filesystem::path>& projectRoot) {
    std::filesystem::path folder;
    if (projectRoot) {
        folder = *projectRoot / "assets" / "recordings";
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    } else {
        folder = recordingsDirectory();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string stem = "rec_" + std::to_string(ms);
    std::filesystem::path url = folder / (stem + ".wav");
    std::error_code error;
    // Takes recorded in the same millisecond get a suffix: rec_5.wav, then rec_5-2.wav. If the
    // check itself fails, exists returns false and the loop ends with the current name.
    for (int n = 2; std::filesystem::exists(url, error); ++n) url = folder / (stem + "-" + std::to_string(n) + ".wav");
    return url;
}

}  // namespace qarn
