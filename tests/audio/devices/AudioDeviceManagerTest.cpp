/*
 * Runs the device manager on a scripted backend and an event loop. The first test checks which
 * devices the output and input lists show and what single lookups return; the second changes the
 * backend while the manager lives and waits for the lists to follow. Lists are compared by uid in
 * published order.
 */
#include "audio/devices/AudioDeviceManager.h"

#include <gtest/gtest.h>

#include "audio/devices/AggregatePlan.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// Passing no rate scripts a device whose sample rate cannot be read.
AudioBackendDevice scriptedDevice(std::string id, std::string name, int outputs, int inputs,
                                  std::optional<double> rate = 48000) {
    AudioBackendDevice device;
    device.id = std::move(id);
    device.name = std::move(name);
    device.outputChannels = outputs;
    device.inputChannels = inputs;
    device.nominalRate = rate;
    return device;
}

std::vector<std::string> uidsOf(const std::vector<AudioDeviceInfo>& list) {
    std::vector<std::string> uids;
    for (const auto& info : list) uids.push_back(info.uid);
    return uids;
}

TEST(AudioDeviceManager, ListsDevicesByDirectionAndSkipsWhatCannotBeRead) {
    // A device with a uid from the aggregate builder is left out of both lists, yet a lookup by
    // that uid finds it.
    auto aggregate = AudioAggregateBuilder::makeUID();
    auto both = scriptedDevice("alsa:Both", "Both", 2, 2);
    both.manufacturer = "Maker";
    both.bufferFrames = 256;
    // Fractional limits show the rounding to whole frames: 14.6 becomes 15 and 4096.2 becomes
    // 4096.
    both.bufferFrameRange = std::pair<double, double>{14.6, 4096.2};
    // Each device tests one rule: no channels, no rate or an empty uid keeps it out of the lists,
    // while an empty name does not. One-way devices appear only in their own direction.
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped,
                                                      std::vector<AudioBackendDevice>{
                                                          both,
                                                          scriptedDevice("alsa:Out", "Out", 2, 0),
                                                          scriptedDevice("alsa:In", "In", 0, 1),
                                                          scriptedDevice("alsa:Neither", "Neither", 0, 0),
                                                          scriptedDevice("alsa:Nameless", "", 2, 0),
                                                          scriptedDevice("alsa:NoRate", "NoRate", 2, 2, std::nullopt),
                                                          scriptedDevice("", "NoUID", 2, 2),
                                                          scriptedDevice(aggregate, "Qarn Aggregate", 2, 2),
                                                      });
    EventLoop loop;
    AudioDeviceManager manager(backend, loop);
    EXPECT_TRUE(manager.listenerInstalled());
    EXPECT_EQ(uidsOf(manager.outputDevices.get()),
              (std::vector<std::string>{"alsa:Both", "alsa:Out", "alsa:Nameless"}));
    EXPECT_EQ(uidsOf(manager.inputDevices.get()), (std::vector<std::string>{"alsa:Both", "alsa:In"}));
    // A local copy keeps the reference `first` valid whatever get() returns.
    const std::vector<AudioDeviceInfo> outputs = manager.outputDevices.get();
    const AudioDeviceInfo& first = outputs[0];
    EXPECT_EQ(first.name, "Both");
    EXPECT_EQ(first.manufacturer, "Maker");
    EXPECT_EQ(first.sampleRate, 48000);
    EXPECT_EQ(first.bufferSize, 256u);
    EXPECT_EQ(first.bufferFrameSizeRange, (std::pair<std::uint32_t, std::uint32_t>{15, 4096}));
    // 256 frames / 48000 per second * 1000 = 5.333 ms.
    EXPECT_NEAR(first.bufferLatencyMs(), 5.333333, 1e-6);
    // Index 2 is the device without a name, listed under a placeholder text.
    EXPECT_EQ(manager.outputDevices.get()[2].name, "未知设备");

    EXPECT_EQ(manager.defaultOutputDeviceUID(), "alsa:Both");
    EXPECT_EQ(manager.defaultInputDeviceUID(), "alsa:Both");
    EXPECT_EQ(manager.deviceInfo("alsa:Neither")->name, "Neither") << "single lookups skip the channel filter";
    EXPECT_EQ(manager.deviceInfo(aggregate)->uid, aggregate);
    // Without a rate the lookup gives nothing, just as for an unknown or empty uid.
    EXPECT_EQ(manager.deviceInfo("alsa:NoRate"), std::nullopt);
    EXPECT_EQ(manager.deviceInfo("alsa:Gone"), std::nullopt);
    EXPECT_EQ(manager.deviceInfo(""), std::nullopt);

    // The sample rate is left at its default here, and the latency comes out as 0 instead of a
    // division by zero.
    AudioDeviceInfo rateless;
    rateless.bufferSize = 512;
    EXPECT_EQ(rateless.bufferLatencyMs(), 0.0);
}

TEST(AudioDeviceManager, FollowsDeviceChangesAndFailures) {
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    EventLoop loop;
    AudioDeviceManager manager(backend, loop, 0.005);
    // Counts publications after subscribing. The expected 1 shows that subscribing does not replay
    // the current list and that one added device publishes once.
    int published = 0;
    auto subscription = manager.outputDevices.subscribe([&](const auto&) { ++published; });
    backend->addDevice(scriptedDevice("null:USB", "USB", 2, 0));
    // Changes arrive while the loop runs, so the test waits for the new size instead of reading at
    // once. Two outputs are expected: the backend's own and the added one.
    ASSERT_TRUE(loop.runUntil([&] { return manager.outputDevices.get().size() == 2; }, testing::kPatience));
    EXPECT_EQ(published, 1);
    // Makes the backend report no devices: both lists empty out and both defaults become absent,
    // rather than keeping the last known values.
    backend->setFailure(NullAudioBackend::Failure::noDevices, true);
    ASSERT_TRUE(loop.runUntil([&] { return manager.outputDevices.get().empty(); }, testing::kPatience));
    EXPECT_TRUE(manager.inputDevices.get().empty());
    EXPECT_EQ(manager.defaultOutputDeviceUID(), std::nullopt);
    EXPECT_EQ(manager.defaultInputDeviceUID(), std::nullopt);
}

}  // namespace
}  // namespace qarn
