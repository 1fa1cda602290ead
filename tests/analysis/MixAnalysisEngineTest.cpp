// The engine on the real offline renderer and SFZ engine: the report cache, the matrix cache, the
// slice of a range, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "analysis/MixAnalysisEngine.h"
#include "analysis/MixAnalysisProject.h"
#include "analysis/SpectrogramFingerprint.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/mix/TruePeakCeiling.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using MixAnalysisEngine::Range;
using MixAnalysisEngine::Sections;

class MixAnalysisEngineTest : public testing::MixAnalysisTest {
protected:
    MixAnalysisEngine::Outcome run(const MixdownRequest& request, const std::string& fingerprint,
                                   const std::string& scope, std::optional<Range> range,
                                   std::optional<Sections> sections) {
        std::optional<MixAnalysisEngine::Outcome> outcome;
        MixAnalysisEngine::analyze(request, fingerprint, scope, range, std::move(sections),
                                   [&](MixAnalysisEngine::Outcome o) { outcome = std::move(o); });
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
        return outcome ? std::move(*outcome) : MixAnalysisEngine::Outcome(std::exception_ptr());
    }
};

MixdownResult engineBuffer(size_t channels, size_t frames, double rate) {
    // A quarter-scale 1 kHz sine (at rates that carry it).
    PCMSampleBuffer::Plane sine(frames);
    for (size_t i = 0; i < frames; ++i) sine[i] = 0.25f * float(std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    std::vector<PCMSampleBuffer::Plane> planes(channels, sine);
    return MixdownResult{.buffer = PCMSampleBuffer(std::move(planes), rate),
                         .truePeakHistogram = {},
                         .voiceLimits = {},
                         .finalTruePeak = std::nullopt};
}

TEST(MixAnalysisEngineKey, ScopeFingerprintThenRangeOrSections) {
    const Sections sections{{"Verse", 0, 4}, {"Chorus", 4, 12.5}};
    EXPECT_EQ(MixAnalysisEngine::cacheKey("mix", "abc", std::nullopt, std::nullopt), "mix#abc");
    EXPECT_EQ(MixAnalysisEngine::cacheKey("mix", "abc", Range{2, 12.5}, sections), "mix#abc#r2.0-12.5");
    EXPECT_EQ(MixAnalysisEngine::cacheKey("track:T", "abc", std::nullopt, sections),
              "track:T#abc#sVerse@0.0-4.0|Chorus@4.0-12.5");
    EXPECT_EQ(MixAnalysisEngine::cacheKey("mix", "abc", std::nullopt, Sections{}), "mix#abc#s");
}

TEST_F(MixAnalysisEngineTest, RepeatedAnalysisAnswersFromTheOneEntryCache) {
    const MixdownRequest request = project.request();
    const std::string fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    const Sections sections{{"Verse", 0, 4}, {"Chorus", 4, 8}};
    auto first = run(request, fingerprint, "mix", std::nullopt, sections);
    ASSERT_TRUE(std::holds_alternative<MixAnalysisReport>(first));
    const MixAnalysisReport& report = std::get<MixAnalysisReport>(first);
    EXPECT_NEAR(report.durationSec, 9.0, 0.05);
    EXPECT_GT(report.loudness.integratedLUFS, -40);
    ASSERT_TRUE(report.sectionLoudness);
    EXPECT_EQ(report.sectionLoudness->size(), 2u);
    // The matrix of what was measured went into the shared cache under the scope.
    EXPECT_TRUE(TimeFrequencyMatrixCache::shared().matrix("mix", fingerprint));

    // A request with nothing to render would fail; under the same key it is never rendered.
    auto second = run(MixdownRequest(), fingerprint, "mix", std::nullopt, sections);
    ASSERT_TRUE(std::holds_alternative<MixAnalysisReport>(second));
    EXPECT_EQ(std::get<MixAnalysisReport>(second), report);

    // Another scope renders (and fails here), and the failure caches nothing.
    auto other = run(MixdownRequest(), fingerprint, "track:X", std::nullopt, sections);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(other));
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(other)), MixdownRendererError);
    EXPECT_TRUE(
        MixAnalysisEngine::cachedReport(MixAnalysisEngine::cacheKey("mix", fingerprint, std::nullopt, sections)));
}

TEST_F(MixAnalysisEngineTest, RangeBeyondTheRenderIsCutAndCarriesNoSections) {
    const MixdownRequest request = project.request();
    const std::string fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    auto outcome = run(request, fingerprint, "range", Range{4, 60}, Sections{{"Verse", 0, 4}});
    ASSERT_TRUE(std::holds_alternative<MixAnalysisReport>(outcome));
    const MixAnalysisReport& report = std::get<MixAnalysisReport>(outcome);
    EXPECT_NEAR(report.durationSec, 5.0, 0.05);
    EXPECT_FALSE(report.sectionLoudness);
    EXPECT_TRUE(TimeFrequencyMatrixCache::shared().matrix("range#4.0-60.0", fingerprint));
    // Sections do not enter the key of a range.
    auto again = run(MixdownRequest(), fingerprint, "range", Range{4, 60}, Sections{{"Chorus", 4, 8}});
    ASSERT_TRUE(std::holds_alternative<MixAnalysisReport>(again));
    EXPECT_EQ(std::get<MixAnalysisReport>(again), report);
}

