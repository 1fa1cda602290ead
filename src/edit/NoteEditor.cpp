#include "edit/NoteEditor.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"

namespace qarn::NoteEditor {

namespace {

constexpr double maxTick = 4294967295.0;

// A position inside a block: cut to a whole tick, 0 when not positive (or not a number), at most
// the 32-bit maximum.
uint32_t relativeStart(double absoluteStart, double blockStart) {
    const double difference = absoluteStart - blockStart;
    if (!(difference > 0)) return 0;
    if (difference >= maxTick) return 4294967295u;
    return static_cast<uint32_t>(difference);
}

// A whole tick within 0...4294967295 for a region bound.
uint32_t regionTick(double tick) {
    if (!(tick > 0)) return 0;
    if (tick >= maxTick) return 4294967295u;
    return static_cast<uint32_t>(tick);
}

double latestNoteEnd(const Block& block) {
    double end = -INFINITY;
    for (const MIDINote& note : block.notes)
        end = std::max(end, block.startTick + note.startTick + static_cast<double>(note.durationTicks));
    return end;
}

MIDINote noteFrom(const NoteInput& input) {
    MIDINote note;  // fresh identifier, not muted, no lap
    note.note = input.note;
    note.velocity = input.vel;
    note.durationTicks = input.dur;
    note.lyrics = input.lyrics;
    return note;
}

// Where notes of a block sound: the transposition and mute state a note must keep.
struct Voicing {
    int64_t transpose = 0;
    bool isMuted = false;
    bool operator==(const Voicing&) const = default;
};

Voicing voicingOf(const Block& block) { return {block.transpose, block.isMuted}; }

// A new block holding one note that starts at `tick` (0 for a negative tick).
Block newBlockFor(MIDINote note, double tick, const Voicing& voicing,
                  const std::vector<TimeSignatureSlot>& timeSignatures) {
    Block block;
    block.startTick = std::max(tick, 0.0);
    block.lengthTicks = barEndLength(block.startTick, tick + static_cast<double>(note.durationTicks), timeSignatures);
    note.startTick = relativeStart(tick, block.startTick);
    block.notes.mutate().push_back(std::move(note));
    block.transpose = voicing.transpose;
    block.isMuted = voicing.isMuted;
    return block;
}

// A note to place at absolute `tick`; with `keepVoicing` only into a block of `voicing`, and a
// new block for it takes `voicing` either way.
struct Placement {
    MIDINote note;
    double tick;
    Voicing voicing;
    bool keepVoicing = false;
};

// Puts each note, in order, into the first block in list order that covers its tick (start <=
// tick <= the later of its end and its notes' end), refitting that block, or else into a new
// block appended to the list. The blocks covering a tick are found through a tree over every
// block start the batch can meet (the track's blocks and the block each note would start), which
// holds the latest reach below each node; each block's latest note end is kept as notes arrive.
// So a batch costs O(N log N) when few blocks overlap, where a walk of every block and note per
// note was quadratic. Returns the number of blocks created.
int64_t placeAll(std::vector<Placement>& placements, std::vector<Block>& blocks,
                 const std::vector<TimeSignatureSlot>& timeSignatures) {
    constexpr size_t none = SIZE_MAX;
    const size_t existing = blocks.size();
    std::vector<double> latestEnd;
    latestEnd.reserve(existing + placements.size());
    for (const Block& block : blocks) latestEnd.push_back(latestNoteEnd(block));

    // Leaves: existing blocks, then the block each placement would create; by start. A start
    // that is not a number covers no tick and gets no leaf.
    struct Leaf {
        double start;
        size_t source;  // block index below `existing`, else `existing` + placement index
    };
    std::vector<Leaf> leaves;
    leaves.reserve(existing + placements.size());
    for (size_t b = 0; b < existing; ++b)
        if (!std::isnan(blocks[b].startTick)) leaves.push_back({blocks[b].startTick, b});
    for (size_t i = 0; i < placements.size(); ++i) {
        const double start = std::max(placements[i].tick, 0.0);
        if (!std::isnan(start)) leaves.push_back({start, existing + i});
    }
    std::stable_sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.start < b.start; });
    std::vector<size_t> leafOfBlock(existing, none), leafOfPlacement(placements.size(), none);
    for (size_t l = 0; l < leaves.size(); ++l) {
        const size_t source = leaves[l].source;
        (source < existing ? leafOfBlock[source] : leafOfPlacement[source - existing]) = l;
    }

