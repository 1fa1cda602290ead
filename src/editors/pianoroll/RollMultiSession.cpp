/*
 * Lays several blocks out on one shared tick axis for editing and splits the result back into one
 * commit per block. `context` sorts the blocks and fixes the origin; `assemble` or
 * `assembleFromArrangement` then shifts each block's notes and events by its offset from that
 * origin, transposes the pitches for display and records who owns each id. `decompose` needs the
 * same context, because it takes the same offsets and transposes off again, using the owner maps
 * to find each item's block and the recorded stored pitches to undo clamping.
 */
#include "editors/pianoroll/RollMultiSession.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "editors/pianoroll/RollTicks.h"
#include "model/document/Arrangement.h"

namespace qarn {

std::vector<std::string> RollMultiContext::blockIDs() const {
    std::vector<std::string> ids;
    ids.reserve(blocks.size());
    for (const auto& block : blocks) ids.push_back(block.blockID);
    return ids;
}

std::unordered_set<std::string> RollMultiContext::blockIDSet() const {
    std::unordered_set<std::string> ids;
    for (const auto& block : blocks) ids.insert(block.blockID);
    return ids;
}

// Null when the block is not in the context. The pointer leads into `blocks`, so it holds only
// until that list changes.
const RollMultiBlockRef* RollMultiContext::ref(const std::string& blockID) const {
    const auto it = std::find_if(blocks.begin(), blocks.end(),
                                 [&](const RollMultiBlockRef& block) { return block.blockID == blockID; });
    return it == blocks.end() ? nullptr : &*it;
}

namespace RollMultiSession {

namespace {

// Calls `visit(track, block)` for every block of the MIDI tracks whose identifier text is listed.
template <class Visit>
void forListedMultiBlocks(const std::vector<std::string>& blockIDs, const Arrangement& arrangement, Visit visit) {
    // The set makes a repeated identifier count once, and an identifier without a block simply
    // gets no visit. Visits follow the arrangement's track and block order, not the order of
    // `blockIDs`.
    const std::unordered_set<std::string> wanted(blockIDs.begin(), blockIDs.end());
    for (const auto& track : arrangement.tracks)
        for (const auto& block : track.blocks)
            if (wanted.count(block.id.string()) != 0) visit(track, block);
}

// The bodies of displayPitch and storagePitch, inlined into the loops over every note (calls to
// the exported functions are not, in a position-independent build).
inline uint8_t multiDisplayPitch(uint8_t storage, int64_t transpose) {
    // The upper bound is 255 rather than 127, so 120 at +12 shows as 132 and still maps back to
    // 120. At the bottom the clamp loses the pitch: 3 at -12 shows as 0, which maps back to 12.
    return static_cast<uint8_t>(std::clamp<int64_t>(rollticks::addSigned(storage, transpose), 0, 255));
}
inline uint8_t multiStoragePitch(uint8_t display, int64_t transpose) {
    return static_cast<uint8_t>(std::clamp<int64_t>(rollticks::addSigned(display, -transpose), 0, 127));
}

// How many notes ahead assembling asks for the owner-table slot of a note: enough to overlap the
// cache misses of a large working copy.
constexpr size_t ownerLookahead = 12;

// Index of each block identifier in the context's order.
std::unordered_map<std::string, size_t> multiBlockIndices(const RollMultiContext& context) {
    std::unordered_map<std::string, size_t> indices;
    for (size_t i = 0; i < context.blocks.size(); ++i) indices.emplace(context.blocks[i].blockID, i);
    return indices;
}

// The places of the notes or events of each block, in list order within the block.
struct MultiBlockRuns {
    std::vector<size_t> order;  // block by block
    std::vector<size_t> first;  // where each block's run begins in `order`, and its end

