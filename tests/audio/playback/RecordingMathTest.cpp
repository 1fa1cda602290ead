/*
 * Checks the arithmetic and the recorders behind a take: how a take over a loop divides into laps,
 * where it lands once input latency is taken back, and what the MIDI and audio recorders keep. The
 * maths tests compare tables of hand-worked results at 48000 samples a second. The lap tracker and
 * the MIDI recorder get their time from a lambda over a local variable, so a test moves the clock
 * by assigning to it. The audio recorder is driven from two sides: accumulate() takes in device
 * blocks, while collect(), slice() and livePeaks() serve the main thread until stop() hands over
 * the whole take.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/playback/AudioRecorder.h"
#include "audio/playback/LoopLapTracker.h"
#include "audio/playback/LoopRecordMath.h"
#include "audio/playback/MIDIRecorder.h"
#include "audio/playback/PlaybackEngine.h"
#include "model/document/AppConstants.h"
#include "platform/RenderThread.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace {

using Segment = LoopRecordMath::LapSegment;

TEST(LoopRecordMath, LapSegmentsFollowTheLoopAndMoveWithTheLatency) {
    // Record start, loop start and loop end, in samples. The first lap runs from the record start
    // to the loop end, 192000 frames here, and each later one lasts the loop's own 96000.
    const LoopRecordMath loop{0, 96000, 192000};
    struct Case {
        LoopRecordMath snapshot;
        std::int64_t frames, latency;
        std::vector<Segment> expected;
    };
    // The 10 and 20 passed below are labels: the first lap carries 10, each later one 20. Latency
    // moves the lap boundaries but not the end of the take: with 480 the first lap is 480 to
    // 192480 and the last still stops at 300000. A take ending exactly on a boundary gets no empty
    // lap after it, one shorter than the latency gets none at all, and a negative latency counts
    // as 0.
    const std::vector<Case> cases{
        {loop, 300000, 0, {{0, 192000, 10}, {192000, 288000, 20}, {288000, 300000, 20}}},
        {loop, 300000, 480, {{480, 192480, 10}, {192480, 288480, 20}, {288480, 300000, 20}}},
        {loop, 192000, 0, {{0, 192000, 10}}},
        {loop, 400, 480, {}},
        {loop, 1000, -5, {{0, 1000, 10}}},
        // A take that started inside the loop: its first lap is shorter.
        {{120000, 96000, 192000}, 200000, 0, {{0, 72000, 10}, {72000, 168000, 20}, {168000, 200000, 20}}},
        // Not a loop: one segment after the latency.
        {{192000, 96000, 192000}, 5000, 100, {{100, 5000, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(c.snapshot.audioLapSegments(c.frames, c.latency, 10, 20), c.expected);
    }
}

TEST(LoopRecordMath, ClockSamplesFoldIntoTheLoopWithTheirLap) {
    const LoopRecordMath loop{0, 96000, 192000};
    struct Case {
        LoopRecordMath snapshot;
        std::uint64_t sample;
        double seconds;
        std::optional<std::int64_t> lap;
    };
    // Worked example: sample 250000 is 58000 past the loop end, so it folds to 96000 + 58000 =
    // 154000 in lap 1. Sample 300000 is 108000 past it, one whole loop and 12000 more, hence
    // 108000 in lap 2. The loop end itself already belongs to the next lap. Seconds count from the
    // record start, and without a loop there is no lap number.
    const std::vector<Case> cases{
        {loop, 250000, 154000.0 / 48000, 1},
        {loop, 100000, 100000.0 / 48000, 0},
        {loop, 191999, 191999.0 / 48000, 0},
        {loop, 192000, 96000.0 / 48000, 1},
        {loop, 300000, 108000.0 / 48000, 2},
        // Folded before a record start inside the loop: at the start.
        {{120000, 96000, 192000}, 200000, 0, 1},
        {{120000, 96000, 192000}, 100000, 0, 0},
        {{192000, 96000, 192000}, 240000, 48000.0 / 48000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_DOUBLE_EQ(c.snapshot.blockRelativeSec(c.sample, 48000), c.seconds);
        EXPECT_EQ(c.snapshot.lapIndex(c.sample), c.lap);
    }
    // A sample rate of 0 must not divide by zero; it acts as 1, so sample 3 reads as 3 seconds.
    EXPECT_DOUBLE_EQ(loop.blockRelativeSec(3, 0), 3.0);
}

// Boundaries lie at 192000 and then every 96000 samples. The number reported with a boundary is
// that of the lap beginning there, as lapIndex() counts, so the first callback says 1 and not 0.
TEST(LoopLapTracker, ClosesEveryPassedLapOnceAndInOrder) {
    std::uint64_t now = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> closed;
    LoopLapTracker tracker(
        {0, 96000, 192000}, [&] { return now; },
        [&](std::int64_t lap, std::uint64_t boundary) { closed.emplace_back(lap, boundary); });
    // One sample before the first boundary, where nothing may be closed yet.
    now = 191999;
    tracker.poll();
    EXPECT_TRUE(closed.empty());
    now = 200000;
    tracker.poll();
    // The clock has not moved, so this poll must not report lap 1 again.
    tracker.poll();
    // A late poll closes two laps at once.
    now = 384000;
    // 384000 is exactly 192000 + 2 * 96000. A boundary counts as passed when the clock reaches it,
    // so lap 3 closes here together with lap 2.
    tracker.poll();
    EXPECT_EQ(closed, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{1, 192000}, {2, 288000}, {3, 384000}}));
    EXPECT_EQ(tracker.nextLap(), 4);
}

// The input latency goes back through the tempo map and metre; a take that would start before 0 is
// trimmed instead.
TEST(RecordingPlacement, LatencyIsTakenBackThroughTheTempoMap) {
    // No signature at all is treated as 4/4, which makes a bar 1920 ticks.
    const std::vector<TimeSignatureSlot> fourFour;
    const std::vector<TimeSignatureSlot> sixEight{TimeSignatureSlot(0, 6, 8)};
    const std::vector<TempoSlot> steady{TempoSlot(0, 120)};
    const std::vector<TempoSlot> slower{TempoSlot(0, 120), TempoSlot(1920, 60)};
    struct Case {
        double bar, latency;
        // References to the vectors above, which therefore have to outlive the table.
        const std::vector<TimeSignatureSlot>& signatures;
        const std::vector<TempoSlot>& tempos;
        PlaybackEngine::TakePlacement expected;
    };
    // At 120 bpm 0.01 s is 9.6 ticks, so bar 4 moves from 7680 to 7670.4. In 6/8 a bar has 1440
    // ticks, giving 5760 - 9.6. At 60 bpm the same latency is only 4.8 ticks. A negative or NaN
    // bar counts as bar 0 and a NaN latency as none.
    const std::vector<Case> cases{
        {4, 0.01, fourFour, steady, {7670.4, 0}},
        {4, 0.01, sixEight, steady, {5750.4, 0}},
        {4, 0.01, fourFour, slower, {7675.2, 0}},
        {4, 0, fourFour, steady, {7680, 0}},
        {0, 0.01, fourFour, steady, {0, 480}},
        {-3, 0.01, fourFour, steady, {0, 480}},
        {std::nan(""), 0.01, fourFour, steady, {0, 480}},
        {4, std::nan(""), fourFour, steady, {7680, 0}},
        // 0.005 s after the start with 0.01 s of latency: half of it is trimmed.
        {0.0025, 0.01, fourFour, steady, {0, 240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bar);
        const auto got = PlaybackEngine::placeTake(c.bar, c.latency, 48000, c.signatures, c.tempos);
        // Ticks come out of floating-point tempo conversion and need a tolerance; trimmed frames
        // are whole numbers and must match exactly.
        EXPECT_NEAR(got.startTick, c.expected.startTick, 1e-6);
        EXPECT_EQ(got.trimFrames, c.expected.trimFrames);
    }
}

// --- MIDI recorder --------------------------------------------------------------------------------

TEST(MIDIRecorder, KeepsNotesControllersAndBendsAsTheyArrive) {
    // Recorded times are seconds since start(), so with a start at 10 a clock of 10.5 becomes 0.5.
    double now = 10;
    MIDIRecorder recorder([&] { return now; });
    recorder.noteOn(60, 90);  // not recording: ignored
    recorder.start();
    now = 10.5;
    recorder.noteOn(60, 100);
    recorder.noteOn(62, 80);
    now = 10.75;
    recorder.noteOff(60);
    recorder.noteOff(61);     // never held
    recorder.noteOn(62, 70);  // re-struck: the first is lost
    // Of these six controllers only 1 and 119 are kept; 0, 32, 120 and 127 are turned away without
    // leaving an entry.
    for (std::uint8_t controller : {0, 32, 120, 127, 1, 119}) recorder.recordCC(controller, 5);
    // Bends join the controller list under number 224, reduced to their upper seven bits: 8192 /
    // 128 = 64. The out-of-range 20000 is held at 127 instead of wrapping.
    for (std::uint16_t bend : {16383, 8192, 0, 20000}) recorder.recordPitchBend(bend);
    now = 10.75;
    // Struck and released at the same clock reading, this note is kept with a length of zero.
    recorder.noteOn(64, 1);
    recorder.noteOff(64);
    now = 9;  // a clock before the start counts as the start
    recorder.recordCC(7, 1);
    now = 11;
    const auto notes = recorder.stop();
    // Notes appear in the order they ended. Note 62 was still held, so stop() closes it at 11 - 10
    // = 1.0 and it comes last, with the velocity and start of its second strike.
    EXPECT_EQ(notes, (std::vector<MIDIRecorder::RecordedNote>{
                         {60, 100, 0.5, 0.75}, {64, 1, 0.75, 0.75}, {62, 70, 0.75, 1.0}}));
    // The controller list can still be read after stop() and keeps arrival order, even where the
    // clock ran backwards and the last entry has time 0.
    EXPECT_EQ(recorder.recordedCCs(), (std::vector<MIDIRecorder::RecordedCC>{{1, 5, 0.75},
                                                                             {119, 5, 0.75},
                                                                             {224, 127, 0.75},
                                                                             {224, 64, 0.75},
                                                                             {224, 0, 0.75},
                                                                             {224, 127, 0.75},
                                                                             {7, 1, 0}}));
}

// --- Audio recorder -------------------------------------------------------------------------------

// Plane k of a block holds k + 1 in every frame.
std::vector<std::vector<float>> numberedPlanes(int channels, std::uint32_t frames) {
    std::vector<std::vector<float>> planes;
    for (int k = 0; k < channels; ++k) planes.emplace_back(frames, static_cast<float>(k + 1));
    return planes;
}

// Hands over the planes as the array of pointers that accumulate() takes. Callers pass temporary
// planes, so the recorder has to have copied the samples by the time this returns.
void feed(AudioRecorder& recorder, const std::vector<std::vector<float>>& planes, std::uint32_t frames) {
    std::vector<const float*> pointers;
    for (const auto& plane : planes) pointers.push_back(plane.data());
    recorder.accumulate(pointers.data(), static_cast<int>(pointers.size()), frames);
}

TEST(AudioRecorder, PicksTheRecordedChannelsWithinWhatTheDeviceHas) {
    struct Case {
        int channels;
        std::int64_t inputChannel;
        bool mono;
        std::vector<float> expected;  // first value of each recorded plane
    };
    // The wanted channel is first held within the device's range: 5 of 3 becomes index 2, -2
    // becomes 0. A stereo take uses that channel and the next, and repeats the last one when there
    // is no next, so channel 1 of 2 gives {2, 2}.
    const std::vector<Case> cases{
        {3, 5, false, {3, 3}},  {3, 0, false, {1, 2}}, {3, 1, true, {2}},
        {3, -2, false, {1, 2}}, {1, 0, false, {1, 1}}, {2, 1, false, {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " " + std::to_string(c.inputChannel));
        AudioRecorder recorder;
        recorder.start(c.mono, c.inputChannel, 48000);
        feed(recorder, numberedPlanes(c.channels, 64), 64);
        const auto take = recorder.stop();
        ASSERT_TRUE(take);
        ASSERT_EQ(take->channelCount(), c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(take->channels[k].size(), 64u);
            EXPECT_EQ(take->channels[k][63], c.expected[k]);
        }
        // Being moved to an existing channel does not count as a missing one; only absent data
        // sets this flag.
        EXPECT_FALSE(recorder.sawMissingChannel());
    }
    // A rate of 0 falls back to 44100.
    AudioRecorder unset;
    unset.start(false, 0, 0);
    EXPECT_EQ(unset.sampleRate(), 44100);
    EXPECT_FALSE(unset.stop());  // not one frame
}

TEST(AudioRecorder, AMissingChannelRecordsSilenceAndKeepsTime) {
    AudioRecorder recorder;
    recorder.start(false, 0, 48000);
    feed(recorder, numberedPlanes(2, 100), 100);
    // The two ways a device can deliver nothing: no plane array at all, then an array whose planes
    // are null. Both must advance the take by their 50 frames, giving 100 + 50 + 50 + 100 = 300.
    recorder.accumulate(nullptr, 0, 50);
    const float* none[2] = {nullptr, nullptr};
    recorder.accumulate(none, 2, 50);
    feed(recorder, numberedPlanes(2, 100), 100);
    EXPECT_TRUE(recorder.sawMissingChannel());
    const auto take = recorder.stop();
    ASSERT_TRUE(take);
    ASSERT_EQ(take->frameCount(), 300u);
    // Frames 99, 100, 199 and 200 sit on either side of the gap's edges, so a shift of a single
    // frame would show.
    EXPECT_EQ(take->channels[0][99], 1);
    EXPECT_EQ(take->channels[0][100], 0);
    EXPECT_EQ(take->channels[1][199], 0);
    EXPECT_EQ(take->channels[1][200], 2);
}

TEST(AudioRecorder, SamplesSurviveChunkBoundariesExactlyAndThePreviewFollows) {
    AudioRecorder recorder;
    recorder.start(false, 0, 48000);
    const std::int64_t total = AudioRecorder::chunkFrames * 3 + 777;
    std::vector<float> ramp(static_cast<std::size_t>(total)), negated(ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // Dividing by a power of two keeps each step of the ramp exact in a float, which lets the
        // comparisons below demand equality. Neighbouring samples differ, so a lost or repeated
        // one is noticed.
        ramp[i] = static_cast<float>(i) / 1048576.0f;
        negated[i] = -ramp[i];
    }
    std::int64_t at = 0;
    for (int block = 0; at < total; ++block) {
        // Sizes cycle from 1000 to 1006 so that blocks do not line up with the chunks and some are
        // split across two; the last is cut to end at total.
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(1000 + block % 7, total - at));
        const float* planes[2] = {ramp.data() + at, negated.data() + at};
        recorder.accumulate(planes, 2, n);
        at += n;
        if (block % 5 == 0) recorder.collect();
    }
    recorder.collect();
    EXPECT_EQ(recorder.availableFrames(), total);
    // Start included, end excluded: ten frames from each side of the first chunk boundary.
    const auto middle = recorder.slice(AudioRecorder::chunkFrames - 10, AudioRecorder::chunkFrames + 10);
    ASSERT_EQ(middle.frameCount(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(middle.channels[0][i], ramp[static_cast<std::size_t>(AudioRecorder::chunkFrames) - 10 + i]);
        EXPECT_EQ(middle.channels[1][i], -middle.channels[0][i]);
    }
    const auto peaks = recorder.livePeaks(800);
    // One bucket per 256-frame cell while there are fewer cells than buckets.
    ASSERT_EQ(peaks.maxL.size(), static_cast<std::size_t>((total + 255) / 256));
    EXPECT_FLOAT_EQ(peaks.maxL.back(), ramp.back());
    // The low side is reported as a positive depth: the right plane's lowest sample is
    // -ramp.back(), yet ramp.back() is expected. A left plane that never goes below zero therefore
    // gives 0.
    EXPECT_FLOAT_EQ(peaks.minR.back(), ramp.back());
    EXPECT_EQ(peaks.minL.front(), 0);
    const auto take = recorder.stop();
    ASSERT_TRUE(take);
    EXPECT_EQ(take->channels[0], ramp);
    EXPECT_EQ(take->channels[1], negated);
}

// When the main thread does not collect, the input side runs out of spare chunks: it drops samples
// but never positions, and never allocates to make room.
TEST(AudioRecorder, AStalledMainThreadCostsSamplesButNotPositions) {
    AudioRecorder recorder;
    recorder.start(true, 0, 48000);
    // The number of frames that fit before the main thread has to collect.
    const std::int64_t spare = AudioRecorder::chunkFrames * static_cast<std::int64_t>(AudioRecorder::spareChunks);
    std::vector<float> ones(4096, 1.0f);
    const float* planes[1] = {ones.data()};
    std::int64_t fed = 0;
    while (fed < spare + 8192) {
        recorder.accumulate(planes, 1, 4096);
        fed += 4096;
    }
    // Everything past the spare room is counted, down to the frame.
    EXPECT_EQ(recorder.droppedFrames(), fed - spare);
    recorder.collect();
    std::vector<float> twos(4096, 2.0f);
    planes[0] = twos.data();
    // Room is back after collect(). This block must land at position fed, not at spare where
    // storing stopped, and the frames between them read as 0.
    recorder.accumulate(planes, 1, 4096);
    const auto take = recorder.stop();
    ASSERT_TRUE(take);
    ASSERT_EQ(take->frameCount(), static_cast<std::size_t>(fed + 4096));
    EXPECT_EQ(take->channels[0][static_cast<std::size_t>(spare - 1)], 1);
    EXPECT_EQ(take->channels[0][static_cast<std::size_t>(spare)], 0);
    EXPECT_EQ(take->channels[0][static_cast<std::size_t>(fed)], 2);
}

// The input side here runs far faster than real time, so it may run out of spares; it still keeps
// every position.
TEST(AudioRecorder, TheInputSideNeitherAllocatesNorBlocksWhileTheMainThreadCollects) {
    AudioRecorder recorder;
    recorder.start(false, 1, 48000);
    std::atomic<bool> done{false};
    testing::AllocationProbe probe;
    // Filled before the thread enters its render section, because an allocation inside it would be
    // counted by the probe.
    std::vector<float> a(256, 0.25f), b(256, -0.25f);
    std::thread input([&] {
        RenderThread::enter();
        const float* planes[2] = {a.data(), b.data()};
        for (int block = 0; block < 20000; ++block) recorder.accumulate(planes, 2, 256);
        RenderThread::leave();
        done = true;
    });
    // Collecting and drawing peaks run against the input side throughout, since that overlap is
    // what could make it wait or allocate.
    while (!done.load()) {
        recorder.collect();
        (void)recorder.livePeaks(800);
        std::this_thread::yield();
    }
    input.join();
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
    const auto take = recorder.stop();
    ASSERT_TRUE(take);
    EXPECT_EQ(take->frameCount(), 20000u * 256u);
    // Channel 1 is the last of two, so both sides of the take come from b. Frame 100 is in the
    // very first block, before the spares can run out.
    EXPECT_EQ(take->channels[1][100], -0.25f);
}

}  // namespace
}  // namespace qarn