    size_t width = 1;
    while (width < leaves.size()) width *= 2;
    std::vector<double> reach(2 * width, -INFINITY);  // leaves at width...; -inf: covers nothing
    std::vector<size_t> blockAt(leaves.size(), none);
    const auto reachOf = [&](size_t b) {
        const double r = std::max(blocks[b].endTick(), latestEnd[b]);
        return std::isnan(r) ? -INFINITY : r;
    };
    const auto setLeaf = [&](size_t leaf, size_t b) {
        blockAt[leaf] = b;
        size_t node = width + leaf;
        reach[node] = reachOf(b);
        for (node /= 2; node >= 1; node /= 2) reach[node] = std::max(reach[2 * node], reach[2 * node + 1]);
    };
    for (size_t b = 0; b < existing; ++b) {
        if (leafOfBlock[b] == none) continue;
        blockAt[leafOfBlock[b]] = b;
        reach[width + leafOfBlock[b]] = reachOf(b);
    }
    for (size_t node = width - 1; node >= 1; --node) reach[node] = std::max(reach[2 * node], reach[2 * node + 1]);

    // The lowest block index among the blocks that take `p`, over leaves below `end`.
    const auto firstTaker = [&](const Placement& p, size_t end) {
        size_t best = none;
        const auto visit = [&](auto& self, size_t node, size_t lo, size_t hi) -> void {
            if (lo >= end || !(reach[node] >= p.tick)) return;
            if (hi - lo == 1) {
                const size_t b = blockAt[lo];
                if (b == none || b >= best) return;
                const Block& block = blocks[b];
                if (p.keepVoicing && !(voicingOf(block) == p.voicing)) return;
                if (block.startTick <= p.tick && p.tick <= std::max(block.endTick(), latestEnd[b])) best = b;
                return;
            }
            const size_t mid = (lo + hi) / 2;
            self(self, 2 * node, lo, mid);
            self(self, 2 * node + 1, mid, hi);
        };
        visit(visit, 1, 0, width);
        return best;
    };

    int64_t created = 0;
    for (size_t i = 0; i < placements.size(); ++i) {
        Placement& p = placements[i];
        const size_t end = static_cast<size_t>(
            std::upper_bound(leaves.begin(), leaves.end(), p.tick,
                             [](double tick, const Leaf& leaf) { return tick < leaf.start; }) -
            leaves.begin());
        const size_t taker = firstTaker(p, end);
        if (taker != none) {
            Block& block = blocks[taker];
            p.note.startTick = relativeStart(p.tick, block.startTick);
            latestEnd[taker] = std::max(latestEnd[taker],
                                        block.startTick + p.note.startTick + static_cast<double>(p.note.durationTicks));
            block.notes.mutate().push_back(std::move(p.note));
            block.lengthTicks = barEndLength(block.startTick, latestEnd[taker], timeSignatures);
            if (leafOfBlock[taker] != none) setLeaf(leafOfBlock[taker], taker);
            continue;
        }
        blocks.push_back(newBlockFor(std::move(p.note), p.tick, p.voicing, timeSignatures));
        ++created;
        const size_t b = blocks.size() - 1;
        latestEnd.push_back(latestNoteEnd(blocks[b]));
        leafOfBlock.push_back(leafOfPlacement[i]);
        if (leafOfBlock[b] != none) setLeaf(leafOfBlock[b], b);
    }
    return created;
}

struct Selected {
    size_t block;
    size_t note;
};

std::vector<Selected> select(const Track& track, const std::optional<NoteIDs>& ids,
                             const std::optional<NoteFilter>& filter,
                             const std::vector<TimeSignatureSlot>& timeSignatures) {
    std::vector<Selected> selected;
    for (size_t b = 0; b < track.blocks.size(); ++b) {
        const Block& block = track.blocks[b];
        for (size_t n = 0; n < block.notes.size(); ++n) {
            const MIDINote& note = block.notes[n];
            if (ids && !ids->count(note.id.string())) continue;
            if (filter) {
                const double start = block.startTick + note.startTick;
                const double end = start + static_cast<double>(note.durationTicks);
                if (!filter->matches(start, end, note.note, note.velocity, timeSignatures)) continue;
            }
            selected.push_back({b, n});
        }
    }
    return selected;
}

