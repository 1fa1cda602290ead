#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "audio/mix/EffectTestSupport.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/EqualPowerPan.h"
#include "model/catalogue/Sound.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "platform/RetireQueue.h"
#include "platform/Thread.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using Clip = AudioClipBackend::TimelineClip;

class AudioClipBackendTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override {
        MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience);
        MainLoop::resetForTesting();
    }

    std::unique_ptr<AudioClipBackend> make(std::vector<Clip> clips) {
        return std::make_unique<AudioClipBackend>(48000, std::move(clips), nullptr, nullptr, nullptr, queue);
    }

    // Renders blocks of the given sizes and returns the left channel of all of them, one after another.
    static std::vector<float> render(AudioClipBackend& backend, const std::vector<std::int64_t>& blocks) {
        std::vector<float> out;
        for (std::int64_t frames : blocks) {
            std::vector<float> left(std::size_t(frames), 9.0f), right(std::size_t(frames), 9.0f);
            backend.renderQuantum(left.data(), right.data(), frames);
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }

    RetireQueue queue{MainLoop::shared()};
};

Clip clipOf(std::int64_t start, std::size_t length, float base) {
    Clip clip;
    clip.startSample = start;
    for (std::size_t i = 0; i < length; ++i) clip.left.push_back(base + float(i) * 0.001f);
    clip.right = clip.left;
    for (float& v : clip.right) v = -v;
    return clip;
}

// The timeline as the placed buffers say it sounds, samples [0, length), pan at the centre.
std::vector<float> placed(const std::vector<Clip>& clips, std::size_t length) {
    std::vector<float> sum(length, 0.0f);
    for (const Clip& clip : clips)
        for (std::size_t i = 0; i < clip.left.size(); ++i) {
            const auto t = std::size_t(clip.startSample) + i;
            if (t < length) sum[t] += clip.left[i];
        }
    const float factor = EqualPowerPan::at(0.5f).left;
    for (float& v : sum) v *= factor;
    return sum;
}

TEST_F(AudioClipBackendTest, BlocksAddThePlacedBuffersAtTheirPositions) {
    struct Case {
        const char* name;
        std::vector<Clip> clips;
        std::vector<std::int64_t> blocks;
    };
    const std::vector<Case> cases{
        {"a clip ending exactly at a block start and one starting exactly at a block end",
         {clipOf(0, 256, 0.1f), clipOf(512, 100, 0.2f)},
         {256, 256, 256}},
        {"a clip longer than the blocks, started before them", {clipOf(10, 2000, 0.3f)}, {300, 512, 7, 1500}},
        {"overlapping clips are summed without limiting",
         {clipOf(100, 400, 0.7f), clipOf(300, 400, 0.6f)},
         {128, 128, 128, 128, 128, 128}},
        {"clips given out of order",
         {clipOf(900, 50, 0.1f), clipOf(0, 50, 0.2f), clipOf(450, 60, 0.4f)},
         {333, 333, 333}},
        {"no clips", {}, {64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = make(c.clips);
        std::size_t total = 0;
        for (auto frames : c.blocks) total += std::size_t(frames);
        EXPECT_EQ(render(*backend, c.blocks), placed(c.clips, total));
    }
}

TEST_F(AudioClipBackendTest, ClipsAreSortedByStartKeepingTheOrderOfEqualStarts) {
    auto backend = make({clipOf(300, 4, 0.1f), clipOf(100, 4, 0.2f), clipOf(100, 4, 0.3f)});
    const auto clips = backend->timeline();
    ASSERT_EQ(clips->size(), 3u);
    EXPECT_EQ((*clips)[0].left.front(), 0.2f);
    EXPECT_EQ((*clips)[1].left.front(), 0.3f);
    EXPECT_EQ((*clips)[2].left.front(), 0.1f);

    // A right list of another length is made to match: an empty one copies the left.
    Clip mono;
    mono.left = {0.5f, 0.25f};
    Clip shortRight = mono;
    shortRight.right = {1.0f};
    backend->updateTimeline({mono, shortRight});
    EXPECT_EQ(backend->timeline()->at(0).right, mono.left);
    EXPECT_EQ(backend->timeline()->at(1).right, (std::vector<float>{1.0f, 0.0f}));
}

TEST_F(AudioClipBackendTest, UpdatesKeepThePositionAndRestartsBeginAtZero) {
    const std::vector<Clip> first{clipOf(0, 4000, 0.1f)};
    const std::vector<Clip> second{clipOf(0, 4000, 0.5f)};
    auto backend = make(first);
    render(*backend, {1000});

    backend->updateTimeline(second);
    const auto got = render(*backend, {500});
    const auto want = placed(second, 1500);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[1000 + i]) << i;

    backend->requestRestart();
    EXPECT_EQ(render(*backend, {700}), placed(second, 700));

    // A seek: the new list and the restart arrive together.
    backend->restartWithTimeline(first);
    EXPECT_EQ(render(*backend, {300}), placed(first, 300));

    // A block of no frames takes up a pending restart.
    render(*backend, {1000});
    backend->requestRestart();
    render(*backend, {0});
    EXPECT_EQ(render(*backend, {200}), placed(first, 200));
}

TEST_F(AudioClipBackendTest, AHaltedBackendIsSilentForGoodButItsChainRingsOn) {
    auto backend = make({clipOf(0, 48000, 0.5f)});
    render(*backend, {512});
    backend->allNotesOff();
    EXPECT_EQ(render(*backend, {512}), std::vector<float>(512, 0.0f));
    backend->requestRestart();
    EXPECT_EQ(render(*backend, {512}), std::vector<float>(512, 0.0f));

    // With a delay on the track, what was played before the halt still echoes after it.
    auto hosts = std::make_shared<testing::FakeHosts>();
    auto processor = std::make_shared<ZFXProcessor>(
        48000, 512, std::vector<EffectSlot>{testing::builtinSlot(EffectType::delay)}, hosts);
    auto echoing = make({clipOf(0, 2048, 0.5f)});
    echoing->setEffectChain(processor->chain(), processor);
    std::vector<float> out;
    std::thread audio([&] {
        out = render(*echoing, {512, 512, 512, 512});
        echoing->allNotesOff();
        out = render(*echoing, std::vector<std::int64_t>(40, 512));
    });
    audio.join();
    float loudest = 0;
    for (float v : out) loudest = std::max(loudest, std::fabs(v));
    EXPECT_GT(loudest, 0.05f);
}

TEST_F(AudioClipBackendTest, PanIsClampedAndTheSourceLoadsNothing) {
    auto backend = make({clipOf(0, 64, 0.5f)});
    struct Case {
        float given;
        float stored;
    };
    for (const Case c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.25f, 0.25f}, Case{std::nanf(""), 0.25f}}) {
        backend->setPan(c.given);
        EXPECT_EQ(backend->pan(), c.stored) << c.given;
    }
    backend->setPan(0.0f);
    std::vector<float> left(64), right(64);
    backend->renderQuantum(left.data(), right.data(), 64);
    EXPECT_EQ(left[10], 0.5f + 0.01f);
    EXPECT_EQ(right[10], 0.0f);

    const auto before = backend->timeline();
    EXPECT_EQ(backend->loadSound(Sound(), nullptr), SamplerBackend::LoadResult{});
    EXPECT_EQ(backend->timeline(), before);
    EXPECT_EQ(backend->debugLabel(), "clip");
    EXPECT_EQ(backend->sampleRate(), 48000);
}

