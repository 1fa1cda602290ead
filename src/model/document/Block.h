#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/document/BlockAnnotation.h"
#include "model/document/CowList.h"
#include "model/document/MIDICCEvent.h"
#include "model/document/MIDINote.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// One MIDI region of a track: absolute placement, contents relative to its start.
struct Block {
    UUID id = UUID::random();
    double startTick = 0;
    double lengthTicks = 1920;
    // Shared between copies until written: undo steps copy every block.
    CowList<MIDINote> notes;
    CowList<MIDICCEvent> ccEvents;
    std::optional<BlockAnnotation> annotation;
    std::optional<std::string> name;
    int64_t transpose = 0;
    bool isMuted = false;

    Block() = default;
    // Only the identifier set: decoding draws no random one for a block it reads.
    explicit Block(const UUID& id) : id(id) {}
    Block(double startTick, double lengthTicks, std::vector<MIDINote> notes = {},
          std::vector<MIDICCEvent> ccEvents = {}, std::optional<BlockAnnotation> annotation = std::nullopt,
          std::optional<std::string> name = std::nullopt, bool isMuted = false);
    // An empty block placed by bars; never shorter than one tick.
    static Block placedByBars(double startBar, double lengthBars, const std::vector<TimeSignatureSlot>& signatures);

    double endTick() const { return startTick + lengthTicks; }
    double startBar(const std::vector<TimeSignatureSlot>& signatures) const;
    double endBar(const std::vector<TimeSignatureSlot>& signatures) const;
    double lengthBars(const std::vector<TimeSignatureSlot>& signatures) const;

    Json toJson() const;
    static Block fromJson(const Json& json, const std::string& path = {});
    bool operator==(const Block&) const = default;
};

}  // namespace qarn
