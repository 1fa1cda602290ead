#include "agent/executor/AgentStreamedExport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "agent/executor/AgentExportSupport.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

// Frames the writer encodes at a time, and how many it writes before it asks the kernel to start
// putting them on the disk, so the sync at the end finds little left to do.
constexpr std::int64_t writeFrames = std::int64_t{1} << 14;
constexpr std::int64_t flushFrames = std::int64_t{1} << 17;

}  // namespace

StreamedWAVExport::StreamedWAVExport(fs::path destination, int fd, std::int64_t firstFrame, std::int64_t endFrame,
                                     CancellationToken cancellation)
    : destination_(std::move(destination)), fd_(fd), firstFrame_(firstFrame), endFrame_(endFrame),
      // Zeroed here, so the render thread never faults a page of them in.
      ringLeft_(static_cast<std::size_t>(ringFrames)), ringRight_(static_cast<std::size_t>(ringFrames)),
      interleaved_(static_cast<std::size_t>(2 * writeFrames)), cancellation_(std::move(cancellation)) {}

std::shared_ptr<StreamedWAVExport> StreamedWAVExport::start(const fs::path& destination, double sampleRate,
                                                            int bitDepth, std::int64_t firstFrame,
                                                            std::int64_t endFrame,
                                                            const CancellationToken& cancellation) {
    if (!(firstFrame >= 0 && firstFrame < endFrame)) return nullptr;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // Unnamed until it is complete: nothing of a failed export stays in the folder.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::shared_ptr<StreamedWAVExport> made;
    try {
        made.reset(new StreamedWAVExport(destination, fd, firstFrame, endFrame, cancellation));
    } catch (...) {
        ::close(fd);
        return nullptr;
    }
    try {
        made->stream_ = std::make_unique<WAVFileStream>(fd, sampleRate, 2, bitDepth);
        StreamedWAVExport* raw = made.get();
        made->writer_ = Thread("export-writer", [raw] { raw->write(); });
        made->cancelled_ = cancellation.onCancel([raw] {
            raw->abandoned_.store(true, std::memory_order_release);
            raw->wake();
        });
    } catch (...) {
        return nullptr;
    }
    return made;
}

