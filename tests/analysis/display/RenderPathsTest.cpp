/*
 * Checks the coordinator's full and solo render paths against a scripted renderer, so that every
 * expected matrix can be computed from known tones. A test fills a FakeRenderer with tones, builds
 * a matching request and passes both to renderFull or renderSoloTracks. The fake feeds the track
 * and mix sinks block by block and returns the finished mix, while the coordinator turns these
 * into matrices, cache entries and, for a full render, a snapshot. Most expectations are exact,
 * because the same analyzer run over the same samples must give the same bits. The matrix cache is
 * shared by the whole process, so the fixture clears it around each test, and some tests clear it
 * again between two renders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "audio/mix/MixdownRendererError.h"
#include "platform/NetworkError.h"
#include "platform/RenderThread.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace {

using Coordinator = DisplayAnalysisCoordinator;
namespace TFM = TimeFrequencyMatrixAnalyzer;

// Both channels have the same length; the analyses below rely on it.
struct Stereo {
    std::vector<float> left, right;
};

// The right channel is half the left, so swapped or duplicated channels would give a different
// signal.
Stereo toneOf(std::size_t frames, double hz, float gain) {
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        s.left[i] = gain * float(std::sin(2 * M_PI * hz * double(i) / 48000));
        s.right[i] = 0.5f * s.left[i];
    }
    return s;
}

// Delivers scripted per-track audio in blocks, the sum as the master, and a result whose buffer
// is the master scaled by the scripted ceiling gain (the sinks see it unscaled, as the renderer's).
struct FakeRenderer {
    // An ordered map, so tracks are rendered and summed in identifier order. The bit-exact mix
    // comparisons depend on that order, since float addition rounds differently in another.
    std::map<std::string, Stereo> tracks;
    // Frames per block. It must be positive, as the render loop advances by it.
    std::int64_t block = 4096;
    float ceilingGain = 1;
    std::int64_t latency = 0;
    bool mono = false;
    std::set<std::string> silentReporters;    // render but deliver no per-track block
    std::set<std::string> noContent;          // solo renders of these fail with noContent
    // Runs after a block's track and mix sinks, so the first block is seen at the clock's starting
    // value.
    std::function<void()> perBlock;           // e.g. advances a clock
    bool shuffled = false;                    // each block reports its tracks in another order
    std::map<std::string, Stereo> strangers;  // reported every block, though no request names them
    std::vector<Coordinator::RenderJob> jobs;

    Coordinator::RenderFunction function() {
        return [this](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink, const CancellationToken&) {
            return render(job, sink);
        };
    }

    MixdownResult render(const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink) {
        // Recorded before anything can throw, so a failing render still counts as a job.
        jobs.push_back(job);
        std::vector<std::string> ids;
        // A track plays if the request names it in its MIDI data or in its timeline. Layers rely
        // on the second case: they have notes in the timeline but no MIDI entry of their own.
        for (const auto& [id, audio] : tracks)
            if (job.request.midiData.contains(id) ||
                (job.request.timeline && job.request.timeline->tracks.contains(id)))
                ids.push_back(id);
        // Only a render of a single track can report this, so the same track still plays within a
        // larger mix.
        if (ids.size() == 1 && noContent.contains(ids[0])) throw MixdownRendererError::noContent();
        std::size_t frames = 0;
        for (const std::string& id : ids) frames = std::max(frames, tracks[id].left.size());
        // The override replaces the longest track's length. An 8000-frame tone under an override
        // of 48000 is followed by 40000 frames of silence.
        if (job.totalFramesOverride) frames = std::size_t(*job.totalFramesOverride);
        std::vector<float> mixL(frames), mixR(frames);
        // Reading past a track's end gives silence, so every track is delivered up to the end of
        // the render.
        const auto at = [&](const std::vector<float>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0f; };
        std::vector<std::string> order = ids;
        for (const auto& [id, audio] : strangers) order.push_back(id);
        // The last block may be shorter: 20000 frames in blocks of 700 end with one of 400.
        for (std::size_t start = 0; start < frames; start += std::size_t(block)) {
            const std::size_t n = std::min(std::size_t(block), frames - start);
            if (shuffled) {
                // The rotation works on the order left by the previous block, so the changes
                // accumulate. With a to g and s, block 0 reports abcdefgs, block 1 rotates by one
                // and reverses to asgfedcb, and block 2 rotates by two to gfedcbas. At least one
                // track is needed, because the shift is taken modulo the count.
                std::rotate(order.begin(), order.begin() + std::ptrdiff_t((start / std::size_t(block)) % order.size()),
                            order.end());
                if ((start / std::size_t(block)) % 2 == 1) std::reverse(order.begin(), order.end());
            }
            for (const std::string& id : order) {
                const bool stranger = strangers.contains(id);
                const Stereo& audio = stranger ? strangers[id] : tracks[id];
                // These buffers live for one track and one block, so a sink that needs the samples
                // later has to copy them.
                std::vector<float> l(n), r(n);
                for (std::size_t i = 0; i < n; ++i) {
                    l[i] = at(audio.left, start + i);
                    r[i] = at(audio.right, start + i);
                    // Strangers reach the track sink but are left out of the mix.
                    if (stranger) continue;
                    mixL[start + i] += l[i];
                    mixR[start + i] += r[i];
                }
                // A silent reporter has already been added to the mix above; only its own delivery
                // is skipped.
                if (!silentReporters.contains(id)) sink(id, l.data(), r.data(), std::int64_t(n));
            }
            // Called once all tracks of the block are summed, and before the ceiling gain is
            // applied.
            if (job.mixSink) job.mixSink(mixL.data() + start, mixR.data() + start, std::int64_t(n));
            if (perBlock) perBlock();
        }
        // The gain is known only at the end of a render, so the sinks have already had the
        // unscaled samples.
        for (float& v : mixL) v *= ceilingGain;
        for (float& v : mixR) v *= ceilingGain;
        std::vector<PCMSampleBuffer::Plane> planes{mixL};
        if (!mono) planes.push_back(mixR);
        return MixdownResult{PCMSampleBuffer(std::move(planes), 48000),
                             double(frames) / 48000,
                             0,
                             0,
                             -70,
                             -70,
                             latency,
                             ceilingGain,
                             {0.5f, 0.25f},
                             {},
                             std::nullopt};
    }
};

// A request whose content length comes from its timeline and whose tracks have fingerprints.
MixdownRequest requestFor(const std::vector<std::string>& ids, std::uint32_t endTick = 960) {
    MixdownRequest request;
    request.sampleRate = 48000;
    // Without a tail the content ends with the last note, which gives round lengths: 960 ticks are
    // 48000 frames at the default tempo.
    request.tailSec = 0;
    request.timeline = PlaybackTimeline{};
    for (const std::string& id : ids) {
        // The first letter serves as the MIDI data, so tracks with different first letters have
        // different content.
        request.midiData[id] = {std::uint8_t(id[0])};
        request.timeline->tracks[id].notes.push_back({0, endTick, 60, 100});
    }
    // The timeline gets the request's own tempo and time signatures, so both describe the same
    // length.
    request.timeline->tempoSlots = request.tempoSlots;
    request.timeline->timeSignatures = request.timeSignatures;
    return request;
}

// Throws for a track without a fingerprint, so a wrong identifier ends the test instead of
// comparing against an empty key.
std::string trackFingerprint(const MixdownRequest& request, const std::string& id) {
    return PerTrackMatrixEngine::trackFingerprints(request).at(id);
}

class RenderPathsTest : public ::testing::Test {
protected:
    void SetUp() override { TimeFrequencyMatrixCache::shared().clearMemory(); }
    void TearDown() override { TimeFrequencyMatrixCache::shared().clearMemory(); }

    // Looks a matrix up exactly as stored, by scope and fingerprint; empty if there is none.
    static std::optional<TimeFrequencyMatrix> cached(const AnalysisCacheKey& key) {
        return TimeFrequencyMatrixCache::shared().matrix(key.scope, key.fingerprint);
    }
};

// Without a progress callback the mix matrix is made from the finished result. The test also pins
// down what a full render leaves behind: a mix entry, one entry per track and the snapshot.
TEST_F(RenderPathsTest, FullRenderWithoutProgressAnalysesTheResultAndStoresEverything) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(30000, 440, 0.4f)}, {"B", toneOf(30000, 2000, 0.2f)}};
    fake.ceilingGain = 0.8f;
    const MixdownRequest request = requestFor({"A", "B"});
    const auto [outcome, snapshot] = Coordinator::renderFull(request, "fp", fake.function(), {});
    ASSERT_EQ(fake.jobs.size(), 1u);
    EXPECT_FALSE(fake.jobs[0].mixSink) << "no mix sink without a progress callback";
    EXPECT_FALSE(fake.jobs[0].totalFramesOverride);
    ASSERT_TRUE(outcome.mix);
    EXPECT_EQ(outcome.mix->frameCount(), int(TFM::frameCount(30000)));
    EXPECT_EQ(cached(Coordinator::mixKey("fp")), outcome.mix);
    for (const std::string id : {"A", "B"}) {
        // Compared with the unscaled tone: the gain of 0.8 belongs to the written mix and must not
        // lower the track matrices.
        const TimeFrequencyMatrix expected = TFM::analyze(fake.tracks[id].left, &fake.tracks[id].right, 48000);
        EXPECT_EQ(outcome.perTrack.at(id), expected) << id;
        EXPECT_EQ(cached(Coordinator::trackKey(id, trackFingerprint(request, id))), outcome.perTrack.at(id)) << id;
    }
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->fingerprint, "fp");
    // The length comes from the rendered result. The request's own content would be 48000 frames.
    EXPECT_EQ(snapshot->totalFrames, 30000);
    EXPECT_EQ(snapshot->ledger, (PeakLedger{{0.5f, 0.25f}, 30000}));
    EXPECT_EQ(snapshot->ceilingGain, 0.8f);
}

// A progress call needs both at least 16 new columns and at least 100 ms since the last one. A
// scripted clock makes the moments exact.
TEST_F(RenderPathsTest, ProgressComesEverySixteenColumnsAndHundredMillisecondsFromColumnZero) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(4096 * 20, 440, 0.4f)}};
    double clock = 0;
    // 1/64 is exact in binary, so the sums carry no rounding error and the 100 ms limit is crossed
    // at a fixed block.
    fake.perBlock = [&clock] { clock += 1.0 / 64; };  // 4 columns per block, 15.6 ms per block
    std::vector<std::pair<int, IndexRange>> calls;
    const auto [outcome, snapshot] = Coordinator::renderFull(
        requestFor({"A"}), "fp", fake.function(),
        [&](const TimeFrequencyMatrix& m, IndexRange columns) { calls.emplace_back(m.frameCount(), columns); }, {},
        [&clock] { return clock; });
    // Block b ends at 4b − 1 columns at (b − 1)/64 s: 16 columns by block 5, but 100 ms only at
    // block 8 (31 columns); then 16 more and 100 ms more at block 15 (59 columns).
    ASSERT_GE(calls.size(), 2u);
    // Seven steps of the clock are 109 ms, while six are only 94 ms, which is why block 7 does not
    // report. Each range begins at column 0 and covers everything analysed so far, not just the
    // new columns.
    EXPECT_EQ(calls[0], (std::pair<int, IndexRange>{31, {0, 31}}));
    EXPECT_EQ(calls[1], (std::pair<int, IndexRange>{59, {0, 59}}));
    ASSERT_TRUE(outcome.mix);
    // Twenty blocks give 4 × 20 − 1 = 79 columns, more than the last asserted progress call had
    // seen.
    EXPECT_EQ(outcome.mix->frameCount(), 79) << "the final columns come with the result";

    // With time to spare only the column count gates: every 16 columns.
    calls.clear();
    fake.perBlock = [&clock] { clock += 1.0; };
    // One hop per block, so k blocks give k − 1 columns and the count can stop at exactly 16
    // (block 17), 32 and 48. Larger blocks would step over these values.
    fake.block = 1024;
    Coordinator::renderFull(
        requestFor({"A"}), "fp2", fake.function(),
        [&](const TimeFrequencyMatrix& m, IndexRange columns) { calls.emplace_back(m.frameCount(), columns); }, {},
        [&clock] { return clock; });
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].second, (IndexRange{0, 16}));
    EXPECT_EQ(calls[1].second, (IndexRange{0, 32}));
    EXPECT_EQ(calls[2].second, (IndexRange{0, 48}));
}

// The analysis runs on a thread of its own, fed through a bounded hand-off; what it makes is
// what analysing the whole rendered mix and each whole track in one pass makes, bit for bit, and
// every progress matrix is a prefix of it.
TEST_F(RenderPathsTest, StreamedAnalysisRunsOffTheRenderThreadAndEqualsTheOnePassAnalysis) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(200000, 440, 0.4f)}, {"B", toneOf(150000, 3100, 0.3f)}, {"C", toneOf(90000, 60, 0.6f)}};
    fake.block = 777;  // not a multiple of the hop
    double clock = 0;
    // 16 columns take about 21 blocks, roughly a second on this clock, so the column count sets
    // the pace. The 194 or so columns leave room for well over the five calls asked for below.
    fake.perBlock = [&clock] { clock += 0.05; };
    const std::thread::id renderThread = std::this_thread::get_id();
    // Filled on another thread and read here without a lock, which works only if every callback
    // has finished by the time renderFull returns.
    std::vector<TimeFrequencyMatrix> progress;
    std::set<std::thread::id> progressThreads;
    const MixdownRequest request = requestFor({"A", "B", "C"});
    const auto [outcome, snapshot] = Coordinator::renderFull(
        request, "fp", fake.function(),
        [&](const TimeFrequencyMatrix& m, IndexRange) {
            progress.push_back(m);
            progressThreads.insert(std::this_thread::get_id());
        },
        {}, [&clock] { return clock; });

    // Summed in map order, the order the fake uses. Another order could round differently and
    // break the exact comparison.
    std::vector<float> left(200000), right(200000);
    for (auto& [id, audio] : fake.tracks)
        for (std::size_t i = 0; i < audio.left.size(); ++i) {
            left[i] += audio.left[i];
            right[i] += audio.right[i];
        }
    const TimeFrequencyMatrix onePass = TFM::analyze(left, &right, 48000);
    ASSERT_TRUE(outcome.mix);
    EXPECT_EQ(*outcome.mix, onePass);
    for (auto& [id, audio] : fake.tracks) {
        // Every track renders to the song's end.
        std::vector<float> l = audio.left, r = audio.right;
        // Padded with zeros to the longest track, as the fake delivers silence after a track's
        // end.
        l.resize(200000);
        r.resize(200000);
        EXPECT_EQ(outcome.perTrack.at(id), TFM::analyze(l, &r, 48000)) << id;
    }

    ASSERT_GE(progress.size(), 5u);
    EXPECT_FALSE(progressThreads.contains(renderThread));
    for (const TimeFrequencyMatrix& partial : progress) {
        // This has to stop the test on failure: std::equal takes its length from the partial
        // matrix and would read past the end of a shorter one.
        ASSERT_LE(partial.frameCount(), onePass.frameCount());
        EXPECT_TRUE(std::equal(partial.frames.begin(), partial.frames.end(), onePass.frames.begin()));
    }
}

TEST_F(RenderPathsTest, ManyTracksAnalysedOnSeveralThreadsEqualTheirOnePassAnalysis) {
    // More streams than analysis threads, two layered tracks, blocks that are not a multiple of
    // the hop: every matrix is bit for bit the one-pass analysis of its audio.
    FakeRenderer fake;
    std::vector<std::string> ids;
    // Tracks a to l differ in pitch, level and length (30000 to 107000 frames), so a block handed
    // to the wrong stream changes a matrix.
    for (int t = 0; t < 12; ++t) {
        const std::string id(1, char('a' + t));
        fake.tracks[id] = toneOf(std::size_t(30000 + 7000 * t), 55.0 * (t + 1), 0.05f * float(t + 1));
        ids.push_back(id);
    }
    fake.block = 1000;
    for (const bool withProgress : {false, true}) {
        SCOPED_TRACE(withProgress ? "streamed mix" : "one-pass mix");
        TimeFrequencyMatrixCache::shared().clearMemory();
        MixdownRequest request = requestFor(ids);
        // The layers keep matrices of their own, and P and Q come on top of them, although neither
        // has audio of its own in the fake.
        request.aggregateLayers = {{"P", {"a", "b"}}, {"Q", {"c", "d"}}};
        const std::int64_t total = 30000 + 7000 * 11;  // the longest track: every track renders to its end
        const auto [outcome, snapshot] = Coordinator::renderFull(
            request, "fp", fake.function(),
            withProgress ? Coordinator::ProgressColumns([](const TimeFrequencyMatrix&, IndexRange) {})
                         : Coordinator::ProgressColumns());
        // Sums the named tracks in the given order, padded to the song's end. The order has to
        // follow the render's for the floats to round alike.
        const auto padded = [&](std::initializer_list<std::string> members) {
            Stereo sum{std::vector<float>(std::size_t(total)), std::vector<float>(std::size_t(total))};
            for (const std::string& id : members)
                for (std::size_t i = 0; i < fake.tracks[id].left.size() && i < sum.left.size(); ++i) {
                    sum.left[i] += fake.tracks[id].left[i];
                    sum.right[i] += fake.tracks[id].right[i];
                }
            return TFM::analyze(sum.left, &sum.right, 48000);
        };
        for (const std::string& id : ids) EXPECT_EQ(outcome.perTrack.at(id), padded({id})) << id;
        EXPECT_EQ(outcome.perTrack.at("P").frames, padded({"a", "b"}).frames);
        EXPECT_EQ(outcome.perTrack.at("Q").frames, padded({"c", "d"}).frames);
        ASSERT_TRUE(outcome.mix);
        EXPECT_EQ(outcome.mix->frames, padded({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}).frames);
    }
}

TEST_F(RenderPathsTest, TracksReportedInAnyOrderReachTheirOwnMatrices) {
    // The sink follows the order in which the render reports its tracks; an order that changes
    // from block to block, and a track the request does not name, still give every track the
    // one-pass matrix of its own audio. The stranger has no fingerprint, so it is not cached.
    FakeRenderer fake;
    // Seven tracks and the stranger make eight identifiers, and 20000 frames in blocks of 700 make
    // 29 blocks, so the order changes many times within the render.
    std::vector<std::string> ids;
    for (int t = 0; t < 7; ++t) {
        const std::string id(1, char('a' + t));
        fake.tracks[id] = toneOf(20000, 110.0 * (t + 1), 0.1f * float(t + 1));
        ids.push_back(id);
    }
    fake.strangers["s"] = toneOf(20000, 3000, 0.7f);
    fake.block = 700;
    fake.shuffled = true;
    const MixdownRequest request = requestFor(ids);
    const auto [outcome, snapshot] = Coordinator::renderFull(request, "fp", fake.function(), {});
    // The stranger has a matrix in the outcome too. Shuffling also alters the order in which the
    // mix is summed, so only the track matrices can be compared bit for bit.
    ASSERT_EQ(outcome.perTrack.size(), ids.size() + 1);
    for (const std::string& id : ids) {
        const Stereo& audio = fake.tracks.at(id);
        EXPECT_EQ(outcome.perTrack.at(id), TFM::analyze(audio.left, &audio.right, 48000)) << id;
        EXPECT_TRUE(cached(Coordinator::trackKey(id, trackFingerprint(request, id)))) << id;
    }
    const Stereo& stranger = fake.strangers.at("s");
    EXPECT_EQ(outcome.perTrack.at("s"), TFM::analyze(stranger.left, &stranger.right, 48000));
}

// The mix sink sees samples from before the ceiling. At a gain of 0.5 an uncorrected streamed
// matrix would lie about 6 dB too high, whereas the one-pass matrix is made from samples already
// scaled.
TEST_F(RenderPathsTest, TheStreamedMixCarriesTheCeilingGainOfTheWrittenMix) {
    for (const bool withProgress : {false, true}) {
        TimeFrequencyMatrixCache::shared().clearMemory();
        FakeRenderer fake;
        fake.tracks = {{"A", toneOf(40000, 440, 0.9f)}, {"B", toneOf(40000, 3000, 0.7f)}};
        fake.ceilingGain = 0.5f;
        const auto [outcome, snapshot] = Coordinator::renderFull(
            requestFor({"A", "B"}), "fp", fake.function(),
            withProgress ? Coordinator::ProgressColumns([](const TimeFrequencyMatrix&, IndexRange) {})
                         : Coordinator::ProgressColumns());
        // The written mix is the fake's scaled result.
        std::vector<float> left(40000), right(40000);
        for (std::size_t i = 0; i < 40000; ++i) {
            left[i] = (fake.tracks["A"].left[i] + fake.tracks["B"].left[i]) * 0.5f;
            right[i] = (fake.tracks["A"].right[i] + fake.tracks["B"].right[i]) * 0.5f;
        }
        const TimeFrequencyMatrix written = TFM::analyze(left, &right, 48000);
        ASSERT_TRUE(outcome.mix);
        ASSERT_EQ(outcome.mix->frameCount(), written.frameCount());
        float worst = 0;
        // A tolerance replaces equality here, because a gain applied to levels in dB need not
        // round like one applied to the samples.
        for (int c = 0; c < written.frameCount(); ++c)
            for (int b = 0; b < 64; ++b)
                worst = std::max(worst, std::abs(outcome.mix->frames[std::size_t(c)][std::size_t(b)] -
                                                 written.frames[std::size_t(c)][std::size_t(b)]));
        EXPECT_LT(worst, 1e-4f) << (withProgress ? "streamed" : "one pass");
        EXPECT_EQ(snapshot->ceilingGain, 0.5f);
    }
}

// Three edge cases of a full render: a result with latency gives no peak ledger, audio too short
// for one column gives a mix matrix without columns, and a result with one channel is an error.
TEST_F(RenderPathsTest, LatencyEmptiesTheLedgerAndShortOrMonoResults) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(10000, 440, 0.4f)}};
    fake.latency = 64;
    EXPECT_TRUE(Coordinator::renderFull(requestFor({"A"}), "fp", fake.function(), {}).second->ledger.isEmpty());

    fake.latency = 0;
    // At 2000 frames the tone is shorter than one analysis window. The mix is present but empty,
    // which is not the same as having no mix.
    fake.tracks = {{"A", toneOf(2000, 440, 0.4f)}};
    EXPECT_EQ(Coordinator::renderFull(requestFor({"A"}), "short", fake.function(), {}).first.mix->frameCount(), 0);

    fake.mono = true;
    fake.tracks = {{"A", toneOf(10000, 440, 0.4f)}};
    // Caught by hand so the message can be checked as well as the type.
    try {
        Coordinator::renderFull(requestFor({"A"}), "mono", fake.function(), {});
        ADD_FAILURE() << "a mono result must fail";
    } catch (const MixdownRendererError& error) {
        EXPECT_EQ(error.message(), "渲染输出缺声道数据");
    }
    EXPECT_FALSE(cached(Coordinator::mixKey("mono"))) << "nothing is stored";
}

TEST_F(RenderPathsTest, ATrackWithoutBlocksHasNoMatrixAndALayeredTrackIsItsLayersSum) {
    FakeRenderer fake;
    fake.tracks = {{"L1", toneOf(12000, 440, 0.3f)}, {"L2", toneOf(12000, 900, 0.2f)}, {"Q", toneOf(12000, 50, 0.1f)}};
    // Q still sounds in the mix but never reaches the track sink. It must then be absent from the
    // outcome, not present as silence.
    fake.silentReporters = {"Q"};
    MixdownRequest request = requestFor({"P", "Q"});
    // P keeps its MIDI entry, and with it a fingerprint, but its notes move to L1 and L2. The fake
    // then renders the layers, and P's matrix can only come from their sum.
    request.timeline->tracks.erase("P");
    request.timeline->tracks["L1"].notes.push_back({0, 960, 60, 100});
    request.timeline->tracks["L2"].notes.push_back({0, 960, 60, 100});
    request.aggregateLayers = {{"P", {"L1", "L2"}}};
    const auto [outcome, snapshot] = Coordinator::renderFull(request, "fp", fake.function(), {});
    EXPECT_FALSE(outcome.perTrack.contains("Q"));
    std::vector<float> left(12000), right(12000);
    for (std::size_t i = 0; i < 12000; ++i) {
        left[i] = fake.tracks["L1"].left[i] + fake.tracks["L2"].left[i];
        right[i] = fake.tracks["L1"].right[i] + fake.tracks["L2"].right[i];
    }
    EXPECT_EQ(outcome.perTrack.at("P").frames, TFM::analyze(left, &right, 48000).frames);
    EXPECT_EQ(outcome.perTrack.at("L1").frames,
              TFM::analyze(fake.tracks["L1"].left, &fake.tracks["L1"].right, 48000).frames);
    EXPECT_TRUE(cached(Coordinator::trackKey("P", trackFingerprint(request, "P"))));
}

TEST_F(RenderPathsTest, SoloPathRendersOnlyMissingTracksInIdentifierOrderAtTheWholeLength) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(8000, 440, 0.3f)}, {"B", toneOf(8000, 700, 0.3f)}, {"C", toneOf(8000, 90, 0.3f)}};
    const MixdownRequest request = requestFor({"B", "A", "C"}, 960);
    const std::int64_t total = MixdownRenderer::contentTotalFrames(request);
    ASSERT_EQ(total, 48000);
    const AnalysisCacheKey keyC = Coordinator::trackKey("C", trackFingerprint(request, "C"));
    TimeFrequencyMatrix cachedC;
    // An impossible duration marks this entry, so finding 42 in the outcome proves that C was read
    // from the cache and not rendered.
    cachedC.durationSec = 42;
    TimeFrequencyMatrixCache::shared().store(cachedC, keyC.scope, keyC.fingerprint);

    const auto [outcome, snapshot] = Coordinator::renderSoloTracks(request, "fp", fake.function());
    // A solo pass never renders the whole mix, so there is neither a mix matrix nor a snapshot to
    // patch from.
    EXPECT_FALSE(snapshot);
    EXPECT_FALSE(outcome.mix);
    ASSERT_EQ(fake.jobs.size(), 2u);
    EXPECT_EQ(fake.jobs[0].request.midiData.begin()->first, "A");
    EXPECT_EQ(fake.jobs[1].request.midiData.begin()->first, "B");
    for (const auto& job : fake.jobs) {
        // Every solo render is stretched to the whole song, although the tones last only 8000
        // frames. Its columns then line up with those of a full render.
        EXPECT_EQ(job.totalFramesOverride, total);
        EXPECT_FALSE(job.mixSink);
        EXPECT_EQ(job.request.midiData.size(), 1u);
    }
    EXPECT_EQ(outcome.perTrack.at("C").durationSec, 42) << "taken from the cache";
    std::vector<float> left = fake.tracks["A"].left, right = fake.tracks["A"].right;
    left.resize(48000);
    right.resize(48000);
    EXPECT_EQ(outcome.perTrack.at("A"), TFM::analyze(left, &right, 48000));
    EXPECT_EQ(cached(Coordinator::trackKey("A", trackFingerprint(request, "A"))), outcome.perTrack.at("A"));

    // Everything cached now: nothing renders.
    fake.jobs.clear();
    EXPECT_EQ(Coordinator::renderSoloTracks(request, "fp", fake.function()).first.perTrack.size(), 3u);
    EXPECT_TRUE(fake.jobs.empty());
}

// Two kinds of nothing: a track the renderer reports as having no content is known to be silent
// and is cached as such, while a track that delivered no blocks is unknown and stays uncached.
TEST_F(RenderPathsTest, SoloPathSilenceForNoContentAndNothingCachedForNoBlocks) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(8000, 440, 0.3f)}, {"B", toneOf(8000, 700, 0.3f)}};
    fake.noContent = {"A"};
    fake.silentReporters = {"B"};
    const MixdownRequest request = requestFor({"A", "B"}, 960);
    const auto [outcome, snapshot] = Coordinator::renderSoloTracks(request, "fp", fake.function());
    const TimeFrequencyMatrix& silent = outcome.perTrack.at("A");
    EXPECT_EQ(silent.frameCount(), int(TFM::frameCount(48000)));
    // Each column has 64 bands, all at the floor of -120 dB.
    EXPECT_EQ(silent.frames[3], std::vector<float>(64, -120.0f));
    EXPECT_DOUBLE_EQ(silent.durationSec, 1.0);
    EXPECT_TRUE(cached(Coordinator::trackKey("A", trackFingerprint(request, "A"))));
    const TimeFrequencyMatrix& empty = outcome.perTrack.at("B");
    // No columns, but the song's duration is still filled in.
    EXPECT_EQ(empty.frameCount(), 0);
    EXPECT_DOUBLE_EQ(empty.durationSec, 1.0);
    EXPECT_FALSE(cached(Coordinator::trackKey("B", trackFingerprint(request, "B"))));
}

// The fake ignores its token, so the first track finishes although the token is cancelled during
// its render. The path has to notice the cancellation itself before it starts B.
TEST_F(RenderPathsTest, SoloPathStopsWhenCancelledBetweenTracks) {
    FakeRenderer fake;
    fake.tracks = {{"A", toneOf(8000, 440, 0.3f)}, {"B", toneOf(8000, 700, 0.3f)}};
    CancellationToken token;
    const Coordinator::RenderFunction renderer = [&](const Coordinator::RenderJob& job,
                                                     const Coordinator::TrackSink& sink, const CancellationToken&) {
        token.cancel();  // while the first track renders
        return fake.render(job, sink);
    };
    const MixdownRequest request = requestFor({"A", "B"});
    EXPECT_THROW(Coordinator::renderSoloTracks(request, "fp", renderer, token), CancelledError);
    // B was never handed to the renderer.
    EXPECT_EQ(fake.jobs.size(), 1u);
    EXPECT_TRUE(cached(Coordinator::trackKey("A", trackFingerprint(request, "A")))) << "finished tracks stay";
}

// Runs both paths with a renderer that counts allocations, frees and blocking calls while the
// sinks are called. P covers the case where two layers feed one matrix.
TEST_F(RenderPathsTest, TheSinksAllocateNothingOnTheRenderThread) {
    // Blocks made beforehand; only the sink calls run on the marked thread.
    const std::map<std::string, Stereo> tracks = {
        {"A", toneOf(40960, 440, 0.3f)}, {"L1", toneOf(40960, 700, 0.3f)}, {"L2", toneOf(40960, 90, 0.3f)}};
    MixdownRequest request = requestFor({"A", "P"}, 1920);
    request.timeline->tracks.erase("P");
    request.timeline->tracks["L1"].notes.push_back({0, 960, 60, 100});
    request.timeline->tracks["L2"].notes.push_back({0, 960, 60, 100});
    request.aggregateLayers = {{"P", {"L1", "L2"}}};
    ASSERT_EQ(MixdownRenderer::contentTotalFrames(request), 96000);
    testing::RenderThreadCounts counts;
    const Coordinator::RenderFunction renderer = [&](const Coordinator::RenderJob& job,
                                                     const Coordinator::TrackSink& sink, const CancellationToken&) {
        // Gathered before the probe starts, since growing these vectors allocates.
        std::vector<const Stereo*> playing;
        std::vector<std::string> ids;
        for (const auto& [id, audio] : tracks)
            if (job.request.midiData.contains(id) || job.request.timeline->tracks.contains(id)) {
                ids.push_back(id);
                playing.push_back(&audio);
            }
        {
            testing::AllocationProbe probe;
            // Marks this thread as the render thread for the counts; the analysis runs elsewhere
            // and is free to allocate.
            RenderThread::enter();
            for (std::size_t start = 0; start < 40960; start += 512)
                for (std::size_t t = 0; t < ids.size(); ++t)
                    sink(ids[t], playing[t]->left.data() + start, playing[t]->right.data() + start, 512);
            RenderThread::leave();
            const testing::RenderThreadCounts seen = probe.renderThreadCounts();
            // Added up, not assigned, because the solo path calls this renderer once per track and
            // an early count must not be overwritten.
            counts.allocations += seen.allocations;
            counts.frees += seen.frees;
            counts.blockingCalls += seen.blockingCalls;
        }
        // Built after the probe's scope has closed, as copying the channels allocates.
        return MixdownResult{PCMSampleBuffer({tracks.at("A").left, tracks.at("A").right}, 48000),
                             1,
                             0,
                             0,
                             -70,
                             -70,
                             0,
                             1,
                             {},
                             {},
                             std::nullopt};
    };
    Coordinator::renderFull(request, "fp", renderer, {});
    EXPECT_EQ(counts, testing::RenderThreadCounts{}) << "full path";
    // Otherwise the solo path would find the tracks stored by the full render, call no sink and
    // pass with counts that mean nothing.
    TimeFrequencyMatrixCache::shared().clearMemory();
    Coordinator::renderSoloTracks(request, "fp", renderer);
    // The counts still include the full path's, so zero here covers both.
    EXPECT_EQ(counts, testing::RenderThreadCounts{}) << "solo path";
}

}  // namespace
}  // namespace qarn
