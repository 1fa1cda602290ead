/*
 * Builds playable timelines from real audio files and checks where each clip lands, which samples
 * it plays and what is logged when it is skipped. The fixture makes two sine files with sox, and
 * its build() runs the builder for one track at 120 bpm in 4/4, so a bar lasts two seconds or
 * 96000 samples at 48000. Expected samples come from reading the same file directly through
 * fileLeft(). The base buffer cache is shared by the whole process, so it is reset around each
 * test, and once more within the shared-read test.
 */
#include "audio/sources/AudioClipTimelineBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ClipPeer.h"
#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/PitchAnalyzer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
namespace ACTB = AudioClipTimelineBuilder;

constexpr double ticksPerBar = 4 * 480;  // 4/4
// 120 bpm in 4/4: two seconds a bar.
double twoSecondBars(double bar) { return bar * 2; }

// Members are built in the order written: the file paths need dir to exist already, and dir
// outlives them on the way out.
class TimelineBuilderTest : public ::testing::Test {
protected:
    testing::TempDir dir{true};
    fs::path sine44 = dir / "sine44.wav";
    fs::path sine48 = dir / "sine48.flac";
    testing::LogCapture logs;

    void SetUp() override {
        AppPaths::resetForTesting();
        AudioClipBaseBufferCache::resetForTesting();
        AIDebug::enabled = true;
        // Two files for two purposes. The 44100 stereo file has to be resampled for a 48000
        // timeline. The 48000 mono file, 3 s or 144000 frames long, needs no resampling, so its
        // frames can be compared one by one.
        testing::runSox(
            {"-r", "44100", "-n", "-c", "2", "-b", "16", sine44.string(), "synth", "4", "sine", "440", "vol", "0.5"});
        testing::runSox(
            {"-r", "48000", "-n", "-c", "1", "-b", "24", sine48.string(), "synth", "3", "sine", "300", "vol", "0.5"});
    }
    void TearDown() override {
        AIDebug::resetForTesting();
        AudioClipBaseBufferCache::resetForTesting();
        AppPaths::resetForTesting();
    }

    // The clip's start is stored in ticks: bar 1 becomes 1920.
    static AudioClip clipOf(const fs::path& file, double startBar, double durationSec) {
        return AudioClip(ClipAssetRef::external(file.string()), startBar * ticksPerBar, durationSec);
    }

    // The tempo list, the signature list and twoSecondBars all describe the same time and have to
    // be changed together. An empty cancelled means the build is never asked to stop.
    ACTB::Built build(const std::vector<AudioClip>& clips, double startBar, double rate = 48000,
                      const std::function<bool()>& cancelled = {}) {
        return ACTB::build("track-1", clips, std::nullopt, rate, {TempoSlot(0, 120)}, startBar,
                           {TimeSignatureSlot(0, 4, 4)}, twoSecondBars, "-", cancelled);
    }

    // The left channel of the whole file at the given rate, without going through the builder: the
    // reference for gain, fade and trim checks.
    std::vector<float> fileLeft(const fs::path& file, double rate) {
        auto buffer = AudioFileFace::readWholeFile(file);
        auto converted = AudioFileFace::convertToStandard(*buffer, rate, 2);
        return converted->channels[0];
    }
};

TEST_F(TimelineBuilderTest, A44kClipOnA48kTimelineKeepsItsPitchAndStartsAtItsBar) {
    const auto built = build({clipOf(sine44, 1, 4)}, 0);
    ASSERT_EQ(built.timeline.size(), 1u);
    const auto& clip = built.timeline[0];
    EXPECT_EQ(clip.startSample, 96000);
    // Resampling may round the length by a frame or so, hence the tolerance of 2 around 192000.
    EXPECT_NEAR(static_cast<double>(clip.left.size()), 4 * 48000.0, 2);
    EXPECT_EQ(clip.left.size(), clip.right.size());
    EXPECT_NEAR(built.endSec, 2 + 4.0, 1e-3);
    // The second from 1 s to 2 s, away from both ends of the clip. Had the 44100 samples been
    // played unconverted, the tone would read about 479 Hz instead of 440.
    const std::vector<float> middle(clip.left.begin() + 48000, clip.left.begin() + 96000);
    EXPECT_NEAR(testing::ClipPeer::shared().peakHz(middle, 48000, dir.path()), 440, 2);
    EXPECT_TRUE(logs.contains("[TD-1116] 轨构建收口: track=track-1 clips=1 段=1 endSec="));
}

