#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

// One packet as a source delivered it: bytes owned by the backend, valid during the handler call.
struct MidiPacket {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
};

// The packets of one delivery, in arrival order; valid during the handler call only.
struct MidiPacketList {
    const MidiPacket* packets = nullptr;
    std::size_t count = 0;
};

// A system MIDI source as the backend lists it. `endpoint` names it for connect/disconnect and
// changes when the source is re-created; `uniqueID` 0 means the backend has none; an empty `name`
// means the name could not be read.
struct MidiSourceInfo {
    std::string endpoint;
    std::string name;
    std::int32_t uniqueID = 0;
    bool operator==(const MidiSourceInfo&) const = default;
};

// The system's MIDI input service: a client, one input port and the sources connected to it.
// Packets arrive on the backend's own input thread(s). There are no setup notifications: callers
// poll `sources()`. Every call but the packet handler comes from one thread (the main thread).
class MidiInputBackend {
public:
    using PacketHandler = std::function<void(const MidiPacketList&)>;

    virtual ~MidiInputBackend() = default;

    // 0 on success, otherwise the platform's status code; a failure leaves no client.
    virtual int createClient(const std::string& name) = 0;
    // Needs a client. `handler` runs on the input thread for every packet list and must not block.
    virtual int createInputPort(const std::string& name, PacketHandler handler) = 0;
    virtual bool hasClient() const = 0;
    virtual bool hasInputPort() const = 0;

    // The sources in the platform's order; empty without a client.
    virtual std::vector<MidiSourceInfo> sources() = 0;
    // False when the source is gone or refuses; needs an input port.
    virtual bool connectSource(const std::string& endpoint) = 0;
    virtual void disconnectSource(const std::string& endpoint) = 0;
};

// The real devices through RtMidi on the ALSA sequencer. Without a sequencer, createClient fails
// with a negative errno and nothing is opened.
std::unique_ptr<MidiInputBackend> makeRtMidiInputBackend();

}  // namespace qarn
