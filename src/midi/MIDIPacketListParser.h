#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/MidiInputBackend.h"

namespace qarn {

struct MIDIParsedMessage {
    std::uint8_t status = 0;  // high four bits of the status byte
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t channel = 0;
    bool operator==(const MIDIParsedMessage&) const = default;
};

// Splits packet lists into the three-byte channel messages the monitor handles (note off/on,
// poly pressure, controller, pitch bend). A packet may hold several messages and use running
// status; two-byte messages, system and real-time bytes are skipped; a message cut short or a
// data byte with no status before it yields nothing.
namespace MIDIPacketListParser {

constexpr std::size_t maxPackets = 1024;
constexpr std::size_t maxPacketLength = 256;

// Calls `visit(const MIDIParsedMessage&)` for each message in order, without allocating. Stops at
// the first packet that is empty or longer than maxPacketLength, and after maxPackets packets.
template <class Visit> void forEachMessage(const MidiPacketList& list, Visit&& visit) {
    std::size_t packetCount = list.count < maxPackets ? list.count : maxPackets;
    for (std::size_t p = 0; p < packetCount; ++p) {
        const MidiPacket& packet = list.packets[p];
        if (packet.length == 0 || packet.length > maxPacketLength || !packet.bytes) return;
        std::uint8_t running = 0;  // a channel status whose message takes two data bytes, or 0
        std::uint8_t data[2] = {0, 0};
        int have = 0;
        for (std::size_t i = 0; i < packet.length; ++i) {
            std::uint8_t byte = packet.bytes[i];
            if (byte >= 0xF8) continue;  // real time: may sit anywhere, changes nothing
            if (byte >= 0x80) {
                std::uint8_t kind = byte & 0xF0;
                bool threeBytes = kind == 0x80 || kind == 0x90 || kind == 0xA0 || kind == 0xB0 || kind == 0xE0;
                // Two-byte channel messages and system messages are skipped whole: with no
                // running status their data bytes are passed over.
                running = threeBytes ? byte : 0;
                have = 0;
                continue;
            }
            if (running == 0) continue;
            data[have++] = byte;
            if (have == 2) {
                visit(MIDIParsedMessage{static_cast<std::uint8_t>(running & 0xF0), data[0], data[1],
                                        static_cast<std::uint8_t>(running & 0x0F)});
                have = 0;
            }
        }
    }
}

std::vector<MIDIParsedMessage> parse(const MidiPacketList& list);

}  // namespace MIDIPacketListParser

}  // namespace qarn
