/*
 * Feeds SoloRenderDiff::render pairs of scripted renders and checks its changed range and newer
 * result against a slower path: two captures by renderSoloBuffer compared by WaveformDiff. The
 * MIDI byte under "T" links the two sides, since solo() puts it in the request and
 * ScriptedRenderer uses it to look up the Script to play. Samples leave the renderer through the
 * sink, while its return value is a silent one-frame result. One renderer serves the comparison
 * and the captures of a case, so the render count has to be checked before the captures run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "analysis/display/SoloRenderDiff.h"
#include "analysis/display/WaveformDiff.h"
#include "audio/mix/MixdownRendererError.h"
#include "platform/NetworkError.h"

namespace qarn {
namespace {

using Coordinator = DisplayAnalysisCoordinator;

// What the scripted renderer delivers for one solo request.
struct Script {
    std::vector<float> left, right;  // right empty: the sink gets no right plane
    std::vector<std::string> reporters{"T"};
    bool noContent = false;
    bool noContentAfterBlocks = false;
};

// A solo request tagged by its MIDI bytes; `layered` names a second track in it.
MixdownRequest solo(std::uint8_t tag, bool layered = false) {
    MixdownRequest request;
    request.sampleRate = 48000;
    request.midiData["T"] = {tag};
    if (layered) request.midiData["L"] = {tag};
    return request;
}

// The function it returns captures this, so the renderer must outlive it, and calls through any
// copy add to the same counter.
struct ScriptedRenderer {
    std::map<std::uint8_t, Script> scripts;
    int renders = 0;

    Coordinator::RenderFunction function() {
        return [this](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink, const CancellationToken&) {
            // Counts before anything can throw, so a render that ends in noContent is included in
            // the expected numbers.
            ++renders;
            const Script& script = scripts.at(job.request.midiData.at("T").front());
            if (script.noContent) throw MixdownRendererError::noContent();
            const auto frames = std::int64_t(script.left.size());
            // Blocks are 300 frames with a short last one: 4000 frames make 13 full blocks and one
            // of 100, which starts at frame 3900. An empty script delivers no block at all.
            for (std::int64_t start = 0; start < frames; start += 300) {
                const std::int64_t n = std::min<std::int64_t>(300, frames - start);
                // Reporters get the same samples for a block before the next block starts, so a
                // second reporter doubles the audio sent for that span.
                for (const std::string& id : script.reporters)
                    sink(id, script.left.data() + start, script.right.empty() ? nullptr : script.right.data() + start,
                         n);
            }
            // By now the sink has received the whole script, so the caller must cope with audio it
            // has already consumed from a render that then fails.
            if (script.noContentAfterBlocks) throw MixdownRendererError::noContent();
            return Coordinator::zeroResult(1, 48000);
        };
    }
};

// A sine of period about 628 frames, not a straight slope. Values depend only on the index and
// scale, so ramp(5000) begins with exactly the samples of ramp(4000) and "longer song" differs
// just in its tail.
std::vector<float> ramp(std::size_t frames, float scale = 1) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = scale * float(std::sin(double(i) * 0.01));
    return out;
}

// Takes the samples by value, so the shared base stays unchanged. The index is not checked and
// must be below the size.
std::vector<float> with(std::vector<float> samples, std::size_t at, float value) {
    samples[at] = value;
    return samples;
}

// Compares bytes because float equality would accept 0.0 for -0.0 and reject a NaN against itself.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Case {
    const char* name;
    Script older, newer;
    // Song ends in frames, set apart from the script lengths so that a render can deliver more or
    // less than its end.
    std::int64_t olderEnd, newerEnd;
    bool layered;
    int renders;  // 2 when compared in place; more when a render showed it could not be
};

TEST(SoloRenderDiffTest, InPlaceComparisonEqualsTwoCapturedRendersAndTheWaveformDiff) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> base = ramp(4000);
    // Script fields are positional: left, right, reporters, noContent, noContentAfterBlocks. In
    // "an unnamed second reporter" the request holds just "T" while "X" also reports, which costs
    // a third render; "layered" names its second track in the request and stays at two.
    const std::vector<Case> cases = {
        {"equal", {base, base}, {base, base}, 4000, 4000, false, 2},
        {"one sample", {base, base}, {base, with(base, 1234, 0.5f)}, 4000, 4000, false, 2},
        {"two places", {base, base}, {with(base, 10, 2.0f), with(base, 3900, 2.0f)}, 4000, 4000, false, 2},
        {"longer song", {base, base}, {ramp(5000), ramp(5000)}, 4000, 5000, false, 2},
        {"delivers past its end", {ramp(4500), ramp(4500)}, {ramp(4600, 0.5f), ramp(4600, 0.5f)}, 4000, 4200, false, 2},
        {"delivers less than its end", {base, base}, {ramp(3000), ramp(3000)}, 4000, 4000, false, 2},
        {"older delivers less", {ramp(3000), ramp(3000)}, {base, base}, 4000, 4000, false, 2},
        {"signed zero and not a number",
         {with(base, 5, 0.0f), with(base, 7, nan)},
         {with(base, 5, -0.0f), base},
         4000,
         4000,
         false,
         2},
        {"mono blocks", {base, {}}, {with(base, 99, 0.0f), {}}, 4000, 4000, false, 2},
        {"older has no content", {{}, {}, {"T"}, true}, {base, base}, 4000, 4000, false, 2},
        {"newer has no content", {base, base}, {{}, {}, {"T"}, true}, 4000, 4500, false, 2},
        {"neither has content", {{}, {}, {"T"}, true}, {{}, {}, {"T"}, true}, 4000, 4000, false, 2},
        {"no content after blocks", {base, base}, {base, base, {"T"}, false, true}, 4000, 4000, false, 4},
        {"layered", {base, base, {"T", "L"}}, {with(base, 50, 1.0f), base, {"T", "L"}}, 4000, 4000, true, 2},
        {"an unnamed second reporter",
         {base, base, {"T", "X"}},
         {with(base, 50, 1.0f), base, {"T", "X"}},
         4000,
         4000,
         false,
         3},
        {"empty renders", {{}, {}}, {{}, {}}, 0, 0, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRenderer renderer;
        renderer.scripts = {{1, c.older}, {2, c.newer}};
        const SoloRenderDiff::Result result = SoloRenderDiff::render(solo(1, c.layered), c.olderEnd, solo(2, c.layered),
                                                                     c.newerEnd, renderer.function(), {});
        // Must precede the captures below, which render through the same counter.
        EXPECT_EQ(renderer.renders, c.renders);

        const auto capture = [&](std::uint8_t tag, std::int64_t end) {
            try {
                return Coordinator::renderSoloBuffer(solo(tag, c.layered), end, renderer.function());
            } catch (const MixdownRendererError&) {
                // No content after blocks: what renderSoloBuffer gives for noContent.
                return Coordinator::zeroResult(end, 48000);
            }
        };
        const MixdownResult older = capture(1, c.olderEnd);
        const MixdownResult newer = capture(2, c.newerEnd);
        // Reduces the list of changed ranges to one optional range, the form that result.changed
        // has.
        const std::optional<IndexRange> expected = SoloRenderDiff::bounds(
            WaveformDiff::changedSampleRanges(older.buffer, newer.buffer));
        EXPECT_EQ(result.changed, expected);
        // Fatal, because both channels are indexed next. It holds for the mono scripts too, where
        // the sink got no right plane.
        ASSERT_EQ(result.newer.buffer.channelCount(), 2u);
        EXPECT_TRUE(sameBits(result.newer.buffer.channels[0], newer.buffer.channels[0]));
        EXPECT_TRUE(sameBits(result.newer.buffer.channels[1], newer.buffer.channels[1]));
        EXPECT_DOUBLE_EQ(result.newer.durationSec, newer.durationSec);
        EXPECT_EQ(result.newer.truePeakHistogram, newer.truePeakHistogram);
        EXPECT_EQ(result.newer.ceilingGain, newer.ceilingGain);
    }
}

// Inspects the jobs rather than the audio: the wrapper stores a copy of each job before passing it
// on to the scripted renderer.
TEST(SoloRenderDiffTest, TheSoloRendersAskOnlyForTrackAudio) {
    ScriptedRenderer renderer;
    renderer.scripts = {{1, {ramp(100), ramp(100)}}, {2, {ramp(100), ramp(100)}}};
    std::vector<Coordinator::RenderJob> jobs;
    const Coordinator::RenderFunction inner = renderer.function();
    const Coordinator::RenderFunction recording =
        [&](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink, const CancellationToken& token) {
            jobs.push_back(job);
            return inner(job, sink, token);
        };
    SoloRenderDiff::render(solo(1), 100, solo(2), 120, recording, {});
    ASSERT_EQ(jobs.size(), 2u);
    for (const Coordinator::RenderJob& job : jobs) {
        EXPECT_TRUE(job.tracksOnly);
        EXPECT_FALSE(job.ceilingTruePeakHint);
        EXPECT_FALSE(job.mixSink);
    }
    // The song ends become the frame overrides, older first. The second is 120 although its script
    // delivers 100 frames.
    EXPECT_EQ(jobs[0].totalFramesOverride, 100);
    EXPECT_EQ(jobs[1].totalFramesOverride, 120);

    CancellationToken cancelled;
    cancelled.cancel();
    // A token cancelled beforehand must throw before the render function is reached, so the job
    // count stays at the two from the first call.
    EXPECT_THROW(SoloRenderDiff::render(solo(1), 100, solo(2), 120, recording, cancelled), CancelledError);
    EXPECT_EQ(jobs.size(), 2u);
}

}  // namespace
}  // namespace qarn
