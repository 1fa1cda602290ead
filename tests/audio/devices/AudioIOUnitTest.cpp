/*
 * Steps a null audio backend by hand, one device block per call, and checks what an AudioIOUnit
 * passes to its render source and input consumers. Callbacks are registered first, the fixture
 * then creates and starts the unit, and step returns the output planes that the tests compare with
 * what the callbacks saw. Values shared between a callback and the test body are atomics or are
 * read after the step has returned. The closing test needs no unit and checks the AudioHAL lookups
 * on the same kind of backend.
 */
#include "audio/devices/AudioIOUnit.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <numeric>

#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// Member order matters: the retire queue refers to the loop, and the unit is built from the
// backend, loop and queue. C++ destroys members in reverse, so the unit goes first, while
// everything it was given still exists.
struct UnitFixture : ::testing::Test {
    EventLoop loop;
    RetireQueue retire{loop};
    std::shared_ptr<NullAudioBackend> backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    AudioIOUnit unit{backend, loop, retire};

    // Call this after registering callbacks when the very first block must reach them. The ASSERT
    // leaves only this helper when the start fails; the calling test carries on.
    void createAndStart(std::uint32_t bufferFrames, bool wantsInput = true) {
        AudioUnitBinding binding;
        binding.outputUID = "null:Null Output";
        binding.inputUID = "null:Null Input";
        binding.wantsInput = wantsInput;
        binding.bufferFrames = bufferFrames;
        unit.create(binding);
        // start reports failure through its return value, with nullopt meaning success, whereas
        // create throws.
        ASSERT_EQ(unit.start(), std::nullopt);
    }
};

// unitRamp(0, 4) gives 0, 1, 2, 3. Whole numbers this small are exact in a float, so the tests can
// compare ramps with plain equality.
std::vector<float> unitRamp(int from, int count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), static_cast<float>(from));
    return values;
}

// Records on the render thread into storage made beforehand.
struct Recorder {
    // Room for 32768 samples, four blocks of 8192. Nothing here checks the bound, so a test that
    // records more must enlarge it.
    std::vector<float> samples = std::vector<float>(1 << 15);
    std::atomic<std::size_t> count{0};
    // Only the first 16 calls keep their details; callCount goes on counting past them.
    std::array<std::uint32_t, 16> calls{};
    std::array<std::uint64_t, 16> times{};
    std::atomic<std::size_t> callCount{0};

    // A separate load and store are enough because one thread writes. The count is stored last, so
    // a reader that sees the new count also sees the entry behind it.
    void note(std::uint32_t frames, std::uint64_t hostTime) {
        std::size_t call = callCount.load();
        if (call < calls.size()) {
            calls[call] = frames;
            times[call] = hostTime;
        }
        callCount.store(call + 1);
    }
};

// One 8192-frame device block must reach both callbacks as two pieces of 4096 frames, with nothing
// lost, repeated or reordered at the seam.
TEST_F(UnitFixture, LargeDeviceBlocksRenderAndRecordWholeInPieces) {
    Recorder rendered;
    Recorder recorded;
    // The counter runs on across pieces, so the second piece starts at 4096. A skipped or repeated
    // piece would break the ramp expected in the output.
    std::atomic<int> counter{0};
    unit.setRenderSource([&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) {
        rendered.note(frames, hostTime);
        for (std::uint32_t f = 0; f < frames; ++f) {
            float value = static_cast<float>(counter.fetch_add(1));
            for (int c = 0; c < channels; ++c) planes[c][f] = value;
        }
        return std::int32_t{0};
    });
    unit.addInputConsumer([&](const float* const* planes, int, std::uint32_t frames, std::uint64_t hostTime) {
        recorded.note(frames, hostTime);
        // Each piece is appended behind the last: the first lands at 0, the second at 4096. Only
        // channel 0 is kept, as both input planes carry the same ramp.
        std::size_t at = recorded.count.load();
        std::copy_n(planes[0], frames, recorded.samples.data() + at);
        recorded.count.store(at + frames);
    });
    createAndStart(8192);
    ASSERT_EQ(unit.format()->bufferFrames, 8192u);
    // Read before the step, since stepping moves the backend on to a later host time.
    std::uint64_t start = backend->nextHostTime();
    auto input = unitRamp(0, 8192);
    auto output = backend->step(8192, {input, input});
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0], unitRamp(0, 8192)) << "no frame of the device block is left stale";
    EXPECT_EQ(output[1], unitRamp(0, 8192));
    ASSERT_EQ(rendered.callCount.load(), 2u);
    EXPECT_EQ(rendered.calls[0], 4096u);
    EXPECT_EQ(rendered.calls[1], 4096u);
    EXPECT_EQ(rendered.times[0], start);
    // The second piece must carry its own time rather than the block's: 4096 frames at 48000 Hz
    // are 85,333,333.3 ns. The tolerance of 1 ns covers rounding to whole nanoseconds.
    EXPECT_NEAR(static_cast<double>(rendered.times[1] - start), 4096 / 48000.0 * 1e9, 1);
    ASSERT_EQ(recorded.count.load(), 8192u);
    EXPECT_EQ(std::vector<float>(recorded.samples.begin(), recorded.samples.begin() + 8192), input);
    EXPECT_EQ(recorded.callCount.load(), 2u);
    // The unit keeps the time of the whole block here, not that of its second piece.
    EXPECT_EQ(unit.lastInputHostTime(), start);
}

