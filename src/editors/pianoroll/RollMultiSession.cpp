#include "editors/pianoroll/RollMultiSession.h"

#include <algorithm>
#include <cmath>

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
    const std::unordered_set<std::string> wanted(blockIDs.begin(), blockIDs.end());
    for (const auto& track : arrangement.tracks)
        for (const auto& block : track.blocks)
            if (wanted.count(block.id.string()) != 0) visit(track, block);
}

// Index of each block identifier in the context's order.
std::unordered_map<std::string, size_t> multiBlockIndices(const RollMultiContext& context) {
    std::unordered_map<std::string, size_t> indices;
    for (size_t i = 0; i < context.blocks.size(); ++i) indices.emplace(context.blocks[i].blockID, i);
    return indices;
}

}  // namespace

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
    std::stable_sort(result.blocks.begin(), result.blocks.end(),
                     [](const RollMultiBlockRef& a, const RollMultiBlockRef& b) {
                         if (a.startTick != b.startTick) return a.startTick < b.startTick;
                         return a.blockID < b.blockID;
                     });
    result.originTick = result.blocks.front().startTick;
    double total = 0;
    for (const auto& block : result.blocks)
        total = std::max(total, block.startTick + std::max(block.lengthTicks, 0.0) - result.originTick);
    result.totalTicks = total;
    result.activeBlockID = activeBlockID && result.ref(*activeBlockID) ? *activeBlockID : result.blocks.front().blockID;
    result.noteOwners = std::move(noteOwners);
    result.ccOwners = std::move(ccOwners);
    return result;
}

