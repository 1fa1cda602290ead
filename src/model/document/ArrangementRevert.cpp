#include "model/document/ArrangementRevert.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qarn {

namespace arrangement_revert_detail {

template <class T> void revertValue(T& target, const T& before, const T& after) {
    if (!(before == after) && target == after) target = before;
}

template <class T> const UUID& keyOf(const T& item) { return item.id; }
const std::string& keyOf(const std::string& item) { return item; }

// A record matched by identifier whose only change is the record as a whole.
struct Whole {
    template <class T> void operator()(T& target, const T* before, const T& after) const {
        if (before) revertValue(target, *before, after);
    }
};

// Puts back, each after the nearest record before it in `was` that the target holds (or first),
// the records of `was` that `returns` names and the target lacks, in the order `was` has them.
template <class T, class List, class Source, class Returns>
void putBack(List& target, const Source& was, Returns returns) {
    using Key = std::remove_cvref_t<decltype(keyOf(std::declval<const T&>()))>;
    std::unordered_set<Key> held;
    for (size_t i = 0; i < target.size(); ++i) held.insert(keyOf(std::as_const(target)[i]));
    std::vector<T> first;
    std::unordered_map<Key, std::vector<T>> following;
    const Key* anchor = nullptr;
    for (size_t i = 0; i < was.size(); ++i) {
        const Key& key = keyOf(was[i]);
        if (held.count(key)) {
            anchor = &key;
            continue;
        }
        if (!returns(was[i])) continue;
        (anchor ? following[*anchor] : first).push_back(was[i]);
    }
    for (size_t i = target.size(); i-- > 0 && !following.empty();) {
        const auto group = following.find(keyOf(std::as_const(target)[i]));
        if (group == following.end()) continue;
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(i + 1), group->second.begin(), group->second.end());
        following.erase(group);
    }
    if (!first.empty()) target.insert(target.begin(), first.begin(), first.end());
}

