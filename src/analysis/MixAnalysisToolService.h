#pragma once
// The body of the assistant's read-only "analyzeMix" tool: analyses the whole mix, a range of
// bars or one track on its own, adds where other tracks mask that track, and compares with the
// previous analysis on request. Always answers with a text for the model, never an error. One
// per chat session, so the base of a comparison is per session.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "analysis/MixAnalysisEngine.h"
#include "analysis/MixAnalysisReport.h"
#include "analysis/TrackMatrixProviding.h"
#include "audio/mix/MixdownRequest.h"
#include "model/document/Arrangement.h"

namespace qarn {

class MixAnalysisToolService {
public:
    // The whole project's request, as the arranger builds it; may throw.
    using RequestFactory = std::function<MixdownRequest()>;
    using TextCompletion = std::function<void(std::string)>;

    // Without `trackMatrices` a track's analysis comes without a masking block.
    explicit MixAnalysisToolService(std::shared_ptr<TrackMatrixProviding> trackMatrices = nullptr);

    // Main thread. `arguments` is the tool call's object ("track", "bars", "compare", all
    // optional); `completion` runs once on the main loop with the text. The render and the
    // measurement run off the main thread; nothing here edits the project.
    void analyze(const nlohmann::json& arguments, const Arrangement& arrangement, RequestFactory makeRequest,
                 TextCompletion completion);

    const std::optional<MixAnalysisReport>& lastMixAnalysis() const { return state_->lastMixAnalysis; }
    const std::map<std::string, int64_t>& lastMaskingRegionCounts() const { return state_->lastMaskingRegionCounts; }
    // None forgets the base of the next comparison.
    void recordAnalysis(std::optional<MixAnalysisReport> report) { state_->lastMixAnalysis = std::move(report); }

    // The request of the analysis: for a target track, every other track's volume at −120 dB,
    // no other audio or vocal-synthesis track, no automation of other tracks and no master
    // effects. Throws what the factory throws.
    static MixdownRequest buildAnalysisRequest(const std::optional<std::string>& targetTrackID,
                                               const RequestFactory& makeRequest);
    // Section loudness only for one track over the whole song.
    static std::optional<MixAnalysisEngine::Sections> sectionRanges(
        const Arrangement& arrangement, const std::optional<std::string>& targetTrackID,
        const std::optional<MixAnalysisEngine::Range>& rangeSec);

private:
    struct State {
        std::optional<MixAnalysisReport> lastMixAnalysis;
        std::map<std::string, int64_t> lastMaskingRegionCounts;
    };
    struct Call;

    static void maskingBlock(const std::shared_ptr<Call>& call, std::function<void(std::optional<std::string>)> done);
    static void finish(const std::shared_ptr<Call>& call, const MixAnalysisReport& report, std::string text);
    static void fail(const std::shared_ptr<Call>& call, const std::string& description);

    // Shared with calls in flight, which outlive neither the result nor the session's records.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<TrackMatrixProviding> trackMatrices_;
};

}  // namespace qarn