std::optional<RollMultiContext> context(const std::vector<std::string>& blockIDs, const Arrangement& arrangement,
                                        const std::optional<std::string>& activeBlockID) {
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

RollMultiWorkingCopy assemble(const RollMultiContext& context,
                              const std::unordered_map<std::string, RollBlockContent>& contents) {
    RollMultiWorkingCopy copy;
    size_t noteCount = 0;
    size_t eventCount = 0;
    for (const auto& [id, content] : contents) {
        noteCount += content.notes.size();
        eventCount += content.ccEvents.size();
    }
    copy.notes.reserve(noteCount);
    copy.ccEvents.reserve(eventCount);
    copy.noteOwners.reserve(noteCount);
    copy.ccOwners.reserve(eventCount);
    for (const auto& block : context.blocks) {
        const auto found = contents.find(block.blockID);
        if (found == contents.end()) continue;
        const int64_t offset = offsetTicks(block.startTick, context.originTick);
        const RollOwner owner(block.blockID);
        for (const auto& note : found->second.notes) {
            MIDINote& placed = copy.notes.emplace_back(note);
            placed.startTick = shiftedTick(note.startTick, offset);
            placed.note = displayPitch(note.note, block.transpose);
            copy.noteOwners.insert_or_assign(note.id, owner);
            // Only a clamped display loses the stored pitch; every other one maps straight back.
            if (storagePitch(placed.note, block.transpose) != note.note) copy.storedPitches[note.id] = note.note;
        }
        for (const auto& event : found->second.ccEvents) {
            MIDICCEvent& placed = copy.ccEvents.emplace_back(event);
            placed.startTick = shiftedTick(event.startTick, offset);
            copy.ccOwners.insert_or_assign(event.id, owner);
        }
    }
    const double ticks = std::round(context.totalTicks);
    copy.blockTicks = std::max<uint32_t>(rollticks::toTick(ticks), 1);
    return copy;
}

std::map<std::string, RollBlockCommit> decompose(const RollMultiContext& context, const std::vector<MIDINote>& notes,
                                                 const std::vector<MIDICCEvent>& ccEvents, const OwnerMap& noteOwners,
                                                 const OwnerMap& ccOwners,
                                                 const std::optional<std::string>& fallbackOwner,
                                                 const RollStoredPitches& storedPitches) {
    std::map<std::string, RollBlockCommit> commits;
    if (context.blocks.empty()) return commits;
    const auto indices = multiBlockIndices(context);
    const auto fallbackIt = indices.find(fallbackOwner && indices.count(*fallbackOwner) != 0 ? *fallbackOwner
                                                                                             : context.activeBlockID);
    const std::optional<size_t> fallback = fallbackIt == indices.end() ? std::nullopt
                                                                       : std::optional<size_t>(fallbackIt->second);

    // Notes of one block mostly come together: the last owner's place is reused while it lasts.
    const RollOwner* lastOwner = nullptr;
    std::optional<size_t> lastIndex;
    const auto ownerIndex = [&](const UUID& id, const OwnerMap& owners) -> std::optional<size_t> {
        const auto owner = owners.find(id);
        if (owner == owners.end()) return fallback;
        if (lastOwner && *lastOwner == owner->second) return lastIndex;
        const auto at = indices.find(owner->second);
        lastOwner = &owner->second;
        lastIndex = at == indices.end() ? std::nullopt : std::optional<size_t>(at->second);
        return lastIndex;
    };

    // Starts relative to each block, signed, before the shift that keeps them at 0 or later.
    std::vector<std::vector<std::pair<const MIDINote*, int64_t>>> notesOf(context.blocks.size());
    std::vector<std::vector<std::pair<const MIDICCEvent*, int64_t>>> eventsOf(context.blocks.size());
    std::vector<int64_t> offsets(context.blocks.size());
    for (size_t i = 0; i < context.blocks.size(); ++i)
        offsets[i] = offsetTicks(context.blocks[i].startTick, context.originTick);
    for (const auto& note : notes)
        if (const auto at = ownerIndex(note.id, noteOwners))
            notesOf[*at].emplace_back(&note, rollticks::addSigned(note.startTick, -offsets[*at]));
    for (const auto& event : ccEvents)
        if (const auto at = ownerIndex(event.id, ccOwners))
            eventsOf[*at].emplace_back(&event, rollticks::addSigned(event.startTick, -offsets[*at]));

    for (size_t i = 0; i < context.blocks.size(); ++i) {
        const RollMultiBlockRef& block = context.blocks[i];
        int64_t smallest = 0;
        for (const auto& [note, start] : notesOf[i]) smallest = std::min(smallest, start);
        for (const auto& [event, start] : eventsOf[i]) smallest = std::min(smallest, start);
        const int64_t lead = smallest < 0 ? -smallest : 0;

        RollBlockCommit commit;
        commit.notes.reserve(notesOf[i].size());
        commit.ccEvents.reserve(eventsOf[i].size());
        uint32_t end = 0;
        for (const auto& [note, start] : notesOf[i]) {
            MIDINote& stored = commit.notes.emplace_back(*note);
            stored.startTick = rollticks::clampTick(rollticks::addSigned(start, lead));
            stored.note = storagePitch(note->note, block.transpose);
            if (!storedPitches.empty() && displayPitch(stored.note, block.transpose) == note->note) {
                // The shown pitch may be a clamped one, standing for a stored pitch it cannot give back.
                const auto kept = storedPitches.find(note->id);
                if (kept != storedPitches.end() && displayPitch(kept->second, block.transpose) == note->note)
                    stored.note = kept->second;
            }
            end = std::max(end, static_cast<uint32_t>(stored.startTick + stored.durationTicks));
        }
        for (const auto& [event, start] : eventsOf[i]) {
            MIDICCEvent& stored = commit.ccEvents.emplace_back(*event);
            stored.startTick = rollticks::clampTick(rollticks::addSigned(start, lead));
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

int64_t offsetTicks(double blockStartTick, double originTick) {
    return rollticks::toSigned(std::round(blockStartTick - originTick));
}

uint32_t shiftedTick(uint32_t tick, int64_t by) { return rollticks::offsetTick(tick, by); }

uint8_t displayPitch(uint8_t storage, int64_t transpose) {
    return static_cast<uint8_t>(std::clamp<int64_t>(rollticks::addSigned(storage, transpose), 0, 255));
}

uint8_t storagePitch(uint8_t display, int64_t transpose) {
    return static_cast<uint8_t>(std::clamp<int64_t>(rollticks::addSigned(display, -transpose), 0, 127));
}

std::optional<size_t> colorIndex(const std::string& blockID, const RollMultiContext& context) {
    for (size_t i = 0; i < context.blocks.size(); ++i)
        if (context.blocks[i].blockID == blockID) return i;
    return std::nullopt;
}

std::optional<RollBlockColor> color(const std::string& blockID, const RollMultiContext& context) {
    const auto index = colorIndex(blockID, context);
    if (!index) return std::nullopt;
    return palette()[*index % palette().size()];
}

}  // namespace RollMultiSession
}  // namespace qarn