// Removes the selected notes (in block and note order, as `select` gives them), closing each
// block's gaps in one pass.
void eraseSelected(Track& track, const std::vector<Selected>& selected) {
    for (size_t first = 0; first < selected.size();) {
        const size_t b = selected[first].block;
        size_t next = first;
        auto& notes = track.blocks[b].notes.mutate();
        size_t kept = selected[first].note;
        for (size_t n = kept; n < notes.size(); ++n) {
            if (next < selected.size() && selected[next].block == b && selected[next].note == n) {
                ++next;
                continue;
            }
            notes[kept++] = std::move(notes[n]);
        }
        notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(kept), notes.end());
        first = next;
    }
}

std::string storedFingerprint(const Block& block, const MIDINote& note) {
    const double start = block.startTick + note.startTick;
    const int64_t tick = loose_json::rounded(start).value_or(-1);
    return std::to_string(tick) + "-" + std::to_string(note.durationTicks) + "-" + std::to_string(note.note) + "-" +
           std::to_string(note.velocity) + "-" + note.lyrics.value_or("");
}

}  // namespace

double barEndLength(double start, double end, const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double startBar = AppConstants::tickToBar(start, timeSignatures, 480);
    const double endBar = std::ceil(AppConstants::tickToBar(end, timeSignatures, 480));
    // The bar line at or after the end, or one bar after the start when that is sooner.
    const double targetBar = endBar - startBar >= 1 ? endBar : startBar + 1;
    const double length = AppConstants::barToTick(targetBar, timeSignatures, 480) - start;
    return length >= 1 ? length : 1;
}

std::optional<size_t> placingBlockIndex(double globalTick, const std::vector<Block>& blocks,
                                        const std::vector<TimeSignatureSlot>&) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        if (block.startTick <= globalTick && globalTick <= std::max(block.endTick(), latestNoteEnd(block))) return i;
    }
    return std::nullopt;
}

void extendBlockToCoverNotes(Block& block, const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (block.notes.empty()) return;
    block.lengthTicks = barEndLength(block.startTick, latestNoteEnd(block), timeSignatures);
}

void sortBlocks(std::vector<Block>& blocks) {
    const auto earlier = [](const MIDINote& a, const MIDINote& b) {
        if (a.startTick != b.startTick) return a.startTick < b.startTick;
        if (a.note != b.note) return a.note < b.note;
        return a.velocity < b.velocity;
    };
    for (Block& block : blocks) {
        // Blocks already in order keep sharing their notes with undo snapshots.
        if (std::is_sorted(block.notes.begin(), block.notes.end(), earlier)) continue;
        auto& notes = block.notes.mutate();
        std::stable_sort(notes.begin(), notes.end(), earlier);
    }
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Block& a, const Block& b) { return a.startTick < b.startTick; });
}

int64_t removeEmptyEditableBlocks(std::vector<Block>& blocks) {
    const size_t before = blocks.size();
    std::erase_if(blocks, [](const Block& block) { return block.notes.empty() && block.ccEvents.empty(); });
    return static_cast<int64_t>(before - blocks.size());
}

EditResult addNotes(const std::vector<NoteInput>& inputs, Track& track,
                    const std::vector<TimeSignatureSlot>& timeSignatures, bool coalesce) {
    EditResult result;
    result.requested = result.matched = result.changed = static_cast<int64_t>(inputs.size());
    std::vector<Placement> placements;
    placements.reserve(inputs.size());
    for (const NoteInput& input : inputs)
        placements.push_back({noteFrom(input), static_cast<double>(input.tick), Voicing{}});
    result.createdBlocks = placeAll(placements, track.blocks, timeSignatures);
    sortBlocks(track.blocks);
    if (coalesce && !inputs.empty()) {
        uint32_t minTick = inputs.front().tick;
        uint64_t maxEnd = 0;
        for (const NoteInput& input : inputs) {
            minTick = std::min(minTick, input.tick);
            maxEnd = std::max<uint64_t>(maxEnd, uint64_t{input.tick} + input.dur);
        }
        coalesceRegion(minTick, static_cast<uint32_t>(std::min<uint64_t>(maxEnd, 4294967295u)), track, timeSignatures);
    }
    return result;
}

