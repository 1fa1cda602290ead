/*
 * Carries MIDI messages from the backend's input port to the hub on the thread that delivers them,
 * then posts them in one batch to the main loop, where the held-note set and the callbacks are
 * served. While running, a new selection or a change seen by the poll timer rebuilds the
 * connections; while stopped, it only refreshes the device table and the chosen keys. Losing a
 * chosen key clears the held notes. Synthesized events take the same two steps, hub then handle,
 * directly on the caller's thread. A client must exist before the port, and the port before
 * sources are connected.
 */
#include "midi/MIDIInputMonitor.h"

#include <algorithm>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/MediaClock.h"
#include "model/document/MIDINote.h"
#include "platform/MainLoop.h"

namespace qarn {

namespace {
constexpr const char* monitorClientName = "QarnKeyboard";
constexpr const char* monitorPortName = "QarnInput";
}  // namespace

// Uses new because the constructor is private and make_shared could not reach it. The monitor must
// be owned by a shared_ptr, since the timer and the port callback are built from weak_from_this.
std::shared_ptr<MIDIInputMonitor> MIDIInputMonitor::create(std::shared_ptr<MidiInputBackend> backend,
                                                           std::shared_ptr<MIDIRealtimeHub> hub,
                                                           double pollIntervalSeconds) {
    if (!backend) backend = makeRtMidiInputBackend();
    if (!hub) hub = MIDIRealtimeHub::shared();
    return std::shared_ptr<MIDIInputMonitor>(
        new MIDIInputMonitor(std::move(backend), std::move(hub), pollIntervalSeconds));
}

MIDIInputMonitor::MIDIInputMonitor(std::shared_ptr<MidiInputBackend> backend, std::shared_ptr<MIDIRealtimeHub> hub,
                                   double pollIntervalSeconds)
    : backend_(std::move(backend)), hub_(std::move(hub)), pollIntervalSeconds_(pollIntervalSeconds) {}

MIDIInputMonitor::~MIDIInputMonitor() { pollTimer_.cancel(); }

void MIDIInputMonitor::debug(const std::string& text) const {
    if (debugLog) Logger::debug(text, logSource, 0);
}

// With identifier 42 and name "Keys" the key is "42"; with identifier 0 it is "name:Keys". Sources
// without an identifier that share a name therefore share a key and are chosen together.
MidiInputDevice MIDIInputMonitor::deviceFor(const MidiSourceInfo& source) {
    std::string name = source.name.empty() ? std::string(unknownDeviceName) : source.name;
    std::string key = source.uniqueID != 0 ? std::to_string(source.uniqueID) : "name:" + name;
    return {key, name};
}

// Remembers the list it returns, so the next poll compares against what the caller has just acted
// on.
std::vector<MidiSourceInfo> MIDIInputMonitor::readSources() {
    auto list = backend_->sources();
    lastPolled_ = list;
    return list;
}

// Does its work once: an existing client returns early, so a second timer is not started. After a
// failure no timer runs, and the next call tries again.
bool MIDIInputMonitor::ensureClient() {
    if (backend_->hasClient()) return true;
    int status = backend_->createClient(monitorClientName);
    if (status != 0) {
        Logger::error("[MIDIInput] 创建 MIDI 客户端失败: " + std::to_string(status), logSource, 0);
        return false;
    }
    // The baseline is taken before the timer starts; otherwise the first tick would see every
    // present source as a change.
    lastPolled_ = backend_->sources();
    // A weak reference keeps the timer from prolonging the monitor's life.
    std::weak_ptr<MIDIInputMonitor> weak = weak_from_this();
    pollTimer_ = MainLoop::shared().repeat(pollIntervalSeconds_, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
    return true;
}

// The lists are compared element by element, so a changed order counts as a change too.
void MIDIInputMonitor::poll() {
    if (backend_->sources() != lastPolled_) setupChanged();
}

// The stopped branch still resolves the keys, because synthesized notes can be held without a
// running input and a lost device must clear them.
void MIDIInputMonitor::setupChanged() {
    if (isRunning.get()) {
        connectSources();
    } else {
        refreshDevices();
        applyResolvedKeys(connectedKeys(devices.get(), selectedKey_));
    }
}

// A call while running is ignored along with its key; applySelection changes the choice then. The
// key is stored before anything can fail, so it survives an unsuccessful start.
void MIDIInputMonitor::start(std::optional<std::string> selectedKey) {
    if (isRunning.get()) return;
    selectedKey_ = std::move(selectedKey);
    if (!ensureClient()) return;
    // The port outlives stop, which only disconnects sources, so a restart reuses it.
    if (!backend_->hasInputPort()) {
        std::weak_ptr<MIDIInputMonitor> weak = weak_from_this();
        std::shared_ptr<MIDIRealtimeHub> hub = hub_;
        // The callback shares ownership of the hub but not of the monitor. The time 0 tells
        // receive to take the current time itself.
        int status = backend_->createInputPort(
            monitorPortName, [weak, hub](const MidiPacketList& list) { receive(weak, *hub, list, 0); });
        if (status != 0) {
            Logger::error("[MIDIInput] 创建输入端口失败: " + std::to_string(status), logSource, 0);
            return;
        }
    }
    // Connecting comes before isRunning changes, so whoever reacts to that change finds the device
    // table and source names already filled.
    connectSources();
    isRunning.set(true);
    debug("[MIDIInput] 启动成功，已连接 " + std::to_string(sourceNames.get().size()) + " 个设备");
}

// Drops every connection and builds them anew instead of working out differences. The recorded
// endpoints are what gets disconnected, so they must be released before the list is cleared.
void MIDIInputMonitor::connectSources() {
    for (const auto& endpoint : connectedEndpoints_) backend_->disconnectSource(endpoint);
    connectedEndpoints_.clear();
    sourceNames.set({});

    auto sources = readSources();
    std::vector<MidiInputDevice> table;
    table.reserve(sources.size());
    for (const auto& source : sources) table.push_back(deviceFor(source));
    devices.set(table);

    // The table is parallel to the sources: entry i describes source i, which the loop below
    // relies on.
    auto keys = connectedKeys(table, selectedKey_);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!keys.count(table[i].stableKey)) continue;
        // A source that refuses the connection is left out of the names and endpoints, but its key
        // stays in the chosen set, so it does not count as lost.
        if (!backend_->connectSource(sources[i].endpoint)) continue;
        connectedEndpoints_.push_back(sources[i].endpoint);
        names.push_back(table[i].name);
    }
    sourceNames.set(names);
    applyResolvedKeys(keys);

