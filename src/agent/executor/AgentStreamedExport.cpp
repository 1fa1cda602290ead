#include "agent/executor/AgentStreamedExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent/executor/AgentExportSupport.h"
#include "agent/executor/AgentPlacementMark.h"
#include "agent/protocol/AgentAPIError.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/mix/TruePeakCeiling.h"
#include "foundation/PCMWAVWriter.h"
#include "platform/Files.h"
#include "platform/NetworkError.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

// Frames the writer handles at a time, and how many it writes before it asks the kernel to start
// putting them on the disk, so the sync at the end finds little left to do.
constexpr std::int64_t writeFrames = std::int64_t{1} << 14;
constexpr std::int64_t flushFrames = std::int64_t{1} << 17;
constexpr std::int64_t exportChannels = 2;
// What a WAV file's 32-bit sizes can describe.
constexpr std::int64_t wavSizeLimit = 0xFFFFFFFFll;

// Asks the kernel to start writing back once every flushFrames frames that `done` passed.
void startWriteBack(int fd, std::int64_t before, std::int64_t done) {
    if (done / flushFrames != before / flushFrames) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void readExportAt(int fd, void* data, std::size_t size, std::int64_t offset) {
    if (readAllAt(fd, data, size, static_cast<std::uint64_t>(offset))) return;
    if (errno == 0) throw std::runtime_error("the export's file ended early");
    throw std::system_error(errno, std::generic_category(), "read the export's file");
}

void writeExportAt(int fd, const void* data, std::size_t size, std::int64_t offset) {
    if (!writeAllAt(fd, data, size, static_cast<std::uint64_t>(offset)))
        throw std::system_error(errno, std::generic_category(), "write the export's file");
}

std::uint32_t riffField(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Where the data of a float WAV file begins, and its peak chunk's body (0 when it has none).
struct ExportFloatLayout {
    std::int64_t data = 0;
    std::int64_t peak = 0;
};

ExportFloatLayout exportFloatLayout(int fd) {
    std::uint8_t head[12];
    readExportAt(fd, head, sizeof head, 0);
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        throw std::runtime_error("the export's file is not a WAV file");
    ExportFloatLayout layout;
    for (std::int64_t at = 12; at < static_cast<std::int64_t>(PCMWAVWriter::floatHeaderSize) * 4;) {
        std::uint8_t chunk[8];
        readExportAt(fd, chunk, sizeof chunk, at);
        const std::int64_t size = riffField(chunk + 4);
        if (std::memcmp(chunk, "PEAK", 4) == 0) layout.peak = at + 8;
        if (std::memcmp(chunk, "data", 4) == 0) {
            layout.data = at + 8;
            return layout;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("the export's file has no data");
}

// The largest absolute sample of one channel and its frame, as the float writer finds them when it
// is handed the whole buffer at once: the first sample starts the search, a later one counts only
// when larger, and a search whose start is not a number finds nothing.
struct ExportChannelPeak {
    float value = 0;
    std::int64_t frame = 0;
    bool started = false;

    void see(float sample, std::int64_t at) {
        const float magnitude = std::fabs(sample);
        if (!started) {
            started = true;
            value = magnitude;
            frame = at;
        } else if (value < magnitude) {
            value = magnitude;
            frame = at;
        }
    }
    // What the peak chunk records: nothing found counts as silence at frame 0.
    bool found() const { return value > 0.0f; }
};

std::string exportBytesText(std::int64_t bytes) { return std::to_string(bytes) + " bytes"; }

struct ExportFreeSpaceQuery {
    std::function<std::optional<std::int64_t>(const fs::path&)> free;
    std::int64_t blockBytes = 1;
};

ExportFreeSpaceQuery& exportFreeSpaceQuery() {
    static ExportFreeSpaceQuery query;
    return query;
}

// What a folder's disk can still give an unprivileged writer, and the unit it gives it in.
struct ExportDiskSpace {
    std::int64_t freeBytes = 0;
    std::int64_t blockBytes = 1;
};

// The bytes a file of one byte takes in `folder`, found by giving an unnamed file one byte there:
// a disk may give files space in units larger than the one it counts in (ext4 with bigalloc counts
// 1 KiB blocks and gives 64 KiB clusters). Nothing where it cannot be found.
std::optional<std::uint64_t> fileAllocationUnit(const fs::path& folder) {
    const FileDescriptor probe(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (probe.fd < 0) return std::nullopt;
    if (::fallocate(probe.fd, 0, 0, 1) != 0 && ::pwrite(probe.fd, "", 1, 0) != 1) return std::nullopt;
    struct stat info {};
    if (::fstat(probe.fd, &info) != 0 || info.st_blocks <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::optional<ExportDiskSpace> exportFreeSpace(const fs::path& folder) {
    if (const ExportFreeSpaceQuery& query = exportFreeSpaceQuery(); query.free) {
        const std::optional<std::int64_t> free = query.free(folder);
        if (!free) return std::nullopt;
        return ExportDiskSpace{*free, query.blockBytes};
    }
    struct statvfs disk {};
    // A disk that counts no blocks at all (ramfs) does not know its free space either.
    if (::statvfs(folder.c_str(), &disk) != 0 || disk.f_blocks == 0) return std::nullopt;
    // f_frsize is the unit of the counts; some file systems leave it 0. A file takes whole units of
    // what the disk gives it, which may be larger.
    const std::uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
    const std::uint64_t given = std::max(unit, fileAllocationUnit(folder).value_or(0));
    ExportDiskSpace space;
    space.blockBytes = given == 0 || given > (std::uint64_t{1} << 30) ? 1 : static_cast<std::int64_t>(given);
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(disk.f_bavail), unit, &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        space.freeBytes = std::numeric_limits<std::int64_t>::max();
    else space.freeBytes = static_cast<std::int64_t>(bytes);
    return space;
}

// What a file of `bytes` bytes takes from a disk that gives space in blocks of `blockBytes`: its
// blocks, and, where the file system lists a file's blocks by 32-bit numbers beyond the twelve its
// own record holds, the blocks of those lists (single, double and triple, counted generously;
// file systems with extents need fewer). Every check of an export counts with this, so that one
// that passed the whole export's check never fails a later file's.
std::int64_t exportDiskFootprint(std::int64_t bytes, std::int64_t blockBytes) {
    if (bytes <= 0) return 0;
    if (blockBytes <= 1) return bytes;
    const std::int64_t blocks = bytes / blockBytes + (bytes % blockBytes != 0);
    const std::int64_t perList = std::max<std::int64_t>(blockBytes / 4, 1);
    const std::int64_t lists = blocks > 12 ? blocks / perList + blocks / perList / perList + 3 : 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(blocks + lists, blockBytes, &total)) return std::numeric_limits<std::int64_t>::max();
    return total;
}

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    std::int64_t total = 0;
    return __builtin_add_overflow(a, b, &total) ? std::numeric_limits<std::int64_t>::max() : total;
}

// The whole export's check and each file's, with one measure: the files of `frames` frames each,
// two of them under way at a time, less what the file under way already holds (`heldBytes`). A
// file is counted as placed: with its mark's chunk where the disk keeps the mark in the file, so
// that one that passed is never refused at its marking, after it rendered.
void refuseUnlessFits(const fs::path& folder, int bitDepth, const std::vector<std::int64_t>& frames, bool takesRange,
                      std::int64_t heldBytes) {
    const std::int64_t markBytes = placementMarkTakesAChunk(folder) ? placementMarkChunkBytes : 0;
    const auto placedBytes = [&](std::int64_t count) {
        return saturatedSum(exportFileBytes(bitDepth, count), markBytes);
    };
    for (const std::int64_t count : frames) {
        const std::int64_t bytes = placedBytes(count);
        if (bytes - 8 <= wavSizeLimit) continue;
        // A range, too, renders the whole song, and its level is set by the whole song's peak: a
        // lower rate or depth is what makes a file fit without costing the same render.
        throw AgentAPIError::fileTooLarge(
            "The export would be " + exportBytesText(bytes) +
                ", more than a WAV file can hold (4 GiB); use a lower sample rate or bit depth" +
                (takesRange ? " (a range of it fits too, but takes as long to render as the whole song)." : "."),
            wavSizeLimit);
    }
    const std::optional<ExportDiskSpace> disk = exportFreeSpace(folder);
    if (!disk) return;
    const auto footprint = [&](std::int64_t bytes) { return exportDiskFootprint(bytes, disk->blockBytes); };
    std::int64_t needed = 0;
    // Integer files are floats while written; two are under way at a time.
    std::int64_t largestExtra = 0;
    std::int64_t nextExtra = 0;
    for (const std::int64_t count : frames) {
        const std::int64_t placed = placedBytes(count);
        const std::int64_t bytes = footprint(placed);
        needed = saturatedSum(needed, bytes);
        const std::int64_t extra = footprint(std::max(exportDiskBytes(bitDepth, count), placed)) - bytes;
        if (extra > largestExtra) {
            nextExtra = largestExtra;
            largestExtra = extra;
        } else if (extra > nextExtra) {
            nextExtra = extra;
        }
    }
    needed = saturatedSum(needed, saturatedSum(largestExtra, nextExtra));
    if (needed != std::numeric_limits<std::int64_t>::max()) needed -= std::min(footprint(heldBytes), needed);
    if (disk->freeBytes < needed)
        throw AgentAPIError::ioFailure("Not enough free space: the export needs " + exportBytesText(needed) +
                                       " and its disk has " + exportBytesText(disk->freeBytes) + " free.");
}

}  // namespace

StreamedWAVExport::StreamedWAVExport(std::unique_ptr<StagedWAV> file, double sampleRate, int bitDepth,
                                     std::int64_t firstFrame, std::int64_t endFrame, CancellationToken cancellation)
    : file_(std::move(file)), fd_(file_->fd()), sampleRate_(sampleRate), bitDepth_(bitDepth), firstFrame_(firstFrame),
      endFrame_(endFrame),
      // Zeroed here, so the render thread never faults a page of them in.
      ringLeft_(static_cast<std::size_t>(ringFrames)), ringRight_(static_cast<std::size_t>(ringFrames)),
      interleaved_(static_cast<std::size_t>(exportChannels * writeFrames)),
      // Only a peak above the ceiling changes the file.
      truePeak_(TruePeakCeiling::ceilingLinear), cancellation_(std::move(cancellation)) {}

std::shared_ptr<StreamedWAVExport> StreamedWAVExport::start(const fs::path& destination, double sampleRate,
                                                            int bitDepth, std::int64_t firstFrame,
                                                            std::int64_t endFrame,
                                                            const CancellationToken& cancellation, bool takesRange) {
    if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32)
        throw std::invalid_argument("bit depth " + std::to_string(bitDepth));
    firstFrame = std::max<std::int64_t>(firstFrame, 0);
    std::shared_ptr<StreamedWAVExport> made(new StreamedWAVExport(StagedWAV::create(destination), sampleRate, bitDepth,
                                                                  firstFrame, endFrame, cancellation));
    made->takesRange_ = takesRange;
    // Integer files are written once the ceiling is known; their format is refused here all the same.
    if (bitDepth == 32) made->stream_ = std::make_unique<WAVFileStream>(made->fd_, sampleRate, 2, bitDepth);
    else WAVFileStream(made->fd_, sampleRate, 2, bitDepth);
    StreamedWAVExport* raw = made.get();
    made->writer_ = Thread("export-writer", [raw] { raw->write(); });
    made->cancelled_ = cancellation.onCancel([raw] {
        raw->abandoned_.store(true, std::memory_order_release);
        raw->wake();
    });
    return made;
}

StreamedWAVExport::~StreamedWAVExport() {
    cancelled_.remove();
    if (writer_.joinable()) {
        abandoned_.store(true, std::memory_order_release);
        wake();
        writer_.join();
    }
}

std::int64_t exportFileBytes(int bitDepth, std::int64_t frames) {
    const std::int64_t header = bitDepth == 32 ? static_cast<std::int64_t>(PCMWAVWriter::floatHeaderSize)
                                               : static_cast<std::int64_t>(PCMWAVWriter::integerHeaderSize);
    const std::int64_t frameBytes = exportChannels * (bitDepth / 8);
    if (frames > (std::numeric_limits<std::int64_t>::max() - header) / frameBytes)
        return std::numeric_limits<std::int64_t>::max();
    return header + frames * frameBytes;
}

std::int64_t exportDiskBytes(int bitDepth, std::int64_t frames) {
    if (bitDepth == 32) return exportFileBytes(bitDepth, frames);
    const std::int64_t floats = frames > std::numeric_limits<std::int64_t>::max() / (exportChannels * 4)
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : frames * exportChannels * 4;
    return std::max(floats, exportFileBytes(bitDepth, frames));
}

std::int64_t StreamedWAVExport::fileBytes(std::int64_t frames) const { return exportFileBytes(bitDepth_, frames); }

std::int64_t StreamedWAVExport::diskBytes(std::int64_t frames) const { return exportDiskBytes(bitDepth_, frames); }

void StreamedWAVExport::begin(std::int64_t renderedFrames) {
    const std::int64_t frames = std::min(endFrame_, renderedFrames) - firstFrame_;
    // A range that keeps no frame of the render.
    if (frames <= 0) throw MixdownRendererError::noContent();
    // The file holds its header already (32 bits): that part of it needs no more room.
    struct stat held {};
    const std::int64_t heldBytes = ::fstat(fd_, &held) == 0 ? static_cast<std::int64_t>(held.st_size) : 0;
    const fs::path& destination = file_->destination();
    refuseUnlessFits(destination.has_parent_path() ? destination.parent_path() : fs::path("."), bitDepth_, {frames},
                     takesRange_, heldBytes);
    total_.store(renderedFrames, std::memory_order_release);
    wake();
}

void refuseUnlessExportFits(const fs::path& folder, int bitDepth, const std::vector<std::int64_t>& frames,
                            bool takesRange) {
    refuseUnlessFits(folder, bitDepth, frames, takesRange, 0);
}

void StreamedWAVExport::wake() noexcept {
    wakes_.fetch_add(1, std::memory_order_release);
    wakes_.notify_one();
}

void StreamedWAVExport::push(const float* left, const float* right, std::int64_t frames) noexcept {
    const std::int64_t total = total_.load(std::memory_order_relaxed);
    while (frames > 0) {
        const std::uint32_t seen = progress_.load(std::memory_order_acquire);
        // A writer that stopped takes nothing more: the export has failed or was given up on.
        if (stopped_.load(std::memory_order_acquire)) return;
        const std::int64_t head = pushed_.load(std::memory_order_relaxed);
        const std::int64_t room = ringFrames - (head - consumed_.load(std::memory_order_acquire));
        if (room <= 0) {
            progress_.wait(seen, std::memory_order_acquire);
            continue;
        }
        const std::int64_t count = std::min(frames, room);
        const std::int64_t at = head & (ringFrames - 1);
        const std::int64_t first = std::min(count, ringFrames - at);
        std::memcpy(ringLeft_.data() + at, left, static_cast<std::size_t>(first) * sizeof(float));
        std::memcpy(ringRight_.data() + at, right, static_cast<std::size_t>(first) * sizeof(float));
        std::memcpy(ringLeft_.data(), left + first, static_cast<std::size_t>(count - first) * sizeof(float));
        std::memcpy(ringRight_.data(), right + first, static_cast<std::size_t>(count - first) * sizeof(float));
        pushed_.store(head + count, std::memory_order_release);
        if (head + count - notified_ >= wakeFrames || head + count >= total) {
            notified_ = head + count;
            wake();
        }
        left += count;
        right += count;
        frames -= count;
    }
}

void StreamedWAVExport::throwIfAbandoned() const {
    if (abandoned_.load(std::memory_order_acquire)) throw CancelledError();
}

void StreamedWAVExport::take(std::int64_t at, std::int64_t frames) {
    const std::int64_t slot = at & (ringFrames - 1);
    // Across the ring's end, in two parts.
    if (slot + frames > ringFrames) {
        const std::int64_t first = ringFrames - slot;
        take(at, first);
        take(at + first, frames - first);
        return;
    }
    const float* left = ringLeft_.data() + slot;
    const float* right = ringRight_.data() + slot;
    // The ceiling is the whole render's, the range's frames or not.
    truePeak_.push(left, right, frames);
    const std::int64_t from = std::max(at, firstFrame_);
    const std::int64_t to = std::min({at + frames, endFrame_, total_.load(std::memory_order_acquire)});
    if (from >= to) return;
    const std::int64_t n = to - from;
    for (std::int64_t i = 0; i < n; ++i) {
        interleaved_[static_cast<std::size_t>(2 * i)] = left[from - at + i];
        interleaved_[static_cast<std::size_t>(2 * i + 1)] = right[from - at + i];
    }
    if (stream_) {
        stream_->append(interleaved_.data(), static_cast<std::size_t>(n));
    } else {
        writeExportAt(fd_, interleaved_.data(), static_cast<std::size_t>(exportChannels * n) * sizeof(float),
                      written_ * exportChannels * static_cast<std::int64_t>(sizeof(float)));
    }
    written_ += n;
    startWriteBack(fd_, written_ - n, written_);
}

void StreamedWAVExport::finishFile() {
    const float gain = TruePeakCeiling::gain(truePeak_.finish());
    const std::int64_t frames = written_;
    if (stream_) {
        stream_->finish();
        const bool matches = stream_->matchesWholeWrite();
        stream_.reset();
        if (gain != 1.0f || !matches) {
            // In place: the samples scaled, and the peak chunk as the writer makes it from the
            // whole scaled buffer.
            const ExportFloatLayout layout = exportFloatLayout(fd_);
            ExportChannelPeak peaks[exportChannels];
            for (std::int64_t done = 0; done < frames;) {
                throwIfAbandoned();
                const std::int64_t n = std::min(writeFrames, frames - done);
                const std::size_t count = static_cast<std::size_t>(exportChannels * n);
                const std::int64_t offset = layout.data +
                                            done * exportChannels * static_cast<std::int64_t>(sizeof(float));
                readExportAt(fd_, interleaved_.data(), count * sizeof(float), offset);
                if (gain != 1.0f)
                    for (std::size_t i = 0; i < count; ++i) interleaved_[i] *= gain;
                for (std::int64_t i = 0; i < n; ++i)
                    for (std::int64_t c = 0; c < exportChannels; ++c)
                        peaks[c].see(interleaved_[static_cast<std::size_t>(i * exportChannels + c)], done + i);
                if (gain != 1.0f) writeExportAt(fd_, interleaved_.data(), count * sizeof(float), offset);
                done += n;
                startWriteBack(fd_, done - n, done);
            }
            if (layout.peak > 0) {
                for (std::int64_t c = 0; c < exportChannels; ++c) {
                    const float value = peaks[c].found() ? peaks[c].value : 0.0f;
                    const auto frame = static_cast<std::uint32_t>(peaks[c].found() ? peaks[c].frame : 0);
                    std::uint8_t entry[8];
                    std::memcpy(entry, &value, 4);
                    for (int b = 0; b < 4; ++b) entry[4 + b] = static_cast<std::uint8_t>(frame >> (8 * b));
                    writeExportAt(fd_, entry, sizeof entry, layout.peak + 8 + 8 * c);
                }
            }
        }
    } else {
        // The floats become integers front to back in the same file: a piece is read whole before
        // its integers, which take at most three quarters of its bytes, are written over it.
        WAVFileStream integers(fd_, sampleRate_, 2, bitDepth_);
        for (std::int64_t done = 0; done < frames;) {
            throwIfAbandoned();
            const std::int64_t n = std::min(writeFrames, frames - done);
            const std::size_t count = static_cast<std::size_t>(exportChannels * n);
            readExportAt(fd_, interleaved_.data(), count * sizeof(float),
                         done * exportChannels * static_cast<std::int64_t>(sizeof(float)));
            if (gain != 1.0f)
                for (std::size_t i = 0; i < count; ++i) interleaved_[i] *= gain;
            integers.append(interleaved_.data(), static_cast<std::size_t>(n));
            done += n;
            startWriteBack(fd_, done - n, done);
        }
        integers.finish();
        if (::ftruncate(fd_, static_cast<off_t>(fileBytes(frames))) != 0)
            throw std::system_error(errno, std::generic_category(), "truncate the export's file");
    }
    throwIfAbandoned();
    if (fsyncRetrying(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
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
    try {
        std::int64_t done = 0;
        for (;;) {
            const std::uint32_t seen = wakes_.load(std::memory_order_acquire);
            throwIfAbandoned();
            // Read before the count: once the render has ended, the count is final.
            const bool ended = ended_.load(std::memory_order_acquire);
            const std::int64_t available = pushed_.load(std::memory_order_acquire) - done;
            if (available > 0) {
                const std::int64_t n = std::min(available, writeFrames);
                take(done, n);
                done += n;
                consumed_.store(done, std::memory_order_release);
                progress_.fetch_add(1, std::memory_order_release);
                progress_.notify_all();
                continue;
            }
            if (ended || done >= total_.load(std::memory_order_acquire)) break;
            wakes_.wait(seen, std::memory_order_acquire);
        }
        if (done != total_.load(std::memory_order_acquire))
            throw std::runtime_error("the render ended before its last frame reached the file");
        callFinalWriteHook(file_->destination(), cancellation_);
        throwIfAbandoned();
        finishFile();
        finished_ = true;
    } catch (...) {
        failure_ = std::current_exception();
    }
}

std::unique_ptr<StagedWAV> StreamedWAVExport::complete() {
    ended_.store(true, std::memory_order_release);
    wake();
    if (writer_.joinable()) writer_.join();
    if (cancellation_.isCancelled() || abandoned_.load(std::memory_order_acquire)) throw CancelledError();
    if (failure_) std::rethrow_exception(failure_);
    if (!finished_ || !file_) throw std::runtime_error("the export's file is incomplete");
    return std::move(file_);
}

void StreamedWAVExport::awaitWritten(std::int64_t frames) {
    for (;;) {
        const std::uint32_t seen = progress_.load(std::memory_order_acquire);
        if (consumed_.load(std::memory_order_acquire) >= frames || stopped_.load(std::memory_order_acquire)) return;
        progress_.wait(seen, std::memory_order_acquire);
    }
}

FreeSpaceForTesting::FreeSpaceForTesting(std::function<std::optional<std::int64_t>(const fs::path&)> query,
                                         std::int64_t blockBytes) {
    exportFreeSpaceQuery() = {std::move(query), blockBytes};
}

FreeSpaceForTesting::~FreeSpaceForTesting() { exportFreeSpaceQuery() = {}; }

}  // namespace qarn::agent_export_detail