EditResult updateNotes(const std::optional<NoteIDs>& ids, const std::optional<NoteFilter>& filter,
                       const NoteChanges& changes, Track& track, const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (changes.isEmpty()) return EditResult("updateNotes 未提供任何修改项");
    const std::vector<Selected> matched = select(track, ids, filter, timeSignatures);
    EditResult result;
    if (matched.empty()) return result;
    result.requested = result.matched = static_cast<int64_t>(matched.size());

    struct Moving {
        MIDINote note;
        double start;  // new absolute start
        Voicing voicing;
    };
    std::vector<Moving> moving;
    moving.reserve(matched.size());
    // A note the changes leave as it is stays where it is, in its block: laying it again would
    // change nothing but how blocks are cut.
    std::vector<Selected> selected;
    selected.reserve(matched.size());
    for (auto it = matched.rbegin(); it != matched.rend(); ++it) {
        const Block& block = track.blocks[it->block];
        MIDINote note = block.notes[it->note];
        const double oldStart = block.startTick + note.startTick;
        if (changes.note) note.note = std::min<uint8_t>(*changes.note, 127);
        if (changes.vel) note.velocity = std::min<uint8_t>(*changes.vel, 127);
        if (changes.dur) note.durationTicks = std::max<uint32_t>(*changes.dur, 1);
        if (changes.lyricsSet) note.lyrics = changes.lyrics;
        // A shift never takes a note past the 32-bit tick range; before 0 it lands at 0.
        const double start = changes.tick ? std::clamp(oldStart + static_cast<double>(*changes.tick), 0.0, maxTick)
                                          : oldStart;
        if (start == oldStart && note == block.notes[it->note]) continue;
        moving.push_back({std::move(note), start, voicingOf(block)});
        selected.push_back(*it);
    }
    std::reverse(selected.begin(), selected.end());
    result.changed = static_cast<int64_t>(selected.size());
    if (selected.empty()) return result;
    eraseSelected(track, selected);
    result.removedBlocks = removeEmptyEditableBlocks(track.blocks);

    std::stable_sort(moving.begin(), moving.end(), [](const Moving& a, const Moving& b) { return a.start < b.start; });
    double regionStart = INFINITY, regionEnd = -INFINITY;
    std::vector<Placement> placements;
    placements.reserve(moving.size());
    for (Moving& m : moving) {
        regionStart = std::min(regionStart, m.start);
        regionEnd = std::max(regionEnd, m.start + static_cast<double>(m.note.durationTicks));
        placements.push_back({std::move(m.note), m.start, m.voicing, true});
    }
    result.createdBlocks += placeAll(placements, track.blocks, timeSignatures);
    sortBlocks(track.blocks);
    coalesceRegion(regionTick(regionStart), regionTick(regionEnd), track, timeSignatures);
    sortBlocks(track.blocks);
    return result;
}

EditResult deleteNotes(const std::optional<NoteIDs>& ids, const std::optional<NoteFilter>& filter, Track& track,
                       const std::vector<TimeSignatureSlot>& timeSignatures) {
    const std::vector<Selected> selected = select(track, ids, filter, timeSignatures);
    EditResult result;
    if (selected.empty()) return result;
    result.requested = result.matched = result.changed = static_cast<int64_t>(selected.size());
    eraseSelected(track, selected);
    result.removedBlocks = removeEmptyEditableBlocks(track.blocks);
    return result;
}