TEST_F(AudioClipBackendTest, TheRenderPathStaysRealTimeWhileTheListIsReplaced) {
    // List A sounds 1 over its first 16384 samples; list B sounds 2 over its first 64 only. Every
    // switch is a seek (the new list with a restart), made while the render thread plays the
    // blocks it is allowed per round, too few for A to run out. A silent block right after a block of A
    // would be list B played from A's old position.
    Clip a;
    a.left.assign(16384, 1.0f);
    a.right = a.left;
    Clip b;
    b.left.assign(64, 2.0f);
    b.right = b.left;
    auto backend = make({a});
    auto hosts = std::make_shared<testing::FakeHosts>();
    auto processor = std::make_shared<ZFXProcessor>(
        48000, 512, std::vector<EffectSlot>{testing::builtinSlot(EffectType::gain)}, hosts);
    backend->setPan(1.0f);  // the right channel passes unscaled

    std::atomic<bool> stop{false};
    std::atomic<long> allowed{0}, blocks{0}, switchesSeen{0}, stale{0};
    testing::RenderThreadCounts counts;
    {
        testing::AllocationProbe probe;
        Thread render("render", [&] {
            std::vector<float> left(64), right(64);
            RenderThread::enter();
            enum class Heard { a, b, silence };
            Heard previous = Heard::a;
            while (!stop) {
                if (blocks >= allowed) {
                    std::this_thread::yield();
                    continue;
                }
                backend->renderQuantum(left.data(), right.data(), 64);
                const Heard now = right[0] > 1.5f ? Heard::b : right[0] > 0.5f ? Heard::a : Heard::silence;
                if (now == Heard::silence && previous == Heard::a) ++stale;
                if (now == Heard::b) ++switchesSeen;
                previous = now;
                ++blocks;
            }
            RenderThread::leave();
        });
        for (int round = 0; round < 1000; ++round) {
            allowed += 40;  // A plays at most two rounds' 5120 frames
            backend->restartWithTimeline(round % 2 ? std::vector<Clip>{a} : std::vector<Clip>{b});
            if (round % 50 == 0) backend->setEffectChain(round % 100 ? processor->chain() : nullptr, processor);
            while (blocks < allowed) std::this_thread::yield();
            if (round % 16 == 0) MainLoop::shared().drain();
        }
        stop = true;
        render.join();
        counts = probe.renderThreadCounts();
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    EXPECT_EQ(stale.load(), 0);
    EXPECT_GT(switchesSeen.load(), 250);  // most of the 500 seeks to B are heard
    // The replaced lists go on the main loop, after the render thread let go of them.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience));
}

}  // namespace
}  // namespace qarn