TEST_F(MixAnalysisEngineTest, TheRendersTruePeakServesOnlyTheSamplesItWasWalkedOver) {
    // Quiet enough that the export ceiling leaves the samples alone.
    MixdownRequest quiet = project.request();
    quiet.masterVolumeDb = -12;
    MixdownResult rendered = MixdownRenderer::render(quiet);
    const auto& channels = rendered.buffer.channels;
    ASSERT_EQ(rendered.ceilingGain, 1.0f);
    ASSERT_TRUE(rendered.finalTruePeak);
    EXPECT_EQ(*rendered.finalTruePeak, TruePeakCeiling::truePeakLinear(channels[0], &channels[1]));
    MixdownResult unwalked = rendered;
    unwalked.finalTruePeak.reset();

    // Whole, with sections, and over a range: the same report whether the render's walk is taken
    // or the samples are walked again. Fresh fingerprints, so every matrix is computed.
    const Sections sections{{"Verse", 0, 4}, {"Chorus", 4, 8}};
    struct Case {
        std::optional<Range> range;
        std::optional<Sections> sections;
    };
    int n = 0;
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{std::nullopt, sections}, Case{Range{4, 6}, {}}}) {
        const std::string tag = std::to_string(n++);
        const MixAnalysisReport reused = MixAnalysisEngine::measure(rendered, 44100, "fp-reused" + tag, "mix", c.range,
                                                                    c.sections);
        const MixAnalysisReport walked = MixAnalysisEngine::measure(unwalked, 44100, "fp-walked" + tag, "mix", c.range,
                                                                    c.sections);
        EXPECT_EQ(reused, walked) << tag;
        EXPECT_GT(reused.loudness.truePeakDb, -40) << tag;
    }

    // A peak the samples do not have shows where it is taken: over the whole buffer only.
    MixdownResult planted = rendered;
    planted.finalTruePeak = 4.0f;
    EXPECT_NEAR(MixAnalysisEngine::measure(planted, 44100, "fp-planted", "mix", {}, {}).loudness.truePeakDb,
                20 * std::log10(4.0), 1e-9);
    EXPECT_EQ(MixAnalysisEngine::measure(planted, 44100, "fp-planted-range", "mix", Range{4, 6}, {}),
              MixAnalysisEngine::measure(unwalked, 44100, "fp-unwalked-range", "mix", Range{4, 6}, {}));

    // Held under the ceiling, the samples changed after the walk: nothing to take, and the
    // measurement walks the delivered samples.
    const MixdownResult ceiled = MixdownRenderer::render(project.request());
    ASSERT_LT(ceiled.ceilingGain, 1.0f);
    EXPECT_FALSE(ceiled.finalTruePeak);
    const auto& delivered = ceiled.buffer.channels;
    EXPECT_EQ(MixAnalysisEngine::measure(ceiled, 44100, "fp-hot", "mix", {}, {}).loudness.truePeakDb,
              TruePeakCeiling::truePeakDbTP(delivered[0].data(), delivered[1].data(), int64_t(delivered[0].size())));
}

TEST(MixAnalysisEngineMeasure, SliceBoundsRoundHalvesAwayFromZeroAndClamp) {
    TimeFrequencyMatrixCache::shared().clearMemory();
    const MixdownResult result = engineBuffer(2, 100, 1000);
    struct Case {
        Range range;
        double seconds;
    };
    // 1.5 → 2 and 2.5 → 3 samples: one sample; bounds outside the render clamp to it.
    for (const Case& c :
         {Case{{0.0015, 0.0025}, 0.001}, Case{{-1, 0.05}, 0.05}, Case{{0.09, 7}, 0.01}, Case{{5, 7}, 0.0}}) {
        const MixAnalysisReport report = MixAnalysisEngine::measure(result, 1000, "fp-slice", "s", c.range,
                                                                    std::nullopt);
        EXPECT_DOUBLE_EQ(report.durationSec, c.seconds) << c.range.lower << "-" << c.range.upper;
    }
    TimeFrequencyMatrixCache::shared().clearMemory();
}

TEST(MixAnalysisEngineMeasure, TakesTheCachedMatrixAndRefusesAMonoRender) {
    TimeFrequencyMatrixCache& cache = TimeFrequencyMatrixCache::shared();
    cache.clearMemory();
    const MixdownResult result = engineBuffer(2, 48000, 48000);
    TimeFrequencyMatrix planted = TimeFrequencyMatrixAnalyzer::analyze(result.buffer.channels[0].data(), nullptr, 48000,
                                                                       48000);
    for (auto& column : planted.frames) std::fill(column.begin(), column.end(), -120.0f);
    cache.store(planted, "mix", "fp-planted");
    const MixAnalysisReport fromCache = MixAnalysisEngine::measure(result, 48000, "fp-planted", "mix", {}, {});
    const MixAnalysisReport computed = MixAnalysisEngine::measure(result, 48000, "fp-fresh", "mix", {}, {});
    EXPECT_NE(fromCache.time, computed.time);  // a silent matrix has no active time
    EXPECT_EQ(fromCache.time.activeRatio, 0.0);
    EXPECT_TRUE(cache.matrix("mix", "fp-fresh"));

    try {
        MixAnalysisEngine::measure(engineBuffer(1, 4800, 48000), 48000, "fp-mono", "mix", {}, {});
        FAIL() << "a mono render was measured";
    } catch (const MixdownRendererError& e) {
        EXPECT_EQ(e.kind(), MixdownRendererError::Kind::renderFailed);
        EXPECT_EQ(e.message(), "渲染输出缺声道数据");
        EXPECT_EQ(std::string(e.what()), "离线渲染失败：渲染输出缺声道数据");
    }
    cache.clearMemory();
}

}  // namespace
}  // namespace qarn
