/*
 * Drives the MIDI input monitor through a virtual backend and checks what reaches the realtime
 * hub, the callbacks and the monitor's visible state. Device messages go to the hub and then to
 * callbacks on the main loop, so a test that sends packets must run that loop before it looks.
 * Synthesised messages take effect within the call and can be checked right after it. The last
 * test uses the monitor's own backend instead of the virtual one.
 */
#include "midi/MIDIInputMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/VirtualMidiInputBackend.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The hub handler and the monitor's callbacks write to one trace, so a test can check their order
// against each other. The lock guards it because the hub can be called from the backend's thread
// while the test's thread runs the main loop.
class MIDIInputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        backend = std::make_shared<VirtualMidiInputBackend>();
        hub = std::make_shared<MIDIRealtimeHub>();
        hub->setHandler([this](const MIDIRealtimeHub::Event& event) {
            // Hub events enter the trace but do not raise mainCallbacks, which counts only what
            // the callbacks record.
            std::lock_guard guard(lock);
            hubEvents.push_back(event);
            trace.push_back("hub " + std::to_string(event.status) + " " + std::to_string(event.data1));
        });
        monitor = MIDIInputMonitor::create(backend, hub, 0.01);
        monitor->onNoteEvent = [this](std::uint8_t note, bool on, std::uint8_t velocity, std::uint8_t channel) {
            record("note " + std::to_string(note) + (on ? " on " : " off ") + std::to_string(velocity) + " ch" +
                   std::to_string(channel));
        };
        monitor->onControlEvent = [this](std::uint8_t cc, std::uint8_t value, std::uint8_t channel) {
            record("cc " + std::to_string(cc) + "=" + std::to_string(value) + " ch" + std::to_string(channel));
        };
        monitor->onHardwareSustain = [this](std::uint8_t value) { record("sustain " + std::to_string(value)); };
        monitor->onPitchBendEvent = [this](std::uint16_t value, std::uint8_t channel) {
            record("bend " + std::to_string(value) + " ch" + std::to_string(channel));
        };
    }
    void TearDown() override {
        // The monitor goes first, so that it no longer exists when the main loop it posts to is
        // reset.
        monitor.reset();
        MainLoop::resetForTesting();
    }

    void record(const std::string& line) {
        std::lock_guard guard(lock);
        trace.push_back(line);
        ++mainCallbacks;
    }
    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<std::string> traceCopy() {
        std::lock_guard guard(lock);
        return trace;
    }
    // Runs the main loop until `count` callbacks have been made there.
    bool waitForCallbacks(int count) {
        return MainLoop::shared().runUntil(
            [&] {
                // The condition takes the lock for each look and lets it go again, since the
                // callbacks it waits for need the same lock to be recorded.
                std::lock_guard guard(lock);
                return mainCallbacks >= count;
            },
            5);
    }
    std::set<std::uint8_t> notes() { return monitor->activeNotes.get(); }

    std::shared_ptr<VirtualMidiInputBackend> backend;
    std::shared_ptr<MIDIRealtimeHub> hub;
    std::shared_ptr<MIDIInputMonitor> monitor;
    std::mutex lock;
    std::vector<MIDIRealtimeHub::Event> hubEvents;
    std::vector<std::string> trace;
    int mainCallbacks = 0;
};

TEST_F(MIDIInputMonitorTest, DeviceSustainReachesTheHubThenSustainThenControl) {
    auto a = backend->addSource("Keys", 7);
    monitor->start(std::nullopt);
    ASSERT_TRUE(monitor->isRunning.get());
    // 0xB2 is a control change on channel 2. The hub line shows 176, which is 0xB0, because status
    // and channel travel apart.
    backend->send(a, {{0xB2, 64, 127}});
    // Controller 64 makes two callbacks, the sustain one and the general control one.
    ASSERT_TRUE(waitForCallbacks(2));
    EXPECT_EQ(traceCopy(), (std::vector<std::string>{"hub 176 64", "sustain 127", "cc 64=127 ch2"}));
    EXPECT_GT(monitor->lastMessageReceivedAt(), 0);
    EXPECT_EQ(hubEvents.at(0).receivedAt, monitor->lastMessageReceivedAt());

    // Synthesised: channel 0, no hardware sustain, the receive time stays.
    double last = monitor->lastMessageReceivedAt();
    monitor->synthesizeCC(64, 0);
    EXPECT_EQ(traceCopy().back(), "cc 64=0 ch0");
    // Three lines from the device message plus a hub line and a control line for this one; a
    // sustain callback would have made six.
    EXPECT_EQ(traceCopy().size(), 5u);
    EXPECT_EQ(monitor->lastMessageReceivedAt(), last);
}

