#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include "audio/mix/RealtimeLoudnessMeter.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "platform/Thread.h"
#include "support/AllocationProbe.h"
#include "support/ManualClock.h"

namespace qarn {

void PrintTo(const RealtimeLoudnessMeter::Readout& readout, std::ostream* out) {
    const auto figures = readout.figures();
    *out << (readout.isIdle()   ? "idle"
             : readout.isLive() ? "live"
                                : "held")
         << "(" << figures.integratedLUFS << ", " << figures.shortTerm << ", " << figures.truePeakDb << ")";
}

namespace {

using Readout = RealtimeLoudnessMeter::Readout;

struct Stereo {
    std::vector<float> left, right;
    std::int64_t frames() const { return std::int64_t(left.size()); }
};

// A stereo sine of `seconds` at `dbfs` (both channels alike).
Stereo meterSine(double rate, double seconds, double dbfs, double frequency = 997.0) {
    Stereo s;
    const auto count = std::size_t(std::llround(seconds * rate));
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    for (std::size_t i = 0; i < count; ++i)
        s.left.push_back(float(amplitude * std::sin(2.0 * M_PI * frequency * double(i) / rate)));
    s.right = s.left;
    return s;
}

// Feeds `signal` in blocks as the master tap does, publishing after each block.
void feedInBlocks(RealtimeLoudnessMeter& meter, const Stereo& signal, std::int64_t block = 512,
                  testing::ManualClock* clock = nullptr, double rate = 48000) {
    for (std::int64_t at = 0; at < signal.frames(); at += block) {
        const std::int64_t n = std::min(block, signal.frames() - at);
        meter.box()->feed(signal.left.data() + at, signal.right.data() + at, n);
        if (clock) clock->advance(double(n) / rate);
        meter.publishIfDue();
    }
}

std::int64_t blocksCounted(FeedBox& box) {
    return box.inspect([](const FeedBox::State& state) {
        std::int64_t total = 0;
        for (auto count : state.histogram) total += count;
        return total;
    });
}

TEST(RealtimeLoudnessMeterTest, GatingBlocksCompleteAfter400MsThenEvery100Ms) {
    struct Case {
        double rate;
        std::int64_t step, blockSize;
    };
    for (const Case& c : {Case{48000, 4800, 19200}, Case{44100, 4410, 17640}}) {
        SCOPED_TRACE(c.rate);
        RealtimeLoudnessMeter meter;
        meter.beginSession(c.rate);
        FeedBox& box = *meter.box();
        EXPECT_EQ(box.inspect([](const FeedBox::State& s) { return s.step; }), c.step);
        EXPECT_EQ(box.inspect([](const FeedBox::State& s) { return s.blockSize; }), c.blockSize);

        // Odd block lengths, so completions fall inside blocks too.
        const Stereo signal = meterSine(c.rate, 1.0, -20.0);
        std::int64_t fed = 0;
        auto feedUpTo = [&](std::int64_t end) {
            while (fed < end) {
                const std::int64_t n = std::min<std::int64_t>(333, end - fed);
                box.feed(signal.left.data() + fed, signal.right.data() + fed, n);
                fed += n;
            }
        };
        feedUpTo(c.blockSize - 1);
        EXPECT_EQ(blocksCounted(box), 0);
        feedUpTo(c.blockSize);
        EXPECT_EQ(blocksCounted(box), 1);
        feedUpTo(c.blockSize + c.step - 1);
        EXPECT_EQ(blocksCounted(box), 1);
        feedUpTo(c.blockSize + c.step);
        EXPECT_EQ(blocksCounted(box), 2);
        feedUpTo(c.blockSize + 5 * c.step);
        EXPECT_EQ(blocksCounted(box), 6);
        EXPECT_EQ(box.inspect([](const FeedBox::State& s) { return s.samplesProcessed; }), c.blockSize + 5 * c.step);
    }
}

TEST(RealtimeLoudnessMeterTest, BlockLevelsLandInBinsOfATenthOfADecibelFromMinus80) {
    struct Case {
        double powerDb;  // 10·log10(power)
        std::size_t bin;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{-200, 0}, Case{-80.5, 0}, Case{-79.95, 0}, Case{-79.85, 1}, Case{-20.05, 599},
                          Case{19.95, 999}, Case{25, 999}, Case{inf, 999}}) {
        FeedBox::State state;
        state.blockSums = {1, 2, 3, 4};
        const double power = std::pow(10.0, c.powerDb / 10.0);
        state.completeBlock(power, 2);
        EXPECT_EQ(state.histogram[c.bin], 1) << c.powerDb;
        EXPECT_EQ(state.lastBlockPower, power);
        EXPECT_EQ(state.blockSums[2], 0.0);
        EXPECT_EQ(state.blockSums[1], 2.0);
    }
    // No power, or none that is a number, counts in bin 0.
    for (const double power : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        FeedBox::State state;
        state.completeBlock(power, 0);
        EXPECT_EQ(state.histogram[0], 1) << power;
    }
}

TEST(RealtimeLoudnessMeterTest, GatedIntegrationOverTheHistogram) {
    FeedBox::Histogram histogram{};
    EXPECT_EQ(RealtimeLoudnessMeter::gatedIntegratedLUFS(histogram), -70.0);
    // Only blocks below the absolute gate (bin 90 is −71 dB).
    histogram[90] = 5;
    EXPECT_EQ(RealtimeLoudnessMeter::gatedIntegratedLUFS(histogram), -70.0);
    // One level: its bin centre minus 0.691.
    histogram[600] = 10;  // −20.0 … −19.9 dB
    EXPECT_NEAR(RealtimeLoudnessMeter::gatedIntegratedLUFS(histogram), -19.95 - 0.691, 1e-9);
    // A block 15 dB below falls under the relative gate; one 5 dB below does not.
    histogram[450] = 10;
    EXPECT_NEAR(RealtimeLoudnessMeter::gatedIntegratedLUFS(histogram), -19.95 - 0.691, 1e-9);
    histogram[550] = 10;
    const auto& p = RealtimeLoudnessMeter::binPowers();
    EXPECT_NEAR(RealtimeLoudnessMeter::gatedIntegratedLUFS(histogram),
                10.0 * std::log10((p[600] + p[550]) / 2.0) - 0.691, 1e-9);
    EXPECT_NEAR(10.0 * std::log10(p[0]), -79.95, 1e-9);
    EXPECT_NEAR(10.0 * std::log10(p[999]), 19.95, 1e-9);
}

TEST(RealtimeLoudnessMeterTest, ASessionWithoutFeedHoldsTheFloor) {
    RealtimeLoudnessMeter meter;
    EXPECT_EQ(meter.readout.get(), Readout::idle());
    meter.beginSession(48000);
    EXPECT_EQ(meter.readout.get(), Readout::live(-70, -70, -70));
    EXPECT_TRUE(meter.sessionActive());
    meter.endSession();
    EXPECT_EQ(meter.readout.get(), Readout::held(-70, -70, -70));
    EXPECT_FALSE(meter.sessionActive());
    // A second end publishes nothing.
    int published = 0;
    auto watch = meter.readout.subscribe([&](const Readout&) { ++published; });
    meter.endSession();
    EXPECT_EQ(published, 0);
}

TEST(RealtimeLoudnessMeterTest, SessionsShorterThanOneGatingBlockReadTheFloorForLoudness) {
    for (const double seconds : {0.01, 0.1, 0.399}) {
        SCOPED_TRACE(seconds);
        RealtimeLoudnessMeter meter;
        meter.beginSession(48000);
        feedInBlocks(meter, meterSine(48000, seconds, -20.0));
        meter.endSession();
        const Readout held = meter.readout.get();
        ASSERT_TRUE(held.isHeld());
        EXPECT_EQ(held.figures().integratedLUFS, -70.0);
        EXPECT_EQ(held.figures().shortTerm, -70.0);
        // The samples still reach the true-peak scan through the final flush.
        EXPECT_GT(held.figures().truePeakDb, -20.3);
        EXPECT_LT(held.figures().truePeakDb, -19.0);
    }
}

TEST(RealtimeLoudnessMeterTest, LivePublicationsComeAtMostEveryTenthOfASecond) {
    testing::ManualClock clock(5.0);
    RealtimeLoudnessMeter meter(clock.function());
    std::vector<Readout> seen;
    auto watch = meter.readout.subscribe([&](const Readout& r) { seen.push_back(r); });
    meter.beginSession(48000);
    ASSERT_EQ(seen.size(), 1u);
    // 2 s of audio in 512-frame blocks with the clock moving with it: one readout per 0.1 s.
    feedInBlocks(meter, meterSine(48000, 2.0, -20.0), 512, &clock);
    EXPECT_GE(seen.size(), 18u);
    EXPECT_LE(seen.size(), 21u);
    for (const Readout& r : seen) EXPECT_TRUE(r.isLive());
    EXPECT_NEAR(seen.back().figures().shortTerm, -20.0, 0.1);
    // Without the clock moving, nothing more is published.
    const std::size_t before = seen.size();
    meter.publishIfDue();
    EXPECT_EQ(seen.size(), before);
    meter.endSession();
    EXPECT_TRUE(seen.back().isHeld());
    meter.publishIfDue();  // not in a session
    clock.advance(1.0);
    meter.publishIfDue();
    EXPECT_EQ(seen.size(), before + 1);
}

TEST(RealtimeLoudnessMeterTest, FeedingAfterTheSessionEndsChangesNothing) {
    RealtimeLoudnessMeter meter;
    meter.beginSession(48000);
    feedInBlocks(meter, meterSine(48000, 1.0, -20.0));
    meter.endSession();
    const Readout held = meter.readout.get();
    FeedBox& box = *meter.box();
    const auto processed = box.inspect([](const FeedBox::State& s) { return s.samplesProcessed; });
    const auto counted = blocksCounted(box);

    feedInBlocks(meter, meterSine(48000, 1.0, -3.0));
    EXPECT_EQ(box.inspect([](const FeedBox::State& s) { return s.samplesProcessed; }), processed);
    EXPECT_EQ(blocksCounted(box), counted);
    EXPECT_EQ(box.inspect([](const FeedBox::State& s) { return s.ringCount; }), 0);
    EXPECT_EQ(meter.readout.get(), held);
}

TEST(RealtimeLoudnessMeterTest, ASecondSessionStartsFromEmptyAccumulators) {
    RealtimeLoudnessMeter meter;
    meter.beginSession(48000);
    feedInBlocks(meter, meterSine(48000, 1.0, -1.0));
    meter.endSession();
    EXPECT_GT(meter.readout.get().figures().truePeakDb, -1.5);

    meter.beginSession(44100);
    EXPECT_EQ(meter.readout.get(), Readout::live(-70, -70, -70));
    feedInBlocks(meter, Stereo{std::vector<float>(44100, 0.0f), std::vector<float>(44100, 0.0f)});
    meter.endSession();
    EXPECT_EQ(meter.readout.get(), Readout::held(-70, -70, -70));
}

// An impulse of 0.5 at a given position of the session's samples: the true peak reads −6.02 dBTP
// wherever the scan regions, their overlaps or the final flush put it.
TEST(RealtimeLoudnessMeterTest, EverySampleAfterTheFirstGuardBandReachesTheTruePeakScan) {
    struct Case {
        std::int64_t frames, impulseAt;
    };
    for (const Case& c :
         {Case{100, 50}, Case{100, 99}, Case{8192, 8127}, Case{8192, 8128}, Case{8292, 8191}, Case{20000, 16100},
          Case{20000, 19999}, Case{40000, 39000}, Case{8191, 8190}, Case{8064 + 8191, 8064 + 8190}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " / " + std::to_string(c.impulseAt));
        RealtimeLoudnessMeter meter;
        meter.beginSession(48000);
        Stereo signal{std::vector<float>(std::size_t(c.frames), 0.0f), std::vector<float>(std::size_t(c.frames), 0.0f)};
        signal.right[std::size_t(c.impulseAt)] = 0.5f;
        // Drained every 4096 frames, as a steady main thread would.
        for (std::int64_t at = 0; at < c.frames; at += 4096) {
            const std::int64_t n = std::min<std::int64_t>(4096, c.frames - at);
            meter.box()->feed(signal.left.data() + at, signal.right.data() + at, n);
            meter.publishNow(false, false);
        }
        meter.endSession();
        EXPECT_NEAR(meter.readout.get().figures().truePeakDb, 20.0 * std::log10(0.5), 0.05);
    }
}

TEST(RealtimeLoudnessMeterTest, TheFinalFlushPlacesTheRestAtOffset64OfASilentRegion) {
    // Impulses near the end of a 100-sample carry: at offset 0 of the region they would fall in
    // the unsearched guard band and read far below their own level.
    RealtimeLoudnessMeter meter;
    meter.beginSession(48000);
    Stereo signal{std::vector<float>(100, 0.0f), std::vector<float>(100, 0.0f)};
    signal.left[10] = 0.25f;
    meter.box()->feed(signal.left.data(), signal.right.data(), 100);
    meter.publishNow(false, false);
    EXPECT_EQ(meter.readout.get().figures().truePeakDb, -70.0);  // nothing scanned before the flush
    meter.endSession();
    EXPECT_NEAR(meter.readout.get().figures().truePeakDb, 20.0 * std::log10(0.25), 0.05);
}

// The last samples of a session continue the scan grid: a steady tone reads its own peak, not the
// ringing of a step that a silent guard band before already measured samples would make.
TEST(RealtimeLoudnessMeterTest, TheFinalFlushKeepsTheContextOfEarlierRegions) {
    for (const double seconds : {0.5, 1.0, 2.3}) {
        SCOPED_TRACE(seconds);
        Stereo signal = meterSine(48000, seconds, -20.0);
        // Faded over the last 10 ms: the session's true end is a step of its own.
        for (std::size_t i = 0; i < 480; ++i) {
            const float gain = float(0.5 - 0.5 * std::cos(M_PI * double(i) / 480.0));
            signal.left[signal.left.size() - 1 - i] *= gain;
            signal.right[signal.right.size() - 1 - i] *= gain;
        }
        RealtimeLoudnessMeter meter;
        meter.beginSession(48000);
        feedInBlocks(meter, signal);
        meter.endSession();
        EXPECT_NEAR(meter.readout.get().figures().truePeakDb, -20.0, 0.1);
    }
}

TEST(RealtimeLoudnessMeterTest, NonFiniteSamplesCountAsSilence) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        const Stereo clean = [] {
            Stereo s = meterSine(48000, 4.0, -20.0);
            for (std::size_t i = 96000; i < 96300; ++i) s.left[i] = s.right[i] = 0.0f;
            return s;
        }();
        Stereo poisoned = clean;
        for (std::size_t i = 96000; i < 96300; ++i) poisoned.left[i] = poisoned.right[i] = float(bad);