// `item(target, before, after)` revises one record the change touched and someone else changed
// since; `before` is null for a record the change made.
template <class T, class List, class Source, class Item>
void revertItems(List& target, const Source& before, const Source& after, Item item) {
    if (before == after) return;
    if (target == after) {
        target = before;
        return;
    }
    // Where the three hold the same records in the same order (the change and the edits since
    // added, removed and moved none), each is matched at its place and nothing is indexed: a
    // document's copies pay for the records that differ, not for all of them.
    const auto aligned = [&] {
        if (target.size() != after.size() || before.size() != after.size()) return false;
        for (size_t i = 0; i < after.size(); ++i)
            if (!(keyOf(std::as_const(target)[i]) == keyOf(after[i])) || !(keyOf(before[i]) == keyOf(after[i])))
                return false;
        return true;
    };
    if (aligned()) {
        for (size_t i = 0; i < after.size(); ++i) {
            const T& was = after[i];
            if (&before[i] == &was || before[i] == was) continue;
            const T& current = std::as_const(target)[i];
            if (&current == &was || current == was) {
                target[i] = before[i];
                continue;
            }
            T revised = current;
            item(revised, &before[i], was);
            if (!(revised == std::as_const(target)[i])) target[i] = std::move(revised);
        }
        return;
    }
    using Key = std::remove_cvref_t<decltype(keyOf(std::declval<const T&>()))>;
    std::unordered_map<Key, size_t> beforeAt, afterAt;
    for (size_t i = 0; i < before.size(); ++i) beforeAt.emplace(keyOf(before[i]), i);
    for (size_t i = 0; i < after.size(); ++i) afterAt.emplace(keyOf(after[i]), i);
    for (size_t i = target.size(); i-- > 0;) {
        const T& current = std::as_const(target)[i];
        const auto made = afterAt.find(keyOf(current));
        if (made == afterAt.end()) continue;
        const T& was = after[made->second];
        const auto old = beforeAt.find(keyOf(current));
        if (old == beforeAt.end() && current == was) {
            target.erase(target.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (old != beforeAt.end() && before[old->second] == was) continue;
        if (current == was) {
            target[i] = before[old->second];
            continue;
        }
        T revised = current;
        item(revised, old == beforeAt.end() ? nullptr : &before[old->second], was);
        if (!(revised == std::as_const(target)[i])) target[i] = std::move(revised);
    }
    // Kept by the change but gone from the target: someone else removed it since.
    putBack<T>(target, before, [&](const T& record) { return !afterAt.count(keyOf(record)); });
}

// Chord slots by the tick they start at, not their identifiers: a slot written again as it was (an
// edit that changed nothing but drew new identifiers) is still the change's, and one written over
// with another chord or length since is someone else's and stays.
void revertChords(std::vector<ChordSlot>& target, const std::vector<ChordSlot>& before,
                  const std::vector<ChordSlot>& after) {
    const auto same = [](const ChordSlot& x, const ChordSlot& y) {
        return x.lengthTicks == y.lengthTicks && x.chord == y.chord;
    };
    const auto at = [](const std::vector<ChordSlot>& slots, double tick) -> const ChordSlot* {
        for (const ChordSlot& slot : slots)
            if (slot.startTick == tick) return &slot;
        return nullptr;
    };
    for (size_t i = target.size(); i-- > 0;) {
        const ChordSlot& current = target[i];
        const ChordSlot* made = at(after, current.startTick);
        if (!made || !same(current, *made)) continue;
        const ChordSlot* was = at(before, current.startTick);
        if (!was) target.erase(target.begin() + static_cast<std::ptrdiff_t>(i));
        else if (!same(*was, *made)) target[i] = *was;
    }
    // A slot the change removed comes back where nothing holds its tick now.
    for (const ChordSlot& was : before) {
        if (at(after, was.startTick) || at(target, was.startTick)) continue;
        const auto place = std::find_if(target.begin(), target.end(),
                                        [&](const ChordSlot& slot) { return slot.startTick > was.startTick; });
        target.insert(place, was);
    }
}

// Notes and controller events are matched across the whole track: an edit may move one into
// another block (a merge of blocks, say). One the change made goes, even when edited since: it
// exists only through the change. One it changed goes back unless changed again since.
template <class T> using ItemsByID = std::unordered_map<UUID, const T*>;

template <class T> ItemsByID<T> itemsOf(const Track& track, CowList<T> Block::*list) {
    ItemsByID<T> items;
    for (const Block& block : track.blocks)
        for (const T& item : block.*list) items.emplace(item.id, &item);
    return items;
}

// The records of `after` that the change made or changed, each with its value before (null for
// one it made): only these are revised, so a target's record is looked up once.
template <class T> struct Revised {
    const T* before;
    const T* after;
};
template <class T> using RevisedByID = std::unordered_map<UUID, Revised<T>>;

template <class T> RevisedByID<T> revisedOf(const ItemsByID<T>& beforeItems, const ItemsByID<T>& afterItems) {
    RevisedByID<T> revised;
    for (const auto& [id, made] : afterItems) {
        const auto old = beforeItems.find(id);
        if (old == beforeItems.end()) revised.emplace(id, Revised<T>{nullptr, made});
        else if (!(*old->second == *made)) revised.emplace(id, Revised<T>{old->second, made});
    }
    return revised;
}

template <class T> void revertContents(Track& target, const RevisedByID<T>& revised, CowList<T> Block::*list) {
    if (revised.empty()) return;
    for (Block& block : target.blocks) {
        const CowList<T>& items = block.*list;
        size_t first = 0;
        while (first < items.size() && !revised.count(items[first].id)) ++first;
        if (first == items.size()) continue;
        std::vector<T> kept(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
        kept.reserve(items.size());
        for (size_t i = first; i < items.size(); ++i) {
            const T& item = items[i];
            const auto found = revised.find(item.id);
            if (found == revised.end()) {
                kept.push_back(item);
                continue;
            }
            if (!found->second.before) continue;
            kept.push_back(item);
            revertValue(kept.back(), *found->second.before, *found->second.after);
        }
        block.*list = CowList<T>(std::move(kept));
    }
}

Block frameOf(const Block& block) {
    Block frame = block;
    frame.notes.clear();
    frame.ccEvents.clear();
    return frame;
}

// Puts `item` into `block` at `tick` from the track's start, after those that start with it.
template <class T> void insertAt(Block& block, T item, double tick, CowList<T> Block::*list) {
    item.startTick = static_cast<uint32_t>(std::clamp(std::round(tick - block.startTick), 0.0, 4294967295.0));
    // In place once the list is the block's own: records put back one by one copy it once.
    std::vector<T>& items = (block.*list).mutate();
    const auto at = std::upper_bound(items.begin(), items.end(), item.startTick,
                                     [](uint32_t start, const T& other) { return start < other.startTick; });
    items.insert(at, std::move(item));
}

// Where the contents of a block of `before` or `after` are in the target now: the target block
// that holds (by identifier) one of the records it held. Someone else may have merged or split the
// block since, or given its contents a block of its own.
using Homes = std::unordered_map<UUID, UUID>;

// The target block that holds `item` (of `source`) where it stood: at the same tick from the
// track's start. Blocks keep their records in order of their start.
template <class T>
const Block* heldInPlace(const Track& target, const Block& source, const T& item, CowList<T> Block::*list) {
    const double tick = source.startTick + item.startTick;
    for (const Block& block : target.blocks) {
        if (block.startTick > tick) break;
        const double at = tick - block.startTick;
        if (at > 4294967295.0 || at != std::floor(at)) continue;
        const auto start = static_cast<uint32_t>(at);
        const CowList<T>& items = block.*list;
        const auto from = std::lower_bound(items.begin(), items.end(), start,
                                           [](const T& other, uint32_t value) { return other.startTick < value; });
        for (auto it = from; it != items.end() && it->startTick == start; ++it)
            if (it->id == item.id) return &block;
    }
    return nullptr;
}

// Each wanted block's first record, where the target still holds it where it stood: the answer
// without reading the target's other records (most of a large track). Null where any is not found
// so: it may have moved, and the whole target must be read.
std::optional<Homes> homesInPlace(const Track& target, const Track& before, const Track& after,
                                  const std::unordered_set<UUID>& wanted) {
    if (!std::is_sorted(target.blocks.begin(), target.blocks.end(),
                        [](const Block& x, const Block& y) { return x.startTick < y.startTick; }))
        return std::nullopt;
    Homes homes;
    for (const UUID& id : wanted) {
        const Block* first = nullptr;
        for (const Track* track : {&before, &after}) {
            for (const Block& block : track->blocks) {
                if (!(block.id == id)) continue;
                first = !block.notes.empty() ? &block : !block.ccEvents.empty() ? &block : nullptr;
                break;
            }
            if (first) break;
        }
        if (!first) continue;
        const Block* home = !first->notes.empty()
                                ? heldInPlace(target, *first, first->notes.front(), &Block::notes)
                                : heldInPlace(target, *first, first->ccEvents.front(), &Block::ccEvents);
        if (!home) return std::nullopt;
        homes.emplace(id, home->id);
    }
    return homes;
}

// Only for the blocks `wanted` names: the target is read once, and only their records are indexed.
Homes homesOf(const Track& target, const Track& before, const Track& after, const std::unordered_set<UUID>& wanted) {
    if (std::optional<Homes> homes = homesInPlace(target, before, after, wanted)) return std::move(*homes);
    // Each record of a wanted block with its rank: the block's own records in order, `before`'s
    // before `after`'s; the home is where the first of them that the target holds is.
    std::unordered_map<UUID, std::vector<std::pair<UUID, size_t>>> ranks;
    size_t rank = 0;
    for (const Track* track : {&before, &after})
        for (const Block& block : track->blocks) {
            if (!wanted.count(block.id)) continue;
            for (const MIDINote& note : block.notes) ranks[note.id].emplace_back(block.id, rank++);
            for (const MIDICCEvent& event : block.ccEvents) ranks[event.id].emplace_back(block.id, rank++);
        }
    std::unordered_map<UUID, std::pair<size_t, UUID>> first;
    std::unordered_set<UUID> seen;  // a record held twice counts where it is first
    const auto look = [&](const UUID& id, const UUID& home) {
        const auto found = ranks.find(id);
        if (found == ranks.end() || !seen.insert(id).second) return;
        for (const auto& [block, at] : found->second) {
            const auto best = first.find(block);
            if (best == first.end()) first.emplace(block, std::pair{at, home});
            else if (at < best->second.first) best->second = {at, home};
        }
    };
    for (const Block& block : target.blocks) {
        for (const MIDINote& note : block.notes) look(note.id, block.id);
        for (const MIDICCEvent& event : block.ccEvents) look(event.id, block.id);
    }
    Homes homes;
    for (const auto& [block, found] : first) homes.emplace(block, found.second);
    return homes;
}

// What the change removed and nobody brought back returns to the track as it is now: to its own
// block where that block is; else, at the same place, to the block that holds what its block held
// (merged or split since), or to a block of the same voicing that covers it; else to its block put
// back as it was.
template <class T, class Missing>
void restoreContents(Track& target, const Track& before, CowList<T> Block::*list, const Homes& homes, Missing missing) {
    const auto blockAt = [&](const UUID& id) -> Block* {
        for (Block& block : target.blocks)
            if (block.id == id) return &block;
        return nullptr;
    };
    for (const Block& was : before.blocks) {
        if (std::none_of((was.*list).begin(), (was.*list).end(), missing)) continue;
        if (Block* block = blockAt(was.id)) {
            std::vector<T> items = (block->*list).items();
            putBack<T>(items, (was.*list).items(), missing);
            block->*list = CowList<T>(std::move(items));
            continue;
        }
        std::vector<T> returning;
        for (const T& item : was.*list)
            if (missing(item)) returning.push_back(item);
        // Each record to the block that takes it at its place (tick from the track's start).
        const auto fits = [](const Block& block, double tick) {
            return tick >= block.startTick && tick < block.endTick();
        };
        const auto sameVoicing = [&](const Block& block) {
            return block.transpose == was.transpose && block.isMuted == was.isMuted;
        };
        const auto home = homes.find(was.id);
        Block* moved = home == homes.end() ? nullptr : blockAt(home->second);
        std::vector<T> unplaced;
        for (T& item : returning) {
            const double tick = was.startTick + item.startTick;
            Block* into = moved && tick >= moved->startTick ? moved : nullptr;
            if (!into)
                for (Block& block : target.blocks)
                    if (sameVoicing(block) && fits(block, tick)) {
                        into = &block;
                        break;
                    }
            if (!into) {
                unplaced.push_back(std::move(item));
                continue;
            }
            insertAt(*into, std::move(item), tick, list);
        }
        if (unplaced.empty()) continue;
        Block frame = frameOf(was);
        frame.*list = CowList<T>(std::move(unplaced));
        const auto at = std::find_if(target.blocks.begin(), target.blocks.end(),
                                     [&](const Block& block) { return block.startTick > frame.startTick; });
        target.blocks.insert(at, std::move(frame));
    }
}

template <class T> void restoreContents(Track& target, const Track& before, const ItemsByID<T>& afterItems,
                                        CowList<T> Block::*list, const Homes& homes) {
    std::unordered_set<UUID> elsewhere;
    for (const Block& block : target.blocks)
        for (const T& item : block.*list) elsewhere.insert(item.id);
    restoreContents(target, before, list, homes,
                    [&](const T& item) { return !afterItems.count(item.id) && !elsewhere.count(item.id); });
}

// A lane holds one value per tick: a controller value is what the track holds for a controller at
// a tick from its start, whichever event carries it. The change's value at a tick goes back to
// what the tick held before it (nothing, or a value) only where the tick still holds what the
// change left; where someone else wrote or cleared the tick since, theirs stays.
using PointKey = std::pair<uint8_t, double>;
struct Point {
    const Block* block;
    const MIDICCEvent* event;
};

std::map<PointKey, Point> pointsOf(const Track& track) {
    std::map<PointKey, Point> points;
    for (const Block& block : track.blocks)
        for (const MIDICCEvent& event : block.ccEvents)
            points.emplace(PointKey{event.controller, block.startTick + event.startTick}, Point{&block, &event});
    return points;
}

bool sameValue(const MIDICCEvent* a, const MIDICCEvent* b) {
    if (!a || !b) return a == b;
    return a->value == b->value && a->lapIndex == b->lapIndex && a->lapGroupID == b->lapGroupID;
}

// Removes or rewrites in place what must go; returns the identifiers of `before`'s events to put
// back once the blocks are as they were (see `restoreContents`).
// The ticks whose value the change changed: what each held before it and after it.
using ChangedPoints = std::map<PointKey, std::pair<const MIDICCEvent*, const MIDICCEvent*>>;

ChangedPoints changedPoints(const Track& before, const Track& after) {
    const auto was = pointsOf(before);
    const auto made = pointsOf(after);
    ChangedPoints changed;
    for (const auto& [key, point] : was) changed[key].first = point.event;
    for (const auto& [key, point] : made) changed[key].second = point.event;
    std::erase_if(changed, [](const auto& entry) { return sameValue(entry.second.first, entry.second.second); });
    return changed;
}

std::unordered_set<UUID> revertControllerValues(Track& target, const ChangedPoints& changed) {
    std::unordered_set<UUID> restore;
    if (changed.empty()) return restore;
    // Where each changed tick is in the target now, first event of each.
    std::map<PointKey, std::pair<size_t, size_t>> now;
    for (size_t b = 0; b < target.blocks.size(); ++b) {
        const Block& block = std::as_const(target.blocks)[b];
        for (size_t e = 0; e < block.ccEvents.size(); ++e) {
            const MIDICCEvent& event = block.ccEvents[e];
            const PointKey key{event.controller, block.startTick + event.startTick};
            if (changed.count(key)) now.emplace(key, std::pair{b, e});
        }
    }
    std::map<size_t, std::vector<size_t>> removed;
    std::map<std::pair<size_t, size_t>, const MIDICCEvent*> rewritten;
    for (const auto& [key, values] : changed) {
        const auto [old, left] = values;
        const auto at = now.find(key);
        const MIDICCEvent* current = at == now.end()
                                         ? nullptr
                                         : &std::as_const(target.blocks)[at->second.first].ccEvents[at->second.second];
        if (!sameValue(current, left)) continue;
        if (!old) removed[at->second.first].push_back(at->second.second);
        else if (current) rewritten[at->second] = old;
        else restore.insert(old->id);
    }
    for (size_t b = 0; b < target.blocks.size(); ++b) {
        const auto gone = removed.find(b);
        bool any = gone != removed.end();
        for (const auto& entry : rewritten) any = any || entry.first.first == b;
        if (!any) continue;
        std::vector<MIDICCEvent> events = std::as_const(target.blocks)[b].ccEvents.items();
        for (const auto& [place, old] : rewritten) {
            if (place.first != b) continue;
            const uint32_t tick = events[place.second].startTick;
            events[place.second] = *old;
            events[place.second].startTick = tick;
        }
        if (gone != removed.end()) {
            std::vector<bool> drop(events.size());
            for (size_t e : gone->second) drop[e] = true;
            std::vector<MIDICCEvent> kept;
            kept.reserve(events.size());
            for (size_t e = 0; e < events.size(); ++e)
                if (!drop[e]) kept.push_back(std::move(events[e]));
            events = std::move(kept);
        }
        target.blocks[b].ccEvents = CowList<MIDICCEvent>(std::move(events));
    }
    return restore;
}

void revertFrame(Block& target, const Block& before, const Block& after) {
    revertValue(target.startTick, before.startTick, after.startTick);
    revertValue(target.lengthTicks, before.lengthTicks, after.lengthTicks);
    revertValue(target.annotation, before.annotation, after.annotation);
    revertValue(target.name, before.name, after.name);
    revertValue(target.transpose, before.transpose, after.transpose);
    revertValue(target.isMuted, before.isMuted, after.isMuted);
}

// What one change did to one track, worked out once for every copy of the track it is taken out
// of: the copies differ in what others did since, the change is the same in all of them.
struct TrackChange {
    ItemsByID<MIDINote> beforeNotes, afterNotes;
    RevisedByID<MIDINote> revisedNotes;
    std::unordered_map<UUID, size_t> beforeAt, afterAt;  // blocks by identifier
    std::vector<Block> frames;                           // the blocks of `before`, emptied
    ChangedPoints points;
    bool removesNotes = false;  // some note of `before` is in no block of `after`

    TrackChange(const Track& before, const Track& after)
        : beforeNotes(itemsOf(before, &Block::notes)), afterNotes(itemsOf(after, &Block::notes)),
          points(changedPoints(before, after)) {
        for (size_t i = 0; i < before.blocks.size(); ++i) beforeAt.emplace(before.blocks[i].id, i);
        for (size_t i = 0; i < after.blocks.size(); ++i) afterAt.emplace(after.blocks[i].id, i);
        frames.reserve(before.blocks.size());
        for (const Block& block : before.blocks) frames.push_back(frameOf(block));
        for (const auto& [id, note] : beforeNotes) removesNotes = removesNotes || !afterNotes.count(id);
        revisedNotes = revisedOf(beforeNotes, afterNotes);
    }
};

// The change's records of a block of `before` go where its contents went only when the target
// lost that block and the change kept it: one the change removed comes back as a frame first.
std::unordered_set<UUID> blocksNeedingHomes(const Track& target, const Track& before, const TrackChange& change) {
    std::unordered_set<UUID> held, needing;
    for (const Block& block : target.blocks) held.insert(block.id);
    for (const Block& block : before.blocks)
        if ((!block.notes.empty() || !block.ccEvents.empty()) && !held.count(block.id) &&
            change.afterAt.count(block.id))
            needing.insert(block.id);
    return needing;
}

void revertBlocks(Track& target, const Track& before, const Track& after, const TrackChange& change) {
    const std::unordered_set<UUID> needing = blocksNeedingHomes(target, before, change);
    const Homes homes = needing.empty() ? Homes{} : homesOf(target, before, after, needing);
    const auto empty = [](const Block& block) { return block.notes.empty() && block.ccEvents.empty(); };
    std::unordered_set<UUID> emptyAlready;
    for (const Block& block : target.blocks)
        if (empty(block)) emptyAlready.insert(block.id);
    revertContents(target, change.revisedNotes, &Block::notes);
    const std::unordered_set<UUID> returning = revertControllerValues(target, change.points);
    const auto& beforeAt = change.beforeAt;
    const auto& afterAt = change.afterAt;
    for (size_t i = target.blocks.size(); i-- > 0;) {
        Block& block = target.blocks[i];
        const auto made = afterAt.find(block.id);
        if (made == afterAt.end()) continue;
        const Block& was = after.blocks[made->second];
        const auto old = beforeAt.find(block.id);
        if (old != beforeAt.end()) revertFrame(block, before.blocks[old->second], was);
    }
    // A block the change removed comes back empty; its contents follow by identifier.
    putBack<Block>(target.blocks, change.frames, [&](const Block& block) { return !afterAt.count(block.id); });
    if (change.removesNotes) restoreContents(target, before, change.afterNotes, &Block::notes, homes);
    if (!returning.empty())
        restoreContents(target, before, &Block::ccEvents, homes,
                        [&](const MIDICCEvent& event) { return returning.count(event.id) != 0; });
    // A block the take-back left holding nothing goes, whoever made it or moved its contents
    // there: the change's own, one someone else's edit of the change's records made, one put back
    // whose records are elsewhere now.
    std::erase_if(target.blocks, [&](const Block& block) { return empty(block) && !emptyAlready.count(block.id); });
}

Track withoutContents(const Track& track) {
    Track shell = track;
    shell.blocks.clear();
    shell.versions.clear();
    return shell;
}

// The changes of the tracks a change touched, each worked out at its first use; they hold on to the
// change's own tracks, which outlive them.
using TrackChanges = std::unordered_map<const Track*, TrackChange>;
void revertDocument(Arrangement& document, const Arrangement& before, const Arrangement& after, TrackChanges& changes);

void revertTrack(Track& target, const Track* before, const Track& after, TrackChanges& changes) {
    const Track made = withoutContents(after);
    const Track& base = before ? *before : made;
    if (!(base.blocks == after.blocks)) {
        if (before) {
            const auto known = changes.try_emplace(&after, base, after).first;
            revertBlocks(target, base, after, known->second);
        } else {
            revertBlocks(target, base, after, TrackChange(base, after));
        }
    }
    revertItems<TrackVersion>(target.versions, base.versions, after.versions, Whole{});
    // The track's own settings, as one: the change never edits them beside its contents.
    const Track was = withoutContents(base);
    if (!(was == made) && withoutContents(target) == made) {
        std::vector<Block> blocks = std::move(target.blocks);
        std::vector<TrackVersion> versions = std::move(target.versions);
        target = was;
        target.blocks = std::move(blocks);
        target.versions = std::move(versions);
    }
}

// The tracks and blocks the change made (by identifier), and which of them `document` still holds
// once the change is taken back out of it.
struct Made {
    std::unordered_set<UUID> tracks, blocks;
    bool empty() const { return tracks.empty() && blocks.empty(); }
};

std::vector<const Track*> differingTracks(const Arrangement& document, const Arrangement& other);

// Only the tracks that differ are read: one the two hold alike made nothing.
Made madeBy(const Arrangement& before, const Arrangement& after) {
    std::unordered_set<UUID> oldTracks, oldBlocks;
    for (const Track* track : differingTracks(before, after)) {
        oldTracks.insert(track->id);
        for (const Block& block : track->blocks) oldBlocks.insert(block.id);
    }
    Made made;
    for (const Track* track : differingTracks(after, before)) {
        if (!oldTracks.count(track->id)) made.tracks.insert(track->id);
        for (const Block& block : track->blocks)
            if (!oldBlocks.count(block.id)) made.blocks.insert(block.id);
    }
    return made;
}

// Only tracks: a block the change made goes wherever the take-back leaves it empty.
void collectHeld(const Arrangement& document, const Made& made, Made& held) {
    for (const Track& track : document.tracks)
        if (made.tracks.count(track.id)) held.tracks.insert(track.id);
}

// `before` with the kept tracks and blocks as the change made them, emptied: taking the change
// back against it leaves them in place and takes out only what the change put in them.
Arrangement keeping(const Arrangement& before, const Arrangement& after, const Made& kept) {
    Arrangement base = before;
    const auto frameKept = [&](Track& track) {
        for (Block& block : track.blocks)
            if (kept.blocks.count(block.id)) block = frameOf(block);
    };
    for (size_t i = 0; i < base.tracks.size(); ++i) {
        const Track& track = std::as_const(base.tracks)[i];
        for (const Track& made : after.tracks) {
            if (!(made.id == track.id)) continue;
            const auto isKept = [&](const Block& block) { return kept.blocks.count(block.id) != 0; };
            if (std::none_of(made.blocks.begin(), made.blocks.end(), isKept)) break;
            Track& into = base.tracks[i];
            putBack<Block>(into.blocks, made.blocks, isKept);
            frameKept(into);
            break;
        }
    }
    putBack<Track>(base.tracks, after.tracks, [&](const Track& track) { return kept.tracks.count(track.id) != 0; });
    std::unordered_set<std::string> keptIDs;
    for (size_t i = 0; i < base.tracks.size(); ++i) {
        if (!kept.tracks.count(std::as_const(base.tracks)[i].id)) continue;
        Track& shell = base.tracks[i];
        std::vector<Block> blocks = std::move(shell.blocks);
        shell = withoutContents(shell);
        for (Block& block : blocks)
            if (kept.blocks.count(block.id)) shell.blocks.push_back(frameOf(block));
        keptIDs.insert(shell.id.string());
    }
    putBack<std::string>(base.trackOrder, after.trackOrder,
                         [&](const std::string& id) { return keptIDs.count(id) != 0; });
    return base;
}

}  // namespace arrangement_revert_detail

std::set<UUID> tracksKept(const std::vector<Arrangement*>& documents, const Arrangement& before,
                          const Arrangement& after, const std::set<const Arrangement*>& undone) {
    using namespace arrangement_revert_detail;
    std::set<UUID> kept;
    if (before == after) return kept;
    const Made made = madeBy(before, after);
    if (made.tracks.empty()) return kept;
    // Each copy taken back on its own: what survives in any applied one was changed since by
    // someone else. Saved versions stand outside history: a version saved of a track the change
    // made keeps it no more than an undone edit does.
    Made held;
    TrackChanges changes;
    for (const Arrangement* document : documents) {
        if (undone.count(document)) continue;
        Arrangement trial = *document;
        for (size_t i = 0; i < trial.tracks.size(); ++i) {
            const Track& track = std::as_const(trial.tracks)[i];
            if (!made.tracks.count(track.id)) continue;
            for (const Track& left : after.tracks)
                if (left.id == track.id && !(left.versions == track.versions)) trial.tracks[i].versions = left.versions;
        }
        revertDocument(trial, before, after, changes);
        collectHeld(trial, made, held);
    }
    kept.insert(held.tracks.begin(), held.tracks.end());
    return kept;
}

void revertChange(const std::vector<Arrangement*>& documents, const Arrangement& before, const Arrangement& after,
                  const std::set<UUID>& keptTracks) {
    using namespace arrangement_revert_detail;
    if (before == after) return;
    const Made made = madeBy(before, after);
    if (made.empty()) {
        TrackChanges changes;
        for (Arrangement* document : documents) revertDocument(*document, before, after, changes);
        return;
    }
    Made kept;
    for (const UUID& id : keptTracks)
        if (made.tracks.count(id)) kept.tracks.insert(id);
    // What no applied copy keeps goes from all of them, an undone edit of it or a saved version
    // of it notwithstanding.
    const auto dropUnkept = [&](Arrangement& document) {
        std::unordered_set<std::string> gone;
        for (const Track& track : document.tracks)
            if (made.tracks.count(track.id) && !kept.tracks.count(track.id)) gone.insert(track.id.string());
        if (gone.empty()) return;
        erase_if(document.tracks, [&](const Track& track) { return gone.count(track.id.string()) != 0; });
        std::erase_if(document.trackOrder, [&](const std::string& id) { return gone.count(id) != 0; });
    };
    const Arrangement base = kept.empty() ? before : keeping(before, after, kept);
    TrackChanges changes;
    for (Arrangement* document : documents) {
        revertDocument(*document, base, after, changes);
        dropUnkept(*document);
    }
}

void WrittenElements::add(const WrittenElements& other) {
    notes.insert(other.notes.begin(), other.notes.end());
    points.insert(other.points.begin(), other.points.end());
    chordStarts.insert(other.chordStarts.begin(), other.chordStarts.end());
    blockProperties.insert(other.blockProperties.begin(), other.blockProperties.end());
}

void WrittenElements::addBlockProperties(const Block& was, const Block& now, bool withPlace) {
    const auto mark = [&](BlockProperty property, bool same) {
        if (!same) blockProperties.insert({now.id, property});
    };
    if (withPlace) {
        mark(BlockProperty::start, was.startTick == now.startTick);
        mark(BlockProperty::length, was.lengthTicks == now.lengthTicks);
    }
    mark(BlockProperty::name, was.name == now.name);
    mark(BlockProperty::transpose, was.transpose == now.transpose);
    mark(BlockProperty::muted, was.isMuted == now.isMuted);
    mark(BlockProperty::annotation, was.annotation == now.annotation);
}

void WrittenElements::remove(const WrittenElements& other) {
    for (const UUID& id : other.notes) notes.erase(id);
    for (const auto& point : other.points) points.erase(point);
    for (const double start : other.chordStarts) chordStarts.erase(start);
    for (const auto& property : other.blockProperties) blockProperties.erase(property);
}

WrittenElements WrittenElements::common(const WrittenElements& other) const {
    const auto both = [](const auto& mine, const auto& theirs, auto& into) {
        for (const auto& element : mine)
            if (theirs.count(element)) into.insert(element);
    };
    WrittenElements common;
    both(notes, other.notes, common.notes);
    both(points, other.points, common.points);
    both(chordStarts, other.chordStarts, common.chordStarts);
    both(blockProperties, other.blockProperties, common.blockProperties);
    return common;
}

namespace arrangement_revert_detail {

// The tracks of `document` that differ from the track of the same identifier in `other` (or that
// it lacks): a track no edit touched is still shared between the copies, and holds nothing written.
// Each track is first looked for at its own place, where an edit that did not add, remove or move
// tracks left it: a step pays for the tracks it touched, not for every track of the project.
std::vector<const Track*> differingTracks(const Arrangement& document, const Arrangement& other) {
    std::unordered_map<UUID, const Track*> others;
    const auto counterpart = [&](size_t at, const UUID& id) { return findAtPlace(other.tracks, at, id, others); };
    std::vector<const Track*> differing;
    for (size_t i = 0; i < document.tracks.size(); ++i) {
        const Track& track = document.tracks[i];
        const Track* same = counterpart(i, track.id);
        if (!same || !(&track == same || track == *same)) differing.push_back(&track);
    }
    return differing;
}

// An order of identifiers that is cheap to ask, for matching two lists by identifier; not the
// order `UUID` compares in.
bool idBefore(const UUID& x, const UUID& y) {
    uint64_t a[2], b[2];
    std::memcpy(a, x.bytes().data(), sizeof a);
    std::memcpy(b, y.bytes().data(), sizeof b);
    return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
}

// A note where it stands: its track and its place from the track's start, whatever block holds it.
struct NotePlace {
    UUID track;
    double tick;
    const MIDINote* note;
};

bool sameNote(const NotePlace& x, const NotePlace& y) {
    if (!(x.track == y.track) || x.tick != y.tick) return false;
    if (x.note->startTick == y.note->startTick) return *x.note == *y.note;  // in a block at the same place
    MIDINote moved = *x.note;
    moved.startTick = y.note->startTick;
    return moved == *y.note;
}

// Puts `item`, at `tick` from the track's start, into the block it came from where the track holds
// that, else into one of the same voicing that covers its tick, else into its block as it was,
// holding only what is put back.
template <class T> void placeBack(Track& track, const Block& from, T item, double tick, CowList<T> Block::*list) {
    Block* into = nullptr;
    for (Block& block : track.blocks)
        if (block.id == from.id) into = &block;
    if (!into)
        for (Block& block : track.blocks)
            if (tick >= block.startTick && tick < block.endTick() && block.transpose == from.transpose &&
                block.isMuted == from.isMuted) {
                into = &block;
                break;
            }
    if (!into) {
        Block frame = frameOf(from);
        const auto at = std::find_if(track.blocks.begin(), track.blocks.end(),
                                     [&](const Block& block) { return block.startTick > frame.startTick; });
        into = &*track.blocks.insert(at, std::move(frame));
    }
    insertAt(*into, std::move(item), tick, list);
}

// Whether `other` holds `block` (at `at` or elsewhere) with the same identifier, place and list:
// what lies in it stands where it stood on both sides, and no edit between them wrote it. Blocks
// that an edit left alone are most of a track, so they are passed over whole.
template <class T> bool heldAsIs(const Block& block, size_t at, const Track* other, CowList<T> Block::*list) {
    if (!other) return false;
    const auto same = [&](const Block& candidate) {
        return candidate.startTick == block.startTick && candidate.*list == block.*list;
    };
    if (at < other->blocks.size() && other->blocks[at].id == block.id) return same(other->blocks[at]);
    for (const Block& candidate : other->blocks)
        if (candidate.id == block.id) return same(candidate);
    return false;
}

using BlockProperty = WrittenElements::BlockProperty;

void copyProperty(Block& into, const Block& from, BlockProperty property) {
    switch (property) {
        case BlockProperty::start: into.startTick = from.startTick; break;
        case BlockProperty::length: into.lengthTicks = from.lengthTicks; break;
        case BlockProperty::name: into.name = from.name; break;
        case BlockProperty::transpose: into.transpose = from.transpose; break;
        case BlockProperty::muted: into.isMuted = from.isMuted; break;
        case BlockProperty::annotation: into.annotation = from.annotation; break;
    }
}

}  // namespace arrangement_revert_detail

WrittenElements writtenElements(const Arrangement& before, const Arrangement& after, bool notesOfTracksThatCameOrWent) {
    using namespace arrangement_revert_detail;
    using Key = std::tuple<UUID, uint8_t, double>;
    WrittenElements written;
    const std::vector<const Track*> tracksWas = differingTracks(before, after);
    const std::vector<const Track*> tracksNow = differingTracks(after, before);
    std::unordered_map<UUID, const Track*> trackWas, trackNow;
    for (const Track* track : tracksWas) trackWas.emplace(track->id, track);
    for (const Track* track : tracksNow) trackNow.emplace(track->id, track);
    const auto counterpart = [](const std::unordered_map<UUID, const Track*>& others, const UUID& id) {
        const auto found = others.find(id);
        return found == others.end() ? nullptr : found->second;
    };
    const auto notesOf = [&](const std::vector<const Track*>& tracks,
                             const std::unordered_map<UUID, const Track*>& others) {
        std::vector<NotePlace> notes;
        for (const Track* track : tracks) {
            // A track that differs and is on both sides differs on the other side too.
            const Track* other = counterpart(others, track->id);
            if (!notesOfTracksThatCameOrWent && !other) continue;
            for (size_t b = 0; b < track->blocks.size(); ++b) {
                const Block& block = track->blocks[b];
                if (heldAsIs(block, b, other, &Block::notes)) continue;
                for (const MIDINote& note : block.notes)
                    notes.push_back(NotePlace{track->id, block.startTick + note.startTick, &note});
            }
        }
        return notes;
    };
    // By identifier, the first of each where one is held twice.
    const auto byID = [](std::vector<NotePlace>& notes) {
        std::stable_sort(notes.begin(), notes.end(),
                         [](const NotePlace& x, const NotePlace& y) { return idBefore(x.note->id, y.note->id); });
        notes.erase(std::unique(notes.begin(), notes.end(),
                                [](const NotePlace& x, const NotePlace& y) { return x.note->id == y.note->id; }),
                    notes.end());
    };
    std::vector<NotePlace> notesWas = notesOf(tracksWas, trackNow);
    std::vector<NotePlace> notesNow = notesOf(tracksNow, trackWas);
    // A block laid again holds its notes in the order the old one did, but for those an edit
    // moved: those are matched where they stand, the rest by identifier, so that an edit of one
    // note of a large block sorts what it moved, not the block.
    std::vector<NotePlace> restWas, restNow;
    constexpr size_t reach = 16;  // how far past a difference the two orders are looked for again
    size_t i = 0, j = 0;
    while (i < notesWas.size() && j < notesNow.size()) {
        if (notesWas[i].note->id == notesNow[j].note->id) {
            if (!sameNote(notesWas[i], notesNow[j])) written.notes.insert(notesWas[i].note->id);
            ++i;
            ++j;
            continue;
        }
        // The nearest pair of places past which both orders go on alike; none near: the rest
        // goes by identifier.
        std::optional<std::pair<size_t, size_t>> again;
        for (size_t skip = 1; skip <= 2 * reach && !again; ++skip)
            for (size_t skipWas = 0; skipWas <= skip && !again; ++skipWas) {
                const size_t x = i + skipWas, y = j + skip - skipWas;
                if (x < notesWas.size() && y < notesNow.size() && notesWas[x].note->id == notesNow[y].note->id)
                    again.emplace(x, y);
            }
        const size_t toWas = again ? again->first : notesWas.size();
        const size_t toNow = again ? again->second : notesNow.size();
        restWas.insert(restWas.end(), notesWas.begin() + static_cast<std::ptrdiff_t>(i),
                       notesWas.begin() + static_cast<std::ptrdiff_t>(toWas));
        restNow.insert(restNow.end(), notesNow.begin() + static_cast<std::ptrdiff_t>(j),
                       notesNow.begin() + static_cast<std::ptrdiff_t>(toNow));
        i = toWas;
        j = toNow;
    }
    restWas.insert(restWas.end(), notesWas.begin() + static_cast<std::ptrdiff_t>(i), notesWas.end());
    restNow.insert(restNow.end(), notesNow.begin() + static_cast<std::ptrdiff_t>(j), notesNow.end());
    byID(restWas);
    byID(restNow);
    for (i = 0, j = 0; i < restWas.size() || j < restNow.size();) {
        const bool was = j == restNow.size() ||
                         (i < restWas.size() && idBefore(restWas[i].note->id, restNow[j].note->id));
        const bool now = !was && (i == restWas.size() || idBefore(restNow[j].note->id, restWas[i].note->id));
        if (was) {
            written.notes.insert(restWas[i++].note->id);
        } else if (now) {
            written.notes.insert(restNow[j++].note->id);
        } else {
            if (!sameNote(restWas[i], restNow[j])) written.notes.insert(restWas[i].note->id);
            ++i;
            ++j;
        }
    }

    const auto pointsOf = [&](const std::vector<const Track*>& tracks,
                              const std::unordered_map<UUID, const Track*>& others) {
        std::map<Key, const MIDICCEvent*> points;
        for (const Track* track : tracks) {
            const Track* other = counterpart(others, track->id);
            for (size_t b = 0; b < track->blocks.size(); ++b) {
                const Block& block = track->blocks[b];
                if (heldAsIs(block, b, other, &Block::ccEvents)) continue;
                for (const MIDICCEvent& event : block.ccEvents)
                    points.emplace(Key{track->id, event.controller, block.startTick + event.startTick}, &event);
            }
        }
        return points;
    };
    const auto was = pointsOf(tracksWas, trackNow);
    const auto now = pointsOf(tracksNow, trackWas);
    const auto differ = [](const MIDICCEvent* x, const MIDICCEvent* y) {
        return !x || !y || !(x->id == y->id) || !sameValue(x, y);
    };
    for (const auto& [key, event] : was) {
        const auto other = now.find(key);
        if (differ(event, other == now.end() ? nullptr : other->second)) written.points.insert(key);
    }
    for (const auto& [key, event] : now)
        if (!was.count(key)) written.points.insert(key);

    std::map<double, const ChordSlot*> slotsWas, slotsNow;
    for (const ChordSlot& slot : before.chords) slotsWas.emplace(slot.startTick, &slot);
    for (const ChordSlot& slot : after.chords) slotsNow.emplace(slot.startTick, &slot);
    for (const auto& [start, slot] : slotsWas) {
        const auto other = slotsNow.find(start);
        if (other == slotsNow.end() || !(*other->second == *slot)) written.chordStarts.insert(start);
    }
    for (const auto& [start, slot] : slotsNow)
        if (!slotsWas.count(start)) written.chordStarts.insert(start);

    // A block's properties where it is on both sides; one that came or went is told by its contents.
    std::unordered_map<UUID, const Block*> blocksWas;
    for (const Track* track : tracksWas)
        for (const Block& block : track->blocks) blocksWas.emplace(block.id, &block);
    for (const Track* track : tracksNow)
        for (const Block& block : track->blocks) {
            const auto found = blocksWas.find(block.id);
            if (found == blocksWas.end()) continue;
            written.addBlockProperties(*found->second, block);
        }
    return written;
}

std::set<UUID> notesMade(const Arrangement& before, const Arrangement& after) {
    using namespace arrangement_revert_detail;
    std::unordered_set<UUID> had;
    for (const Track* track : differingTracks(before, after))
        for (const Block& block : track->blocks)
            for (const MIDINote& note : block.notes) had.insert(note.id);
    std::set<UUID> made;
    for (const Track* track : differingTracks(after, before))
        for (const Block& block : track->blocks)
            for (const MIDINote& note : block.notes)
                if (!had.count(note.id)) made.insert(note.id);
    return made;
}

std::set<UUID> blocksMade(const Arrangement& before, const Arrangement& after) {
    using namespace arrangement_revert_detail;
    std::unordered_set<UUID> had;
    for (const Track* track : differingTracks(before, after))
        for (const Block& block : track->blocks) had.insert(block.id);
    std::set<UUID> made;
    for (const Track* track : differingTracks(after, before))
        for (const Block& block : track->blocks)
            if (!had.count(block.id)) made.insert(block.id);
    return made;
}

void keepElements(Arrangement& revised, const Arrangement& original, const WrittenElements& kept) {
    using namespace arrangement_revert_detail;
    if (kept.empty()) return;
    if (!kept.chordStarts.empty()) {
        std::erase_if(revised.chords,
                      [&](const ChordSlot& slot) { return kept.chordStarts.count(slot.startTick) != 0; });
        for (const ChordSlot& slot : original.chords) {
            if (!kept.chordStarts.count(slot.startTick)) continue;
            const auto place = std::find_if(revised.chords.begin(), revised.chords.end(),
                                            [&](const ChordSlot& other) { return other.startTick > slot.startTick; });
            revised.chords.insert(place, slot);
        }
    }
    const auto trackAt = [&](const UUID& id) -> std::optional<size_t> {
        for (size_t t = 0; t < revised.tracks.size(); ++t)
            if (std::as_const(revised.tracks)[t].id == id) return t;
        return std::nullopt;
    };
    // Out of wherever the take-back left them, then back as `original` has them: only in the tracks
    // the take-back changed, as one it left alone holds its notes as `original` does.
    // A block whose property is kept stands where `original` has it, also one the take-back
    // emptied and removed: the property is its writer's, as a note it edited is. It holds what
    // is kept of its contents.
    for (const auto& [blockID, property] : kept.blockProperties) {
        bool held = false;
        for (size_t t = 0; t < revised.tracks.size() && !held; ++t)
            for (const Block& block : std::as_const(revised.tracks)[t].blocks) held = held || block.id == blockID;
        if (held) continue;
        for (const Track& source : original.tracks)
            for (const Block& block : source.blocks) {
                if (!(block.id == blockID)) continue;
                const std::optional<size_t> into = trackAt(source.id);
                if (!into) continue;
                Block frame = frameOf(block);
                auto& blocks = revised.tracks[*into].blocks;
                const auto at = std::find_if(blocks.begin(), blocks.end(),
                                             [&](const Block& other) { return other.startTick > frame.startTick; });
                blocks.insert(at, std::move(frame));
            }
    }
    if (!kept.notes.empty()) {
        const std::unordered_set<UUID> keptNotes(kept.notes.begin(), kept.notes.end());
        // A few notes among a large track's: most are told apart by a bit of their identifier,
        // without a lookup.
        std::bitset<4096> maybe;
        const auto bitOf = [](const UUID& id) {
            uint64_t word = 0;
            std::memcpy(&word, id.bytes().data(), sizeof word);
            return static_cast<size_t>((word ^ (word >> 29)) % 4096);
        };
        for (const UUID& id : kept.notes) maybe.set(bitOf(id));
        const auto held = [&](const MIDINote& note) {
            return maybe.test(bitOf(note.id)) && keptNotes.count(note.id) != 0;
        };
        std::unordered_set<UUID> changedTracks;
        for (const Track* track : differingTracks(revised, original)) changedTracks.insert(track->id);
        for (const Track* track : differingTracks(original, revised)) changedTracks.insert(track->id);
        // Found first, changed after: a change makes the track list its copy's own.
        std::vector<std::pair<size_t, size_t>> holding;
        for (size_t t = 0; t < revised.tracks.size(); ++t) {
            const Track& track = std::as_const(revised.tracks)[t];
            if (!changedTracks.count(track.id)) continue;
            for (size_t b = 0; b < track.blocks.size(); ++b)
                if (std::any_of(track.blocks[b].notes.begin(), track.blocks[b].notes.end(), held))
                    holding.emplace_back(t, b);
        }
        for (const auto& [t, b] : holding) {
            Block& block = revised.tracks[t].blocks[b];
            std::vector<MIDINote> left = block.notes.items();
            std::erase_if(left, held);
            block.notes = CowList<MIDINote>(std::move(left));
        }
        for (const Track& source : original.tracks) {
            if (!changedTracks.count(source.id)) continue;
            const std::optional<size_t> into = trackAt(source.id);
            if (!into) continue;
            for (const Block& from : source.blocks)
                for (const MIDINote& note : from.notes)
                    if (held(note))
                        placeBack(revised.tracks[*into], from, note, from.startTick + note.startTick, &Block::notes);
        }
    }
    for (size_t t = 0; t < revised.tracks.size() && !kept.points.empty(); ++t) {
        const UUID trackID = std::as_const(revised.tracks)[t].id;
        const auto first = kept.points.lower_bound({trackID, 0, -1e300});
        if (first == kept.points.end() || !(std::get<0>(*first) == trackID)) continue;
        const auto keeps = [&](uint8_t controller, double tick) {
            return kept.points.count({trackID, controller, tick}) != 0;
        };
        Track& track = revised.tracks[t];
        for (Block& block : track.blocks) {
            const auto held = [&](const MIDICCEvent& event) {
                return keeps(event.controller, block.startTick + event.startTick);
            };
            if (std::none_of(block.ccEvents.begin(), block.ccEvents.end(), held)) continue;
            std::vector<MIDICCEvent> events = block.ccEvents.items();
            std::erase_if(events, held);
            block.ccEvents = CowList<MIDICCEvent>(std::move(events));
        }
        const Track* source = nullptr;
        for (const Track& other : original.tracks)
            if (other.id == trackID) source = &other;
        if (!source) continue;
        for (const Block& from : source->blocks)
            for (const MIDICCEvent& event : from.ccEvents) {
                const double tick = from.startTick + event.startTick;
                if (keeps(event.controller, tick)) placeBack(track, from, event, tick, &Block::ccEvents);
            }
    }
    for (const auto& [blockID, property] : kept.blockProperties) {
        const Block* from = nullptr;
        for (const Track& track : original.tracks)
            for (const Block& block : track.blocks)
                if (block.id == blockID) from = &block;
        if (!from) continue;
        std::optional<std::pair<size_t, size_t>> at;
        for (size_t t = 0; t < revised.tracks.size() && !at; ++t) {
            const Track& track = std::as_const(revised.tracks)[t];
            for (size_t b = 0; b < track.blocks.size(); ++b)
                if (track.blocks[b].id == blockID) at.emplace(t, b);
        }
        if (at) copyProperty(revised.tracks[at->first].blocks[at->second], *from, property);
    }
}

namespace arrangement_revert_detail {

void revertDocument(Arrangement& document, const Arrangement& before, const Arrangement& after, TrackChanges& changes) {
    if (before == after) return;
    const UUID token = document.worldToken();
    if (document == after) {
        document = before;
        document.restampWorld(token);
        return;
    }
    Arrangement& d = document;
    const Arrangement& b = before;
    const Arrangement& a = after;
    revertItems<Track>(d.tracks, b.tracks, a.tracks, [&](Track& target, const Track* was, const Track& made) {
        revertTrack(target, was, made, changes);
    });
    revertItems<std::string>(d.trackOrder, b.trackOrder, a.trackOrder, Whole{});
    if (!(b.chords == a.chords)) revertChords(d.chords, b.chords, a.chords);
    revertValue(d.id, b.id, a.id);
    revertValue(d.name, b.name, a.name);
    revertValue(d.mode, b.mode, a.mode);
    revertValue(d.timeSignatures, b.timeSignatures, a.timeSignatures);
    revertValue(d.frameRate, b.frameRate, a.frameRate);
    revertValue(d.tempos, b.tempos, a.tempos);
    revertValue(d.keys, b.keys, a.keys);
    revertValue(d.audioTracks, b.audioTracks, a.audioTracks);
    revertValue(d.automation, b.automation, a.automation);
    revertValue(d.sections, b.sections, a.sections);
    revertValue(d.markers, b.markers, a.markers);
    revertValue(d.masterEffects, b.masterEffects, a.masterEffects);
    revertValue(d.embeddedSounds, b.embeddedSounds, a.embeddedSounds);
    revertValue(d.usedUserSounds, b.usedUserSounds, a.usedUserSounds);
    revertValue(d.creativeBrief, b.creativeBrief, a.creativeBrief);
    revertValue(d.buses, b.buses, a.buses);
    revertValue(d.masterVolumeDb, b.masterVolumeDb, a.masterVolumeDb);
    revertValue(d.masterMuted, b.masterMuted, a.masterMuted);
    revertValue(d.masterRowHeight, b.masterRowHeight, a.masterRowHeight);
    revertValue(d.chordProgram, b.chordProgram, a.chordProgram);
    revertValue(d.chordVoiceTrackID, b.chordVoiceTrackID, a.chordVoiceTrackID);
    revertValue(d.loopEnabled, b.loopEnabled, a.loopEnabled);
    revertValue(d.loopStartBar, b.loopStartBar, a.loopStartBar);
    revertValue(d.loopEndBar, b.loopEndBar, a.loopEndBar);
    revertValue(d.modifiedAt, b.modifiedAt, a.modifiedAt);
}

}  // namespace arrangement_revert_detail

void revertChange(Arrangement& document, const Arrangement& before, const Arrangement& after) {
    arrangement_revert_detail::TrackChanges changes;
    arrangement_revert_detail::revertDocument(document, before, after, changes);
}

namespace arrangement_revert_detail {

// A track's notes and controller events by identifier, each placed from the track's start with
// what its block gives it (voicing, name). Not its annotation: that is read off the notes, and a
// merge gives the notes of all its blocks the annotation of one. Read in place, never copied.
template <class T> struct Placed {
    double at;
    const Block* block;
    const T* item;
};
struct Material {
    std::vector<Placed<MIDINote>> notes;
    std::vector<Placed<MIDICCEvent>> events;
};

// What a block gives the records in it, whatever its identifier and extent.
bool sameBearing(const Block& x, const Block& y) {
    return x.name == y.name && x.transpose == y.transpose && x.isMuted == y.isMuted;
}

Material materialOf(const Track& track) {
    Material material;
    for (const Block& block : track.blocks) {
        for (const MIDINote& note : block.notes)
            material.notes.push_back({block.startTick + note.startTick, &block, &note});
        for (const MIDICCEvent& event : block.ccEvents)
            material.events.push_back({block.startTick + event.startTick, &block, &event});
    }
    std::sort(material.notes.begin(), material.notes.end(),
              [](const auto& x, const auto& y) { return x.item->id < y.item->id; });
    // A controller value by its tick, whichever event carries it.
    std::stable_sort(material.events.begin(), material.events.end(), [](const auto& x, const auto& y) {
        return std::pair(x.item->controller, x.at) < std::pair(y.item->controller, y.at);
    });
    return material;
}

bool sameMaterial(const Material& a, const Material& b) {
    if (a.notes.size() != b.notes.size() || a.events.size() != b.events.size()) return false;
    for (size_t i = 0; i < a.notes.size(); ++i) {
        const auto& [at, block, note] = a.notes[i];
        const auto& other = b.notes[i];
        if (at != other.at || !sameBearing(*block, *other.block)) return false;
        MIDINote moved = *note;
        moved.startTick = other.item->startTick;
        if (!(moved == *other.item)) return false;
    }
    for (size_t i = 0; i < a.events.size(); ++i) {
        const auto& [at, block, event] = a.events[i];
        const auto& other = b.events[i];
        if (at != other.at || !sameBearing(*block, *other.block) || event->controller != other.item->controller ||
            !sameValue(event, other.item))
            return false;
    }
    return true;
}

bool sameChords(const Arrangement& a, const Arrangement& b) {
    if (a.chords.size() != b.chords.size()) return false;
    for (size_t i = 0; i < a.chords.size(); ++i) {
        if (a.chords[i] == b.chords[i]) continue;
        ChordSlot slot = b.chords[i];
        slot.id = a.chords[i].id;
        if (!(a.chords[i] == slot)) return false;
    }
    return true;
}

}  // namespace arrangement_revert_detail

bool sameMaterial(const Arrangement& a, const Arrangement& b) {
    using namespace arrangement_revert_detail;
    if (sameContent(a, b)) return true;
    // Weighed as `sameContent` weighs them but for the blocks, and only the tracks that differ
    // laid out note by note: a step that touched one track pays for that one.
    if (a.tracks.size() != b.tracks.size() || !a.sameOutsideTracksAndChords(b) || !sameChords(a, b)) return false;
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        const Track& mine = a.tracks[i];
        const Track& other = b.tracks[i];
        if (&mine == &other || mine == other) continue;
        if (!sameMaterial(materialOf(mine), materialOf(other))) return false;
        Track x = mine, y = other;
        x.blocks.clear();
        y.blocks.clear();
        if (!(x == y)) return false;
    }
    return true;
}

namespace {

// One track against another where they differ: the same but for identifiers drawn afresh for a
// block laid again or a controller event written again where it was. Notes keep theirs: an edit by
// identifier names them.
bool sameTrackContent(const Track& mine, const Track& other) {
    if (mine.blocks.size() != other.blocks.size()) return false;
    Track theirs = other;
    for (size_t j = 0; j < mine.blocks.size(); ++j) {
        Block& block = theirs.blocks[j];
        block.id = mine.blocks[j].id;
        const CowList<MIDICCEvent>& events = mine.blocks[j].ccEvents;
        if (events.size() != block.ccEvents.size()) return false;
        bool drawn = false;
        for (size_t k = 0; k < events.size() && !drawn; ++k) drawn = !(events[k].id == block.ccEvents[k].id);
        if (!drawn) continue;
        std::vector<MIDICCEvent> same = block.ccEvents.items();
        for (size_t k = 0; k < events.size(); ++k) same[k].id = events[k].id;
        block.ccEvents = CowList<MIDICCEvent>(std::move(same));
    }
    return mine == theirs;
}

}  // namespace

bool sameContent(const Arrangement& a, const Arrangement& b) {
    // What a user hears and sees, not the stamp nor the identifiers an edit draws afresh for the
    // same thing. The cheap part first; tracks one at a time, and only a differing one is copied,
    // so that an edit of a large project pays for the track it touched.
    if (!a.sameOutsideTracksAndChords(b)) return false;
    if (a.tracks.size() != b.tracks.size() || !arrangement_revert_detail::sameChords(a, b)) return false;
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        const Track& mine = a.tracks[i];
        const Track& other = b.tracks[i];
        // A track neither edit touched is still shared between the two copies.
        if (&mine == &other || mine == other) continue;
        if (!sameTrackContent(mine, other)) return false;
    }
    return true;
}

}  // namespace qarn