TEST_F(MIDIInputMonitorTest, PacketListsArriveInOrderAndWithinBounds) {
    auto a = backend->addSource("Keys", 7);
    monitor->start(std::nullopt);
    backend->send(a, {{0x90, 60, 100, 0x90, 64, 90}});  // two note-ons in one packet
    // One list of 2000 messages, of which only 1024 get through. The limit applies to each list,
    // so the note-off sent afterwards still arrives.
    std::vector<Bytes> many(2000, Bytes{0xE0, 0, 64});
    backend->send(a, many);
    backend->send(a, {{0xC0, 5}});  // program change alone: nothing at all
    backend->send(a, {{0x80, 60, 30}});
    ASSERT_TRUE(waitForCallbacks(2 + 1024 + 1));
    // The wait ends as soon as the expected number is reached. Draining the loop afterwards lets
    // any surplus callback run, so that the exact size check can catch it.
    MainLoop::shared().drain();
    auto seen = traceCopy();
    std::vector<std::string> mainOnly;
    for (const auto& line : seen)
        if (line.rfind("hub", 0) != 0) mainOnly.push_back(line);
    ASSERT_EQ(mainOnly.size(), 2u + 1024u + 1u);
    EXPECT_EQ(mainOnly[0], "note 60 on 100 ch0");
    EXPECT_EQ(mainOnly[1], "note 64 on 90 ch0");
    // The low seven bits come first: 0 + 64 * 128 = 8192, the centre position.
    EXPECT_EQ(mainOnly[2], "bend 8192 ch0");
    EXPECT_EQ(mainOnly.back(), "note 60 off 30 ch0");
    EXPECT_EQ(hubEvents.size(), 2u + 1024u + 1u);
    EXPECT_EQ(notes(), (std::set<std::uint8_t>{64}));
}

TEST_F(MIDIInputMonitorTest, HeldNoteLedger) {
    monitor->synthesizeNoteOn(60, 100);
    monitor->synthesizeNoteOn(62, 100);
    EXPECT_EQ(notes(), (std::set<std::uint8_t>{60, 62}));
    monitor->synthesizeNoteOff(61);  // not held: still a callback
    EXPECT_EQ(traceCopy().back(), "note 61 off 0 ch0");
    // The note was pressed on channel 0 and is released on channel 4, yet it leaves the set: held
    // notes are kept by note number alone.
    monitor->processMessage(0x90, 60, 0, 4, 1.0);  // velocity 0 is a release
    EXPECT_EQ(notes(), (std::set<std::uint8_t>{62}));
    EXPECT_EQ(traceCopy().back(), "note 60 off 0 ch4");
    // Controllers 120 and 123 are the standard messages for all sound off and all notes off, so
    // both must empty the set of held notes as well as being passed on.
    for (std::uint8_t cc : {120, 123}) {
        monitor->synthesizeNoteOn(70, 1);
        monitor->synthesizeCC(cc, 0);
        EXPECT_TRUE(notes().empty()) << int(cc);
        EXPECT_EQ(traceCopy().back(), "cc " + std::to_string(cc) + "=0 ch0");
    }
    monitor->synthesizeNoteOn(71, 1);
    monitor->start(std::nullopt);
    monitor->stop();
    EXPECT_TRUE(notes().empty());
}

TEST_F(MIDIInputMonitorTest, DataBytesAbove127PassUnchanged) {
    monitor->synthesizeNoteOn(200, 201);
    // Unlike the note bytes, a bend is limited to 14 bits: 0xFFFF becomes 16383, which splits into
    // 127 and 127.
    monitor->synthesizePitchBend(0xFFFF);
    ASSERT_EQ(hubEvents.size(), 2u);
    EXPECT_EQ(hubEvents[0].data1, 200);
    EXPECT_EQ(hubEvents[0].data2, 201);
    EXPECT_EQ(hubEvents[0].channel, 0);
    EXPECT_EQ(hubEvents[1].data1, 127);
    EXPECT_EQ(hubEvents[1].data2, 127);
    EXPECT_EQ(notes(), (std::set<std::uint8_t>{200}));
    EXPECT_EQ(traceCopy().back(), "bend 16383 ch0");
}

