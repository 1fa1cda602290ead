#pragma once
// The single engine behind every offline entry point: one request and its prepared effects to a
// stereo mix, block by block through the live mixing machinery, then measured and held under the
// export ceiling. Runs synchronously on the calling thread, which must be a thread made for this
// render: that thread processes chains, so the effect engine refuses its control calls afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/mix/MixdownEffects.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRequest.h"
#include "audio/mix/MixdownResult.h"
#include "platform/EventLoop.h"
#include "platform/RetireQueue.h"

namespace qarn::MixdownRenderer {

struct EngineArguments {
    Progress progress;
    TrackSink perTrack;
    MixSink mixSink;
    std::shared_ptr<AbortFlag> abort;
    std::optional<std::int64_t> totalFramesOverride;
    std::optional<float> ceilingTruePeakHint;
    // Only the sinks are wanted: no master output is kept, measured or ceiled.
    bool tracksOnly = false;
    // Hears the render's length once it is known, before anything is kept or rendered; what it
    // throws ends the render with that failure.
    std::function<void(std::int64_t totalFrames)> onLength;
};

// What a run creates and leaves to be released after its threads have ended, on a thread that
// never processed a chain (the sources hold the processors, whose chains die with them). Objects
// the run retires are held by its own queue, whose loop never runs: they go with this state.
class RunState {
public:
    RunState() = default;
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
    ~RunState() { keep.clear(); }

    EventLoop retireLoop;
    RetireQueue retireQueue{retireLoop};
    std::vector<std::shared_ptr<const void>> keep;
};

// Throws MixdownRendererError::renderFailed when the request's rate, block size or the override
// cannot describe a render.
void checkRequest(const MixdownRequest& request, std::optional<std::int64_t> totalFramesOverride);

// Throws MixdownRendererError (noContent, renderFailed, bufferAllocationFailed), CancelledError when
// the abort flag was raised, or what set-up failed with.
MixdownResult runEngine(const std::shared_ptr<const MixdownRequest>& request,
                        const std::shared_ptr<const PreparedEffects>& effects, const EngineArguments& arguments,
                        RunState& run);

// The worker count of a render with `entries` entries: none below 2.
std::int64_t workerCountFor(std::int64_t entries);

}  // namespace qarn::MixdownRenderer
