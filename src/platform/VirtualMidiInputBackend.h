#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/MidiInputBackend.h"
#include "platform/Thread.h"

namespace qarn {

// An in-process MIDI service for machines without a sequencer: sources are added and removed by
// the caller, and packets sent to a source reach the input port's handler on the backend's own
// input thread, in sending order, while the source is connected.
class VirtualMidiInputBackend : public MidiInputBackend {
public:
    VirtualMidiInputBackend() = default;
    ~VirtualMidiInputBackend() override;

    int createClient(const std::string& name) override;
    int createInputPort(const std::string& name, PacketHandler handler) override;
    bool hasClient() const override;
    bool hasInputPort() const override;
    std::vector<MidiSourceInfo> sources() override;
    bool connectSource(const std::string& endpoint) override;
    void disconnectSource(const std::string& endpoint) override;

    // Adds a source; returns its endpoint. An empty name stands for an unreadable one.
    std::string addSource(const std::string& name, std::int32_t uniqueID = 0);
    void removeSource(const std::string& endpoint);
    // Queues one packet list from `endpoint`; dropped at delivery when it is not connected.
    void send(const std::string& endpoint, std::vector<std::vector<std::uint8_t>> packets);
    // Makes the next creations fail with `status` (0 lets them succeed again).
    void setClientRefusal(int status);
    void setPortRefusal(int status);
    void setConnectRefused(const std::string& endpoint, bool refused);

    int clientCreations() const;
    int portCreations() const;
    std::set<std::string> connectedEndpoints() const;

private:
    struct Delivery {
        std::string endpoint;
        std::vector<std::vector<std::uint8_t>> packets;
    };
    void runInput();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<MidiSourceInfo> sources_;
    std::set<std::string> connected_;
    std::set<std::string> refusedConnects_;
    std::deque<Delivery> queue_;
    PacketHandler handler_;
    bool hasClient_ = false;
    bool hasPort_ = false;
    bool stopping_ = false;
    int clientRefusal_ = 0;
    int portRefusal_ = 0;
    int clientCreations_ = 0;
    int portCreations_ = 0;
    int nextEndpoint_ = 1;
    Thread inputThread_;
};

}  // namespace qarn