// A device's key is its numeric id as text, or its name behind a prefix when it has no id. Sources
// sharing a name and lacking ids therefore share a key.
TEST_F(MIDIInputMonitorTest, SelectionChoosesSources) {
    auto a = backend->addSource("A", 11);
    auto b = backend->addSource("B", 22);
    auto twin1 = backend->addSource("Twin");
    auto twin2 = backend->addSource("Twin");
    auto unnamed = backend->addSource("");
    monitor->start(std::string("22"));
    EXPECT_EQ(monitor->sourceNames.get(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(backend->connectedEndpoints(), (std::set<std::string>{b}));
    // A source with an empty name gets a placeholder name, and its key is built from that
    // placeholder.
    EXPECT_EQ(monitor->devices.get().at(4), (MidiInputDevice{"name:未知设备", "未知设备"}));

    // Both twins answer to this key, so both are connected.
    monitor->applySelection(std::string("name:Twin"));
    EXPECT_EQ(monitor->sourceNames.get(), (std::vector<std::string>{"Twin", "Twin"}));
    EXPECT_EQ(backend->connectedEndpoints(), (std::set<std::string>{twin1, twin2}));

    // No key, an empty key and a key that matches nothing all choose every source, so a missing
    // device does not leave the user without input.
    for (std::optional<std::string> key :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("nobody")}) {
        monitor->applySelection(key);
        EXPECT_EQ(backend->connectedEndpoints().size(), 5u);
    }
    // A source that refuses the connection is left out of the names, and the others are still
    // connected.
    backend->setConnectRefused(a, true);
    monitor->applySelection(std::nullopt);
    EXPECT_EQ(monitor->sourceNames.get(), (std::vector<std::string>{"B", "Twin", "Twin", "未知设备"}));
    (void)unnamed;
}

// Held notes are cleared when a device that was chosen drops out of the choice, because its
// note-offs can no longer arrive. Adding devices clears nothing.
TEST_F(MIDIInputMonitorTest, SwitchingAwayFromADeviceClearsTheLedger) {
    backend->addSource("A", 11);
    backend->addSource("B", 22);
    monitor->start(std::string("11"));
    monitor->synthesizeNoteOn(60, 100);
    monitor->applySelection(std::nullopt);  // A to all: A is still chosen
    EXPECT_EQ(notes(), (std::set<std::uint8_t>{60}));
    monitor->applySelection(std::string("11"));  // all to A: B no longer chosen
    EXPECT_TRUE(notes().empty());
    monitor->synthesizeNoteOn(60, 100);
    monitor->applySelection(std::string("22"));
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(monitor->resolvedConnectionKeys(), (std::set<std::string>{"22"}));

    // Not running: the selection still resolves and resets.
    monitor->stop();
    // Held again after the stop, so that the selection change below has something to clear.
    monitor->synthesizeNoteOn(61, 100);
    monitor->applySelection(std::string("11"));
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(monitor->selectedKey(), std::optional<std::string>("11"));
}

TEST_F(MIDIInputMonitorTest, PollingPicksUpSourcesThatComeAndGo) {
    monitor->start(std::nullopt);
    EXPECT_TRUE(monitor->devices.get().empty());
    auto a = backend->addSource("Late", 5);
    // Nobody tells the monitor about the new source. It has to find it by polling on the main
    // loop, which therefore must run here.
    ASSERT_TRUE(
        MainLoop::shared().runUntil([&] { return monitor->sourceNames.get().size() == 1; }, qarn::testing::kPatience));
    EXPECT_EQ(backend->connectedEndpoints(), (std::set<std::string>{a}));
    monitor->synthesizeNoteOn(60, 1);
    backend->removeSource(a);
    // The removal is likewise noticed only by a poll, so the loop runs for a while before the
    // state is checked.
    MainLoop::shared().runFor(0.05);
    EXPECT_TRUE(monitor->devices.get().empty());
    EXPECT_TRUE(monitor->sourceNames.get().empty());
    EXPECT_TRUE(notes().empty());  // the chosen device is gone
}

TEST_F(MIDIInputMonitorTest, LifecycleKeepsClientPortAndTable) {
    backend->addSource("A", 11);
    monitor->start(std::string("11"));
    // A start while already running is ignored, its key included, so the first selection stays.
    monitor->start(std::string("other"));
    EXPECT_EQ(monitor->selectedKey(), std::optional<std::string>("11"));
    monitor->stop();
    EXPECT_FALSE(monitor->isRunning.get());
    EXPECT_TRUE(monitor->sourceNames.get().empty());
    // Stopping empties the connections and the connected names but keeps the device table, so a
    // list of devices can still be shown.
    EXPECT_EQ(monitor->devices.get().size(), 1u);
    EXPECT_TRUE(backend->connectedEndpoints().empty());
    monitor->start(std::nullopt);
    // The second start reuses the client and the port made by the first, so both counts stay at 1.
    EXPECT_EQ(backend->clientCreations(), 1);
    EXPECT_EQ(backend->portCreations(), 1);

    // The enumerator replaces only the device table. The connected names still come from the
    // backend, which is why they differ here.
    monitor->setDeviceEnumerator([] { return std::vector<MidiInputDevice>{{"k", "Listed"}}; });
    monitor->refreshDevices();
    EXPECT_EQ(monitor->devices.get(), (std::vector<MidiInputDevice>{{"k", "Listed"}}));
    EXPECT_EQ(monitor->sourceNames.get(), (std::vector<std::string>{"A"}));
}

TEST_F(MIDIInputMonitorTest, RefusedClientOrPortLogsAndStaysStopped) {
    testing::LogCapture log;
    // The refusal code ends up in the log message, and the monitor stays stopped but can be
    // started again.
    backend->setClientRefusal(-50);
    monitor->start(std::nullopt);
    EXPECT_FALSE(monitor->isRunning.get());
    EXPECT_EQ(log.messages(LogLevel::error), (std::vector<std::string>{"[MIDIInput] 创建 MIDI 客户端失败: -50"}));
    EXPECT_EQ(log.entries().at(0).file, "QarnKit/MIDIInputMonitor");

    backend->setClientRefusal(0);
    // The client is created this time and only the port is refused. The client is kept, so the
    // next start has just the port left to make, and the count at the end is 1.
    backend->setPortRefusal(-10830);
    monitor->start(std::nullopt);
    EXPECT_FALSE(monitor->isRunning.get());
    EXPECT_TRUE(log.contains("[MIDIInput] 创建输入端口失败: -10830"));
    backend->setPortRefusal(0);
    monitor->start(std::nullopt);
    EXPECT_TRUE(monitor->isRunning.get());
    EXPECT_EQ(backend->clientCreations(), 1);
}

TEST_F(MIDIInputMonitorTest, DebugLines) {
    testing::ScopedEnv debugMode("QARN_DEBUG", "1");
    testing::LogCapture log;
    backend->addSource("Keys", 1);
    // Pressed before logging is on and before the start. The note is still held after the start,
    // since its release further down logs a line.
    monitor->synthesizeNoteOn(60, 100);
    EXPECT_TRUE(log.messages().empty());  // off until the shell asks
    monitor->debugLog = true;
    monitor->start(std::nullopt);
    monitor->synthesizeNoteOn(61, 100);
    monitor->synthesizeNoteOn(61, 100);  // already held: no second line
    // A release by velocity 0 is logged with its own label, apart from a real note-off.
    monitor->processMessage(0x90, 61, 0, 0, 0);
    monitor->processMessage(0x80, 60, 0, 0, 0);
    monitor->processMessage(0x80, 60, 0, 0, 0);  // not held: no line
    monitor->synthesizeCC(7, 99);
    monitor->synthesizePitchBend(8192);
    // Note 62 is still held when stop is called. The line for the reset of held notes comes before
    // the one for the stop.
    monitor->synthesizeNoteOn(62, 1);
    monitor->stop();
    // The whole list is compared, so a surplus line or a changed order fails too. Octaves are
    // numbered so that note 60 is C3, which makes 61 C#3 and 62 D3.
    EXPECT_EQ(log.messages(LogLevel::debug), (std::vector<std::string>{
                                                 "[MIDIInput] 刷新设备: 共 1 个源，已连接 1 个",
                                                 "[MIDIInput]    └─ Keys",
                                                 "[MIDIInput] 启动成功，已连接 1 个设备",
                                                 "[MIDIInput] Note On:  C#3  vel=100  ch=0",
                                                 "[MIDIInput] Note Off(v0): C#3",
                                                 "[MIDIInput] Note Off: C3",
                                                 "[MIDIInput] CC 7 = 99  ch=0",
                                                 "[MIDIInput] PitchBend 8192  ch=0",
                                                 "[MIDIInput] Note On:  D3  vel=1  ch=0",
                                                 "[MIDIInput] 视觉账本复位（连接换代/CC120·123）",
                                                 "[MIDIInput] 已停止（设备表保留：1 个源）",
                                             }));
}

TEST_F(MIDIInputMonitorTest, AGoneMonitorIgnoresLatePackets) {
    auto a = backend->addSource("Keys", 7);
    monitor->start(std::nullopt);
    backend->send(a, {{0x90, 60, 100}});
    monitor.reset();  // the backend's thread may still deliver: nothing must reach the main loop
    // Runs the loop so that anything already queued for it gets its chance. Only callbacks are
    // counted; the hub may or may not have heard the note.
    MainLoop::shared().runFor(0.02);
    std::lock_guard guard(lock);
    EXPECT_EQ(mainCallbacks, 0);
}

TEST(MidiInputSelectionTest, RulesAndTexts) {
    std::vector<MidiInputDevice> devices{{"1", "A"}, {"2", "B"}, {"2", "B2"}};
    // Two devices share key 2 and only the first is returned.
    EXPECT_EQ(MidiInputSelection::resolveAll(devices, std::string("2")), (std::vector<MidiInputDevice>{{"2", "B"}}));
    // An unmatched key returns the full list, the duplicate key included.
    EXPECT_EQ(MidiInputSelection::resolveAll(devices, std::string("9")), devices);
    EXPECT_EQ(MidiInputSelection::resolve({}, std::nullopt), std::nullopt);
    EXPECT_EQ(MidiInputSelection::resolve(devices, std::nullopt), (MidiInputDevice{"1", "A"}));
    EXPECT_EQ(MidiInputSelection::displayText({}), std::nullopt);
    EXPECT_EQ(MidiInputSelection::displayText({"A"}), std::optional<std::string>("A"));
    // The first name, then the number of the others: three names give +2.
    EXPECT_EQ(MidiInputSelection::displayText({"A", "B", "C"}), std::optional<std::string>("A +2"));
    // Only 60 lies between 48 and 72; notes outside the range are left out.
    EXPECT_EQ(MIDIInputMonitor::visibleDomainNotes({40, 60, 90}, 48, 72), (std::set<std::uint8_t>{60}));
    EXPECT_EQ(MIDIInputMonitor::deviceFor({"e", "", 0}), (MidiInputDevice{"name:未知设备", "未知设备"}));
    // A negative id is a real id and becomes the key as it is. Only 0, as in the line before,
    // makes the key fall back to the name.
    EXPECT_EQ(MIDIInputMonitor::deviceFor({"e", "X", -5}), (MidiInputDevice{"-5", "X"}));
}

TEST(RtMidiInputBackendTest, WithoutASequencerOpeningFailsCleanly) {
    // With a sequencer present the open could succeed, and the failure checked below would not
    // happen.
    if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "an ALSA sequencer is present";
    MainLoop::resetForTesting();
    testing::LogCapture log;
    // No backend is passed, so the monitor has to supply its own.
    auto monitor = MIDIInputMonitor::create(nullptr, std::make_shared<MIDIRealtimeHub>());
    monitor->start(std::nullopt);
    EXPECT_FALSE(monitor->isRunning.get());
    EXPECT_TRUE(monitor->devices.get().empty());
    ASSERT_EQ(log.messages().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The digits
    // after the minus sign are left open.
    EXPECT_EQ(log.messages()[0].rfind("[MIDIInput] 创建 MIDI 客户端失败: -", 0), 0u);
    monitor.reset();
    MainLoop::resetForTesting();
}

}  // namespace
}  // namespace qarn
