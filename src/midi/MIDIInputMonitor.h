#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "midi/MIDIPacketListParser.h"
#include "midi/MIDIRealtimeHub.h"
#include "midi/MidiInputSelection.h"
#include "platform/EventLoop.h"
#include "platform/MidiInputBackend.h"
#include "platform/Observable.h"

namespace qarn {

// Connects the system's MIDI sources to the workstation: every message goes to the real-time hub
// on the input thread, then, on the main loop, to the held-note ledger and the shell's callbacks.
// Everything but the input path runs on the main thread. Create with `create`.
class MIDIInputMonitor : public std::enable_shared_from_this<MIDIInputMonitor> {
public:
    static constexpr const char* logSource = "QarnKit/MIDIInputMonitor";
    static constexpr const char* unknownDeviceName = "未知设备";
    static constexpr double defaultPollIntervalSeconds = 1.0;

    // The backend defaults to RtMidi, the hub to the shared one. Sources are polled every
    // `pollIntervalSeconds` once a client exists, since the backend sends no setup notifications.
    static std::shared_ptr<MIDIInputMonitor> create(std::shared_ptr<MidiInputBackend> backend = nullptr,
                                                    std::shared_ptr<MIDIRealtimeHub> hub = nullptr,
                                                    double pollIntervalSeconds = defaultPollIntervalSeconds);
    ~MIDIInputMonitor();
    MIDIInputMonitor(const MIDIInputMonitor&) = delete;
    MIDIInputMonitor& operator=(const MIDIInputMonitor&) = delete;

    Observable<std::set<std::uint8_t>> activeNotes;
    Observable<bool> isRunning{false};
    Observable<std::vector<std::string>> sourceNames;
    Observable<std::vector<MidiInputDevice>> devices;

    std::function<void(std::uint8_t note, bool on, std::uint8_t velocity, std::uint8_t channel)> onNoteEvent;
    std::function<void(std::uint8_t controller, std::uint8_t value, std::uint8_t channel)> onControlEvent;
    std::function<void(std::uint8_t value)> onHardwareSustain;
    std::function<void(std::uint16_t value, std::uint8_t channel)> onPitchBendEvent;
    bool debugLog = false;

    const std::optional<std::string>& selectedKey() const { return selectedKey_; }
    double lastMessageReceivedAt() const { return lastMessageReceivedAt_; }
    const std::set<std::string>& resolvedConnectionKeys() const { return resolvedConnectionKeys_; }
    // When set, refreshDevices lists devices through it instead of the backend.
    void setDeviceEnumerator(std::function<std::vector<MidiInputDevice>()> enumerator) {
        deviceEnumerator_ = std::move(enumerator);
    }

    void start(std::optional<std::string> selectedKey);
    void stop();
    void refreshDevices();
    void applySelection(std::optional<std::string> selectedKey);

    void synthesizeNoteOn(std::uint8_t note, std::uint8_t velocity);
    void synthesizeNoteOff(std::uint8_t note);
    void synthesizeCC(std::uint8_t cc, std::uint8_t value);
    void synthesizePitchBend(std::uint16_t value14);

    void resetActiveNotes();
    static std::set<std::uint8_t> visibleDomainNotes(const std::set<std::uint8_t>& notes, std::uint8_t low,
                                                     std::uint8_t high);
    static std::set<std::string> connectedKeys(const std::vector<MidiInputDevice>& devices,
                                               const std::optional<std::string>& selectedKey);
    // The device record of a backend source: the unique identifier's text when not 0, else "name:"
    // and the name; an unreadable name is "未知设备".
    static MidiInputDevice deviceFor(const MidiSourceInfo& source);

    // Input thread half: every message to the hub, then one main-loop item for the list.
    void handleReceivedPackets(const MidiPacketList& list, double receivedAt);
    // Main-thread half for one message from a device.
    void processMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel,
                        double receivedAt);
    void applyResolvedKeys(const std::set<std::string>& keys);

private:
    MIDIInputMonitor(std::shared_ptr<MidiInputBackend> backend, std::shared_ptr<MIDIRealtimeHub> hub,
                     double pollIntervalSeconds);

    static void receive(const std::weak_ptr<MIDIInputMonitor>& weak, MIDIRealtimeHub& hub, const MidiPacketList& list,
                        double receivedAt);
    static void deliverOnMain(const std::weak_ptr<MIDIInputMonitor>& weak,
                              const std::vector<MIDIParsedMessage>& messages, double receivedAt);
    bool ensureClient();
    void connectSources();
    void setupChanged();
    void poll();
    void handle(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel, double receivedAt,
                bool synthesized);
    void debug(const std::string& text) const;
    std::vector<MidiSourceInfo> readSources();

    std::shared_ptr<MidiInputBackend> backend_;
    std::shared_ptr<MIDIRealtimeHub> hub_;
    double pollIntervalSeconds_;
    TimerHandle pollTimer_;
    std::vector<MidiSourceInfo> lastPolled_;
    std::optional<std::string> selectedKey_;
    double lastMessageReceivedAt_ = 0;
    std::vector<std::string> connectedEndpoints_;
    std::set<std::string> resolvedConnectionKeys_;
    std::function<std::vector<MidiInputDevice>()> deviceEnumerator_;
};

}  // namespace qarn
