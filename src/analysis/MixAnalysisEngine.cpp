/*
 * Turns an offline mixdown into a mix analysis report and remembers the latest one. A request
 * first looks up its key in the one-entry report cache; on a miss it goes to the renderer, a
 * worker measures the result, and the report is stored and then posted to the main loop. Measuring
 * also uses the shared matrix cache, whose key leaves sections out, so a new section list over
 * unchanged audio can reuse a matrix although the report key differs. A mutex guards the report
 * entry, since workers write it while other threads may read it.
 */
#include "analysis/MixAnalysisEngine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "analysis/TimeFrequencyMatrixCache.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRendererError.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/WorkerPool.h"

namespace qarn::MixAnalysisEngine {

namespace {

struct ReportCache {
    std::mutex lock;
    std::optional<std::pair<std::string, MixAnalysisReport>> entry;
};

// Allocated once and never freed, so a worker that finishes during process exit still finds a live
// mutex.
ReportCache& reportCache() {
    static ReportCache* cache = new ReportCache();
    return *cache;
}

// Replaces whatever entry was there: once key A and then key B are stored, a lookup of A misses.
void storeReport(const std::string& key, const MixAnalysisReport& report) {
    ReportCache& cache = reportCache();
    std::lock_guard guard(cache.lock);
    cache.entry = std::make_pair(key, report);
}

// round(seconds × rate) within [low, high]; halves away from zero.
int64_t sampleIndex(double seconds, double sampleRate, int64_t low, int64_t high) {
    const double scaled = std::round(seconds * sampleRate);
    if (std::isnan(scaled)) return low;
    // Both bounds are tested before the integer conversion, so an infinite or huge product ends at
    // a bound. At 48000 Hz, 8 s gives 384000, or 300000 if that is the high bound.
    if (!(scaled > double(low))) return low;
    if (!(scaled < double(high))) return high;
    return std::clamp(int64FromWhole(scaled).value_or(low), low, high);
}

}  // namespace

std::string cacheKey(const std::string& scope, const std::string& fingerprint, const std::optional<Range>& rangeSec,
                     const std::optional<Sections>& sections) {
    std::string key = scope + "#" + fingerprint;
    // A range wins over sections, matching measure, which ignores sections when a range is given.
    // Scope mix, fingerprint ab and range 1.5 to 2.25 give mix#ab#r1.5-2.25. An empty section list
    // still adds #s, so it differs from no list.
    if (rangeSec) {
        key += "#r" + realText(rangeSec->lower) + "-" + realText(rangeSec->upper);
    } else if (sections) {
        key += "#s";
        for (size_t i = 0; i < sections->size(); ++i) {
            const MixAnalyzer::Section& section = (*sections)[i];
            if (i > 0) key += "|";
            key += section.name + "@" + realText(section.startSec) + "-" + realText(section.endSec);
        }
    }
    return key;
}

MixAnalysisReport measure(const MixdownResult& result, double sampleRate, const std::string& fingerprint,
                          const std::string& scope, const std::optional<Range>& rangeSec,
                          const std::optional<Sections>& sections) {
    const auto& channels = result.buffer.channels;
    if (channels.size() < 2) throw MixdownRendererError::renderFailed("渲染输出缺声道数据");
    const int64_t total = int64_t(std::min(channels[0].size(), channels[1].size()));
    int64_t start = 0;
    int64_t end = total;
    std::string matrixScope = scope;
    if (rangeSec) {
        start = sampleIndex(rangeSec->lower, sampleRate, 0, total);
        // With start as the lower bound, the frame count cannot be negative. For 480000 samples at
        // 48000 Hz, a range of 8 to 12 s gives start 384000, end 480000 and 96000 frames; a range
        // wholly past the end gives zero frames.
        end = sampleIndex(rangeSec->upper, sampleRate, start, total);
        // Keeps a slice's matrix apart from that of the whole render, which shares its
        // fingerprint.
        matrixScope += "#" + realText(rangeSec->lower) + "-" + realText(rangeSec->upper);
    }
    const float* left = channels[0].data() + start;
    const float* right = channels[1].data() + start;
    const int64_t frames = end - start;

    // Section loudness only over the whole render: section times count from its start.
    const Sections* measuredSections = !rangeSec && sections ? &*sections : nullptr;
    TimeFrequencyMatrixCache& matrices = TimeFrequencyMatrixCache::shared();
    // The render's own walk serves when it ran over exactly the samples measured here.
    const bool wholeBuffer = start == 0 && size_t(end) == channels[0].size() && size_t(end) == channels[1].size() &&
                             channels.size() == 2;
    const std::optional<float> walked = wholeBuffer ? result.finalTruePeak : std::nullopt;
    if (const std::optional<TimeFrequencyMatrix> matrix = matrices.matrix(matrixScope, fingerprint))
        return MixAnalyzer::analyze(left, right, frames, sampleRate, &*matrix, measuredSections, nullptr, walked);
    // The matrix is computed alongside the other measurements rather than before them.
    TimeFrequencyMatrix computed;
    MixAnalysisReport report = MixAnalyzer::analyze(left, right, frames, sampleRate, nullptr, measuredSections,
                                                    &computed, walked);
    // Reached only if the analysis returned, so a throw stores no matrix.
    matrices.store(computed, matrixScope, fingerprint);
    return report;
}

void analyze(const MixdownRequest& request, const std::string& fingerprint, const std::string& scope,
             std::optional<Range> rangeSec, std::optional<Sections> sections, Completion completion) {
    std::string key = cacheKey(scope, fingerprint, rangeSec, sections);
    if (auto cached = cachedReport(key)) {
        // Posted rather than called here, so a cached report arrives by the same route as a
        // measured one.
        MainLoop::post([completion = std::move(completion), report = std::move(*cached)]() mutable {
            completion(std::move(report));
        });
        return;
    }
    // Copied out because the callbacks can run after the caller's request is gone.
    const double sampleRate = request.sampleRate;
    auto shared = std::make_shared<Completion>(std::move(completion));
    MixdownRenderer::renderAsync(
        request, MixdownRenderer::RenderPriority::userInitiated, {},
        [shared, sampleRate, fingerprint, scope, rangeSec, sections = std::move(sections),
         key = std::move(key)](MixdownRenderer::Outcome outcome) mutable {
            if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
                (*shared)(*failure);
                return;
            }
            // Held by pointer so that copying the task does not copy the sample buffers.
            auto result = std::make_shared<MixdownResult>(std::move(std::get<MixdownResult>(outcome)));
            // The measurement is as long as a render of its own; the main loop stays free.
            WorkerPool::shared().submit([shared, result, sampleRate, fingerprint = std::move(fingerprint),
                                         scope = std::move(scope), rangeSec, sections = std::move(sections),
                                         key = std::move(key)] {
                Outcome measured = std::exception_ptr();
                try {
                    MixAnalysisReport report = measure(*result, sampleRate, fingerprint, scope, rangeSec, sections);
                    // Must come before the move below, which empties the report. Storing before
                    // the post also means the entry is written by the time the completion runs.
                    storeReport(key, report);
                    measured = std::move(report);
                } catch (...) {
                    // Carries a failure to the completion instead of letting it escape on the
                    // worker thread.
                    measured = std::current_exception();
                }
                MainLoop::post([shared, measured = std::move(measured)]() mutable { (*shared)(std::move(measured)); });
            });
        });
}

std::optional<MixAnalysisReport> cachedReport(const std::string& key) {
    ReportCache& cache = reportCache();
    std::lock_guard guard(cache.lock);
    // Returns a copy made under the lock, so a later store cannot change what the caller holds.
    if (cache.entry && cache.entry->first == key) return cache.entry->second;
    return std::nullopt;
}

void resetReportCache() {
    ReportCache& cache = reportCache();
    std::lock_guard guard(cache.lock);
    cache.entry.reset();
}

}  // namespace qarn::MixAnalysisEngine