        RealtimeLoudnessMeter cleanMeter, poisonedMeter;
        cleanMeter.beginSession(48000);
        poisonedMeter.beginSession(48000);
        std::vector<Readout> during;
        auto watch = poisonedMeter.readout.subscribe([&](const Readout& r) { during.push_back(r); });
        for (std::int64_t at = 0; at < clean.frames(); at += 512) {
            const std::int64_t n = std::min<std::int64_t>(512, clean.frames() - at);
            cleanMeter.box()->feed(clean.left.data() + at, clean.right.data() + at, n);
            poisonedMeter.box()->feed(poisoned.left.data() + at, poisoned.right.data() + at, n);
            if (at % 4096 == 0) {
                cleanMeter.publishNow(false, false);
                poisonedMeter.publishNow(false, false);
            }
        }
        cleanMeter.endSession();
        poisonedMeter.endSession();
        for (const Readout& r : during) {
            EXPECT_TRUE(std::isfinite(r.figures().integratedLUFS));
            EXPECT_TRUE(std::isfinite(r.figures().shortTerm));
            EXPECT_TRUE(std::isfinite(r.figures().truePeakDb));
        }
        // Exactly what zeros in their place measure, and the reading goes on after the burst.
        EXPECT_EQ(poisonedMeter.readout.get(), cleanMeter.readout.get());
        EXPECT_NEAR(poisonedMeter.readout.get().figures().integratedLUFS, -20.0, 0.15);
        EXPECT_NEAR(poisonedMeter.readout.get().figures().shortTerm, -20.0, 0.1);
    }
}