    debug("[MIDIInput] 刷新设备: 共 " + std::to_string(sources.size()) + " 个源，已连接 " +
          std::to_string(names.size()) + " 个");
    for (const auto& name : names) debug("[MIDIInput]    └─ " + name);
}

// Asking for the client here starts the polling even if start was never called.
void MIDIInputMonitor::refreshDevices() {
    ensureClient();
    std::vector<MidiInputDevice> table;
    if (deviceEnumerator_) {
        table = deviceEnumerator_();
    } else {
        for (const auto& source : readSources()) table.push_back(deviceFor(source));
    }
    devices.set(table);
    debug("[MIDIInput] 设备表刷新: " + std::to_string(table.size()) + " 个源");
}

void MIDIInputMonitor::applySelection(std::optional<std::string> selectedKey) {
    selectedKey_ = std::move(selectedKey);
    if (isRunning.get()) {
        connectSources();
    } else {
        refreshDevices();
        applyResolvedKeys(connectedKeys(devices.get(), selectedKey_));
    }
}

// Leaves the client, port, timer, selection and device table in place. Held notes are cleared
// because their note-offs can no longer arrive once the sources are disconnected.
void MIDIInputMonitor::stop() {
    if (!isRunning.get()) return;
    for (const auto& endpoint : connectedEndpoints_) backend_->disconnectSource(endpoint);
    connectedEndpoints_.clear();
    resetActiveNotes();
    sourceNames.set({});
    isRunning.set(false);
    debug("[MIDIInput] 已停止（设备表保留：" + std::to_string(devices.get().size()) + " 个源）");
}

