#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "midi/MIDIInputMonitor.h"
#include "midi/MusicalTypingEngine.h"
#include "midi/SustainArbiter.h"
#include "midi/TrackpadExpressionPadModel.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMidiInputBackend.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using Event = MIDIRealtimeHub::Event;

// What a shell does with the live-input models: the engine's notes, the pad's bend and
// controllers, and the arbiter's sustain go to the hub as synthesised messages; the pad's and the
// auto pedal's sustain and the hardware pedal go through the arbiter.
class LiveInputRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        arbiter.resetForTesting();
        backend = std::make_shared<VirtualMidiInputBackend>();
        hub = std::make_shared<MIDIRealtimeHub>();
        hub->setHandler([this](const Event& event) {
            std::lock_guard guard(lock);
            heard.push_back({event.status, event.data1, event.data2, event.channel, 0});
        });
        monitor = MIDIInputMonitor::create(backend, hub, 0.01);
        monitor->onHardwareSustain = [this](std::uint8_t value) { arbiter.hardwareSustain(value); };
        arbiter.emit = [this](std::uint8_t controller, std::uint8_t value) {
            monitor->synthesizeCC(controller, value);
        };
        engine.autoPedalEnabled = true;
        pad.config.topBand = TrackpadPadAxisFunction::sustain();
        pad.config.pressureEnabled = false;
    }
    void TearDown() override {
        arbiter.resetForTesting();
        monitor.reset();
        MainLoop::resetForTesting();
    }

    void keyDown(std::int64_t key) {
        const auto result = engine.press(key);
        if (result.kind == MusicalTypingEngine::DownResult::Kind::noteOn)
            monitor->synthesizeNoteOn(result.note, result.velocity);
        followPedal();
    }
    void keyUp(std::int64_t key) {
        if (auto note = engine.lift(key)) monitor->synthesizeNoteOff(*note);
        followPedal();
    }
    void followPedal() {
        if (auto down = engine.pedalTransition()) arbiter.setAutoPedal(*down);
    }
    void padEvents(const std::vector<TrackpadPadEvent>& events) {
        for (const TrackpadPadEvent& event : events) {
            if (event.kind == TrackpadPadEvent::Kind::pitchBend) monitor->synthesizePitchBend(event.bend);
            else if (event.controller == SustainArbiter::sustainController) arbiter.setPad(event.value >= 64);
            else monitor->synthesizeCC(event.controller, event.value);
        }
    }
    std::size_t heardCount() {
        std::lock_guard guard(lock);
        return heard.size();
    }

    SustainArbiter& arbiter = SustainArbiter::shared();
    MusicalTypingEngine engine;
    TrackpadExpressionPadModel pad;
    std::shared_ptr<VirtualMidiInputBackend> backend;
    std::shared_ptr<MIDIRealtimeHub> hub;
    std::shared_ptr<MIDIInputMonitor> monitor;
    std::mutex lock;
    std::vector<Event> heard;
};

TEST_F(LiveInputRouteTest, TheHubHearsExactlyWhatTheModelsAskFor) {
    const std::string keys = backend->addSource("Keys", 3);
    monitor->start(std::nullopt);

    keyDown(0);  // A: the note, then the auto pedal
    keyDown(7);  // X: octave up, nothing sent
    keyDown(0);  // A repeated: nothing
    keyDown(1);  // S at the new octave
    EXPECT_EQ(monitor->activeNotes.get(), (std::set<std::uint8_t>{60, 74}));

    // The hardware pedal goes down and up while the auto pedal holds: the release is answered.
    backend->send(keys, {{0xB5, 64, 127}, {0xB5, 64, 0}});
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return heardCount() >= 6; }, qarn::testing::kPatience));
    MainLoop::shared().drain();

    keyUp(0);  // stops 60, not 72
    keyUp(1);  // the last key: the auto pedal goes up

    padEvents(pad.touch(0.1, 0.0, 0));                                // bend to the top
    padEvents(pad.updateTouches({{0.1, 0.0, 0}, {0.5, 0.1, 1}}, 0));  // a finger on the sustain band
    keyDown(2);                // D: the auto pedal joins the pad's, nothing more is sent
    padEvents(pad.release());  // bend back; the auto pedal still holds
    keyUp(2);                  // the last holder lets go

    MainLoop::shared().drain();
    const std::vector<Event> expected = {
        {0x90, 60, 76, 0, 0}, {0xB0, 64, 127, 0, 0},  {0x90, 74, 76, 0, 0},  {0xB0, 64, 127, 5, 0},
        {0xB0, 64, 0, 5, 0},  {0xB0, 64, 127, 0, 0},  {0x80, 60, 0, 0, 0},   {0x80, 74, 0, 0, 0},
        {0xB0, 64, 0, 0, 0},  {0xE0, 127, 127, 0, 0}, {0xB0, 64, 127, 0, 0}, {0x90, 76, 76, 0, 0},
        {0xE0, 0, 64, 0, 0},  {0x80, 76, 0, 0, 0},    {0xB0, 64, 0, 0, 0},
    };
    std::lock_guard guard(lock);
    EXPECT_EQ(heard, expected);
    EXPECT_TRUE(monitor->activeNotes.get().empty());
}

}  // namespace
}  // namespace qarn