// The render side feeds 512-frame blocks on a marked render thread while the main thread drains
// and publishes: the feed allocates, frees and blocks on nothing.
TEST(RealtimeLoudnessMeterTest, TheFeedNeverAllocatesOrBlocksWhileTheMainThreadPublishes) {
    RealtimeLoudnessMeter meter;
    meter.beginSession(48000);
    const Stereo signal = meterSine(48000, 1.0, -12.0);
    std::atomic<long> blocks{0};
    std::atomic<bool> stop{false};
    testing::RenderThreadCounts counts;
    std::vector<Readout> seen;
    auto watch = meter.readout.subscribe([&](const Readout& r) { seen.push_back(r); });
    {
        testing::AllocationProbe probe;
        std::shared_ptr<FeedBox> box = meter.box();
        Thread render("render", [&] {
            RenderThread::enter();
            std::int64_t at = 0;
            while (!stop) {
                box->feed(signal.left.data() + at, signal.right.data() + at, 512);
                at = (at + 512) % (signal.frames() - 512);
                blocks.fetch_add(1);
            }
            RenderThread::leave();
        });
        // Enough blocks for several gating blocks and a full ring between some drains.
        long drainedAt = 0;
        int publications = 0;
        while (blocks < 600 || publications < 10) {
            if (blocks - drainedAt >= 20) {
                drainedAt = blocks;
                meter.publishNow(false, false);
                ++publications;
            }
            std::this_thread::yield();
        }
        stop = true;
        render.join();
        counts = probe.renderThreadCounts();
    }
    meter.endSession();
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    ASSERT_TRUE(meter.readout.get().isHeld());
    EXPECT_NEAR(meter.readout.get().figures().shortTerm, -12.0, 0.2);
    EXPECT_GE(seen.size(), 11u);  // ten live readouts and the held one
}

}  // namespace
}  // namespace qarn