// Going from {"1", "2"} to {"2", "3"} loses "1" and clears the held notes; going from {"1"} to
// {"1", "2"} keeps them. The set does not record which device holds a note, so one loss clears it
// whole.
void MIDIInputMonitor::applyResolvedKeys(const std::set<std::string>& keys) {
    bool lostOne = std::any_of(resolvedConnectionKeys_.begin(), resolvedConnectionKeys_.end(),
                               [&](const std::string& key) { return !keys.count(key); });
    if (lostOne) resetActiveNotes();
    resolvedConnectionKeys_ = keys;
}

// Clears only the held-note set: no note-off goes to the hub or to onNoteEvent.
void MIDIInputMonitor::resetActiveNotes() {
    if (activeNotes.get().empty()) return;
    activeNotes.set({});
    debug("[MIDIInput] 视觉账本复位（连接换代/CC120·123）");
}

// Both bounds are inclusive; a low above the high gives an empty set.
std::set<std::uint8_t> MIDIInputMonitor::visibleDomainNotes(const std::set<std::uint8_t>& notes, std::uint8_t low,
                                                            std::uint8_t high) {
    std::set<std::uint8_t> visible;
    for (auto note : notes)
        if (note >= low && note <= high) visible.insert(note);
    return visible;
}

std::set<std::string> MIDIInputMonitor::connectedKeys(const std::vector<MidiInputDevice>& devices,
                                                      const std::optional<std::string>& selectedKey) {
    std::set<std::string> keys;
    for (const auto& device : MidiInputSelection::resolveAll(devices, selectedKey)) keys.insert(device.stableKey);
    return keys;
}

void MIDIInputMonitor::receive(const std::weak_ptr<MIDIInputMonitor>& weak, MIDIRealtimeHub& hub,
                               const MidiPacketList& list, double receivedAt) {
    // Only checks the weak reference: locking it here could make this thread the one that
    // destroys the monitor.
    if (weak.expired()) return;
    // All messages of a list share one time, used both for the hub and for the later main-loop
    // half.
    if (receivedAt <= 0) receivedAt = MediaClock::now();
    std::vector<MIDIParsedMessage> messages;
    MIDIPacketListParser::forEachMessage(list, [&](const MIDIParsedMessage& message) {
        hub.dispatch(message.status, message.data1, message.data2, message.channel, receivedAt);
        messages.push_back(message);
    });
    if (messages.empty()) return;
    // One item for the whole list keeps its messages in order.
    MainLoop::post([weak, messages = std::move(messages), receivedAt] { deliverOnMain(weak, messages, receivedAt); });
}

void MIDIInputMonitor::handleReceivedPackets(const MidiPacketList& list, double receivedAt) {
    receive(weak_from_this(), *hub_, list, receivedAt);
}

void MIDIInputMonitor::deliverOnMain(const std::weak_ptr<MIDIInputMonitor>& weak,
                                     const std::vector<MIDIParsedMessage>& messages, double receivedAt) {
    // The lock lasts for the whole batch, so a callback that releases the last outside reference
    // cannot destroy the monitor halfway through.
    auto self = weak.lock();
    if (!self) return;
    for (const auto& message : messages) {
        // Controller 64 is the sustain pedal. This hook runs before onControlEvent for the same
        // message, and synthesizeCC does not reach it.
        if (message.status == 0xB0 && message.data1 == 64 && self->onHardwareSustain)
            self->onHardwareSustain(message.data2);
        self->processMessage(message.status, message.data1, message.data2, message.channel, receivedAt);
    }
}

