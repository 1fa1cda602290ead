// The live MIDI input's packet-list parser: every message lies within its packet (a packet parsed
// alone gives the same messages), carries data bytes only below 80 hexadecimal, and its status
// byte is one the packet really holds, so running status never invents one.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "midi/MIDIPacketListParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    // Each packet is a length byte (doubled, so 256 and the refused 0 and 258 are reachable)
    // followed by up to that many bytes.
    std::vector<qarn::MidiPacket> packets;
    for (std::size_t at = 0; at < size;) {
        std::size_t length = static_cast<std::size_t>(data[at++]) * 2 + (size % 2);
        if (length > size - at) length = size - at;
        packets.push_back({data + at, length});
        at += length;
    }
    const qarn::MidiPacketList list{packets.data(), packets.size()};
    const std::vector<qarn::MIDIParsedMessage> all = qarn::MIDIPacketListParser::parse(list);

    std::vector<qarn::MIDIParsedMessage> joined;
    for (std::size_t p = 0; p < packets.size() && p < qarn::MIDIPacketListParser::maxPackets; ++p) {
        const qarn::MidiPacket& packet = packets[p];
        if (packet.length == 0 || packet.length > qarn::MIDIPacketListParser::maxPacketLength) break;
        const auto alone = qarn::MIDIPacketListParser::parse({&packet, 1});
        QARN_FUZZ_REQUIRE(alone.size() <= packet.length / 2);
        for (const auto& message : alone) {
            QARN_FUZZ_REQUIRE(message.data1 < 0x80 && message.data2 < 0x80 && message.channel < 16);
            const std::uint8_t statusByte = static_cast<std::uint8_t>(message.status | message.channel);
            bool present = false;
            for (std::size_t i = 0; i < packet.length && !present; ++i) present = packet.bytes[i] == statusByte;
            QARN_FUZZ_REQUIRE(present && statusByte >= 0x80 && statusByte < 0xF0);
            joined.push_back(message);
        }
    }
    QARN_FUZZ_REQUIRE(joined == all);
    return 0;
}
