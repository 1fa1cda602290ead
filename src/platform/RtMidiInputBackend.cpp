#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MidiInputBackend.h"
#include "platform/SoundLibraries.h"

namespace qarn {

namespace rtmidi_backend {

constexpr const char* sequencerDevice = "/dev/snd/seq";

// ALSA names end in " client:port", which change when a device is plugged in again.
std::string withoutPortNumbers(const std::string& name) {
    auto space = name.find_last_of(' ');
    if (space == std::string::npos) return name;
    std::string tail = name.substr(space + 1);
    auto colon = tail.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == tail.size()) return name;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (i != colon && (tail[i] < '0' || tail[i] > '9')) return name;
    return name.substr(0, space);
}

const sound_libraries::RtMidiLibrary& library() { return sound_libraries::rtmidi(); }

struct Free {
    void operator()(RtMidiInPtr input) const { library().in_free(input); }
};
using Input = std::unique_ptr<RtMidiWrapper, Free>;

// A new input on the ALSA sequencer, or none when RtMidi cannot make one. A failed call marks the
// input not ok for good; its message is not read (it may outlive the text it points to).
Input makeInput(const std::string& clientName) {
    Input input(library().in_create(RTMIDI_API_LINUX_ALSA, clientName.c_str(), 100));
    if (!input || !input->ok || !input->ptr) return nullptr;
    return input;
}

std::string portName(RtMidiPtr device, unsigned index) {
    int length = 0;
    if (library().get_port_name(device, index, nullptr, &length) < 0 || !device->ok || length <= 0) return {};
    std::string name(static_cast<std::size_t>(length), '\0');
    if (library().get_port_name(device, index, name.data(), &length) < 0 || !device->ok) return {};
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    return name;
}

class Backend : public MidiInputBackend {
public:
    ~Backend() override {
        for (auto& [endpoint, input] : inputs_) closeInput(input.get());
    }

    int createClient(const std::string& name) override {
        if (client_) return 0;
        // Without a sequencer ALSA and RtMidi would print their own complaints; ask first.
        if (::access(sequencerDevice, R_OK | W_OK) != 0) return errno ? -errno : -1;
        if (!sound_libraries::loadRtMidi()) return -ELIBACC;
        Input client = makeInput(name);
        if (!client) return -static_cast<int>(RTMIDI_ERROR_DRIVER_ERROR) - 1000;
        clientName_ = name;
        client_ = std::move(client);
        return 0;
    }

    int createInputPort(const std::string& name, PacketHandler handler) override {
        if (!client_) return -1;
        portName_ = name;
        handler_ = std::move(handler);
        hasPort_ = true;
        return 0;
    }

    bool hasClient() const override { return client_ != nullptr; }
    bool hasInputPort() const override { return hasPort_; }

    std::vector<MidiSourceInfo> sources() override {
        std::vector<MidiSourceInfo> list;
        if (!client_) return list;
        unsigned count = library().get_port_count(client_.get());
        for (unsigned i = 0; i < count; ++i) {
            std::string full = portName(client_.get(), i);
            if (!client_->ok) break;
            list.push_back({full, withoutPortNumbers(full), 0});
        }
        return list;
    }

    bool connectSource(const std::string& endpoint) override {
        if (!client_ || !hasPort_ || inputs_.count(endpoint)) return inputs_.count(endpoint) > 0;
        unsigned count = library().get_port_count(client_.get());
        for (unsigned i = 0; i < count; ++i) {
            if (portName(client_.get(), i) != endpoint) continue;
            Input input = makeInput(clientName_);
            if (!input) return false;
            library().in_ignore_types(input.get(), true, true, true);
            library().in_set_callback(input.get(), &Backend::received, this);
            library().open_port(input.get(), i, portName_.c_str());
            // A port that did not open is not a connection: nothing would ever arrive through it.
            if (!input->ok) {
                closeInput(input.get());
                return false;
            }
            inputs_[endpoint] = std::move(input);
            return true;
        }
        return false;
    }

    void disconnectSource(const std::string& endpoint) override {
        auto found = inputs_.find(endpoint);
        if (found == inputs_.end()) return;
        closeInput(found->second.get());
        inputs_.erase(found);
    }

private:
    static void closeInput(RtMidiInPtr input) {
        library().in_cancel_callback(input);
        library().close_port(input);
    }

    // RtMidi's input thread: one complete message per call, handed on as a one-packet list.
    static void received(double, const unsigned char* message, std::size_t size, void* self) {
        if (!message || size == 0) return;
        MidiPacket packet{message, size};
        static_cast<Backend*>(self)->handler_(MidiPacketList{&packet, 1});
    }

    Input client_;
    std::string clientName_;
    std::string portName_;
    PacketHandler handler_;
    bool hasPort_ = false;
    std::map<std::string, Input> inputs_;
};

}  // namespace rtmidi_backend

std::unique_ptr<MidiInputBackend> makeRtMidiInputBackend() { return std::make_unique<rtmidi_backend::Backend>(); }

}  // namespace qarn
