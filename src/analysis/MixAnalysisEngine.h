#pragma once
// Renders a request offline and measures it into a mix analysis report. The last report is kept
// in a one-entry cache keyed by scope, fingerprint and range or sections, so asking again about
// an unchanged project answers without rendering.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis/MixAnalysisReport.h"
#include "analysis/MixAnalyzer.h"
#include "audio/mix/MixdownRequest.h"
#include "audio/mix/MixdownResult.h"

namespace qarn::MixAnalysisEngine {

// Seconds from the start of the render, lower ≤ upper.
struct Range {
    double lower = 0.0;
    double upper = 0.0;
    bool operator==(const Range&) const = default;
};

using Sections = std::vector<MixAnalyzer::Section>;
// A report, or the failure as thrown (a MixdownRendererError, CancelledError or another).
using Outcome = std::variant<MixAnalysisReport, std::exception_ptr>;
using Completion = std::function<void(Outcome)>;

// Main thread. `fingerprint` is the request's audio fingerprint, used only as a cache key. The
// render runs on its own thread and the measurement on the worker pool; `completion` runs once on
// the main loop. A renderer failure is passed on and nothing is cached.
void analyze(const MixdownRequest& request, const std::string& fingerprint, const std::string& scope,
             std::optional<Range> rangeSec, std::optional<Sections> sections, Completion completion);

// scope "#" fingerprint, then "#r" lower "-" upper with a range, else "#s" and the sections
// (name "@" start "-" end, joined by "|") when given; numbers in their shortest exact form.
std::string cacheKey(const std::string& scope, const std::string& fingerprint, const std::optional<Range>& rangeSec,
                     const std::optional<Sections>& sections);

// Measures a render result (any thread): the slice of the range, the matrix from the shared
// matrix cache or computed and stored there, then every domain. Throws
// MixdownRendererError::renderFailed("渲染输出缺声道数据") for fewer than two channels.
MixAnalysisReport measure(const MixdownResult& result, double sampleRate, const std::string& fingerprint,
                          const std::string& scope, const std::optional<Range>& rangeSec,
                          const std::optional<Sections>& sections);

// The cached report under `key`, if that is the one entry.
std::optional<MixAnalysisReport> cachedReport(const std::string& key);
void resetReportCache();

}  // namespace qarn::MixAnalysisEngine
