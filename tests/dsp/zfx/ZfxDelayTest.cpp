/*
 * Renders pulses, sines and noise through the delay effect and checks where the echoes land, how
 * loud they are and how settings are bounded. Tests set parameters by name, then call prepare so
 * that rendering starts on those values, and run overwrites the buffers with the output. Without a
 * time set, the delay is 300 ms, which at 48 kHz is 14400 samples, the position that recurs below.
 * One test compares two processing paths of the module, and the last drives a DelayLine directly,
 * without a module around it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ZfxModuleRunner.h"
#include "dsp/zfx/modules/DelayModule.h"
#include "dsp/zfx/primitives/DelayLine.h"

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

// Fully wet, so the output is the echoes alone.
ModuleRunner wetDelay(float feedback) {
    ModuleRunner r("Delay");
    r.module->setMix(1.0f);
    r.set("feedback", feedback);
    r.module->prepare({48000, 512, 2});  // smoothers start on the values
    return r;
}

// Returns the positions in ascending order. The 1e-6 floor drops rounding residue, so comparing
// the whole list also proves that nothing audible sounds elsewhere.
std::vector<std::size_t> nonZeroAt(const std::vector<float>& x) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 1e-6f) at.push_back(i);
    }
    return at;
}

TEST(ZfxDelayModule, SyncTimesFromNoteValuesAndTempo) {
    ModuleRunner r = wetDelay(0);
    r.set("sync_mode", 1);
    r.set("sync_l", 2);
    // The note index is truncated, not rounded: 7.9 becomes 7, where rounding would select 8.
    r.set("sync_r", 7.9f);
    EXPECT_EQ(r.get("sync_r"), 7.0f);
    // The cast is unchecked and holds only because the runner was built with "Delay". The argument
    // of timeMs picks the side: false is left, true is right.
    const auto& delay = static_cast<const dsp::DelayModule&>(*r.module);
    EXPECT_FLOAT_EQ(delay.timeMs(false), 375.0f);
    EXPECT_NEAR(delay.timeMs(true), 166.65f, 0.01f);
    // The sync settings came after the prepare in wetDelay, so it is repeated to start the pulse
    // on the new times instead of gliding towards them.
    r.module->prepare({48000, 512, 2});
    Stereo pulse(20000);
    pulse.left[0] = pulse.right[0] = 1.0f;
    r.run(pulse);
    EXPECT_EQ(nonZeroAt(pulse.left), std::vector<std::size_t>{18000});          // 375 ms
    // A fractional delay is split between two neighbours: 166.65 ms × 48 is 7999.2 samples, so
    // about 0.8 of the pulse lands on 7999 and 0.2 on 8000. The sum below checks that no level is
    // lost.
    EXPECT_EQ(nonZeroAt(pulse.right), (std::vector<std::size_t>{7999, 8000}));  // 7999.2 samples
    EXPECT_NEAR(pulse.right[7999] + pulse.right[8000], 1.0f, 1e-6f);

    r.set("sync_mode", 0);
    EXPECT_FLOAT_EQ(delay.timeMs(false), 300.0f);
    r.set("bpm", 1000);
    EXPECT_EQ(r.get("bpm"), 300.0f);
}

// time_ms writes both sides but reads back the left alone, so changing time_r leaves it at 500.
// The last step shows the lower bound: 0.2 ms becomes 1 ms.
TEST(ZfxDelayModule, TimeMsSetsBothAndReadsTheLeft) {
    ModuleRunner r("Delay");
    r.set("time_ms", 500);
    EXPECT_EQ(r.get("time_l"), 500.0f);
    EXPECT_EQ(r.get("time_r"), 500.0f);
    r.set("time_r", 200);
    EXPECT_EQ(r.get("time_ms"), 500.0f);
    r.set("time_l", 0.2f);
    EXPECT_EQ(r.get("time_ms"), 1.0f);
}

TEST(ZfxDelayModule, FeedbackEchoesThroughTheToneFilter) {
    // Feedback 0: one unfiltered echo.
    ModuleRunner single = wetDelay(0);
    Stereo pulse(48000);
    pulse.left[0] = 1.0f;
    single.run(pulse);
    EXPECT_EQ(nonZeroAt(pulse.left), std::vector<std::size_t>{14400});
    EXPECT_EQ(pulse.left[14400], 1.0f);
    single.set("feedback", 5);
    EXPECT_FLOAT_EQ(single.get("feedback"), 0.99f);

    // Feedback 0.5: the second echo is the tone filter's low-passed copy at half level.
    ModuleRunner repeats = wetDelay(0.5f);
    Stereo twice(48000);
    twice.left[0] = 1.0f;
    repeats.run(twice);
    EXPECT_EQ(twice.left[14400], 1.0f);
    double sum = 0, peak = 0;
    // The window runs from the second echo (2 × 14400) up to just before the third (3 × 14400).
    // Summing a pulse response gives its gain at DC, here the feedback of 0.5, however far the
    // filter spreads it.
    for (std::size_t i = 28800; i < 43200; ++i) {
        sum += twice.left[i];
        peak = std::max(peak, static_cast<double>(twice.left[i]));
    }
    EXPECT_NEAR(sum, 0.5, 0.01);  // unit gain at DC
    EXPECT_LT(peak, 0.25);        // spread out: high frequencies gone
    // Up to the second echo the output must be exactly zero apart from the first one.
    for (std::size_t i = 0; i < 28800; ++i) {
        if (i != 14400) {
            EXPECT_EQ(twice.left[i], 0.0f) << i;
        }
    }
    EXPECT_TRUE(nonZeroAt(twice.right).empty());
}

TEST(ZfxDelayModule, PingPongCrossesTheFeedback) {
    ModuleRunner r = wetDelay(0.5f);
    r.set("pingpong", 1);
    // A high cutoff keeps the repeats narrow, so their peaks stay large enough for the thresholds
    // below.
    r.set("tone", 12000);
    r.module->prepare({48000, 512, 2});
    Stereo pulse(48000);
    pulse.left[0] = 1.0f;
    r.run(pulse);
    EXPECT_EQ(pulse.left[14400], 1.0f);
    // The pulse enters on the left only. Its echoes should alternate: left at 14400, right at
    // 28800, left again at 43200, and each window surrounds one of these times.
    const double leftSecond = testing::peakOf(pulse.left, 28000, 30000);
    const double rightFirst = testing::peakOf(pulse.right, 14000, 16000);
    const double rightSecond = testing::peakOf(pulse.right, 28000, 30000);
    EXPECT_EQ(leftSecond, 0.0);
    EXPECT_EQ(rightFirst, 0.0);
    EXPECT_GT(rightSecond, 0.2);
    EXPECT_GT(testing::peakOf(pulse.left, 43000, 44400), 0.1);  // and back to the left
}

TEST(ZfxDelayModule, MonoFeedsBothLinesAndMixBlends) {
    ModuleRunner r = wetDelay(0);
    r.module->setMix(0.5f);
    r.module->prepare({48000, 512, 2});
    // The right buffer starts at 7 to show that the output replaces its contents: were the old
    // value added, the check at 14400 would fail.
    std::vector<float> left(15000, 0.0f), right(15000, 7.0f);
    left[0] = 1.0f;
    float* inChannels[1] = {left.data()};
    // The left buffer is both input and output, so this also covers processing in place.
    float* outChannels[2] = {left.data(), right.data()};
    const core::AudioBlock in{inChannels, 1, 15000};
    core::AudioBlock stereoOut{outChannels, 2, 15000};
    r.module->process(in, stereoOut, nullptr);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(left[14400], 0.5f);
    EXPECT_EQ(right[14400], 0.5f);  // the right line was fed the left input

    // Mono in, mono out: one channel written.
    ModuleRunner monoOut = wetDelay(0);
    std::vector<float> only(15000, 0.0f);
    only[0] = 1.0f;
    float* oneChannel[1] = {only.data()};
    const core::AudioBlock monoIn{oneChannel, 1, 15000};
    core::AudioBlock monoOutBlock = monoIn;
    monoOut.module->process(monoIn, monoOutBlock, nullptr);
    EXPECT_EQ(nonZeroAt(only), std::vector<std::size_t>{14400});
}

TEST(ZfxDelayModule, TimeChangeGlidesInsteadOfJumping) {
    ModuleRunner r = wetDelay(0);
    Stereo signal(48000);
    signal.left = signal.right = testing::sine(440, 48000, 48000, 0.5);
    // The steepest change between neighbouring samples of the undisturbed sine, about 0.029. The
    // bound below allows 1.6 times that, about 0.046.
    const double sineStep = 0.5 * 2 * M_PI * 440 / 48000;
    Stereo first(24000), second(24000);
    std::copy(signal.left.begin(), signal.left.begin() + 24000, first.left.begin());
    first.right = first.left;
    r.run(first);
    // Only the left time moves. The right side stays at 300 ms and serves as the reference for the
    // settled left echo.
    r.set("time_l", 310);
    // The second buffer continues the sine exactly where the first stopped, so the input itself
    // brings no jump.
    std::copy(signal.left.begin() + 24000, signal.left.end(), second.left.begin());
    second.right = second.left;
    r.run(second);
    double largestStep = 0;
    for (std::size_t i = 1; i < 24000; ++i)
        largestStep = std::max(largestStep, std::fabs(static_cast<double>(second.left[i] - second.left[i - 1])));
    EXPECT_LT(largestStep, sineStep * 1.6);
    // And it arrives: once settled the left echo trails the right one by 10 ms (480 samples).
    for (std::size_t i = 20000; i < 24000; ++i) {
        ASSERT_NEAR(second.left[i], second.right[i - 480], 2e-3f) << i;
    }
}

// Two delays set alike, one held on the per-sample path, render the same noise; halfway the
// settings change, so both glide and settle again.
struct ZfxDelayPaths {
    double rate;
    // Times are in milliseconds. timeRight has a second use: at the halfway change the left side
    // glides to it as well.
    float timeLeft, timeRight, feedback, tone, pingPong;
};

TEST(ZfxDelayModule, SettledPathMatchesThePerSamplePath) {
    // At 48 kHz, 300 and 450 ms are 14400 and 21600 samples, while 7.3 ms is 350.4 and needs
    // interpolation.
    const ZfxDelayPaths cases[] = {
        {48000, 300, 450, 0.4f, 3000, 0},     // whole-sample times
        {48000, 7.3f, 13.1f, 0.7f, 9000, 1},  // fractional times, ping-pong
        {44100, 1, 2.5f, 0.99f, 200, 0},      // the shortest times: runs of a few dozen samples
        {96000, 2000, 1999.99f, 0.5f, 12000, 1},
    };
    for (const ZfxDelayPaths& c : cases) {
        SCOPED_TRACE(c.timeLeft);
        ModuleRunner fast("Delay", c.rate), plain("Delay", c.rate);
        // Must come before rendering, so that this module takes the per-sample path from the first
        // block.
        static_cast<dsp::DelayModule&>(*plain.module).disableSettledPathForTesting();
        const auto change = [&](ModuleRunner& r) {
            r.set("time_l", c.timeRight);
            r.set("feedback", c.feedback * 0.5f);
            r.set("tone", 5000);
            r.module->setMix(0.8f);
        };
        Stereo a = testing::noiseWithPulses(static_cast<std::size_t>(c.rate * 2.5));
        Stereo b = a;
        for (auto [r, s] : {std::pair{&fast, &a}, std::pair{&plain, &b}}) {
            r->set("time_l", c.timeLeft);
            r->set("time_r", c.timeRight);
            r->set("feedback", c.feedback);
            r->set("tone", c.tone);
            r->set("pingpong", c.pingPong);
            r->module->setMix(0.6f);
            r->module->prepare({c.rate, 512, 2});
            testing::runUnevenBlocks(*r, *s, change);
        }
        // Confirms that the fast module came to rest again after the change, and did not end the
        // render still gliding.
        EXPECT_TRUE(static_cast<const dsp::DelayModule&>(*fast.module).settled());
        testing::expectWithin(a, b, 1e-6f);
    }
}

// A long glide used to stall about half a sample short in single precision.
TEST(ZfxDelayLine, LongGlideLandsOnTheTarget) {
    dsp::DelayLine line;
    line.prepare(48000, 96000);
    line.jumpToDelay(14400);
    EXPECT_EQ(line.currentDelay(), 14400.0f);
    line.setDelay(14880);
    // The delay moves as samples pass through, so each turn writes one and reads one; the value
    // read is of no interest.
    for (int i = 0; i < 30000; ++i) {
        line.write(0.0f);
        line.readLinear();
    }
    // Exact equality is intended. Floats near 14880 lie about 0.001 apart, so a glide that adds
    // ever smaller steps stops moving once a step falls below half of that.
    EXPECT_EQ(line.currentDelay(), 14880.0f);
}

}  // namespace
}  // namespace qarn::zfx
