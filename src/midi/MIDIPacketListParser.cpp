/*
 * Gathers the messages forEachMessage visits into a vector, in order, for callers that want them
 * together.
 */
#include "midi/MIDIPacketListParser.h"

namespace qarn::MIDIPacketListParser {

std::vector<MIDIParsedMessage> parse(const MidiPacketList& list) {
    std::vector<MIDIParsedMessage> messages;
    forEachMessage(list, [&](const MIDIParsedMessage& message) { messages.push_back(message); });
    return messages;
}

}  // namespace qarn::MIDIPacketListParser
