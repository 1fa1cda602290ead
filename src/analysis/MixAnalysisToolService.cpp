/*
 * Turns one tool call into a text answer by chaining asynchronous steps. The arguments are
 * resolved to a target track, a time range and a compare flag, then a request is built, measured
 * by the engine and rendered as a receipt. For a target track, a second pass over the whole
 * project's request adds a block about tracks that mask it. The steps pass along one shared Call,
 * which also holds the session's records. A comparison must read those records before the same
 * call overwrites them, and failures leave the last report untouched.
 */
#include "analysis/MixAnalysisToolService.h"

#include <nlohmann/json.hpp>

#include "analysis/MaskingAnalyzer.h"
#include "analysis/MixAnalysisFormatter.h"
#include "analysis/MixRubric.h"
#include "analysis/SpectrogramFingerprint.h"
#include "edit/ArrangementQuery.h"
#include "edit/BarSpan.h"
#include "foundation/AIDebug.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Both the bar-to-tick and the tick-to-second conversion take this value; if the two differed, bar
// times would be scaled wrongly.
constexpr double toolTPQ = 480;
constexpr float silentTrackDb = -120.0f;
constexpr const char* noBaselineLine = "（无上次分析基准——本次已记录，之后再调用 compare 可得差分）";

// Null when the arguments are no object or lack the key. A JSON null still yields a pointer, so
// callers check the type too. The pointer refers into `arguments` and is valid only as long as
// that object.
const Json* argument(const Json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

double barSeconds(const Arrangement& arrangement, int64_t bar) {
    const double tick = AppConstants::barToTick(double(bar), arrangement.timeSignatures, toolTPQ);
    return AppConstants::tickToSec(tick, arrangement.tempos, toolTPQ);
}

// Rethrows to recover the message, because an exception_ptr can't be inspected directly. `failure`
// must not be null; anything not derived from std::exception gets the generic text.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Everything one analysis needs after `analyze` has returned. Callbacks hold it by shared_ptr
// instead of capturing the service, so they don't depend on the service still existing.
struct MixAnalysisToolService::Call {
    std::shared_ptr<State> state;
    std::shared_ptr<TrackMatrixProviding> trackMatrices;
    Arrangement arrangement;
    RequestFactory makeRequest;
    TextCompletion completion;
    std::optional<std::string> target;
    bool compare = false;
};

MixAnalysisToolService::MixAnalysisToolService(std::shared_ptr<TrackMatrixProviding> trackMatrices)
    : trackMatrices_(std::move(trackMatrices)) {}

MixdownRequest MixAnalysisToolService::buildAnalysisRequest(const std::optional<std::string>& targetTrackID,
                                                            const RequestFactory& makeRequest) {
    // The edits below touch only this freshly made request; a later `makeRequest` call starts
    // again from the factory's result.
    MixdownRequest request = makeRequest();
    if (!targetTrackID) return request;
    const std::string& target = *targetTrackID;
    for (auto& [id, db] : request.trackVolumes)
        if (id != target) db = silentTrackDb;
    std::erase_if(request.audioTracks, [&](const AudioTrackItem& item) { return item.id.string() != target; });
    std::erase_if(request.vocalSynthTracks, [&](const Track& track) { return track.id.string() != target; });
    std::erase_if(request.automation, [&](const auto& entry) { return entry.first != target; });
    request.masterEffects.clear();
    return request;
}

std::optional<MixAnalysisEngine::Sections> MixAnalysisToolService::sectionRanges(
    const Arrangement& arrangement, const std::optional<std::string>& targetTrackID,
    const std::optional<MixAnalysisEngine::Range>& rangeSec) {
    // Nothing is returned for an arrangement without sections either, so the engine sees "not
    // asked for" rather than an empty list.
    if (!targetTrackID || rangeSec || arrangement.sections.empty()) return std::nullopt;
    MixAnalysisEngine::Sections sections;
    for (const SectionMarker& marker : arrangement.sections) {
        // The end is converted from its own tick, not from a length in seconds, so tempo changes
        // inside the section are counted.
        sections.push_back(
            {marker.name, AppConstants::tickToSec(marker.startTick, arrangement.tempos, toolTPQ),
             AppConstants::tickToSec(marker.startTick + marker.lengthTicks, arrangement.tempos, toolTPQ)});
    }
    return sections;
}

void MixAnalysisToolService::analyze(const Json& arguments, const Arrangement& arrangement, RequestFactory makeRequest,
                                     TextCompletion completion) {
    auto call = std::make_shared<Call>(
        Call{state_, trackMatrices_, arrangement, std::move(makeRequest), std::move(completion), std::nullopt, false});
    // Posting keeps the completion from running inside `analyze` itself, so an early answer
    // arrives after the call, as a measured one would.
    auto answer = [call](std::string text) {
        MainLoop::post([call, text = std::move(text)]() mutable { call->completion(std::move(text)); });
    };

    // A value that is no string counts as absent and the whole mix is analysed, while a string
    // that matches no track ends the call with an error text.
    if (const Json* track = argument(arguments, "track"); track && track->is_string()) {
        const std::string text = track->get<std::string>();
        call->target = ArrangementQuery::resolveTrackID(text, arrangement.tracks, arrangement.audioTracks);
        if (!call->target) {
            answer("错误：找不到轨道「" + text + "」——请用 trackList 查看轨道编号");
            return;
        }
    }
    std::optional<MixAnalysisEngine::Range> rangeSec;
    if (const Json* bars = argument(arguments, "bars"); bars && bars->is_string()) {
        // The upper bound is the start of the first bar after the span: start 4 and length 4 give
        // the times of bars 4 and 8. Text that doesn't parse leaves the range unset.
        if (const auto span = parseBarSpan(bars->get<std::string>()))
            rangeSec = MixAnalysisEngine::Range{barSeconds(arrangement, span->start),
                                                barSeconds(arrangement, span->start + span->length)};
    }
    if (const Json* compare = argument(arguments, "compare"); compare && compare->is_boolean())
        call->compare = compare->get<bool>();

    MixdownRequest request;
    std::string fingerprint;
    try {
        request = buildAnalysisRequest(call->target, call->makeRequest);
        fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    } catch (...) {
        // The message is taken while the exception is still being handled; the posted task then
        // carries only a string.
        const std::string description = describe(std::current_exception());
        MainLoop::post([call, description] { fail(call, description); });
        return;
    }
    std::string scope;
    if (call->target) scope = "track:" + *call->target;
    else if (rangeSec) scope = "range:" + realText(rangeSec->lower) + "-" + realText(rangeSec->upper);
    else scope = "mix";
    auto sections = sectionRanges(arrangement, call->target, rangeSec);

    MixAnalysisEngine::analyze(
        request, fingerprint, scope, rangeSec, std::move(sections), [call](MixAnalysisEngine::Outcome outcome) {
            if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
                fail(call, describe(*failure));
                return;
            }
            // The masking step may answer after this callback has returned, so the report moves to
            // shared storage that the next lambda keeps alive.
            auto report = std::make_shared<MixAnalysisReport>(std::move(std::get<MixAnalysisReport>(outcome)));
            std::string text = MixAnalysisFormatter::receipt(*report, std::string(MixRubric::defaultGenre));
            if (!call->target) {
                finish(call, *report, std::move(text));
                return;
            }
            // Masking is an extra: without a block the receipt goes out unchanged.
            maskingBlock(call, [call, report, text](std::optional<std::string> block) {
                finish(call, *report, block ? text + "\n" + *block : text);
            });
        });
}

