#pragma once
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn {

// The element of `items` with identifier `id`, looked for at `at` first: where an edit added,
// removed or moved none, it stands there and no table of them all is built. `byID` is that table,
// filled at the first miss.
template <class Items, class T>
const T* findAtPlace(const Items& items, size_t at, const UUID& id, std::unordered_map<UUID, const T*>& byID) {
    if (at < items.size() && items[at].id == id) return &items[at];
    if (byID.empty())
        for (const T& item : items) byID.emplace(item.id, &item);
    const auto found = byID.find(id);
    return found == byID.end() ? nullptr : found->second;
}

// Takes one change back out of a document that others may have edited since: whatever the change
// made (from `before` to `after`) goes back to how `before` had it, where the document still holds
// what the change left; everything else in the document stays as it is. Records are matched by
// identifier (tracks, blocks, notes, versions, chords, the track order), so that a note the change
// wrote goes while a note someone else wrote beside it stays; controller values by what they name
// (track, controller and tick: a lane holds one value per tick), whichever event carries them.
// Where someone else changed the very value the change made, their value stays. A note or
// controller value the change removed goes back at its place, into its block or, where someone
// merged or split that block since, into the block that now holds its place; a block the take-back
// leaves empty goes. A
// document that never held the change is left as it is. The document's lineage token is kept.
void revertChange(Arrangement& document, const Arrangement& before, const Arrangement& after);

// The same in a document and the copies of it that history holds, as one: a track the change
// made that someone else changed since, in any copy still applied (`tracksKept`, over every copy
// history holds), stays in all of them that hold it, emptied of what the change put in it, so
// that an undo or redo between them never makes or removes it whole; every other track it made
// goes from all of them, the redo side's included.
void revertChange(const std::vector<Arrangement*>& documents, const Arrangement& before, const Arrangement& after,
                  const std::set<UUID>& keptTracks);
// The tracks the change made that some applied copy (not `undone`) keeps when it is taken back.
std::set<UUID> tracksKept(const std::vector<Arrangement*>& documents, const Arrangement& before,
                          const Arrangement& after, const std::set<const Arrangement*>& undone = {});

// The elements an edit wrote, by what each names: a note by its identifier; a controller value by
// track, controller and tick; a chord slot by the tick it starts at; a block's property by block
// and property. Written is what changed its value, came, went, or was written again as it was (a
// fresh identifier is the writer's mark). A note moved into another block at the same place is not
// written: the blocks around it were.
struct WrittenElements {
    enum class BlockProperty : uint8_t { start, length, name, transpose, muted, annotation };
    std::set<UUID> notes;
    std::set<std::tuple<UUID, uint8_t, double>> points;
    std::set<double> chordStarts;
    std::set<std::pair<UUID, BlockProperty>> blockProperties;
    bool empty() const { return notes.empty() && points.empty() && chordStarts.empty() && blockProperties.empty(); }
    void add(const WrittenElements& other);
    void remove(const WrittenElements& other);
    // The properties in which `now` differs from `was`, recorded on `now`; a block laid again
    // elsewhere has its place and length from whoever moved it, so `withPlace` leaves them out.
    void addBlockProperties(const Block& was, const Block& now, bool withPlace = true);
    WrittenElements common(const WrittenElements& other) const;
};
// Without `notesOfTracksThatCameOrWent`, a note that came or went with its track is not written:
// an edit that made or deleted a track named the track, not its notes.
WrittenElements writtenElements(const Arrangement& before, const Arrangement& after,
                                bool notesOfTracksThatCameOrWent = true);
// The notes an edit made: those `after` holds and `before` does not.
std::set<UUID> notesMade(const Arrangement& before, const Arrangement& after);
// The same for blocks.
std::set<UUID> blocksMade(const Arrangement& before, const Arrangement& after);

// Gives the `kept` elements of `revised` back the values `original` holds for them (or their
// absence).
void keepElements(Arrangement& revised, const Arrangement& original, const WrittenElements& kept);

// Whether two documents differ in nothing a user hears or sees: not in their modification time, nor
// in the identifiers an edit drew afresh for the same block, chord slot or controller event at the
// same place. Whether an edit between them changed anything.
bool sameContent(const Arrangement& a, const Arrangement& b);

// The same, where the tracks' notes and controller events may lie in other blocks: each at the
// same place from the track's start, in a block of the same name, transposition and mute state,
// whatever its annotation. Whether a step between them changed anything but how its track's blocks
// are cut and which annotation a merge kept.
bool sameMaterial(const Arrangement& a, const Arrangement& b);

}  // namespace qarn