    // `first` has one entry more than there are blocks, so the last block's end is read like the
    // others. The span views `order` and must not outlive the runs.
    std::span<const size_t> of(size_t block) const {
        return std::span<const size_t>(order).subspan(first[block], first[block + 1] - first[block]);
    }
};

// Sorts the items by the block `blockOf` gives their identifier (none drops the item), keeping
// their order within each block: two passes and two arrays instead of a growing list per block.
template <class Item, class BlockOf>
MultiBlockRuns multiBlockRuns(const std::vector<Item>& items, size_t blockCount, BlockOf blockOf) {
    constexpr size_t dropped = SIZE_MAX;
    std::vector<size_t> blockOfItem(items.size());
    MultiBlockRuns runs;
    runs.first.assign(blockCount + 1, 0);
    for (size_t i = 0; i < items.size(); ++i) {
        // Asked once per item, in list order, and remembered for the second pass, because
        // `blockOf` may carry state from one call to the next.
        const std::optional<size_t> block = blockOf(items[i].id);
        blockOfItem[i] = block ? *block : dropped;
        // Counts go one place to the right so that the running sum below turns them into starts.
        // Items of blocks 1, 0, 1 count as {0, 1, 2}, which becomes {0, 1, 3} and gives the order
        // {1, 0, 2}.
        if (block) ++runs.first[*block + 1];
    }
    for (size_t b = 0; b < blockCount; ++b) runs.first[b + 1] += runs.first[b];
    runs.order.resize(runs.first[blockCount]);
    // Write positions are kept apart from `first`, which must still hold the starts when `of`
    // reads it.
    std::vector<size_t> next(runs.first.begin(), runs.first.end() - 1);
    for (size_t i = 0; i < items.size(); ++i)
        if (blockOfItem[i] != dropped) runs.order[next[blockOfItem[i]]++] = i;
    return runs;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. `color`
// takes a remainder by the size, so the list must not be empty.
const std::vector<RollBlockColor>& palette() {
    static const std::vector<RollBlockColor> colors{
        {0.24, 0.55, 0.95, 1.0}, {0.95, 0.55, 0.2, 1.0}, {0.3, 0.72, 0.45, 1.0},  {0.85, 0.35, 0.6, 1.0},
        {0.55, 0.45, 0.9, 1.0},  {0.2, 0.7, 0.76, 1.0},  {0.85, 0.73, 0.22, 1.0}, {0.78, 0.45, 0.3, 1.0},
    };
    return colors;
}

std::optional<RollMultiContext> context(const std::vector<RollMultiBlockRef>& blocks,
                                        const std::optional<std::string>& activeBlockID, OwnerMap noteOwners,
                                        OwnerMap ccOwners) {
    if (blocks.empty()) return std::nullopt;
    RollMultiContext result;
    result.blocks = blocks;
    // This order decides the origin, the colours and the order of notes in the working copy. The
    // identifier breaks ties, so blocks with equal starts come out the same however they were
    // passed in.
    std::stable_sort(result.blocks.begin(), result.blocks.end(),
                     [](const RollMultiBlockRef& a, const RollMultiBlockRef& b) {
                         if (a.startTick != b.startTick) return a.startTick < b.startTick;
                         return a.blockID < b.blockID;
                     });
    result.originTick = result.blocks.front().startTick;
    double total = 0;
    // The last block to start need not be the last to end: blocks at 960 with length 1920 and at
    // 1920 with length 480 give a total of 1920, not 1440. A negative length counts as 0.
    for (const auto& block : result.blocks)
        total = std::max(total, block.startTick + std::max(block.lengthTicks, 0.0) - result.originTick);
    result.totalTicks = total;
    // An active block that is not in the list gives way to the earliest one, so `decompose` can
    // rely on this identifier as its fallback.
    result.activeBlockID = activeBlockID && result.ref(*activeBlockID) ? *activeBlockID : result.blocks.front().blockID;
    result.noteOwners = std::move(noteOwners);
    result.ccOwners = std::move(ccOwners);
    return result;
}

std::optional<RollMultiContext> context(const std::vector<std::string>& blockIDs, const Arrangement& arrangement,
                                        const std::optional<std::string>& activeBlockID) {
    // Gathered in arrangement order and sorted by the other overload, which gives nothing when no
    // identifier was found. The owner maps stay empty here; assembling returns its own in the
    // working copy.
    std::vector<RollMultiBlockRef> refs;
    forListedMultiBlocks(blockIDs, arrangement, [&](const Track& track, const Block& block) {
        refs.push_back(RollMultiBlockRef{block.id.string(), track.id.string(), block.startTick, block.lengthTicks,
                                         block.transpose, track.soundID});
    });
    return context(refs, activeBlockID, {}, {});
}

std::unordered_map<std::string, RollBlockContent> contents(const std::vector<std::string>& blockIDs,
                                                           const Arrangement& arrangement) {
    std::unordered_map<std::string, RollBlockContent> result;
    result.reserve(blockIDs.size());
    forListedMultiBlocks(blockIDs, arrangement, [&](const Track&, const Block& block) {
        result[block.id.string()] = RollBlockContent{block.notes, block.ccEvents};
    });
    return result;
}

namespace {

// Views, not copies: the lists behind them must stay alive and unchanged until assembling ends.
struct BlockItems {
    std::span<const MIDINote> notes;
    std::span<const MIDICCEvent> ccEvents;
};

// Lays out the blocks' notes and events in the context's order; `itemsOf(ref)` gives a block's
// own lists, or nothing for a block without content.
template <class ItemsOf> RollMultiWorkingCopy assembleFrom(const RollMultiContext& context, ItemsOf itemsOf) {
    RollMultiWorkingCopy copy;
    // Runs parallel to `context.blocks`, a block without content keeping an empty place.
    // Collecting everything first gives the totals, so the containers are reserved once before
    // they are filled.
    std::vector<std::optional<BlockItems>> found;
    found.reserve(context.blocks.size());
    size_t noteCount = 0;
    size_t eventCount = 0;
    for (const auto& block : context.blocks) {
        found.push_back(itemsOf(block));
        if (!found.back()) continue;
        noteCount += found.back()->notes.size();
        eventCount += found.back()->ccEvents.size();
    }
    copy.notes.reserve(noteCount);
    copy.ccEvents.reserve(eventCount);
    copy.noteOwners.reserve(noteCount);
    copy.ccOwners.reserve(eventCount);
    for (size_t b = 0; b < context.blocks.size(); ++b) {
        if (!found[b]) continue;
        const RollMultiBlockRef& block = context.blocks[b];
        const int64_t offset = offsetTicks(block.startTick, context.originTick);
        const RollOwner owner(block.blockID);
        const auto notes = found[b]->notes;
        for (size_t i = 0; i < notes.size(); ++i) {
            if (i + ownerLookahead < notes.size()) copy.noteOwners.prefetch(notes[i + ownerLookahead].id);
            const MIDINote& note = notes[i];
            MIDINote& placed = copy.notes.emplace_back(note);
            placed.startTick = rollticks::offsetTick(note.startTick, offset);
            placed.note = multiDisplayPitch(note.note, block.transpose);
            copy.noteOwners.insert_or_assign(note.id, owner);
            // Only a clamped display loses the stored pitch; every other one maps straight back.
            if (multiStoragePitch(placed.note, block.transpose) != note.note) copy.storedPitches[note.id] = note.note;
        }
        const auto events = found[b]->ccEvents;
        for (size_t i = 0; i < events.size(); ++i) {
            if (i + ownerLookahead < events.size()) copy.ccOwners.prefetch(events[i + ownerLookahead].id);
            const MIDICCEvent& event = events[i];
            MIDICCEvent& placed = copy.ccEvents.emplace_back(event);
            placed.startTick = rollticks::offsetTick(event.startTick, offset);
            copy.ccOwners.insert_or_assign(event.id, owner);
        }
    }
    const double ticks = std::round(context.totalTicks);
    // At least one tick, so that blocks without length still give a working copy of nonzero width.
    copy.blockTicks = std::max<uint32_t>(rollticks::toTick(ticks), 1);
    return copy;
}

}  // namespace

RollMultiWorkingCopy assemble(const RollMultiContext& context,
                              const std::unordered_map<std::string, RollBlockContent>& contents) {
    return assembleFrom(context, [&](const RollMultiBlockRef& block) -> std::optional<BlockItems> {
        const auto found = contents.find(block.blockID);
        if (found == contents.end()) return std::nullopt;
        return BlockItems{found->second.notes, found->second.ccEvents};
    });
}

RollMultiWorkingCopy assembleFromArrangement(const RollMultiContext& context, const Arrangement& arrangement) {
    std::unordered_map<std::string, const Block*> blocks;
    blocks.reserve(context.blocks.size());
    // Each context block gets an entry up front, so `at` below cannot fail. An entry still null
    // after the scan is a block the arrangement lacks, and it adds nothing to the copy.
    for (const auto& block : context.blocks) blocks.emplace(block.blockID, nullptr);
    for (const auto& track : arrangement.tracks) {
        for (const auto& block : track.blocks) {
            const auto at = blocks.find(block.id.string());
            if (at != blocks.end()) at->second = &block;
        }
    }
    return assembleFrom(context, [&](const RollMultiBlockRef& ref) -> std::optional<BlockItems> {
        const Block* block = blocks.at(ref.blockID);
        if (!block) return std::nullopt;
        return BlockItems{block->notes.items(), block->ccEvents.items()};
    });
}

std::map<std::string, RollBlockCommit> decompose(const RollMultiContext& context, const std::vector<MIDINote>& notes,
                                                 const std::vector<MIDICCEvent>& ccEvents, const OwnerMap& noteOwners,
                                                 const OwnerMap& ccOwners,
                                                 const std::optional<std::string>& fallbackOwner,
                                                 const RollStoredPitches& storedPitches) {
    std::map<std::string, RollBlockCommit> commits;
    if (context.blocks.empty()) return commits;
    const auto indices = multiBlockIndices(context);
    // The requested fallback counts only when its block is in the context; otherwise the active
    // block takes its place.
    const auto fallbackIt = indices.find(fallbackOwner && indices.count(*fallbackOwner) != 0 ? *fallbackOwner
                                                                                             : context.activeBlockID);
    const std::optional<size_t> fallback = fallbackIt == indices.end() ? std::nullopt
                                                                       : std::optional<size_t>(fallbackIt->second);

    // Notes of one block mostly come together: the last owner's place is reused while it lasts.
    const RollOwner* lastOwner = nullptr;
    std::optional<size_t> lastIndex;
    const auto blockOf = [&](const OwnerMap& owners) {
        return [&owners, &fallback, &indices, &lastOwner, &lastIndex,
                cursor = size_t{0}](const UUID& id) mutable -> std::optional<size_t> {
            const RollOwner* owner = owners.ownerOf(id, cursor);
            // Only an item with no recorded owner goes to the fallback. One whose owner is outside
            // the context gets no index and ends up in no commit.
            if (!owner) return fallback;
            if (lastOwner && *lastOwner == *owner) return lastIndex;
            const auto at = indices.find(*owner);
            // Owners are compared by value, so the remembered place also serves when the lookup
            // passes from the note owners to the event owners. An empty index is remembered too.
            lastOwner = owner;
            lastIndex = at == indices.end() ? std::nullopt : std::optional<size_t>(at->second);
            return lastIndex;
        };
    };
    const MultiBlockRuns noteRuns = multiBlockRuns(notes, context.blocks.size(), blockOf(noteOwners));
    const MultiBlockRuns eventRuns = multiBlockRuns(ccEvents, context.blocks.size(), blockOf(ccOwners));

    // A block left with no items still gets a commit, whose empty lists record that its content is
    // gone.
    for (size_t i = 0; i < context.blocks.size(); ++i) {
        const RollMultiBlockRef& block = context.blocks[i];
        // Starts relative to the block, signed, before the shift that keeps them at 0 or later.
        const int64_t offset = offsetTicks(block.startTick, context.originTick);
        const auto start = [offset](uint32_t tick) { return rollticks::addSigned(tick, -offset); };
        const auto ownNotes = noteRuns.of(i);
        const auto ownEvents = eventRuns.of(i);
        // Notes and events are both scanned before anything is written, because one shift applies
        // to the whole block. With the block 960 after the origin and a note dragged to 720, the
        // start is -240 and `lead` is 240: the note is stored at 0, everything else in the block
        // moves 240 later, and the block's start is set 240 earlier, so each item keeps its place
        // in the song.
        int64_t smallest = 0;
        for (const size_t k : ownNotes) smallest = std::min(smallest, start(notes[k].startTick));
        for (const size_t k : ownEvents) smallest = std::min(smallest, start(ccEvents[k].startTick));
        const int64_t lead = smallest < 0 ? -smallest : 0;

        RollBlockCommit commit;
        commit.notes.reserve(ownNotes.size());
        commit.ccEvents.reserve(ownEvents.size());
        uint32_t end = 0;
        for (const size_t k : ownNotes) {
            const MIDINote* note = &notes[k];
            MIDINote& stored = commit.notes.emplace_back(*note);
            stored.startTick = rollticks::clampTick(rollticks::addSigned(start(note->startTick), lead));
            stored.note = multiStoragePitch(note->note, block.transpose);
            // Stored 3 at -12 shows as 0, which by itself would be stored as 12; the kept 3 also
            // shows as 0, so 3 goes back. Once the note is moved to 5 it is stored as 17, since
            // the kept pitch no longer matches what is shown.
            if (!storedPitches.empty() && multiDisplayPitch(stored.note, block.transpose) == note->note) {
                // The shown pitch may be a clamped one, standing for a stored pitch it cannot give back.
                const auto kept = storedPitches.find(note->id);
                if (kept != storedPitches.end() && multiDisplayPitch(kept->second, block.transpose) == note->note)
                    stored.note = kept->second;
            }
            end = std::max(end, static_cast<uint32_t>(stored.startTick + stored.durationTicks));
        }
        for (const size_t k : ownEvents) {
            MIDICCEvent& stored = commit.ccEvents.emplace_back(ccEvents[k]);
            stored.startTick = rollticks::clampTick(rollticks::addSigned(start(ccEvents[k].startTick), lead));
            // An event counts by its start tick alone, while a note counts up to its end.
            end = std::max(end, stored.startTick);
        }
        commit.extendTo = std::max(block.lengthTicks, static_cast<double>(end));
        commit.extendLeftTicks = 0;
        if (lead >= 1) commit.startTickOverride = block.startTick - static_cast<double>(lead);
        commits.insert_or_assign(block.blockID, std::move(commit));
    }
    return commits;
}

std::unordered_map<std::string, int64_t> transposes(const RollMultiContext& context) {
    std::unordered_map<std::string, int64_t> result;
    for (const auto& block : context.blocks) result.emplace(block.blockID, block.transpose);
    return result;
}

// Rounds the difference, not each start: 340.8 and 100.4 give 240, where rounding them separately
// would give 241. Assembling adds this value and `decompose` subtracts it, so both must take it
// from here for unmoved notes to return to their stored ticks.
int64_t offsetTicks(double blockStartTick, double originTick) {
    return rollticks::toSigned(std::round(blockStartTick - originTick));
}

uint32_t shiftedTick(uint32_t tick, int64_t by) { return rollticks::offsetTick(tick, by); }

uint8_t displayPitch(uint8_t storage, int64_t transpose) { return multiDisplayPitch(storage, transpose); }

uint8_t storagePitch(uint8_t display, int64_t transpose) { return multiStoragePitch(display, transpose); }

std::optional<size_t> colorIndex(const std::string& blockID, const RollMultiContext& context) {
    for (size_t i = 0; i < context.blocks.size(); ++i)
        if (context.blocks[i].blockID == blockID) return i;
    return std::nullopt;
}

std::optional<RollBlockColor> color(const std::string& blockID, const RollMultiContext& context) {
    const auto index = colorIndex(blockID, context);
    if (!index) return std::nullopt;
    // Colours follow the block's place in the context and repeat: with eight of them, the ninth
    // block, index 8, gets the first again. Adding an earlier block therefore shifts the colours
    // of those after it.
    return palette()[*index % palette().size()];
}

}  // namespace RollMultiSession
}  // namespace qarn
