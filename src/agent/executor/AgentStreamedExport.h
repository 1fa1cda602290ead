#pragma once
// An export's WAV file written while the render runs, in memory that does not grow with the song.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "agent/executor/AgentStagedWAV.h"
#include "audio/mix/TruePeakStream.h"
#include "foundation/WAVFileStream.h"
#include "platform/CancellationToken.h"
#include "platform/Thread.h"

namespace qarn::agent_export_detail {

// The render thread hands every finished piece of the mix to `push`, which copies it into a ring
// and wakes the writer thread. The writer measures the true peak of the whole render and writes
// the frames of the window to a file of the destination's folder that has no name yet: 32-bit
// files as they will stay, 16 and 24-bit ones as floats first. Once the render's last frame is in,
// a second pass over the file on disk, piece by piece, applies the export ceiling's gain and turns
// floats into integers in place, so the file holds what the whole-buffer writer would have written
// from the finished mix. `push` takes no lock and allocates nothing; it waits for the writer only
// when the writer is a whole ring behind. Once the request's token is cancelled the writer stops,
// before the next piece.
class StreamedWAVExport {
public:
    // Frames the ring holds, and how many arrive between two wakes of the writer (the render's last
    // frame wakes it too).
    static constexpr std::int64_t ringFrames = std::int64_t{1} << 16;
    static constexpr std::int64_t wakeFrames = std::int64_t{1} << 14;

    // Main thread. The frames [firstFrame, endFrame) of the render go to the file; `takesRange`:
    // whether the method exporting it takes a range, which a refusal of its size may advise.
    // Throws what making the file, the format or the writer's thread throws.
    static std::shared_ptr<StreamedWAVExport> start(const std::filesystem::path& destination, double sampleRate,
                                                    int bitDepth, std::int64_t firstFrame, std::int64_t endFrame,
                                                    const CancellationToken& cancellation, bool takesRange = true);
    ~StreamedWAVExport();
    StreamedWAVExport(const StreamedWAVExport&) = delete;
    StreamedWAVExport& operator=(const StreamedWAVExport&) = delete;

    // Bytes of the finished file holding `frames` frames, and the most the export occupies on its
    // disk while it writes them (integer files are floats first).
    std::int64_t fileBytes(std::int64_t frames) const;
    std::int64_t diskBytes(std::int64_t frames) const;

    // Render thread, before the first piece: the render will have `renderedFrames` frames. Throws,
    // and so ends the render before it starts: MixdownRendererError::noContent when the window
    // holds none of them; AgentAPIError when the file would be too large for a WAV file or for the
    // free space of its disk.
    void begin(std::int64_t renderedFrames);

    // Render thread: the next `frames` frames of the render.
    void push(const float* left, const float* right, std::int64_t frames) noexcept;

    // Not on the main loop, once the render has ended: waits for the writer. The complete file,
    // synced. Throws CancelledError once the token is cancelled, and the write's failure.
    std::unique_ptr<StagedWAV> complete();

    // Tests: waits until the writer has taken `frames` frames out of the ring, or stopped.
    void awaitWritten(std::int64_t frames);

private:
    StreamedWAVExport(std::unique_ptr<StagedWAV> file, double sampleRate, int bitDepth, std::int64_t firstFrame,
                      std::int64_t endFrame, CancellationToken cancellation);
    void write();
    void take(std::int64_t at, std::int64_t frames);
    void finishFile();
    void wake() noexcept;
    void throwIfAbandoned() const;

    std::unique_ptr<StagedWAV> file_;
    int fd_;
    double sampleRate_;
    int bitDepth_;
    std::int64_t firstFrame_;
    std::int64_t endFrame_;
    bool takesRange_ = true;
    std::unique_ptr<WAVFileStream> stream_;  // 32 bits
    std::vector<float> ringLeft_;
    std::vector<float> ringRight_;
    std::vector<float> interleaved_;
    TruePeakStream truePeak_;

    // Render thread only.
    std::int64_t notified_ = 0;
    // The render's length, once told.
    std::atomic<std::int64_t> total_{std::numeric_limits<std::int64_t>::max()};
    // Frames put into the ring, and taken out of it.
    std::atomic<std::int64_t> pushed_{0};
    std::atomic<std::int64_t> consumed_{0};
    std::atomic<std::uint32_t> wakes_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> abandoned_{false};
    // Counts the writer's pieces, and its end.
    std::atomic<std::uint32_t> progress_{0};
    std::atomic<bool> stopped_{false};
    // Writer thread until it has been joined.
    std::int64_t written_ = 0;
    std::exception_ptr failure_;
    bool finished_ = false;
    CancellationToken cancellation_;
    Thread writer_;
    // Declared last, so it is gone before anything it touches.
    CancellationToken::Registration cancelled_;
};

// Bytes of a finished export file of `frames` stereo frames at `bitDepth`, and the most it
// occupies on its disk while written (integer files are floats first).
std::int64_t exportFileBytes(int bitDepth, std::int64_t frames);
std::int64_t exportDiskBytes(int bitDepth, std::int64_t frames);

// Refuses, before anything is rendered, an export of files of `frames` frames each into `folder`
// that a WAV file or the free space of the folder's disk cannot hold (every file of it staying
// until all are placed, each taking whole blocks of that disk): AgentAPIError file_too_large or
// io_failure, naming the sizes. `takesRange`: whether the method takes a range, which the advice
// of a file_too_large refusal may then name.
void refuseUnlessExportFits(const std::filesystem::path& folder, int bitDepth, const std::vector<std::int64_t>& frames,
                            bool takesRange);

// Tests: the free space of the folder given, in place of the file system's, on a disk of blocks of
// `blockBytes` (1: one that counts bytes), while this lives (however the test ends); nothing means
// unknown.
class FreeSpaceForTesting {
public:
    explicit FreeSpaceForTesting(std::function<std::optional<std::int64_t>(const std::filesystem::path&)> query,
                                 std::int64_t blockBytes = 1);
    ~FreeSpaceForTesting();
    FreeSpaceForTesting(const FreeSpaceForTesting&) = delete;
    FreeSpaceForTesting& operator=(const FreeSpaceForTesting&) = delete;
};

}  // namespace qarn::agent_export_detail
