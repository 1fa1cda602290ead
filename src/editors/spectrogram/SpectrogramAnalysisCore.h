#pragma once
// The model behind the spectrogram of the project's mix: decides when the mix is analysed again
// (debounced, held back while playing or hidden), skips audio it has already analysed by its
// fingerprint, lets the display analysis render and analyse it, shows partial matrices while that
// runs and fades the first matrix in. It draws nothing. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "editors/spectrogram/AnalysisDebounceScheduler.h"
#include "editors/spectrogram/AnalysisRefreshGate.h"

namespace qarn {

class Arranger;

enum class SpectrogramDisplayState { empty, analyzing, ready };
std::string_view displayStateName(SpectrogramDisplayState state);

class SpectrogramAnalysisCore : public std::enable_shared_from_this<SpectrogramAnalysisCore> {
public:
    struct Context {
        const Arranger* arranger = nullptr;
        std::optional<std::filesystem::path> projectRoot;
    };
    using MatrixDelivery = DisplayAnalysisCoordinator::MatrixDelivery;
    using MatrixProvider =
        std::function<Task<MatrixDelivery>(MixdownRequest request, std::string fingerprint, CancellationToken token)>;

    static constexpr std::uint64_t idleIntervalNanos = 2'000'000'000;
    static constexpr double fadeSeconds = 0.3;

    // The matrix provider asks the shared coordinator, with partial matrices hopping to the main
    // loop into `applyProgressColumns`.
    static std::shared_ptr<SpectrogramAnalysisCore> make();

    SpectrogramDisplayState state() const { return state_; }
    const std::optional<TimeFrequencyMatrix>& lastMatrix() const { return lastMatrix_; }
    std::int64_t analysisRunCount() const { return analysisRunCount_; }
    const std::optional<std::string>& pendingAudioFP() const { return pendingAudioFP_; }
    const std::optional<std::string>& lastAudioFP() const { return lastAudioFP_; }
    const std::optional<TaskHandle>& refreshTask() const { return scheduler_->task(); }
    std::uint64_t idleNanos() const { return scheduler_->idleNanos; }
    void setIdleNanos(std::uint64_t nanos) { scheduler_->idleNanos = nanos; }

    std::function<std::optional<Context>()> contextProvider = [] { return std::optional<Context>(); };
    MatrixProvider matrixProvider;
    std::function<bool()> isPlaying = [] { return false; };
    std::function<void()> redraw = [] {};
    std::function<void()> onStateChange = [] {};
    std::function<void()> onMatrixLanded = [] {};
    std::function<void(const MixdownRequest&, const std::string&)> invalidateCaches =
        [](const MixdownRequest& request, const std::string& fingerprint) {
            DisplayAnalysisCoordinator::invalidate(request, fingerprint);
        };

    void setEnabled(bool enabled);
    void scheduleRefresh();
    // Begins an analysis and awaits its delivery, outside the scheduler and the gate.
    Task<void> refresh();
    // Begins an analysis now and delivers it in a task of its own; true when one began.
    bool kickRefreshSync();
    void forceReanalyze();
    void resetForRebind();
    void notePlaybackStateChanged(bool playing);
    void noteVisibilityChanged(bool visible);
    void applyProgressColumns(const TimeFrequencyMatrix& partial, const std::string& fingerprint);
    // The matrix's opacity during the fade-in, 0 … 1; `now` on the task clock.
    double fadeAlpha(double now);

private:
    struct BegunAnalysis {
        MixdownRequest request;
        std::string fingerprint;
        bool hadContent = false;
    };

    SpectrogramAnalysisCore();
    AnalysisRefreshGate& gate();
    std::optional<MixdownRequest> buildRequest();
    std::optional<BegunAnalysis> beginAnalysis();
    static Task<void> deliver(std::weak_ptr<SpectrogramAnalysisCore> weak, BegunAnalysis begun,
                              CancellationToken token);
    void setState(SpectrogramDisplayState state);
    void replaceMatrix(std::optional<TimeFrequencyMatrix> matrix);
    void diagnostics(const std::string& message) const;
    void startFadeSteps();

    SpectrogramDisplayState state_ = SpectrogramDisplayState::empty;
    std::optional<TimeFrequencyMatrix> lastMatrix_;
    std::shared_ptr<AnalysisDebounceScheduler> scheduler_;
    std::int64_t analysisRunCount_ = 0;
    std::optional<std::string> pendingAudioFP_;
    bool enabled_ = true;
    std::optional<std::string> lastAudioFP_;
    std::unique_ptr<AnalysisRefreshGate> gate_;
    std::optional<double> fadeStart_;
};

}  // namespace qarn
