#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "platform/AudioDeviceBackend.h"
#include "platform/Environment.h"
#include "platform/EventLoop.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// Runs wherever the library loads. A machine without sound devices lists none, says so once and
// passes; one with a default output opens, runs and closes a stream on it.
TEST(RtAudioBackend, ListsDevicesAndOpensTheDefaultOutputWhenThereIsOne) {
    std::vector<std::string> lines;
    auto backend = makeRtAudioBackend([&](const std::string& line) { lines.push_back(line); });
    auto devices = backend->devices();
    EXPECT_LE(lines.size(), 1u);
    for (const auto& device : devices) {
        EXPECT_FALSE(device.id.empty());
        EXPECT_FALSE(device.name.empty());
        EXPECT_GE(device.outputChannels + device.inputChannels, 1) << device.id;
    }
    EXPECT_EQ(backend->devices().size(), devices.size()) << "a second probe finds the same devices";
    EventLoop loop;
    AudioStreamRequest bad;
    bad.outputDevice = "none";
    bad.sampleRate = -1;
    EXPECT_FALSE(backend->open(bad, {}, loop).stream);

    auto output = backend->defaultOutputDevice();
    if (!output) GTEST_SKIP() << "no sound output on this machine";
    // QARN_HEAR_AUDIO=1 plays half a second of a quiet 440 Hz tone instead of silence, to check the
    // output by ear.
    const bool hear = environment::get("QARN_HEAR_AUDIO").value_or("") == "1";
    std::atomic<int> blocks{0};
    std::atomic<std::uint64_t> frames{0};
    double phase = 0;
    double rate = 48000;
    AudioStreamCallbacks callbacks;
    callbacks.render = [&](float* const* planes, int channels, std::uint32_t n, std::uint64_t) {
        if (hear) {
            for (std::uint32_t f = 0; f < n; ++f) {
                auto value = static_cast<float>(0.1 * std::sin(phase));
                phase += 2 * M_PI * 440 / rate;
                for (int c = 0; c < channels; ++c) planes[c][f] = value;
            }
        }
        frames.fetch_add(n);
        blocks.fetch_add(1);
    };
    AudioStreamRequest request;
    request.outputDevice = *output;
    auto opened = backend->open(request, std::move(callbacks), loop);
    if (!opened.stream) GTEST_SKIP() << "the default output does not open here: " << opened.error;
    EXPECT_GT(opened.stream->format().sampleRate, 0);
    EXPECT_GT(opened.stream->format().bufferFrames, 0u);
    rate = opened.stream->format().sampleRate;
    ASSERT_EQ(opened.stream->start(), std::nullopt);
    EXPECT_TRUE(loop.runUntil([&] { return blocks.load() > 2; }, testing::kPatience));
    if (hear) {
        EXPECT_TRUE(loop.runUntil([&] { return static_cast<double>(frames.load()) >= rate / 2; }, testing::kPatience));
    }
    opened.stream->stop();
    opened.stream->close();
    EXPECT_FALSE(opened.stream->isRunning());
}

// RtAudio gives one latency for the whole stream; the takes need the input's part alone.
TEST(RtAudioBackend, TheStreamLatencyIsSplitByTheDirectionsItWasOpenedWith) {
    const struct {
        long total;
        bool input, output;
        StreamLatencySplit split;
    } cases[] = {
        {1024, false, true, {0, 1024}}, {1024, true, true, {512, 512}}, {1025, true, true, {512, 513}},
        {768, true, false, {768, 0}},   {0, true, true, {0, 0}},        {-5, true, true, {0, 0}},
    };
    for (const auto& c : cases) {
        const StreamLatencySplit split = splitStreamLatency(c.total, c.input, c.output);
        EXPECT_EQ(split.inputFrames, c.split.inputFrames) << c.total << " " << c.input;
        EXPECT_EQ(split.outputFrames, c.split.outputFrames) << c.total << " " << c.input;
    }
}

}  // namespace
}  // namespace qarn
