#pragma once
// An export's WAV file written while the render runs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "agent/executor/AgentStagedWAV.h"
#include "foundation/WAVFileStream.h"
#include "platform/CancellationToken.h"
#include "platform/Thread.h"

namespace qarn::agent_export_detail {

// The render thread hands every finished piece of the mix to `push`, which copies it into a ring
// and wakes the writer thread; the writer encodes it and writes it to an unnamed file in the
// destination's folder, so a render or a write that fails leaves nothing behind. `push` takes no
// lock, allocates nothing and never waits: when the writer falls a whole ring behind, the stream
// is dropped and the export writes the finished buffer as it did before streams. Once the request's
// token is cancelled the writer stops, before the next piece.
class StreamedWAVExport {
public:
    // Frames the ring holds, and how many arrive between two wakes of the writer (the window's last
    // frame wakes it too).
    static constexpr std::int64_t ringFrames = std::int64_t{1} << 19;
    static constexpr std::int64_t wakeFrames = std::int64_t{1} << 14;

    // Main thread. The frames [firstFrame, endFrame) of the render go to the file. Nothing when
    // the folder cannot hold an unnamed file, the format is refused or the writer cannot start.
    static std::shared_ptr<StreamedWAVExport> start(const std::filesystem::path& destination, double sampleRate,
                                                    int bitDepth, std::int64_t firstFrame, std::int64_t endFrame,
                                                    const CancellationToken& cancellation);
    ~StreamedWAVExport();
    StreamedWAVExport(const StreamedWAVExport&) = delete;
    StreamedWAVExport& operator=(const StreamedWAVExport&) = delete;

    // Render thread: the next `frames` frames of the render.
    void push(const float* left, const float* right, std::int64_t frames) noexcept;

    // Render thread: the length the render will have. The writer then completes the file as soon
    // as it holds the window's last frame, while the render still measures its output.
    void expectLength(std::int64_t renderedFrames) noexcept;

    // Not on the main loop, once the render has ended with `renderedFrames` frames: waits for the
    // writer. The file when it holds exactly the window's frames of that render, as the
    // whole-buffer writer would have written them, and has reached the disk; else nothing.
    std::unique_ptr<StagedWAV> complete(std::int64_t renderedFrames);

    // Tests: waits until the writer has taken `frames` window frames out of the ring, or stopped.
    void awaitWritten(std::int64_t frames);

private:
    StreamedWAVExport(std::filesystem::path destination, int fd, std::int64_t firstFrame, std::int64_t endFrame,
                      CancellationToken cancellation);
    void write();
    void wake() noexcept;

    std::filesystem::path destination_;
    int fd_;
    std::int64_t firstFrame_;
    std::int64_t endFrame_;
    std::unique_ptr<WAVFileStream> stream_;
    std::vector<float> ringLeft_;
    std::vector<float> ringRight_;
    std::vector<float> interleaved_;

    // Render thread only.
    std::int64_t notified_ = 0;
    // Frames the render has handed over, in or out of the window.
    std::atomic<std::int64_t> position_{0};
    // Window frames put into the ring, and taken out of it.
    std::atomic<std::int64_t> pushed_{0};
    std::atomic<std::int64_t> consumed_{0};
    std::atomic<std::uint32_t> wakes_{0};
    std::atomic<std::int64_t> expectedLength_{std::numeric_limits<std::int64_t>::max()};
    std::atomic<bool> overflowed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> abandoned_{false};
    // Counts the writer's pieces, and its end.
    std::atomic<std::uint32_t> progress_{0};
    std::atomic<bool> stopped_{false};
    // Writer thread until it has been joined.
    bool failed_ = false;
    bool finished_ = false;
    CancellationToken cancellation_;
    Thread writer_;
    // Declared last, so it is gone before anything it touches.
    CancellationToken::Registration cancelled_;
};

}  // namespace qarn::agent_export_detail
