/*
 * Passes mix analysis on to service_ and turns its optional report into the shared pointers of the
 * tool interface and back.
 */
#include "ai/chat/LocalMixAnalysisTool.h"

#include "analysis/display/DisplayTrackMatrices.h"

namespace qarn {

LocalMixAnalysisTool::LocalMixAnalysisTool(std::shared_ptr<TrackMatrixProviding> trackMatrices)
    : service_(trackMatrices ? std::move(trackMatrices) : std::make_shared<DisplayTrackMatrices>()) {}

void LocalMixAnalysisTool::analyze(const Json& arguments, const Arrangement& arrangement, RequestFactory makeRequest,
                                   Completion done) {
    service_.analyze(arguments, arrangement, std::move(makeRequest), [done = std::move(done)](std::string text) {
        // The service gets this wrapper even when the caller passed no completion, so the test
        // belongs here.
        if (done) done(std::move(text));
    });
}

std::shared_ptr<const MixAnalysisReport> LocalMixAnalysisTool::lastMixAnalysis() const {
    const auto& last = service_.lastMixAnalysis();
    // Copies the report: a pointer handed out earlier keeps its values when a later analysis
    // replaces the stored one.
    return last ? std::make_shared<const MixAnalysisReport>(*last) : nullptr;
}

void LocalMixAnalysisTool::recordAnalysis(std::shared_ptr<const MixAnalysisReport> report) {
    service_.recordAnalysis(report ? std::optional<MixAnalysisReport>(*report) : std::nullopt);
}

}  // namespace qarn
