#pragma once
// Display analysis turns a render request into time-frequency matrices of the whole mix and of
// each track, for the spectrogram views and for masking analysis. This part holds the records
// the render paths hand each other and the full and solo-track render paths, which run off the
// main thread (in a flight's worker) and keep what they make in the matrix cache.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "platform/Task.h"

namespace qarn {

// The process-wide coordinator (`shared`) answers from the memory cache, then from the disk store,
// and only then renders: one render ("flight") per render fingerprint, later callers joining it,
// a newer fingerprint cancelling older flights. Its asynchronous operations, `renderer` and
// `lastOutcome` belong to the main thread; flights render on threads of their own.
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
        // Only the per-track blocks are used: the renderer may leave the master output out of
        // its result.
        bool tracksOnly = false;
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

    static DisplayAnalysisCoordinator& shared();

    const RenderFunction& renderer() const { return renderer_; }
    // Flights already started keep the renderer they captured.
    void setRenderer(RenderFunction renderer) { renderer_ = std::move(renderer); }
    // The outcome of the most recent successful flight, whatever its path.
    const std::optional<Outcome>& lastOutcome() const { return lastOutcome_; }

    // The mix matrix of the request. `onProgressColumns` (called on an analysis thread, never the
    // main one) receives partial matrices only while a full render of a flight this call started
    // runs. Cancelling `caller` drops this caller's interest at once; the call still ends with the
    // flight (its outcome, or the cancellation error when nobody else kept the flight alive).
    Task<MatrixDelivery> mixMatrixDelivery(MixdownRequest request, std::string fingerprint,
                                           ProgressColumns onProgressColumns = {},
                                           CancellationToken caller = CancellationToken());
    Task<TimeFrequencyMatrix> mixMatrix(MixdownRequest request, std::string fingerprint,
                                        CancellationToken caller = CancellationToken());
    // The per-track matrices of the request; renders the mix as well while a view shows it.
    Task<std::map<std::string, TimeFrequencyMatrix>> trackMatrices(MixdownRequest request,
                                                                   CancellationToken caller = CancellationToken());
    // Drops every matrix of the request from memory and disk; flights are left alone. Any thread.
    static void invalidate(const MixdownRequest& request, const std::string& fingerprint);

    // Views that show the mix matrix. Any thread; the count never goes below 0.
    static void addMixConsumer();
    static void removeMixConsumer();
    static std::int64_t mixConsumerCount();
    struct MixConsumerSlot {
        bool registered = false;
        void update(bool showing);
        // Unregisters without changing the slot (the view is going away).
        void teardown() const;
    };

    // Forgets flights, snapshot and outcome, and puts the default renderer back (tests).
    void resetForTesting();
    std::size_t flightCountForTesting() const { return flights_.size(); }
    // Callers waiting on the flight of `fingerprint` (0 without one).
    std::int64_t interestCountForTesting(const std::string& fingerprint) const;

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

    // Whether an edit from the snapshot's request to `fresh` can be patched by span, or why the
    // whole song must be rendered again. Pure.
    static SpanPlan plan(const RenderSnapshot& snapshot, const MixdownRequest& fresh);
    // Renders only the changed tracks alone (before and after), recomputes the columns whose
    // windows touch a changed sample in their matrices and, from a render of the mix up to the
    // chunk boundary after the change, in the mix matrix; the rest comes from the memory cache.
    // Nothing is stored before every render and column has succeeded. Falls back on the full
    // render when the old mix matrix is gone or the edit moved the master ceiling.
    static PathResult renderSpanPatch(const MixdownRequest& request, const std::string& fingerprint,
                                      const RenderSnapshot& snapshot, const std::vector<std::string>& changed,
                                      std::int64_t newTotal, const RenderFunction& renderer,
                                      const CancellationToken& token = {});
    // A solo request rendered for `endFrame` frames, its track audio captured (layers summed).
    static MixdownResult renderSoloBuffer(const MixdownRequest& request, std::int64_t endFrame,
                                          const RenderFunction& renderer, const CancellationToken& token = {});
    // A silent stereo result of `frames` frames.
    static MixdownResult zeroResult(std::int64_t frames, double sampleRate);
    // The memory cache's matrix of one track of `request`; the disk is not consulted.
    static std::optional<TimeFrequencyMatrix> trackMatrix(const MixdownRequest& request, const std::string& trackID);

    // The offline renderer: prepared on the main loop, rendered on its own thread, waited for by
    // the calling thread (which may be the main thread: the loop then runs until the result).
    static RenderFunction offlineRenderer();

private:
    struct Flight;
    struct Interest;
    struct CacheKeys {
        AnalysisCacheKey mix;
        std::vector<std::pair<std::string, AnalysisCacheKey>> tracks;
        std::vector<AnalysisCacheKey> all() const;
    };

    DisplayAnalysisCoordinator();
    static CacheKeys cacheKeys(const std::string& fingerprint, const MixdownRequest& request);
    static std::optional<TimeFrequencyMatrix> mixIfAllCached(const CacheKeys& keys);
    static std::optional<Outcome> tracksIfAllCached(const CacheKeys& keys);
    Task<Outcome> runFlight(MixdownRequest request, std::string fingerprint, bool wantsMix,
                            ProgressColumns onProgressColumns, CancellationToken caller);
    std::shared_ptr<Flight> startFlight(const MixdownRequest& request, const std::string& fingerprint, bool servesMix,
                                        const ProgressColumns& onProgressColumns);
    void finishFlight(const std::string& fingerprint, const std::shared_ptr<Flight>& flight);

    RenderFunction renderer_;
    std::optional<Outcome> lastOutcome_;
    std::optional<RenderSnapshot> snapshot_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace qarn