TEST_F(TimelineBuilderTest, GainAndFadesFollowTheTrimmedRange) {
    const auto plain = fileLeft(sine48, 48000);
    struct Case {
        float gain;
        double fadeIn, fadeOut;
        std::vector<std::pair<std::size_t, float>> factors;  // frame, factor on the file's sample
    };
    const std::size_t n = plain.size();
    // Fades are linear per frame: 24000 frames into a one-second fade-in the factor is 24000 /
    // 48000 = 0.5, and a gain of 0.5 makes that 0.25. A fade-out counts the frames left including
    // the current one, so the last frame has 1 / 48000 and not 0.
    const Case cases[] = {
        {1, 0, 0, {{0, 1}, {24000, 1}, {n - 1, 1}}},
        {0.5f, 0, 0, {{0, 0.5f}, {1234, 0.5f}, {n - 1, 0.5f}}},
        {1, 1, 0, {{0, 0}, {24000, 0.5f}, {48000, 1}}},
        {0.5f, 1, 0, {{24000, 0.25f}}},
        {1, 0, 1, {{n - 48000, 1}, {n - 24000, 0.5f}, {n - 1, static_cast<float>(1.0 / 48000)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gain) + " " + std::to_string(c.fadeIn) + " " + std::to_string(c.fadeOut));
        auto clip = clipOf(sine48, 0, 3);
        clip.gain = c.gain;
        clip.fadeInSec = c.fadeIn;
        clip.fadeOutSec = c.fadeOut;
        const auto built = build({clip}, 0);
        ASSERT_EQ(built.timeline.size(), 1u);
        const auto& left = built.timeline[0].left;
        ASSERT_EQ(left.size(), n);
        // A mono file plays on both sides.
        EXPECT_EQ(built.timeline[0].right, left);
        for (const auto& [frame, factor] : c.factors) EXPECT_NEAR(left[frame], plain[frame] * factor, 1e-6) << frame;
        // With nothing to apply, the samples must come through bit for bit, not merely within the
        // tolerance.
        if (c.gain == 1 && c.fadeIn == 0 && c.fadeOut == 0) {
            EXPECT_EQ(left, plain);
        }
    }
}

TEST_F(TimelineBuilderTest, ThePlayheadCutsOrSkips) {
    // Bars 4 to 6: four seconds at two seconds a bar.
    const auto clip = clipOf(sine44, 4, 4);
    // Copied out by value, because the Built it comes from is gone at the end of the statement.
    const auto full = build({clip}, 0).timeline.at(0);
    EXPECT_EQ(full.startSample, 8 * 48000);

    // Cleared so that the messages below can only come from the next build.
    logs.clear();
    // The clip ends exactly at the playhead, which already counts as passed.
    EXPECT_TRUE(build({clip}, 6).timeline.empty());
    EXPECT_TRUE(logs.contains("[TD-1116] 片段跳过·播放头已过: track=track-1 startBar=6.0 clipEndBar=6.0"));
    EXPECT_TRUE(logs.contains("[TD-190] 片段跳过（播放头已过）: startBar=6.0 clipEndBar=6.0 duration=4.0"));

    // Just before the end, at 11.98 s, a clip that began at 8 s has lost its first 3.98 s, about
    // 191040 frames. What is left starts at sample 0, since the timeline begins at the playhead.
    const auto late = build({clip}, 5.99).timeline;
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].startSample, 0);
    // Positions are compared with the uncut clip, so a cut that is one frame off fails at the
    // first sample, and the last sample shows that the end was not moved.
    const auto drop = static_cast<std::size_t>(48000 * (5.99 * 2 - 8));
    ASSERT_EQ(late[0].left.size(), full.left.size() - drop);
    EXPECT_EQ(late[0].left[0], full.left[drop]);
    EXPECT_EQ(late[0].right.back(), full.right.back());
}

TEST_F(TimelineBuilderTest, PlaybackRateStretchesWithoutChangingPitch) {
    auto clip = clipOf(sine44, 0, 4);
    // Twice the speed turns 4 s into 2 s, or 96000 frames. Plain resampling would give that length
    // too, but at 880 Hz, which is why the pitch is measured as well.
    clip.playbackRate = 2;
    const auto built = build({clip}, 0);
    ASSERT_EQ(built.timeline.size(), 1u);
    const auto& left = built.timeline[0].left;
    EXPECT_NEAR(static_cast<double>(left.size()), 2 * 48000.0, 2);
    EXPECT_NEAR(built.endSec, 2.0, 1e-3);
    const std::vector<float> middle(left.begin() + 24000, left.begin() + 72000);
    EXPECT_NEAR(testing::ClipPeer::shared().peakHz(middle, 48000, dir.path()), 440, 3);
}

