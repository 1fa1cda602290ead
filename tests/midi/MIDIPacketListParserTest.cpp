/*
 * Feeds short lists of raw MIDI packets to the parser and checks the messages that come back, the
 * caps on list and packet size, and that visiting allocates nothing. The tests share no state.
 * Packets are passed as views of pointer and length, so the byte vectors behind them must outlive
 * the call. An expected message is the status without its channel, two data bytes, then the
 * channel: 0x93, 60, 100 becomes {0x90, 60, 100, 3}.
 */
#include "midi/MIDIPacketListParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/AllocationProbe.h"

namespace qarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<MIDIParsedMessage> parsePackets(const std::vector<Bytes>& packets) {
    std::vector<MidiPacket> views;
    for (const auto& packet : packets) views.push_back({packet.data(), packet.size()});
    return MIDIPacketListParser::parse({views.data(), views.size()});
}

TEST(MIDIPacketListParserTest, SplitsPacketsIntoMessages) {
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        std::vector<MIDIParsedMessage> expected;
    };
    const std::vector<Case> cases = {
        {"one note on", {{0x93, 60, 100}}, {{0x90, 60, 100, 3}}},
        {"two note-ons in one packet", {{0x90, 60, 100, 0x90, 64, 90}}, {{0x90, 60, 100, 0}, {0x90, 64, 90, 0}}},
        {"running status", {{0x90, 60, 100, 64, 0}}, {{0x90, 60, 100, 0}, {0x90, 64, 0, 0}}},
        {"program change alone", {{0xC0, 5}}, {}},
        {"program change then note", {{0xC1, 5, 0x91, 60, 1}}, {{0x90, 60, 1, 1}}},
        {"running program change data is not a note", {{0xC0, 5, 6, 7}}, {}},
        {"real time inside a message", {{0x90, 0xF8, 60, 0xFE, 100}}, {{0x90, 60, 100, 0}}},
        {"real time does not end running status",
         {{0xB0, 64, 127, 0xF8, 64, 0}},
         {{0xB0, 64, 127, 0}, {0xB0, 64, 0, 0}}},
        {"sysex skipped", {{0xF0, 1, 2, 3, 0xF7, 0xE0, 0, 64}}, {{0xE0, 0, 64, 0}}},
        {"system common ends running status", {{0x90, 60, 100, 0xF3, 1, 62, 5}}, {{0x90, 60, 100, 0}}},
        {"data without status", {{60, 100, 1}}, {}},
        {"message cut short", {{0x90, 60}}, {}},
        {"status interrupts a message", {{0x90, 60, 0x80, 61, 0}}, {{0x80, 61, 0, 0}}},
        {"running status does not cross packets", {{0x90, 60, 100}, {61, 100}}, {{0x90, 60, 100, 0}}},
        {"empty packet stops the list", {{0x90, 1, 1}, {}, {0x90, 2, 2}}, {{0x90, 1, 1, 0}}},
        {"poly pressure passes", {{0xA2, 60, 5}}, {{0xA0, 60, 5, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePackets(c.packets), c.expected) << c.what;
}

TEST(MIDIPacketListParserTest, KeepsTheListBounds) {
    // One message per packet: 2000 are offered and 1024 come back.
    std::vector<Bytes> many(2000, Bytes{0x90, 60, 100});
    EXPECT_EQ(parsePackets(many).size(), 1024u);

    // Statuses go at 0, 3, ... 252, which makes 85 messages in 255 bytes; the last byte is a lone
    // data byte and yields nothing.
    Bytes longest(256, 0);
    for (std::size_t i = 0; i + 2 < longest.size(); i += 3) longest[i] = 0x90;
    // One byte over the limit. The good packet after it must not be read either, hence the empty
    // result.
    Bytes tooLong(257, 0x90);
    EXPECT_EQ(parsePackets({longest}).size(), 85u);
    EXPECT_TRUE(parsePackets({tooLong, {0x90, 1, 1}}).empty());
}

TEST(MIDIPacketListParserTest, VisitingAllocatesNothing) {
    std::vector<Bytes> packets(64, Bytes{0x90, 60, 100, 61, 100, 0xB0, 64, 127});
    std::vector<MidiPacket> views;
    for (const auto& packet : packets) views.push_back({packet.data(), packet.size()});
    int count = 0;
    // Started once the views are built, so that their growth is not counted.
    testing::AllocationProbe probe;
    MIDIPacketListParser::forEachMessage({views.data(), views.size()}, [&](const MIDIParsedMessage&) { ++count; });
    EXPECT_EQ(probe.count(), 0u);
    // Three per packet: a note-on, another in running status and a controller.
    EXPECT_EQ(count, 64 * 3);
}

}  // namespace
}  // namespace qarn