StreamedWAVExport::~StreamedWAVExport() {
    cancelled_.remove();
    if (writer_.joinable()) {
        abandoned_.store(true, std::memory_order_release);
        wake();
        writer_.join();
    }
    stream_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void StreamedWAVExport::wake() noexcept {
    wakes_.fetch_add(1, std::memory_order_release);
    wakes_.notify_one();
}

void StreamedWAVExport::push(const float* left, const float* right, std::int64_t frames) noexcept {
    const std::int64_t start = position_.load(std::memory_order_relaxed);
    position_.store(start + frames, std::memory_order_relaxed);
    if (overflowed_.load(std::memory_order_relaxed)) return;
    const std::int64_t from = std::max(start, firstFrame_);
    const std::int64_t to = std::min(start + frames, endFrame_);
    if (from >= to) return;
    const std::int64_t count = to - from;
    const std::int64_t head = pushed_.load(std::memory_order_relaxed);
    if (head + count - consumed_.load(std::memory_order_acquire) > ringFrames) {
        overflowed_.store(true, std::memory_order_release);
        wake();
        return;
    }
    const std::int64_t offset = from - start;
    const std::int64_t at = head & (ringFrames - 1);
    const std::int64_t first = std::min(count, ringFrames - at);
    std::memcpy(ringLeft_.data() + at, left + offset, static_cast<std::size_t>(first) * sizeof(float));
    std::memcpy(ringRight_.data() + at, right + offset, static_cast<std::size_t>(first) * sizeof(float));
    std::memcpy(ringLeft_.data(), left + offset + first, static_cast<std::size_t>(count - first) * sizeof(float));
    std::memcpy(ringRight_.data(), right + offset + first, static_cast<std::size_t>(count - first) * sizeof(float));
    pushed_.store(head + count, std::memory_order_release);
    const std::int64_t last = std::min(endFrame_, expectedLength_.load(std::memory_order_relaxed)) - firstFrame_;
    if (head + count - notified_ >= wakeFrames || head + count >= last) {
        notified_ = head + count;
        wake();
    }
}

void StreamedWAVExport::expectLength(std::int64_t renderedFrames) noexcept {
    expectedLength_.store(renderedFrames, std::memory_order_release);
    wake();
}

void StreamedWAVExport::write() {
    struct Stop {
        StreamedWAVExport& stream;
        ~Stop() {
            stream.stopped_.store(true, std::memory_order_release);
            stream.progress_.fetch_add(1, std::memory_order_release);
            stream.progress_.notify_all();
        }
    } stop{*this};
    std::int64_t done = 0;
    std::int64_t unflushed = 0;
    try {
        for (;;) {
            const std::uint32_t seen = wakes_.load(std::memory_order_acquire);
            if (abandoned_.load(std::memory_order_acquire) || overflowed_.load(std::memory_order_acquire)) return;
            // Read before the count: once the render has ended, the count is final.
            const bool ended = ended_.load(std::memory_order_acquire);
            const std::int64_t available = pushed_.load(std::memory_order_acquire) - done;
            // With the render's length told, the file is complete once it holds the window's last
            // frame: it is checked against the length the render ends with all the same.
            const std::int64_t wanted = std::min(endFrame_, expectedLength_.load(std::memory_order_acquire)) -
                                        firstFrame_ - done;
            if (available > 0 && wanted > 0) {
                const std::int64_t n = std::min({available, wanted, writeFrames});
                for (std::int64_t i = 0; i < n; ++i) {
                    const std::size_t at = static_cast<std::size_t>((done + i) & (ringFrames - 1));
                    interleaved_[static_cast<std::size_t>(2 * i)] = ringLeft_[at];
                    interleaved_[static_cast<std::size_t>(2 * i + 1)] = ringRight_[at];
                }
                done += n;
                consumed_.store(done, std::memory_order_release);
                progress_.fetch_add(1, std::memory_order_release);
                progress_.notify_all();
                stream_->append(interleaved_.data(), static_cast<std::size_t>(n));
                unflushed += n;
                if (unflushed >= flushFrames) {
                    unflushed = 0;
                    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
                }
                continue;
            }
            if (ended || wanted <= 0) break;
            wakes_.wait(seen, std::memory_order_acquire);
        }
        callFinalWriteHook(destination_, cancellation_);
        if (abandoned_.load(std::memory_order_acquire)) return;
        stream_->finish();
        if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        finished_ = true;
    } catch (...) {
        failed_ = true;
    }
}

std::unique_ptr<StagedWAV> StreamedWAVExport::complete(std::int64_t renderedFrames) {
    ended_.store(true, std::memory_order_release);
    wake();
    writer_.join();
    if (!finished_ || failed_ || overflowed_.load(std::memory_order_acquire)) return nullptr;
    if (position_.load(std::memory_order_relaxed) != renderedFrames) return nullptr;
    const std::int64_t expected = std::min(endFrame_, renderedFrames) - firstFrame_;
    if (!(expected > 0) || stream_->frames() != static_cast<std::uint64_t>(expected)) return nullptr;
    if (!stream_->matchesWholeWrite()) return nullptr;
    stream_.reset();
    auto staged = std::make_unique<StagedWAV>(fd_, destination_);
    fd_ = -1;
    return staged;
}

void StreamedWAVExport::awaitWritten(std::int64_t frames) {
    for (;;) {
        const std::uint32_t seen = progress_.load(std::memory_order_acquire);
        if (consumed_.load(std::memory_order_acquire) >= frames || stopped_.load(std::memory_order_acquire)) return;
        progress_.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace qarn::agent_export_detail