TEST_F(TimelineBuilderTest, TrimsReadTheirRangeAndAnUnsetLengthReadsToTheEnd) {
    const auto plain = fileLeft(sine48, 48000);
    struct Case {
        double trimStart, trimLength;
        std::size_t first, frames;  // frames 0: skipped
    };
    // Seconds become frames at 48000: a start of 0.5 and a length of 0.25 read 12000 frames from
    // frame 24000. A length of 0 means unset, so a start of 1 leaves 96000 of the 144000 frames. A
    // length of 1e-6 is 0.048 of a frame and yields nothing.
    const Case cases[] = {
        {0, 0, 0, 144000},    {1, 0, 48000, 96000},  // trim length not set: from 1 s to the file's end
        {1, 1, 48000, 48000}, {0.5, 0.25, 24000, 12000}, {0, 1e-6, 0, 0},  // shorter than a frame: skipped
        {2, 5, 0, 0},                                                      // past the file's end: refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.trimStart) + " " + std::to_string(c.trimLength));
        auto clip = clipOf(sine48, 0, 3);
        clip.trimStart = c.trimStart;
        clip.trimLength = c.trimLength;
        // Clearing here leaves only the last case's messages after the loop. The check below the
        // loop needs them, so the refused range has to stay last in the table.
        logs.clear();
        const auto built = build({clip}, 0);
        if (c.frames == 0) {
            EXPECT_TRUE(built.timeline.empty());
            continue;
        }
        ASSERT_EQ(built.timeline.size(), 1u);
        const auto& left = built.timeline[0].left;
        ASSERT_EQ(left.size(), c.frames);
        EXPECT_EQ(left[0], plain[c.first]);
        EXPECT_EQ(left.back(), plain[c.first + c.frames - 1]);
    }
    // A range running past the end is refused whole, not shortened: 2 s gives start frame 96000
    // and 5 s asks for 240000 frames, more than the file has.
    EXPECT_TRUE(logs.contains("片段跳过·读段失败: track=track-1 url=sine48.flac startFrame=96000 段帧=240000"));
}

TEST_F(TimelineBuilderTest, UnplayableClipsAreSkippedAndLogged) {
    auto nanRate = clipOf(sine48, 0, 3);
    nanRate.playbackRate = std::nan("");
    auto infiniteTrim = clipOf(sine48, 0, 3);
    infiniteTrim.trimStart = INFINITY;
    const auto missing = clipOf(dir / "gone.wav", 0, 3);
    const fs::path garbage = dir / "garbage.wav";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // build. It exists and begins like a WAV file, which takes it past the asset lookup to fail at
    // opening.
    std::ofstream(garbage) << "RIFF????WAVEjunk";
    const auto unreadable = clipOf(garbage, 0, 3);
    const auto good = clipOf(sine48, 1, 3);

    // The good clip comes last to show that four failures in a row do not end the track. It starts
    // at bar 1, so at sample 96000, and ends at 2 + 3 = 5 s.
    const auto built = build({nanRate, infiniteTrim, missing, unreadable, good}, 0);
    ASSERT_EQ(built.timeline.size(), 1u);
    EXPECT_EQ(built.timeline[0].startSample, 96000);
    EXPECT_TRUE(logs.contains("片段跳过·位置无效: track=track-1 asset=e:" + sine48.string() + " rate=nan"));
    EXPECT_TRUE(logs.contains("trimStart=inf"));
    EXPECT_TRUE(logs.contains("[TD-1116] 片段跳过·资产不可解析: track=track-1 asset=e:" + (dir / "gone.wav").string() +
                              " projectRoot=nil"));
    EXPECT_TRUE(logs.contains("[TD-190] 片段文件不可读: e:" + (dir / "gone.wav").string()));
    EXPECT_TRUE(logs.contains("[TD-1116] 片段跳过·文件打开失败: track=track-1 url=" + garbage.string()));
    // The closing line counts the clips given, 5, apart from the segments placed, 1.
    EXPECT_TRUE(logs.contains("[TD-1116] 轨构建收口: track=track-1 clips=5 段=1 endSec=5.0"));
}

TEST_F(TimelineBuilderTest, CancellationKeepsWhatWasPlacedAndStillCloses) {
    int asked = 0;
    // Calls one to three return false and the fourth returns true. The test depends on three
    // questions per clip, so adding or removing one in the builder means changing this number.
    const auto built = build({clipOf(sine48, 0, 3), clipOf(sine48, 1, 3), clipOf(sine48, 2, 3)}, 0, 48000, [&] {
        // Before the first clip, before its read and after its envelope; then the second clip.
        return ++asked > 3;
    });
    EXPECT_EQ(built.timeline.size(), 1u);
    // The closing line appears even after a stop, and its end covers only the first clip, 0 to 3
    // s.
    EXPECT_TRUE(logs.contains("[TD-1116] 轨构建收口: track=track-1 clips=3 段=1 endSec=3.0"));
}

