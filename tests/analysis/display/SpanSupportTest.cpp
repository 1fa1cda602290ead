/*
 * Checks the pieces that let a display analysis be redone for part of a render: a bucketed peak
 * store, the arithmetic between changed samples and analysis columns, a sample diff, a windowed
 * accumulator, and the comparing and narrowing of mixdown requests. Changed samples become ranges,
 * ranges become columns of 2048 frames spaced 1024 apart, and those columns give the samples a
 * fresh analysis has to read. Where partial and whole analyses are compared, their floats must
 * match exactly, not within a tolerance. The tests share the small builders but no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/display/IncrementalRequestCompare.h"
#include "analysis/display/PeakLedger.h"
#include "analysis/display/SoloRequestFactory.h"
#include "analysis/display/SpanMath.h"
#include "analysis/display/SpanWindowAccumulator.h"
#include "analysis/display/WaveformDiff.h"
#include "audio/mix/MixdownRendererError.h"

namespace qarn {
namespace {

// The phase is computed in double from the sample index and narrowed to float last, so rounding
// does not build up along the signal.
std::vector<float> tone(std::size_t n, double hz, double sampleRate, float gain = 0.5f) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = gain * float(std::sin(2 * M_PI * hz * double(i) / sampleRate));
    return samples;
}

PCMSampleBuffer stereo(std::vector<float> left, std::vector<float> right) {
    return PCMSampleBuffer({std::move(left), std::move(right)}, 48000);
}

// Buckets hold 65536 frames. A peak query takes the maximum from the bucket holding the given
// frame to the end, so frame 131072 of three buckets reads the last one, 0.7.
TEST(PeakLedgerTest, RawTruePeakAndPrefixUpdates) {
    const PeakLedger three{{0.5f, 0.9f, 0.7f}, 3 * 65536};
    EXPECT_EQ(three.rawTruePeak(0), 0.9f);
    EXPECT_EQ(three.rawTruePeak(2 * 65536), 0.7f);
    // Two buckets cover frames 0 to 131071, so a query at 131072 has nothing left to scan and
    // yields 0.
    EXPECT_EQ((PeakLedger{{0.5f, 0.9f}, 131072}.rawTruePeak(131072)), 0.0f);
    // A NaN bucket must not win or poison the maximum; the 0.2 after it is still found.
    EXPECT_EQ((PeakLedger{{NAN, 0.2f}, 131072}.rawTruePeak(0)), 0.2f);
    // Either a missing histogram or a length of zero frames is enough to make a ledger empty.
    EXPECT_TRUE((PeakLedger{{}, 10}.isEmpty()));
    EXPECT_TRUE((PeakLedger{{1.0f}, 0}.isEmpty()));
    EXPECT_FALSE(three.isEmpty());

    // The fresh frame count is rounded up to whole buckets: 70000 frames touch two, 10 frames
    // touch one, 0 touches none. It is also limited by the fresh values supplied, so ten million
    // frames still replace two buckets and leave 7 and 8 alone.
    const struct {
        std::int64_t freshFrames;
        std::vector<float> expected;
    } cases[] = {{70000, {1, 2, 7, 8}}, {10, {1, 6, 7, 8}}, {0, {5, 6, 7, 8}}, {10'000'000, {1, 2, 7, 8}}};
    for (const auto& c : cases) {
        PeakLedger ledger{{5, 6, 7, 8}, 4 * 65536};
        ledger.updatePrefix({1, 2}, c.freshFrames);
        EXPECT_EQ(ledger.truePeakHistogram, c.expected) << c.freshFrames;
        EXPECT_EQ(ledger.totalFrames, 4 * 65536) << "the caller sets the length";
    }
}

TEST(SpanMathTest, ColumnRangeFloorsTowardMinusInfinity) {
    // For a change [s, e) the first column is floor((s - 2048) / 1024) + 1, raised to 0 if
    // negative, and the end is floor((e - 1) / 1024) + 1. For [5000, 5001) that gives 2 + 1 = 3
    // and 4 + 1 = 5. Several ranges give one span around them all, in whatever order they come;
    // empty and reversed ranges are ignored, and with nothing else there is no span.
    const struct {
        std::vector<IndexRange> changed;
        std::optional<IndexRange> expected;
    } cases[] = {
        {{{0, 1}}, IndexRange{0, 1}},
        {{{2048, 2049}}, IndexRange{1, 3}},
        {{{5000, 5001}}, IndexRange{3, 5}},
        {{{1023, 1024}}, IndexRange{0, 1}},
        {{{9000, 9500}, {100, 200}}, IndexRange{0, 10}},
        {{{5, 5}, {7, 3}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SpanMath::columnRange(c.changed), c.expected);
    // The window runs from the first column's start, 3 * 1024 = 3072, to the end of the last
    // column, 4 * 1024 + 2048 = 6144.
    EXPECT_EQ(SpanMath::analysisSampleWindow({3, 5}), (IndexRange{3072, 6144}));
}

TEST(SpanMathTest, WindowRowsEqualTheWholeBufferColumnsAndNameShortBuffers) {
    const auto left = tone(20000, 440, 48000);
    const auto right = tone(20000, 1200, 48000, 0.25f);
    const TimeFrequencyMatrix whole = TimeFrequencyMatrixAnalyzer::analyze(left, &right, 48000);
    const auto rows = SpanMath::windowRows(stereo(left, right), {3, 13}, 48000);
    ASSERT_EQ(rows.size(), 10u);
    // Row k of the window is column 3 + k of the whole analysis. Equality is exact because a
    // partial result gets placed beside columns from a full one, where even a small difference
    // would depend on the route taken.
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k], whole.frames[3 + k]);
    // An empty column range gives no rows even for a mono buffer, which is refused below as soon
    // as a column is asked for.
    EXPECT_TRUE(SpanMath::windowRows(PCMSampleBuffer({left}, 48000), {2, 2}, 48000).empty());

    const auto expectFailure = [](const PCMSampleBuffer& buffer, IndexRange columns, const std::string& message) {
        try {
            SpanMath::windowRows(buffer, columns, 48000);
            // Without this a call that fails to throw would skip the catch block and pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << message;
        } catch (const MixdownRendererError& error) {
            EXPECT_EQ(error.kind(), MixdownRendererError::Kind::renderFailed);
            EXPECT_EQ(error.message(), message);
        }
    };
    expectFailure(PCMSampleBuffer({left}, 48000), {0, 1}, "span 窗口分析：渲染输出缺声道数据");
    // Columns [3, 5) end at sample 6144, so 6143 frames are one too few. The right plane has its
    // own check and message, reached once the left one is long enough.
    expectFailure(stereo(std::vector<float>(6143), std::vector<float>(6143)), {3, 5},
                  "span 窗口越界：需 6144 帧，渲染只有 6143 帧");
    expectFailure(stereo(std::vector<float>(6144), std::vector<float>(6000)), {3, 5},
                  "span 窗口右平面越界：需 6144 帧，右平面只有 6000 帧");
}

TEST(WaveformDiffTest, ChangedRangesInOnePass) {
    const std::vector<float> base(1000, 0.25f);
    // Flips the sign at the listed frames of a copy, leaving the base as the reference.
    const auto changedAt = [&](std::initializer_list<std::size_t> frames) {
        std::vector<float> copy = base;
        for (std::size_t f : frames) copy[f] = -0.25f;
        return copy;
    };
    const PCMSampleBuffer old = stereo(base, base);
    EXPECT_TRUE(WaveformDiff::changedSampleRanges(old, stereo(base, base)).empty());
    // A single equal frame between two changes is absorbed: 10 and 12 give [10, 13). Two equal
    // frames, as between 10 and 13, keep the ranges apart. A change in either channel counts.
    EXPECT_EQ(WaveformDiff::changedSampleRanges(old, stereo(changedAt({10, 12}), base)),
              (std::vector<IndexRange>{{10, 13}}));
    EXPECT_EQ(WaveformDiff::changedSampleRanges(old, stereo(base, changedAt({10, 13}))),
              (std::vector<IndexRange>{{10, 11}, {13, 14}}));
    std::vector<float> longer = base;
    longer.resize(1100, 0.25f);
    // Frames past the old end count as changed even though they hold the same constant value as
    // the rest.
    EXPECT_EQ(WaveformDiff::changedSampleRanges(old, stereo(longer, longer)), (std::vector<IndexRange>{{1000, 1100}}));
    EXPECT_TRUE(WaveformDiff::changedSampleRanges(stereo(longer, longer), old).empty()) << "lost frames are no range";
    // A different channel count makes the whole new length one range, whatever the samples say.
    EXPECT_EQ(WaveformDiff::changedSampleRanges(PCMSampleBuffer({base}, 48000), stereo(longer, longer)),
              (std::vector<IndexRange>{{0, 1100}}));
    // A run still open at the last frame has to be closed after the scan, giving an end equal to
    // the length.
    EXPECT_EQ(WaveformDiff::changedSampleRanges(old, stereo(changedAt({999}), base)),
              (std::vector<IndexRange>{{999, 1000}}));
    // The second argument is the largest gap that is bridged: 5 to 7 is a gap of 2 and stays, 9 to
    // 9 is a gap of 0 and merges.
    EXPECT_EQ(WaveformDiff::mergeAdjacent({{0, 5}, {7, 9}, {9, 12}}, 1), (std::vector<IndexRange>{{0, 5}, {7, 12}}));
    EXPECT_TRUE(WaveformDiff::mergeAdjacent({}, 1).empty());
}

TEST(SpanWindowAccumulatorTest, SkipsAudioBeforeItsWindow) {
    const auto left = tone(24000, 300, 48000);
    const auto right = tone(24000, 5000, 48000, 0.1f);
    const TimeFrequencyMatrix whole = TimeFrequencyMatrixAnalyzer::analyze(left, &right, 48000);
    // The window starts at frame 4096, which is four hops of 1024, so its column 0 must be column
    // 4 of the whole analysis. A start off the hop grid would have no matching columns to compare
    // with.
    SpanWindowAccumulator acc(48000, 4096);
    // Chunks of 3000 frames line up with neither the hop nor the window start, so frame 4096 falls
    // inside the second chunk and must be cut there.
    for (std::size_t at = 0; at < left.size(); at += 3000)
        acc.append(left.data() + at, right.data() + at, std::int64_t(std::min<std::size_t>(3000, left.size() - at)));
    const TimeFrequencyMatrix window = acc.finish(48000);
    ASSERT_EQ(window.frameCount(), whole.frameCount() - 4);
    for (int c = 0; c < window.frameCount(); ++c)
        EXPECT_EQ(window.frames[std::size_t(c)], whole.frames[std::size_t(c + 4)]);
    // The duration covers the window alone, while the consumed count below includes the 4096
    // skipped frames.
    EXPECT_DOUBLE_EQ(window.durationSec, (24000.0 - 4096.0) / 48000.0);
    EXPECT_EQ(acc.consumed(), 24000);
}

AutomationLane panLane(std::vector<AutomationPoint> points) {
    AutomationLane lane;
    lane.target = AutomationTarget::pan();
    lane.points = std::move(points);
    return lane;
}

// Two requests share a clock if their tempo and time signature slots agree in number and musical
// content; identifiers are left out so that recreated slots still match.
TEST(IncrementalRequestCompareTest, ClockChainsAndTrackSets) {
    MixdownRequest a;
    a.tempoSlots = {TempoSlot(0, 120), TempoSlot(1920, 90)};
    MixdownRequest b = a;
    b.tempoSlots[1].id = UUID::random();
    EXPECT_TRUE(IncrementalRequestCompare::sameClock(a, b)) << "slot identifiers are not compared";
    b.timeSignatures[0].beatUnit = 8;
    EXPECT_FALSE(IncrementalRequestCompare::sameClock(a, b));
    b = a;
    b.tempoSlots.pop_back();
    EXPECT_FALSE(IncrementalRequestCompare::sameClock(a, b));

    b = a;
    EXPECT_TRUE(IncrementalRequestCompare::sameRenderParams(a, b));
    b.blockSize = 1024;
    EXPECT_FALSE(IncrementalRequestCompare::sameRenderParams(a, b));

    const std::vector<EffectSlot> chain = {EffectSlot(EffectType::reverb, {}, 0.3f), EffectSlot(EffectType::eq, {}, 1)};
    std::vector<EffectSlot> recreated;
    // Rebuilds the chain with new identifiers and the same settings, which must compare equal.
    // Swapping the two effects must not, since processing order affects the sound.
    for (const EffectSlot& slot : chain)
        recreated.emplace_back(UUID::random(), slot.kind, slot.isEnabled, slot.params, slot.mix);
    EXPECT_TRUE(IncrementalRequestCompare::sameMasterEffects(chain, recreated));
    EXPECT_FALSE(IncrementalRequestCompare::sameMasterEffects(chain, {chain[1], chain[0]}));
    EXPECT_TRUE(IncrementalRequestCompare::sameMasterEffects({}, {}));

    MixdownRequest tracks;
    tracks.midiData["m"] = {1};
    // The timeline is optional and must be given a value before its tracks can be reached.
    tracks.timeline = PlaybackTimeline{};
    tracks.timeline->tracks["layer"] = {};
    AudioTrackItem audio("a");
    tracks.audioTracks.push_back(audio);
    // The set is the union of three sources: MIDI data keys, timeline keys and audio track
    // identifiers.
    EXPECT_EQ(IncrementalRequestCompare::trackIDs(tracks), (std::set<std::string>{"m", "layer", audio.id.string()}));
}

TEST(IncrementalRequestCompareTest, ParamFieldsChanged) {
    MixdownRequest base;
    const std::string id = "T";
    base.midiData[id] = {1, 2, 3};
    base.trackPans[id] = 0.0f;
    base.automation[id] = {panLane({{100, 0.5f, AutomationPoint::Interpolation::linear}})};
    AudioTrackItem audio("a", {AudioClip(ClipAssetRef::project("x"), 0.0, 2.0)});
    base.audioTracks.push_back(audio);
    const std::string audioID = audio.id.string();

    // Each edit starts from a fresh copy of the base. Pan, volume, automation points and clip
    // trimming count as parameter changes; notes, lane colour, clip gain and clip fades do not. A
    // removed audio track does not count either, as a vanished track shows up in the track set
    // instead.
    const struct {
        const char* name;
        std::function<void(MixdownRequest&)> edit;
        std::string track;
        bool changed;
    } cases[] = {
        {"notes only", [&](MixdownRequest& r) { r.midiData[id] = {9}; }, id, false},
        {"pan 0 to 0.01", [&](MixdownRequest& r) { r.trackPans[id] = 0.01f; }, id, true},
        {"point moved one tick", [&](MixdownRequest& r) { r.automation[id][0].points[0].tick = 101; }, id, true},
        {"lane colour", [&](MixdownRequest& r) { r.automation[id][0].colorIndex = 3; }, id, false},
        {"volume appears", [&](MixdownRequest& r) { r.trackVolumes[id] = -3; }, id, true},
        {"clip trimmed", [&](MixdownRequest& r) { r.audioTracks[0].clips[0].trimStart = 0.5; }, audioID, true},
        {"clip gain", [&](MixdownRequest& r) { r.audioTracks[0].clips[0].gain = 0.5f; }, audioID, false},
        {"clip fade", [&](MixdownRequest& r) { r.audioTracks[0].clips[0].fadeInSec = 0.2; }, audioID, false},
        {"audio track removed", [&](MixdownRequest& r) { r.audioTracks.clear(); }, audioID, false},
    };
    for (const auto& c : cases) {
        MixdownRequest edited = base;
        c.edit(edited);
        EXPECT_EQ(IncrementalRequestCompare::paramFieldsChanged(base, edited, c.track), c.changed) << c.name;
    }
}

// The per-track maps shrink to the chosen track, while tempo, tail length and sample rate stay, so
// the solo render keeps the timing of the mix.
TEST(SoloRequestFactoryTest, KeepsOnlyTheTrackWithAPlainMaster) {
    MixdownRequest request;
    request.midiData = {{"A", {1}}, {"B", {2}}};
    request.trackVolumes = {{"A", -6}, {"B", -3}};
    request.trackSoundIDs = {{"A", "ext:vst3:0123"}, {"B", "user-bass"}};
    request.trackInstrumentStates = {{"A", {7, 7}}, {"B", {1}}};
    request.trackMutes = {{"A", true}};
    request.trackSolos = {{"B", true}};
    request.respectSolo = true;
    request.voiceLimit = 64;
    request.masterVolumeDb = -10;
    request.masterEffects = {EffectSlot(EffectType::reverb, {}, 0.5f)};
    request.tempoSlots = {TempoSlot(0, 100)};
    request.tailSec = 2.5;
    request.sampleRate = 48000;
    request.timeline = PlaybackTimeline{};
    request.timeline->tracks = {{"A", {}}, {"B", {}}};

    const MixdownRequest solo = SoloRequestFactory::make(request, "A");
    EXPECT_EQ(solo.midiData, (std::map<std::string, std::vector<std::uint8_t>>{{"A", {1}}}));
    EXPECT_EQ(solo.trackVolumes, (std::map<std::string, float>{{"A", -6}}));
    EXPECT_EQ(solo.trackSoundIDs, (std::map<std::string, std::string>{{"A", "ext:vst3:0123"}}));
    EXPECT_EQ(solo.trackInstrumentStates, (std::map<std::string, std::vector<std::uint8_t>>{{"A", {7, 7}}}))
        << "a plug-in instrument keeps its state";
    EXPECT_EQ(solo.timeline->tracks.size(), 1u);
    // Track A is muted and B is soloed in the request; either setting carried over could silence
    // the one track this render is for.
    EXPECT_TRUE(solo.trackMutes.empty());
    EXPECT_TRUE(solo.trackSolos.empty());
    EXPECT_FALSE(solo.respectSolo);
    // The request's limit of 64 voices is replaced by 256 rather than copied.
    EXPECT_EQ(solo.voiceLimit, 256);
    EXPECT_FALSE(solo.loudnessStats) << "nobody reads a solo render's loudness";
    EXPECT_EQ(solo.masterVolumeDb, 0.0f);
    EXPECT_TRUE(solo.masterEffects.empty());
    EXPECT_EQ(solo.tempoSlots.size(), 1u);
    EXPECT_EQ(solo.tailSec, 2.5);
    EXPECT_EQ(solo.sampleRate, 48000);

    // An unknown identifier is no error: the result has no tracks but keeps its clock.
    const MixdownRequest nobody = SoloRequestFactory::make(request, "Z");
    EXPECT_TRUE(nobody.midiData.empty() && nobody.trackVolumes.empty() && nobody.audioTracks.empty());
    EXPECT_TRUE(nobody.timeline->tracks.empty());
    EXPECT_EQ(nobody.tempoSlots[0].tempo, 100);
}

TEST(SoloRequestFactoryTest, ALayeredTrackKeepsItsLayersAndWhatFoldsOntoThem) {
    MixdownRequest request;
    request.midiData = {{"P", {1}}, {"X", {3}}};
    request.timeline = PlaybackTimeline{};
    request.timeline->tracks = {{"L1", {}}, {"L2", {}}, {"X", {}}};
    // P is the parent of L1 and L2. Settings stored under any of these three belong to P's solo
    // render, and X must disappear from all the maps.
    request.aggregateLayers = {{"P", {"L1", "L2"}}};
    request.trackVolumes = {{"L1", -3}, {"L2", -4}, {"X", 0}};
    request.trackMutes = {{"L2", true}, {"P", false}};
    request.manualTrackVolumes = {{"P", -2}, {"L1", -1}, {"L2", 0}, {"X", 0}};
    request.automation = {{"P", {panLane({{0, 0.2f, AutomationPoint::Interpolation::step}})}}};

    const MixdownRequest solo = SoloRequestFactory::make(request, "P");
    EXPECT_EQ(solo.aggregateLayers, request.aggregateLayers);
    EXPECT_EQ(solo.timeline->tracks.size(), 2u);
    EXPECT_TRUE(solo.timeline->tracks.contains("L1") && solo.timeline->tracks.contains("L2"));
    EXPECT_EQ(solo.trackVolumes, (std::map<std::string, float>{{"L1", -3}, {"L2", -4}}));
    // Unlike the track's own mute, which is dropped along with P's entry here, a layer's mute
    // survives because it shapes how the layered track sounds.
    EXPECT_EQ(solo.trackMutes, (std::map<std::string, bool>{{"L2", true}})) << "a muted layer stays silent";
    // The manual volumes of P, L1 and L2 all remain, since the parent's value acts together with
    // those of its layers.
    EXPECT_EQ(solo.manualTrackVolumes.size(), 3u);
    EXPECT_EQ(solo.automation.size(), 1u);
    EXPECT_FALSE(solo.midiData.contains("X"));
}

}  // namespace
}  // namespace qarn