void MIDIInputMonitor::processMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel,
                                      double receivedAt) {
    handle(status, data1, data2, channel, receivedAt, false);
}

void MIDIInputMonitor::handle(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel,
                              double receivedAt, bool synthesized) {
    // Synthesized events leave the time of the last device message alone.
    if (!synthesized && receivedAt > 0) lastMessageReceivedAt_ = receivedAt;
    switch (status) {
        case 0x90:
        case 0x80: {
            // A note-on with velocity 0 counts as a note-off, as MIDI prescribes.
            bool on = status == 0x90 && data2 > 0;
            auto notes = activeNotes.get();
            if (on) {
                // The set knows pitches, not channels, so the same pitch on two channels is one
                // entry. Repeats change nothing here, yet onNoteEvent below still fires for them.
                if (notes.insert(data1).second) {
                    activeNotes.set(notes);
                    debug("[MIDIInput] Note On:  " + MIDINote::name(data1) + "  vel=" + std::to_string(data2) +
                          "  ch=" + std::to_string(channel));
                }
            } else if (notes.erase(data1)) {
                activeNotes.set(notes);
                debug((status == 0x90 ? "[MIDIInput] Note Off(v0): " : "[MIDIInput] Note Off: ") +
                      MIDINote::name(data1));
            }
            // Only a real 0x80 from a device passes on its release velocity: 0x80 with 64 gives
            // 64, while 0x90 with 0 or a synthesized note-off gives 0.
            std::uint8_t velocity = on ? data2 : (status == 0x80 && !synthesized ? data2 : 0);
            if (onNoteEvent) onNoteEvent(data1, on, velocity, channel);
            break;
        }
        case 0xB0:
            debug("[MIDIInput] CC " + std::to_string(data1) + " = " + std::to_string(data2) +
                  "  ch=" + std::to_string(channel));
            // Controllers 120 (all sound off) and 123 (all notes off) end notes without separate
            // note-offs.
            if (data1 == 120 || data1 == 123) resetActiveNotes();
            if (onControlEvent) onControlEvent(data1, data2, channel);
            break;
        case 0xE0: {
            // Seven low bits, then seven high bits: 0 and 64 give 8192, the centre position.
            auto value = static_cast<std::uint16_t>(data1 + data2 * 128);
            debug("[MIDIInput] PitchBend " + std::to_string(value) + "  ch=" + std::to_string(channel));
            if (onPitchBendEvent) onPitchBendEvent(value, channel);
            break;
        }
        // Poly pressure ends here; it has already reached the hub.
        default: break;
    }
}

// The hub gets the current time, handle gets 0. Velocity 0 acts as a note-off in handle.
void MIDIInputMonitor::synthesizeNoteOn(std::uint8_t note, std::uint8_t velocity) {
    hub_->dispatch(0x90, note, velocity, 0, MediaClock::now());
    handle(0x90, note, velocity, 0, 0, true);
}

void MIDIInputMonitor::synthesizeNoteOff(std::uint8_t note) {
    hub_->dispatch(0x80, note, 0, 0, MediaClock::now());
    handle(0x80, note, 0, 0, 0, true);
}

void MIDIInputMonitor::synthesizeCC(std::uint8_t cc, std::uint8_t value) {
    hub_->dispatch(0xB0, cc, value, 0, MediaClock::now());
    handle(0xB0, cc, value, 0, 0, true);
}

// Splits the value the way handle joins it: 8192 becomes 0 and 64. Bits above the fourteenth are
// dropped, so 16384 becomes 0.
void MIDIInputMonitor::synthesizePitchBend(std::uint16_t value14) {
    auto low = static_cast<std::uint8_t>(value14 & 0x7F);
    auto high = static_cast<std::uint8_t>((value14 >> 7) & 0x7F);
    hub_->dispatch(0xE0, low, high, 0, MediaClock::now());
    handle(0xE0, low, high, 0, 0, true);
}

}  // namespace qarn
