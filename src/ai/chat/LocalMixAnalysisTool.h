#pragma once
// The analyzeMix tool on this machine: the offline renderer measures the mix, and the display
// analysis coordinator supplies the per-track matrices of a track's masking block (from its
// caches, its disk store or one render shared with the spectrogram views).
#include <memory>

#include "ai/chat/AISessionServices.h"
#include "analysis/MixAnalysisToolService.h"

namespace qarn {

class LocalMixAnalysisTool final : public AIMixAnalysisTool {
public:
    // Without `trackMatrices` the display analysis coordinator supplies them.
    explicit LocalMixAnalysisTool(std::shared_ptr<TrackMatrixProviding> trackMatrices = nullptr);

    void analyze(const Json& arguments, const Arrangement& arrangement, RequestFactory makeRequest,
                 Completion done) override;
    std::shared_ptr<const MixAnalysisReport> lastMixAnalysis() const override;
    void recordAnalysis(std::shared_ptr<const MixAnalysisReport> report) override;

private:
    MixAnalysisToolService service_;
};

}  // namespace qarn
