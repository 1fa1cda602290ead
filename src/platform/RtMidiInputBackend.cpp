#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MidiInputBackend.h"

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

void swallowError(RtMidiError::Type, const std::string&, void*) {}

class Backend : public MidiInputBackend {
public:
    ~Backend() override {
        for (auto& [endpoint, input] : inputs_) closeInput(*input);
    }

    int createClient(const std::string& name) override {
        if (client_) return 0;
        // Without a sequencer ALSA and RtMidi would print their own complaints; ask first.
        if (::access(sequencerDevice, R_OK | W_OK) != 0) return errno ? -errno : -1;
        try {
            auto client = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, name);
            client->setErrorCallback(&swallowError, nullptr);
            clientName_ = name;
            client_ = std::move(client);
            return 0;
        } catch (const RtMidiError& error) {
            return -static_cast<int>(error.getType()) - 1000;
        }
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
        try {
            unsigned count = client_->getPortCount();
            for (unsigned i = 0; i < count; ++i) {
                std::string full = client_->getPortName(i);
                list.push_back({full, withoutPortNumbers(full), 0});
            }
        } catch (const RtMidiError&) {}
        return list;
    }

    bool connectSource(const std::string& endpoint) override {
        if (!client_ || !hasPort_ || inputs_.count(endpoint)) return inputs_.count(endpoint) > 0;
        try {
            unsigned count = client_->getPortCount();
            for (unsigned i = 0; i < count; ++i) {
                if (client_->getPortName(i) != endpoint) continue;
                auto input = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, clientName_);
                input->setErrorCallback(&swallowError, nullptr);
                input->ignoreTypes(true, true, true);
                input->setCallback(&Backend::received, this);
                input->openPort(i, portName_);
                inputs_[endpoint] = std::move(input);
                return true;
            }
        } catch (const RtMidiError&) {}
        return false;
    }

    void disconnectSource(const std::string& endpoint) override {
        auto found = inputs_.find(endpoint);
        if (found == inputs_.end()) return;
        closeInput(*found->second);
        inputs_.erase(found);
    }

private:
    static void closeInput(RtMidiIn& input) {
        try {
            input.cancelCallback();
            input.closePort();
        } catch (const RtMidiError&) {}
    }

    // RtMidi's input thread: one complete message per call, handed on as a one-packet list.
    static void received(double, std::vector<unsigned char>* message, void* self) {
        if (!message || message->empty()) return;
        MidiPacket packet{message->data(), message->size()};
        static_cast<Backend*>(self)->handler_(MidiPacketList{&packet, 1});
    }

    std::unique_ptr<RtMidiIn> client_;
    std::string clientName_;
    std::string portName_;
    PacketHandler handler_;
    bool hasPort_ = false;
    std::map<std::string, std::unique_ptr<RtMidiIn>> inputs_;
};

}  // namespace rtmidi_backend

std::unique_ptr<MidiInputBackend> makeRtMidiInputBackend() { return std::make_unique<rtmidi_backend::Backend>(); }

}  // namespace qarn
