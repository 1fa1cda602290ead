/*
 * Checks how note edits reach the samples that are played: one note rendered to a segment, the
 * cache of such segments, the bake into playback buffers, and a complete timeline build. The first
 * tests use a simple waveform with gain and mute edits, so expected samples follow from a
 * multiplication; the last group analyses a sung signal and measures the pitch of the output.
 * Segment ranges count samples from the start of the source, while a buffer may begin later, and
 * several tests turn on that difference. The segment cache is process-wide, so tests that use it
 * clear it first and last.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "audio/sources/PitchAnalysisStore.h"
#include "audio/sources/PitchAnalyzer.h"
#include "audio/sources/PitchShiftRenderer.h"
#include "audio/sources/PitchTimelineBake.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "support/PitchSignalPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using PitchShiftRenderer::NoteSegment;

// A sawtooth with a period of 100 samples that runs from 0.25 to 0.745. It is never zero, so a
// gain or mute shows on whichever sample is checked. The right channel is the negated left, which
// makes swapped channels visible, and it stays empty for mono.
AudioFileProcessor::DecodedRegion rampRegion(std::size_t n, bool stereo, double rate = 48000) {
    AudioFileProcessor::DecodedRegion region;
    region.sampleRate = rate;
    for (std::size_t i = 0; i < n; ++i) {
        region.left.push_back(0.25f + 0.5f * static_cast<float>(i % 100) / 100.0f);
        if (stereo) region.right.push_back(-region.left.back());
    }
    region.mono = region.left;
    return region;
}

// The note carries no edit; tests add the one they need, since a note without edits is left alone
// by the bake.
TunedNote noteAt(std::int64_t index, double start, double end) { return TunedNote(index, start, end, 60); }

TEST(PitchShiftRenderer, SpansAndEmptyRanges) {
    const auto region = rampRegion(48000, true);
    // At 48000 samples per second, 480 samples are a 10 ms fade and 1440 are a 30 ms margin.
    EXPECT_EQ(PitchShiftRenderer::fadeLength(48000), 480);
    EXPECT_EQ(PitchShiftRenderer::contextMargin(48000), 1440);
    struct Case {
        double start, end;
        std::int64_t lo, hi;
    };
    // Spans are clamped to the region's 48000 samples: 0.5 s to 9 s becomes 24000 to 48000. A note
    // wholly outside collapses to an empty range at the nearer end.
    const Case cases[] = {{-2, -1, 0, 0}, {2, 3, 48000, 48000}, {0.5, 9, 24000, 48000}, {-1, 0.25, 0, 12000}};
    for (const auto& c : cases) {
        auto note = noteAt(0, c.start, c.end);
        // The gain makes the note an edited one, so whether the segment counts as applied depends
        // here only on the range being non-empty.
        note.gain = 0.5f;
        const auto segment = PitchShiftRenderer::renderNoteSegment(region, {}, note);
        EXPECT_EQ(segment.range, (PitchPSOLA::SampleRange{c.lo, c.hi})) << c.start;
        EXPECT_EQ(segment.applied, c.hi > c.lo);
        EXPECT_EQ(segment.left.size(), static_cast<std::size_t>(c.hi - c.lo));
        EXPECT_EQ(segment.right.size(), segment.left.size());
    }
}

TEST(PitchShiftRenderer, MuteGainAndCrossfades) {
    const auto region = rampRegion(9600, false);
    const std::int64_t fade = 480;
    auto muted = noteAt(0, 0.05, 0.15);  // 2400 ..< 7200
    muted.muted = true;
    muted.gain = 3;  // ignored when muted
    auto quieter = noteAt(1, 0.05, 0.15);
    quieter.gain = 0.5f;
    auto pitchWithoutVoice = noteAt(2, 0.05, 0.15);
    // A transposition needs voiced frames, and the test passes none, so this note has nothing to
    // work from.
    pitchWithoutVoice.targetSemis = 3;
    for (const auto& [note, factor] : {std::pair{muted, 0.0f}, std::pair{quieter, 0.5f}}) {
        const auto segment = PitchShiftRenderer::renderNoteSegment(region, {}, note);
        ASSERT_TRUE(segment.applied);
        ASSERT_EQ(segment.left.size(), 4800u);
        EXPECT_TRUE(segment.right.empty());
        const auto original = [&](std::int64_t i) { return region.left[2400 + i]; };
        // The ramp starts one step away from the unprocessed audio and reaches the edit after `fade`.
        const float w0 = 1.0f / static_cast<float>(fade + 1);
        EXPECT_FLOAT_EQ(segment.left[0], (1 - w0) * original(0) + w0 * original(0) * factor);
        EXPECT_FLOAT_EQ(segment.left[4799], (1 - w0) * original(4799) + w0 * original(4799) * factor);
        EXPECT_FLOAT_EQ(segment.left[fade], original(fade) * factor);
        EXPECT_FLOAT_EQ(segment.left[2400], original(2400) * factor);
    }
    // An edit that could not be carried out returns the original samples and says so through
    // applied, so callers can tell it from a real change.
    const auto untouched = PitchShiftRenderer::renderNoteSegment(region, {}, pitchWithoutVoice);
    EXPECT_FALSE(untouched.applied);
    EXPECT_EQ(untouched.left, std::vector<float>(region.left.begin() + 2400, region.left.begin() + 7200));

    // A one-sample segment is never crossfaded; a short one over half its length from each end.
    auto single = noteAt(3, 0.0, 1.5 / 48000);
    // 1.5 samples of length give a segment of one sample, which takes the full gain of 0.5.
    single.gain = 0.5f;
    EXPECT_EQ(PitchShiftRenderer::renderNoteSegment(region, {}, single).left,
              std::vector<float>{region.left[0] * 0.5f});

    // Both notes cover samples 2400 to 7200, so 4800 is in the middle, clear of the fades, and
    // list order alone decides between half volume and silence. Sample 100 lies outside both.
    const auto out = PitchShiftRenderer::render(region, {}, {quieter, muted});
    EXPECT_EQ(out.left[4800], 0.0f);  // the later note wins
    EXPECT_EQ(out.left[100], region.left[100]);
    EXPECT_TRUE(out.right.empty());
    EXPECT_EQ(PitchShiftRenderer::render(region, {}, {}).left, region.left);
}

TEST(PitchSegmentCache, KeysNotesAndCapacity) {
    PitchSegmentCache::clearAll();
    const UUID clip = UUID::random();
    auto note = noteAt(4, 0.1, 0.2);
    note.targetSemis = 1;
    int renders = 0;
    // Stands in for the real renderer and counts its calls, so a cache hit shows as an unchanged
    // count.
    auto render = [&]() -> std::optional<NoteSegment> {
        ++renders;
        return NoteSegment{{0, 1}, {0.5f}, {}, true};
    };
    PitchSegmentCache::segment(clip, note, 48000, "a", render);
    PitchSegmentCache::segment(clip, note, 48000, "a", render);
    EXPECT_EQ(renders, 1);
    // Same index but different content: the cache must compare the note itself, or an edit would
    // keep playing the old segment.
    auto bent = note;
    bent.bend = {{0.5, 1}};
    auto moved = note;
    moved.index = 5;
    struct Miss {
        UUID clip;
        TunedNote note;
        double rate;
        std::string source;
    };
    // Each entry differs from the stored call in one respect: clip, sample rate, source text, bend
    // or index. Each must therefore render exactly once more.
    for (const auto& miss :
         {Miss{UUID::random(), note, 48000, "a"}, Miss{clip, note, 44100, "a"}, Miss{clip, note, 48000, "b"},
          Miss{clip, bent, 48000, "a"}, Miss{clip, moved, 48000, "a"}}) {
        const int before = renders;
        PitchSegmentCache::segment(miss.clip, miss.note, miss.rate, miss.source, render);
        EXPECT_EQ(renders, before + 1);
    }
    // Nothing rendered leaves the store as it was.
    const auto count = PitchSegmentCache::count();
    auto other = note;
    other.index = 99;
    // A renderer that returns nothing must not leave an empty entry that later calls would take
    // for a result.
    EXPECT_FALSE(PitchSegmentCache::segment(clip, other, 48000, "a", [] { return std::optional<NoteSegment>(); }));
    EXPECT_EQ(PitchSegmentCache::count(), count);
    PitchSegmentCache::clear(clip);
    EXPECT_EQ(PitchSegmentCache::count(), 1u);  // the other clip's entry

    PitchSegmentCache::clearAll();
    for (int i = 0; i < 256; ++i) PitchSegmentCache::segment(clip, noteAt(i, 0, 1), 48000, "a", render);
    EXPECT_EQ(PitchSegmentCache::count(), 256u);
    // With 256 entries present, one more key empties the cache before it is stored, so the count
    // falls to 1 instead of staying at 256.
    PitchSegmentCache::segment(clip, noteAt(256, 0, 1), 48000, "a", render);
    EXPECT_EQ(PitchSegmentCache::count(), 1u);
    PitchSegmentCache::clearAll();
}

TEST(PitchTimelineBake, WritesEditedNotesOnThePlaybackAxis) {
    PitchSegmentCache::clearAll();
    const UUID clip = UUID::random();
    const auto region = rampRegion(96000, true);
    std::vector<std::vector<float>> planes{region.left, region.right};
    const auto original = planes;

    auto plain = noteAt(0, 0.2, 0.4);
    // A note without edits yields zero counts and leaves the buffers bit for bit as they were.
    EXPECT_EQ(PitchTimelineBake::apply(clip, {}, {plain}, planes, 48000, 0, "s"), PitchTimelineBake::Counts{});
    EXPECT_EQ(planes, original);

    auto quiet = noteAt(1, 1.5, 2.0);
    quiet.gain = 0.5f;
    // The buffer begins at 1.0 s of the source, so the note at 1.5 s to 2.0 s lands on buffer
    // samples 24000 to 48000. Samples 23999 and 48000 are the neighbours just outside, and 36000
    // is in the middle, away from the fades.
    const auto counts = PitchTimelineBake::apply(clip, {}, {plain, quiet}, planes, 48000, 1.0, "s");
    EXPECT_EQ(counts, (PitchTimelineBake::Counts{1, 24000}));
    EXPECT_EQ(planes[0][23999], original[0][23999]);
    EXPECT_FLOAT_EQ(planes[0][36000], original[0][36000] * 0.5f);
    EXPECT_FLOAT_EQ(planes[1][36000], original[1][36000] * 0.5f);
    EXPECT_EQ(planes[0][48000], original[0][48000]);
    const PitchSegmentCache::Key key{clip, 1, 48000, "s"};
    const auto cached = PitchSegmentCache::lookup(key, quiet);
    ASSERT_TRUE(cached);
    // The cached range is in source positions, 1.5 * 48000 = 72000 to 96000, and not in those of
    // this buffer, so a play from another offset can use it again.
    EXPECT_EQ(cached->range, (PitchPSOLA::SampleRange{72000, 96000}));

    // Notes outside the buffer do not count; a 1500-sample stereo segment writes 1500.
    std::vector<std::vector<float>> fresh = original;
    // The buffer covers 1.0 s to 3.0 s. This note ends exactly where it begins and the next starts
    // exactly where it ends, so neither has a sample in it. The short note has 0.03125 * 48000 =
    // 1500 samples, counted once and not per channel.
    auto before = noteAt(2, 0.5, 1.0);
    before.gain = 0.5f;
    auto after = noteAt(3, 3.0, 3.5);
    after.gain = 0.5f;
    auto short1500 = noteAt(4, 1.0, 1.03125);
    short1500.gain = 0.5f;
    EXPECT_EQ(PitchTimelineBake::apply(clip, {}, {before, after, short1500}, fresh, 48000, 1.0, "s"),
              (PitchTimelineBake::Counts{1, 1500}));
    PitchSegmentCache::clearAll();
}

TEST(PitchTimelineBake, ASegmentCutShortByItsBufferIsNotKept) {
    PitchSegmentCache::clearAll();
    const UUID clip = UUID::random();
    const auto region = rampRegion(96000, false);
    auto note = noteAt(0, 0.5, 1.0);
    note.gain = 0.5f;
    // The buffer starts at 0.75 s: the note is half in it.
    std::vector<std::vector<float>> late{std::vector<float>(region.left.begin() + 36000, region.left.end())};
    // Of the note's samples 24000 to 48000 only those from 36000 on are in the buffer, so 12000
    // are written. Keeping that partial segment would leave the first half unedited in a later
    // play from the start.
    EXPECT_EQ(PitchTimelineBake::apply(clip, {}, {note}, late, 48000, 0.75, "s").samples, 12000);
    EXPECT_FALSE(PitchSegmentCache::lookup({clip, 0, 48000, "s"}, note));
    std::vector<std::vector<float>> whole{region.left};
    EXPECT_EQ(PitchTimelineBake::apply(clip, {}, {note}, whole, 48000, 0, "s").samples, 24000);
    // Sample 26000 is in the half that the late buffer lacked and past the 480-sample fade, so it
    // is halved only if the note was rendered anew.
    EXPECT_FLOAT_EQ(whole[0][26000], region.left[26000] * 0.5f);
    EXPECT_TRUE(PitchSegmentCache::lookup({clip, 0, 48000, "s"}, note));
    PitchSegmentCache::clearAll();
}

TEST(PitchTimelineBake, ACachedSegmentLandsWhereThePlayheadCutLeftItsSamples) {
    PitchSegmentCache::clearAll();
    const UUID clip = UUID::random();
    const auto region = rampRegion(9600, false);
    auto note = noteAt(0, 0.05, 0.1);
    note.gain = 0.5f;
    std::vector<std::vector<float>> whole{region.left};
    // This first bake fills the cache; the second one below is expected to reuse its segment.
    PitchTimelineBake::apply(clip, {}, {note}, whole, 48000, 0, "s");
    // The builder cuts 10.6 frames' worth as 10 frames; the bake must place the cached note by the same rule.
    const double offset = 10.6 / 48000;
    const auto drop = static_cast<std::size_t>(*AudioFileProcessor::frameIndex(offset, 48000));
    // 10.6 is cut down to 10; rounding to 11 in the bake would put the note one sample off.
    ASSERT_EQ(drop, 10u);
    std::vector<std::vector<float>> late{std::vector<float>(region.left.begin() + 10, region.left.end())};
    EXPECT_EQ(PitchTimelineBake::apply(clip, {}, {note}, late, 48000, offset, "s").segments, 1);
    // Runs from 10 samples before the note (2400 to 4800) to 10 after it, so both edges are
    // covered. The comparison is exact because both buffers take the note from the same cached
    // segment.
    for (std::size_t i = 2390; i < 4810; i += 7) ASSERT_EQ(late[0][i - drop], whole[0][i]) << i;
    PitchSegmentCache::clearAll();
}

// A sung fixture on a clip: analysed, one note transposed, baked by the timeline builder.
class ClipPitchBakeTest : public ::testing::Test {
protected:
    // Must stay declared before file, whose initialiser uses it.
    testing::TempDir dir{true};
    fs::path file = dir / "breath.wav";
    std::vector<float> voice;
    std::optional<AudioClip> clip;

    void SetUp() override {
        AppPaths::resetForTesting();
        AudioClipBaseBufferCache::resetForTesting();
        PitchSegmentCache::clearAll();
        PitchAnalysisStore::clearMemory();
        const auto& peer = testing::PitchSignalPeer::shared();
        peer.makeSignals(dir.path());
        // Three notes: 0.25-0.75 s at 196 Hz, 1.0-1.5 s at 247 Hz, 1.75-2.25 s at 294 Hz.
        voice = testing::readFloats(dir / "breath.f32");
        AudioFileFace::writeWAV(PCMSampleBuffer({voice}, 48000), file, 32);
        const auto analysis = PitchAnalyzer::analyze(voice, 48000, HumAnalysisConfig{});
        const auto asset = ClipAssetRef::external(file.string());
        // With no project folder the analysis is kept in memory only, so clearing the store after
        // this line would lose it.
        PitchAnalysisStore::save(analysis, asset, std::nullopt);
        std::vector<TunedNote> notes = analysis.notes;
        bool edited = false;
        for (auto& note : notes)
            if (note.startSec < 1.25 && note.endSec > 1.25) {
                note.targetSemis = 2;
                edited = true;
            }
        // A fatal failure in SetUp also keeps the test body from running, which matters because
        // clip would still be empty.
        ASSERT_TRUE(edited);
        clip.emplace(asset, 0, static_cast<double>(voice.size()) / 48000);
        clip->pitchEdit = AudioClipPitchEdit(notes, 0, true, asset.storageDescription());
    }
    void TearDown() override {
        PitchSegmentCache::clearAll();
        PitchAnalysisStore::clearMemory();
        AudioClipBaseBufferCache::resetForTesting();
        AppPaths::resetForTesting();
    }

    // At 120 beats per minute in 4/4 a bar lasts 2 s, so the start is passed as startSec / 2 bars
    // and the function maps bars back to seconds: 1.25 s is bar 0.625.
    std::vector<float> play(double startSec) {
        const auto built = AudioClipTimelineBuilder::build(
            "t", {*clip}, std::nullopt, 48000, {TempoSlot(0, 120)}, startSec / 2, {TimeSignatureSlot(0, 4, 4)},
            [](double bar) { return bar * 2; }, "-");
        // Throws because GoogleTest's fatal assertions can only be used in functions that return
        // void.
        if (built.timeline.size() != 1) throw std::runtime_error("clip not placed");
        return built.timeline[0].left;
    }
    // Takes seconds within the given samples, not within the clip, so a buffer from a later start
    // needs shifted bounds. The range must lie inside the samples, as the iterators are not
    // checked.
    double pitchOf(const std::vector<float>& samples, double from, double to) {
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(from * 48000),
                                      samples.begin() + static_cast<std::ptrdiff_t>(to * 48000));
        return testing::PitchSignalPeer::shared().measure(part, dir.path());
    }
};

TEST_F(ClipPitchBakeTest, OnlyTheEditedNoteMovesTwoSemitones) {
    const auto baked = play(0);
    ASSERT_EQ(baked.size(), voice.size());
    // The expected pitch is 247 * 2^(2/12), about 277.3 Hz. The windows stay 0.1 s inside their
    // notes, which keeps onsets and fades out of the measurement.
    EXPECT_NEAR(pitchOf(baked, 1.1, 1.4), 247 * std::pow(2.0, 2.0 / 12), 4);
    EXPECT_NEAR(pitchOf(baked, 0.35, 0.65), 196, 3);
    EXPECT_NEAR(pitchOf(baked, 1.85, 2.15), 294, 4);
    // Outside the edited note (and its crossfade) the samples are the file's.
    for (std::size_t i : {std::size_t(1000), std::size_t(30000), std::size_t(100000)}) EXPECT_EQ(baked[i], voice[i]);
}

TEST_F(ClipPitchBakeTest, APlayStartedMidNoteLeavesNoHalfCorrectedNote) {
    // This play has to come first: it starts at sample 60000, in the middle of the edited note,
    // and could leave half a segment in the cache for the play from 0 that follows. The two
    // windows below lie on either side of 1.25 s, so the pitch must be raised in both halves.
    const auto fromMiddle = play(1.25);
    EXPECT_EQ(fromMiddle.size(), voice.size() - 60000);
    const auto fromStart = play(0);
    EXPECT_NEAR(pitchOf(fromStart, 1.05, 1.22), 247 * std::pow(2.0, 2.0 / 12), 4);
    EXPECT_NEAR(pitchOf(fromStart, 1.28, 1.45), 247 * std::pow(2.0, 2.0 / 12), 4);
}

TEST_F(ClipPitchBakeTest, AGainChangeReachesTheEditedNote) {
    // The first play fills the caches at full gain. The second must not reuse those samples
    // unscaled, so the clip's gain has to reach the edited note too.
    const auto loud = play(0);
    clip->gain = 0.5f;
    const auto quiet = play(0);
    // Samples 54000 to 69000 lie inside the edited note, which spans about 48000 to 72000, so this
    // compares re-rendered audio and not the untouched file.
    for (std::size_t i = 54000; i < 70000; i += 1000) EXPECT_NEAR(quiet[i], loud[i] * 0.5f, 2e-3) << i;
}

}  // namespace
}  // namespace qarn
