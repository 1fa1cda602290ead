#pragma once
// The ways into the offline renderer. Every render runs on a named thread of its own, made for the
// render and joined before the result is handed back, with its own worker pool: the effect engine
// marks a thread that has processed a chain as an audio thread for life, so no thread that renders
// is ever reused for control calls, and the shared worker pool never processes a chain.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/mix/MixdownRequest.h"
#include "audio/mix/MixdownResult.h"
#include "audio/mix/MixdownStatistics.h"
#include "platform/CancellationToken.h"

namespace qarn {

class ExternalInstrumentBackend;

namespace MixdownRenderer {

inline constexpr std::int64_t ceilingChunkSamples = MixdownStatistics::ceilingChunkSamples;

// (track identifier, left, right, frames); the buffers are valid during the call only.
using TrackSink =
    std::function<void(const std::string& trackID, const float* left, const float* right, std::int64_t frames)>;
using MixSink = std::function<void(const float* left, const float* right, std::int64_t frames)>;
using Progress = std::function<void(double fraction)>;

// A render's stop request, raised from any thread and read by the render before every block
// (an atomic flag: the render thread takes no lock).
class AbortFlag {
public:
    void raise() noexcept { flag_.store(true, std::memory_order_release); }
    bool isRaised() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

// The class of service an asynchronous render asks for. Each render has a thread of its own, so
// the class names its purpose and changes no scheduling.
enum class RenderPriority { userInitiated, utility, background };

// True unless QARN_MIX_PARALLEL is exactly "0" when first read; writes replace it.
bool parallelRenderEnabled();
void setParallelRenderEnabled(bool enabled);
// The next read takes the environment again.
void resetParallelRenderForTesting();

// Tests and benchmarks: this many workers whatever the machine reports (still no more than the
// entries; fewer than 2 means no pool); nothing restores the rule of the active cores.
void setWorkerCountForTesting(std::optional<std::int64_t> workers);

// A success carries the result; a failure the error as thrown (MixdownRendererError,
// CancelledError or another).
using Outcome = std::variant<MixdownResult, std::exception_ptr>;
using Completion = std::function<void(Outcome)>;

// Blocking: the caller waits while the render runs on its own thread. Throws what the render
// failed with.
MixdownResult render(const MixdownRequest& request);
MixdownResult renderPerTrack(const MixdownRequest& request, TrackSink perTrack, Progress progress = {});

// Main thread. Prepares the render, starts its thread and returns; `completion` runs once on the
// main loop. Cancelling `token` (before or during the render) ends it with CancelledError.
// `progress` and the sinks are called on the render's thread.
void renderAsync(const MixdownRequest& request, RenderPriority priority, Progress progress, Completion completion,
                 CancellationToken token = {});
// With `tracksOnly` only the sinks hear the render: the result has two empty planes and the
// figures of silence, and the master output is neither kept nor measured.
void renderPerTrackAsync(const MixdownRequest& request, RenderPriority priority,
                         std::optional<std::int64_t> totalFramesOverride, std::optional<float> ceilingTruePeakHint,
                         TrackSink perTrack, MixSink mixSink, Progress progress, Completion completion,
                         CancellationToken token = {}, bool tracksOnly = false);

// Main thread. The master output goes to `mixSink` only, block by block, as the render's file
// would hold it before the ceiling (the master chain's latency compensated): nothing of it is
// kept or measured, so the render holds no more of the song than a block. `onLength` hears the
// render's length on the render's thread before the first block; what it throws ends the render
// with that failure. The result carries two empty planes and the figures of silence.
void renderStreamedAsync(const MixdownRequest& request, std::function<void(std::int64_t totalFrames)> onLength,
                         MixSink mixSink, Completion completion, CancellationToken token = {});

// Makes a plug-in instrument of the render's own for every "ext:" track, at the render's rate and
// in the state the track plays now (or its stored state); a track whose plug-in cannot be made is
// logged and left to the SFZ fallback. Main thread; never fails.
std::map<std::string, std::shared_ptr<ExternalInstrumentBackend>> prefetchExtInstruments(const MixdownRequest& request,
                                                                                         double sampleRate);

// Frames of the request's content plus its tail: 0 without content, and 0 when the length is not
// representable (a rate that is not finite and positive, or more frames than a render can hold).
std::int64_t contentTotalFrames(const MixdownRequest& request);

// Writes the result's buffer as a WAV file; throws the writer's error.
void write(const MixdownResult& result, const std::filesystem::path& url, int bitDepth);

}  // namespace MixdownRenderer

}  // namespace qarn