void MixAnalysisToolService::maskingBlock(const std::shared_ptr<Call>& call,
                                          std::function<void(std::optional<std::string>)> done) {
    if (!call->trackMatrices) {
        done(std::nullopt);
        return;
    }
    MixdownRequest request;
    try {
        // The factory runs a second time because the analysed request has the other tracks
        // silenced, which would leave nothing to compare the target with.
        request = call->makeRequest();
    } catch (...) {
        done(std::nullopt);
        return;
    }
    call->trackMatrices->trackMatrices(
        request, [call, done = std::move(done)](TrackMatrixProviding::Matrices matrices) {
            const std::string& target = *call->target;
            // Leaving here keeps the target's earlier count, so a failed pass doesn't become the
            // base of the next comparison.
            if (!matrices || matrices->empty() || !matrices->contains(target)) {
                done(std::nullopt);
                return;
            }
            std::vector<MaskingCompetitor> competitors;
            for (const auto& [id, matrix] : *matrices)
                if (id != target) competitors.push_back({id, matrix});
            const MaskingReport report = MaskingAnalyzer::analyze(target, matrices->at(target), competitors,
                                                                  call->arrangement.tempos);

            std::map<std::string, std::string> names;
            const SoundLibraryStore& library = SoundLibraryStore::shared();
            for (const Track& track : call->arrangement.tracks)
                names[track.id.string()] = track.displayName(TrackSoundResolver::sound(track, library).name);
            for (const AudioTrackItem& item : call->arrangement.audioTracks) names[item.id.string()] = item.name;
            // Refers to the local `names`, so it must not be kept beyond this callback.
            const auto nameFor = [&names](const std::string& id) {
                const auto found = names.find(id);
                return found == names.end() ? std::string("轨道") : found->second;
            };
            const std::vector<std::string> lines = MaskingSummary::conflictLines(report, nameFor, 3);

            // Counts the report's regions, not the summary lines, which may differ in number.
            const int64_t count = int64_t(report.regions.size());
            std::vector<std::string> parts;
            if (!lines.empty()) {
                std::string joined;
                for (size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "；" : "") + lines[i];
                parts.push_back("冲突摘要（" + std::to_string(count) + " 处）：" + joined);
            }
            auto& counts = call->state->lastMaskingRegionCounts;
            // A change is shown only when an earlier count exists and differs: 5 then 3 adds
            // "5→3", while 3 then 3 adds nothing. A drop from 2 to 0 is reported even when there
            // are no conflict lines.
            if (call->compare) {
                if (const auto previous = counts.find(target); previous != counts.end() && previous->second != count)
                    parts.push_back("冲突区 " + std::to_string(previous->second) + "→" + std::to_string(count));
            }
            // Stored whether or not a comparison was asked for, and after the lookup above, which
            // would otherwise find the new count.
            counts[target] = count;
            if (parts.empty()) {
                done(std::nullopt);
                return;
            }
            std::string block = parts[0];
            for (size_t i = 1; i < parts.size(); ++i) block += "\n" + parts[i];
            done(std::move(block));
        });
}

void MixAnalysisToolService::finish(const std::shared_ptr<Call>& call, const MixAnalysisReport& report,
                                    std::string text) {
    if (call->compare) {
        // The previous report may be of another scope; it is compared all the same.
        const auto& previous = call->state->lastMixAnalysis;
        // `previous` refers to the stored report itself, so the difference must be taken before
        // the assignment below replaces it.
        text += "\n" + (previous ? MixAnalysisFormatter::diff(report, *previous) : std::string(noBaselineLine));
    }
    call->state->lastMixAnalysis = report;
    // Cutting comes last so that the masking block and the difference count towards the cap. The
    // report is already stored, so a completion that reads the last analysis finds this one.
    call->completion(unicode::truncated(text, MixAnalysisFormatter::receiptHardCap));
}

// Leaves the stored report and counts alone, so the next comparison still uses the last successful
// analysis.
void MixAnalysisToolService::fail(const std::shared_ptr<Call>& call, const std::string& description) {
    AIDebug::log("analyzeMix 失败：" + description);
    call->completion("混音分析失败：" + description);
}

}  // namespace qarn