EditResult deleteNotesMatching(const std::vector<NoteInput>& inputs, Track& track,
                               const std::vector<TimeSignatureSlot>&) {
    EditResult result;
    if (inputs.empty()) return result;
    std::unordered_set<std::string> wanted;
    for (const NoteInput& input : inputs) wanted.insert(fingerprint(input));
    int64_t deleted = 0;
    for (Block& block : track.blocks) {
        const auto isWanted = [&](const MIDINote& note) { return wanted.count(storedFingerprint(block, note)) != 0; };
        // Only blocks that lose a note stop sharing their notes with undo snapshots.
        if (std::none_of(block.notes.begin(), block.notes.end(), isWanted)) continue;
        deleted += static_cast<int64_t>(std::erase_if(block.notes.mutate(), isWanted));
    }
    result.requested = result.matched = result.changed = deleted;
    if (deleted > 0) result.removedBlocks = removeEmptyEditableBlocks(track.blocks);
    return result;
}

EditResult clearNotes(Track& track) {
    EditResult result;
    result.requested = result.matched = result.changed = result.removedBlocks = static_cast<int64_t>(
        track.blocks.size());
    track.blocks.clear();
    return result;
}

int64_t coalesceRegion(uint32_t minTick, uint32_t maxEndTick, Track& track,
                       const std::vector<TimeSignatureSlot>& timeSignatures) {
    std::vector<size_t> selected;
    for (size_t i = 0; i < track.blocks.size(); ++i) {
        const Block& block = track.blocks[i];
        if (!block.notes.empty() && block.startTick <= maxEndTick && block.endTick() >= minTick) selected.push_back(i);
    }
    if (selected.empty()) return 0;

    // Blocks of different transposition or mute state are never merged: their notes would sound
    // differently.
    std::vector<std::pair<Voicing, std::vector<size_t>>> groups;
    for (size_t index : selected) {
        const Voicing voicing = voicingOf(track.blocks[index]);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == voicing; });
        if (it == groups.end()) groups.push_back({voicing, {index}});
        else it->second.push_back(index);
    }

    std::vector<Block> merged;
    for (const auto& [voicing, members] : groups) {
        struct Placed {
            MIDINote note;
            double start;
        };
        std::vector<Placed> notes;
        std::vector<std::pair<MIDICCEvent, double>> events;
        Block result;  // fresh identifier
        result.transpose = voicing.transpose;
        result.isMuted = voicing.isMuted;
        for (size_t index : members) {
            const Block& block = track.blocks[index];
            for (const MIDINote& note : block.notes) notes.push_back({note, block.startTick + note.startTick});
            for (const MIDICCEvent& event : block.ccEvents)
                events.emplace_back(event, block.startTick + event.startTick);
            if (!result.name && block.name) result.name = block.name;
            if (!result.annotation && block.annotation) result.annotation = block.annotation;
        }
        std::stable_sort(notes.begin(), notes.end(),
                         [](const Placed& a, const Placed& b) { return a.start < b.start; });

        double start = notes.front().start;
        double end = -INFINITY;
        for (const Placed& p : notes) end = std::max(end, p.start + static_cast<double>(p.note.durationTicks));
        for (const auto& [event, position] : events) {
            start = std::min(start, position);
            end = std::max(end, position + 1);  // the block must reach past its last event
        }
        result.startTick = std::max(start, 0.0);
        result.lengthTicks = barEndLength(result.startTick, end, timeSignatures);
        auto& resultNotes = result.notes.mutate();
        resultNotes.reserve(notes.size());
        for (Placed& p : notes) {
            p.note.startTick = relativeStart(p.start, result.startTick);
            resultNotes.push_back(std::move(p.note));
        }
        auto& resultEvents = result.ccEvents.mutate();
        resultEvents.reserve(events.size());
        for (auto& [event, position] : events) {
            event.startTick = relativeStart(position, result.startTick);
            resultEvents.push_back(std::move(event));
        }
        std::stable_sort(resultEvents.begin(), resultEvents.end(),
                         [](const MIDICCEvent& a, const MIDICCEvent& b) { return a.startTick < b.startTick; });
        merged.push_back(std::move(result));
    }

    for (auto it = selected.rbegin(); it != selected.rend(); ++it)
        track.blocks.erase(track.blocks.begin() + static_cast<std::ptrdiff_t>(*it));
    for (Block& block : merged) track.blocks.push_back(std::move(block));
    sortBlocks(track.blocks);
    return 1;
}

}  // namespace qarn::NoteEditor
