/*
 * Imitates a MIDI service with one mutex over its state and one thread that empties a queue. The
 * calls build on each other: a port needs a client, and a connection needs a port and a listed
 * source. Sending only queues the packets; the input thread checks the connection when it takes
 * them out and then calls the handler without the lock.
 */
#include "platform/VirtualMidiInputBackend.h"

#include <algorithm>
#include <utility>

namespace qarn {

VirtualMidiInputBackend::~VirtualMidiInputBackend() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock so that the input thread can't miss it between testing its wait
        // condition and going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread uses the members, so it must end before they are destroyed. Deliveries still
    // queued are dropped.
    if (inputThread_.joinable()) inputThread_.join();
}

int VirtualMidiInputBackend::createClient(const std::string&) {
    std::lock_guard guard(lock_);
    // A refusal changes nothing: a client made earlier stays, and the creation count does not
    // rise.
    if (clientRefusal_ != 0) return clientRefusal_;
    hasClient_ = true;
    ++clientCreations_;
    return 0;
}

int VirtualMidiInputBackend::createInputPort(const std::string&, PacketHandler handler) {
    std::lock_guard guard(lock_);
    if (!hasClient_) return -1;
    if (portRefusal_ != 0) return portRefusal_;
    hasPort_ = true;
    ++portCreations_;
    handler_ = std::move(handler);
    // The thread starts with the first port and is kept; a later port only replaces the handler.
    // The new thread waits for lock_ until this method returns.
    if (!inputThread_.joinable()) inputThread_ = Thread("MIDI input (virtual)", [this] { runInput(); });
    return 0;
}

bool VirtualMidiInputBackend::hasClient() const {
    std::lock_guard guard(lock_);
    return hasClient_;
}

bool VirtualMidiInputBackend::hasInputPort() const {
    std::lock_guard guard(lock_);
    return hasPort_;
}

std::vector<MidiSourceInfo> VirtualMidiInputBackend::sources() {
    std::lock_guard guard(lock_);
    if (!hasClient_) return {};
    return sources_;
}

bool VirtualMidiInputBackend::connectSource(const std::string& endpoint) {
    std::lock_guard guard(lock_);
    if (!hasPort_ || refusedConnects_.count(endpoint)) return false;
    bool exists = std::any_of(sources_.begin(), sources_.end(),
                              [&](const MidiSourceInfo& source) { return source.endpoint == endpoint; });
    if (!exists) return false;
    // Connecting twice also returns true; the set keeps a single entry, so one disconnect is
    // enough.
    connected_.insert(endpoint);
    return true;
}

void VirtualMidiInputBackend::disconnectSource(const std::string& endpoint) {
    std::lock_guard guard(lock_);
    connected_.erase(endpoint);
}

std::string VirtualMidiInputBackend::addSource(const std::string& name, std::int32_t uniqueID) {
    std::lock_guard guard(lock_);
    // Numbers count up and are not reused, so packets still queued for a removed "virtual:1" can't
    // reach a source added later.
    std::string endpoint = "virtual:" + std::to_string(nextEndpoint_++);
    sources_.push_back({endpoint, name, uniqueID});
    return endpoint;
}

void VirtualMidiInputBackend::removeSource(const std::string& endpoint) {
    std::lock_guard guard(lock_);
    std::erase_if(sources_, [&](const MidiSourceInfo& source) { return source.endpoint == endpoint; });
    // Dropping the connection too makes the input thread discard what is still queued from this
    // source.
    connected_.erase(endpoint);
}

void VirtualMidiInputBackend::send(const std::string& endpoint, std::vector<std::vector<std::uint8_t>> packets) {
    {
        std::lock_guard guard(lock_);
        // The endpoint is not checked here, so packets sent before the source is connected still
        // arrive if it is connected by the time they are taken out.
        queue_.push_back({endpoint, std::move(packets)});
    }
    wake_.notify_one();
}

void VirtualMidiInputBackend::setClientRefusal(int status) {
    std::lock_guard guard(lock_);
    clientRefusal_ = status;
}

void VirtualMidiInputBackend::setPortRefusal(int status) {
    std::lock_guard guard(lock_);
    portRefusal_ = status;
}

void VirtualMidiInputBackend::setConnectRefused(const std::string& endpoint, bool refused) {
    std::lock_guard guard(lock_);
    // This affects later connects only; a connection already made stays.
    if (refused) refusedConnects_.insert(endpoint);
    else refusedConnects_.erase(endpoint);
}

int VirtualMidiInputBackend::clientCreations() const {
    std::lock_guard guard(lock_);
    return clientCreations_;
}

int VirtualMidiInputBackend::portCreations() const {
    std::lock_guard guard(lock_);
    return portCreations_;
}

std::set<std::string> VirtualMidiInputBackend::connectedEndpoints() const {
    std::lock_guard guard(lock_);
    return connected_;
}

void VirtualMidiInputBackend::runInput() {
    std::vector<MidiPacket> views;
    for (;;) {
        Delivery delivery;
        PacketHandler handler;
        {
            std::unique_lock guard(lock_);
            // The condition covers both spurious wake-ups and packets queued before the thread
            // began to wait.
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            // Stopping wins over queued packets, which keeps destruction from waiting for a
            // backlog.
            if (stopping_) return;
            delivery = std::move(queue_.front());
            queue_.pop_front();
            if (!connected_.count(delivery.endpoint)) continue;
            // A copy lets the handler run without lock_, so it may call back into this object. A
            // handler replaced meanwhile takes effect from the next delivery.
            handler = handler_;
        }
        views.clear();
        // The views point into delivery.packets and are valid only until the handler returns, so a
        // handler must copy the bytes it wants to keep.
        for (const auto& packet : delivery.packets) views.push_back({packet.data(), packet.size()});
        if (handler) handler(MidiPacketList{views.data(), views.size()});
    }
}

}  // namespace qarn
