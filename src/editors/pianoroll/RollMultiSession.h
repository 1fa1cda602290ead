#pragma once
// Several blocks, also of different tracks, edited as one working copy: their notes and controller
// events laid out on one time axis from the earliest block, each block's transposition applied,
// each note and event remembering its block; and the edited copy split again into one commit per
// block, in that block's own coordinates. Pure functions; callable from any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arranger/RollBlockCommit.h"
#include "editors/pianoroll/RollDocumentModel.h"
#include "model/document/MIDICCEvent.h"
#include "model/document/MIDINote.h"

namespace qarn {

struct Arrangement;

struct RollMultiBlockRef {
    std::string blockID;
    std::string trackID;
    double startTick = 0;
    double lengthTicks = 0;
    int64_t transpose = 0;
    std::string soundID;
    bool operator==(const RollMultiBlockRef&) const = default;
};

// A block's notes and events in its own coordinates.
struct RollBlockContent {
    std::vector<MIDINote> notes;
    std::vector<MIDICCEvent> ccEvents;
    bool operator==(const RollBlockContent&) const = default;
};

struct RollMultiContext {
    // By start, then by identifier text.
    std::vector<RollMultiBlockRef> blocks;
    // Tick 0 of the working copy on the project timeline.
    double originTick = 0;
    double totalTicks = 0;
    // Receives notes and events without an owner when no other fallback is given.
    std::string activeBlockID;
    OwnerMap noteOwners;
    OwnerMap ccOwners;

    std::vector<std::string> blockIDs() const;
    std::unordered_set<std::string> blockIDSet() const;
    size_t count() const { return blocks.size(); }
    const RollMultiBlockRef* ref(const std::string& blockID) const;
    bool operator==(const RollMultiContext&) const = default;
};

// Note identifier to the pitch its block stores.
using RollStoredPitches = std::unordered_map<UUID, uint8_t>;

struct RollMultiWorkingCopy {
    std::vector<MIDINote> notes;
    std::vector<MIDICCEvent> ccEvents;
    OwnerMap noteOwners;
    OwnerMap ccOwners;
    uint32_t blockTicks = 1;
    // What the block stored for each note whose shown pitch is clamped, so that it comes back as
    // it was unless edited; every other shown pitch maps straight back.
    RollStoredPitches storedPitches;
    bool operator==(const RollMultiWorkingCopy&) const = default;
};

struct RollBlockColor {
    double r = 0;
    double g = 0;
    double b = 0;
    double alpha = 1;
    RollBlockColor(double red, double green, double blue, double alpha) : r(red), g(green), b(blue), alpha(alpha) {}
    bool operator==(const RollBlockColor&) const = default;
};

namespace RollMultiSession {

inline constexpr size_t minimumBlockCount = 2;
const std::vector<RollBlockColor>& palette();

std::optional<RollMultiContext> context(const std::vector<RollMultiBlockRef>& blocks,
                                        const std::optional<std::string>& activeBlockID, OwnerMap noteOwners,
                                        OwnerMap ccOwners);
// The blocks of the project's MIDI tracks whose identifier texts are listed; nothing when none is.
std::optional<RollMultiContext> context(const std::vector<std::string>& blockIDs, const Arrangement& arrangement,
                                        const std::optional<std::string>& activeBlockID);
std::unordered_map<std::string, RollBlockContent> contents(const std::vector<std::string>& blockIDs,
                                                           const Arrangement& arrangement);
RollMultiWorkingCopy assemble(const RollMultiContext& context,
                              const std::unordered_map<std::string, RollBlockContent>& contents);
// The same, reading the context's blocks straight from the project instead of from copies.
RollMultiWorkingCopy assembleFromArrangement(const RollMultiContext& context, const Arrangement& arrangement);
// One commit for every block of the context, each note and event going to its owner (never by
// position). A note whose shown pitch is the one assembled from `storedPitches` keeps its stored
// pitch; others are stored as shown minus the block's transposition.
std::map<std::string, RollBlockCommit> decompose(const RollMultiContext& context, const std::vector<MIDINote>& notes,
                                                 const std::vector<MIDICCEvent>& ccEvents, const OwnerMap& noteOwners,
                                                 const OwnerMap& ccOwners,
                                                 const std::optional<std::string>& fallbackOwner,
                                                 const RollStoredPitches& storedPitches = {});
// Each block's transposition by identifier, for the model's pitch edits.
std::unordered_map<std::string, int64_t> transposes(const RollMultiContext& context);

int64_t offsetTicks(double blockStartTick, double originTick);
uint32_t shiftedTick(uint32_t tick, int64_t by);
// Stored + transpose, clamped to 0...255.
uint8_t displayPitch(uint8_t storage, int64_t transpose);
// Display − transpose, clamped to 0...127.
uint8_t storagePitch(uint8_t display, int64_t transpose);

std::optional<size_t> colorIndex(const std::string& blockID, const RollMultiContext& context);
// The palette colour of the block's place, the ninth block taking the first colour again.
std::optional<RollBlockColor> color(const std::string& blockID, const RollMultiContext& context);

}  // namespace RollMultiSession
}  // namespace qarn
