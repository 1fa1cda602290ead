#pragma once
// Display analysis turns a render request into time-frequency matrices of the whole mix and of
// each track, for the spectrogram views and for masking analysis. This part holds the records
// the render paths hand each other and the full and solo-track render paths, which run off the
// main thread (in a flight's worker) and keep what they make in the matrix cache.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/TimeFrequencyMatrix.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/IndexRange.h"
#include "analysis/display/PeakLedger.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRequest.h"
#include "audio/mix/MixdownResult.h"
#include "platform/CancellationToken.h"

namespace qarn {

class DisplayAnalysisCoordinator {
public:
    // (track identifier, left, right, frames) and (left, right, frames): called on the render
    // thread, one call at a time, blocks in time order.
    using TrackSink = MixdownRenderer::TrackSink;
    using MixSink = MixdownRenderer::MixSink;

    struct RenderJob {
        MixdownRequest request;
        // Render exactly this many frames instead of the content length.
        std::optional<std::int64_t> totalFramesOverride;
        // A true peak the output ceiling must also respect (the part of the song not rendered).
        std::optional<float> ceilingTruePeakHint;
        MixSink mixSink;
    };

    // Renders the job from the start of the song, calling the per-track sink with every block of
    // every track and the job's mix sink with every master block; blocks the calling worker.
    // Cancelling the token aborts the render, which then throws CancelledError.
    using RenderFunction =
        std::function<MixdownResult(const RenderJob& job, const TrackSink& perTrack, const CancellationToken& token)>;

    using ProgressColumns = std::function<void(const TimeFrequencyMatrix& matrix, IndexRange columns)>;

    struct Outcome {
        std::optional<TimeFrequencyMatrix> mix;  // absent after a solo-track render
        std::map<std::string, TimeFrequencyMatrix> perTrack;
        // The columns a span patch rewrote.
        std::optional<IndexRange> mixPatchColumns;
        std::map<std::string, IndexRange> trackPatchColumns;
    };

    struct MatrixDelivery {
        TimeFrequencyMatrix matrix;
        std::optional<IndexRange> patchColumns;  // only when a span patch made the matrix
    };

    // What a later span patch starts from: the last render that made one.
    struct RenderSnapshot {
        MixdownRequest request;
        std::string fingerprint;
        std::int64_t totalFrames = 0;
        PeakLedger ledger;  // empty when not usable
        // The master ceiling gain of that render, which its mix matrix carries.
        float ceilingGain = 1;
    };

    struct FullRender {
        std::string reason;
    };
    struct Patch {
        std::vector<std::string> changed;
        std::int64_t newTotal = 0;
    };
    using SpanPlan = std::variant<FullRender, Patch>;

    using PathResult = std::pair<Outcome, std::optional<RenderSnapshot>>;

    static constexpr const char* mixScope = "mix";
    // Progress: at least this many new columns and this long between calls.
    static constexpr int progressColumns = 16;
    static constexpr double progressIntervalMs = 100;

    static AnalysisCacheKey mixKey(const std::string& fingerprint);
    // Scope "trackMatrix", the track identifier, "#" and the track's own fingerprint.
    static AnalysisCacheKey trackKey(const std::string& trackID, const std::string& trackFingerprint);

    // Renders the whole song once: the mix matrix (streamed with progress when `onProgressColumns`
    // is given, else analysed from the result in one pass) and every track's matrix from the same
    // render, stored under the mix and track keys. `clock` gives monotonic seconds (tests).
    static PathResult renderFull(const MixdownRequest& request, const std::string& fingerprint,
                                 const RenderFunction& renderer, const ProgressColumns& onProgressColumns,
                                 const CancellationToken& token = {}, const std::function<double()>& clock = {});
    // Renders alone, one at a time in identifier order and each at the song's whole length, only
    // the tracks whose matrices the memory cache lacks. Throws CancelledError when cancelled
    // between tracks; what earlier tracks stored stays.
    static PathResult renderSoloTracks(const MixdownRequest& request, const std::string& fingerprint,
                                       const RenderFunction& renderer, const CancellationToken& token = {});

    // The offline renderer: prepared on the main loop, rendered on its own thread, waited for by
    // the calling thread (which may be the main thread: the loop then runs until the result).
    static RenderFunction offlineRenderer();
};

}  // namespace qarn