TEST_F(TimelineBuilderTest, ASecondBuildIsACacheHit) {
    testing::ScopedEnv trace("QARN_PITCH_TRACE", "1");
    PitchEditDiag::resetForTesting();
    const auto clip = clipOf(sine44, 0, 4);
    const auto first = build({clip}, 0);
    // The same clip at the same rate, so the cache key matches and the file is not decoded again.
    const auto second = build({clip}, 0);
    EXPECT_EQ(AudioClipBaseBufferCache::decodeCount(AudioClipBaseBufferCache::Key(clip, 48000)), 1);
    EXPECT_EQ(first.timeline, second.timeline);
    // The first build traces a rebuild and the second a cache hit, each with its own line.
    EXPECT_TRUE(logs.contains("[TD-1334] 烘焙判定(重建/-) track=track-1 编辑段=0 段域=-1.0…-1.0s 分析帧=0 应用段=0"));
    EXPECT_TRUE(logs.contains("[TD-1334] 烘焙判定(缓存命中/-) track=track-1"));
    PitchEditDiag::resetForTesting();
}

// Copies of one clip (each its own identifier) on two tracks, one with a fade, read the file once
// through shared reads, and every placement equals the one built without them. A clip that reads
// another range of the file is a read of its own.
// What a placed clip plays: its start and its samples, held or shared.
struct Played {
    std::int64_t start = 0;
    std::vector<float> left, right;
    // Compares the start and both channels sample by sample, with no tolerance.
    bool operator==(const Played&) const = default;
};

// Reads through leftSamples() and rightSamples() rather than the left and right lists, which are
// empty in a clip that shares its samples. That makes both kinds comparable.
std::vector<Played> playedOf(const std::vector<AudioClipBackend::TimelineClip>& timeline) {
    std::vector<Played> out;
    for (const auto& clip : timeline) {
        const auto n = static_cast<std::size_t>(clip.frameCount());
        out.push_back({clip.startSample, std::vector<float>(clip.leftSamples(), clip.leftSamples() + n),
                       std::vector<float>(clip.rightSamples(), clip.rightSamples() + n)});
    }
    return out;
}

// Shared reads give the clips the same samples as reading alone; clips played as read share the
// read itself (no copy), an envelope gets planes of its own.
TEST_F(TimelineBuilderTest, SharedReadsDecodeEachRangeOfAFileOnce) {
    AudioClip faded = clipOf(sine44, 1, 4);
    faded.fadeInSec = 0.5;
    AudioClip trimmed = clipOf(sine44, 2, 4);
    trimmed.trimStart = 1;
    trimmed.trimLength = 2;
    // Five placements but two ranges: four clips use the whole file, one of them with a fade, and
    // the trimmed one reads from 1 s to 3 s.
    const std::vector<std::vector<AudioClip>> tracks{{clipOf(sine44, 0, 4), clipOf(sine44, 3, 4)},
                                                     {faded, trimmed, clipOf(sine44, 5, 4)}};
    std::vector<ACTB::Built> alone;
    for (const auto& clips : tracks) alone.push_back(build(clips, 0));
    // The separate builds above have filled the cache; without this reset the shared builds could
    // be served from it and the decode count would prove nothing.
    AudioClipBaseBufferCache::resetForTesting();
    // One object for both tracks, declared outside the loop, so that the second track can find
    // what the first has read.
    ACTB::DecodedReads reads;
    std::vector<ACTB::Built> sharing;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        sharing.push_back(ACTB::build("track-" + std::to_string(t), tracks[t], std::nullopt, 48000, {TempoSlot(0, 120)},
                                      0, {TimeSignatureSlot(0, 4, 4)}, twoSecondBars, "-", {}, &reads));
        EXPECT_EQ(playedOf(sharing[t].timeline), playedOf(alone[t].timeline)) << "track " << t;
        EXPECT_EQ(sharing[t].endSec, alone[t].endSec) << "track " << t;
        for (const auto& clip : sharing[t].timeline) EXPECT_TRUE(clip.left.empty() && clip.right.empty());
    }
    // The whole file once and the trimmed range once. The fade adds no read, because it is applied
    // to samples already decoded.
    EXPECT_EQ(reads.decodeCount(), 2);
    const auto& whole = sharing[0].timeline;
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(sharing[1].timeline.size(), 3u);
    // The pointers themselves are compared: equal samples in two copies would not pass. The first
    // half rules out two null pointers.
    EXPECT_TRUE(whole[0].shared && whole[0].shared == whole[1].shared);
    EXPECT_EQ(sharing[1].timeline[2].shared, whole[0].shared);
    EXPECT_NE(sharing[1].timeline[0].shared, whole[0].shared);  // faded in
}

}  // namespace
}  // namespace qarn