// Consumers belong to the unit, not to a stream, so they can be added before create and survive a
// second one.
TEST_F(UnitFixture, ConsumersComeAndGoAndOutliveTheStream) {
    std::atomic<int> first{0}, second{0};
    auto a = unit.addInputConsumer([&](const float* const*, int, std::uint32_t, std::uint64_t) { ++first; });
    auto b = unit.addInputConsumer([&](const float* const*, int, std::uint32_t, std::uint64_t) { ++second; });
    EXPECT_NE(a, b);
    createAndStart(512);
    // Twice the buffer size, so each consumer is called two times.
    backend->step(1024);
    EXPECT_EQ(first.load(), 2);
    EXPECT_EQ(second.load(), 2);
    unit.removeInputConsumer(a);
    // Removing the same token again must do no harm, in particular not drop the other consumer.
    unit.removeInputConsumer(a);
    // A new stream keeps the consumers registered before it.
    createAndStart(512);
    // The removed consumer stays at 2 in the new stream, while the remaining one goes from 2 to 3.
    backend->step(512);
    EXPECT_EQ(first.load(), 2);
    EXPECT_EQ(second.load(), 3);
}

TEST_F(UnitFixture, WithoutInputNoConsumerIsCalledAndWithoutSourceTheBlockStaysSilent) {
    std::atomic<int> calls{0};
    unit.addInputConsumer([&](const float* const*, int, std::uint32_t, std::uint64_t) { ++calls; });
    // The binding still names an input device; wantsInput alone decides that no input channels are
    // opened.
    createAndStart(256, false);
    EXPECT_EQ(unit.format()->inputChannels, 0);
    auto output = backend->step(256);
    EXPECT_EQ(calls.load(), 0);
    // No render source was set, so the block must be filled with zeros and not left as it was.
    EXPECT_EQ(output[0], std::vector<float>(256, 0.0f));
}

TEST_F(UnitFixture, AReplacedSourceIsReleasedOnTheLoopNotOnTheRenderThread) {
    auto token = std::make_shared<int>(7);
    // The closure takes over the only strong reference, so this weak pointer expires exactly when
    // the old render source is destroyed.
    std::weak_ptr<int> watch = token;
    unit.setRenderSource(
        [token = std::move(token)](float* const*, int, std::uint32_t, std::uint64_t) { return std::int32_t{*token}; });
    createAndStart(256);
    backend->step(256);
    unit.setRenderSource({});
    // A block runs with the source already replaced, giving the render side its chance to let go
    // of the old one. The token must still be alive afterwards, because destroying it there could
    // free memory on the render thread.
    backend->step(256);
    EXPECT_FALSE(watch.expired()) << "the retire queue holds it until its loop runs";
    ASSERT_TRUE(loop.runUntil([&] { return watch.expired(); }, testing::kPatience));
}

TEST_F(UnitFixture, ACreateThatCannotOpenThrowsWithTheReason) {
    backend->setFailure(NullAudioBackend::Failure::open, true);
    AudioUnitBinding binding;
    binding.outputUID = "null:Null Output";
    // Caught by hand instead of with EXPECT_THROW, because the text is checked as well. FAIL
    // covers the case where create returns normally.
    try {
        unit.create(binding);
        FAIL() << "expected an error";
    } catch (const AudioIOUnitError& error) {
        EXPECT_STREQ(error.what(), "CurrentDevice 绑定失败 (device refused to open)");
        // describe puts the status code, here -1, in front of the quoted message that what returns
        // on its own.
        EXPECT_EQ(error.describe(), "AudioIOUnit(-1, \"CurrentDevice 绑定失败 (device refused to open)\")");
    }
    // A failed create leaves no half-built unit behind, and start then answers with an error value
    // instead of throwing.
    EXPECT_FALSE(unit.hasInstance());
    EXPECT_NE(unit.start(), std::nullopt);
}

TEST_F(UnitFixture, TheRenderPathAllocatesAndBlocksOnNothing) {
    // 4096 samples suffice although the device block is 8192, because callbacks receive pieces of
    // at most 4096 frames at this size.
    std::vector<float> scratch(4096);
    unit.setRenderSource([&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        for (int c = 0; c < channels; ++c) std::copy_n(scratch.data(), frames, planes[c]);
        return std::int32_t{0};
    });
    unit.addInputConsumer([&](const float* const* planes, int, std::uint32_t frames, std::uint64_t) {
        std::copy_n(planes[0], frames, scratch.data());
    });
    createAndStart(8192);
    backend->step(8192);  // the stream's first block warms its thread
    // Created after the warm-up block, so that one-time allocations of a starting stream are not
    // counted.
    testing::AllocationProbe probe;
    // Eight blocks of two pieces each take the path through the source, the consumer and the split
    // at the seam.
    for (int i = 0; i < 8; ++i) backend->step(8192);
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
}

TEST(AudioHAL, ChannelsAndDeviceLookups) {
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    AudioBackendDevice named = NullAudioBackend::defaultDevices()[0];
    named.id = "null:Named";
    // Fewer names than channels: index 0 takes the given name and index 1 falls back to a label
    // counted from one, "Output 2".
    named.outputChannelNames = {"Main L"};
    backend->addDevice(named);
    auto device = AudioHAL::device(*backend, "null:Named");
    ASSERT_TRUE(device);
    EXPECT_EQ(AudioHAL::channels(*device, false), (std::vector<AudioChannelInfo>{{0, "Main L"}, {1, "Output 2"}}));
    EXPECT_TRUE(AudioHAL::channels(*device, true).empty());
    EXPECT_EQ(AudioHAL::device(*backend, "null:Gone"), std::nullopt);
    EXPECT_EQ(AudioHAL::device(*backend, ""), std::nullopt);
    EXPECT_EQ(AudioHAL::defaultOutputUID(*backend), "null:Null Output");
    // With the default input cleared, the lookup must answer nullopt and not hand on an empty UID.
    backend->setDefaultInputDevice(std::string());
    EXPECT_EQ(AudioHAL::defaultInputUID(*backend), std::nullopt);
}

}  // namespace
}  // namespace qarn
