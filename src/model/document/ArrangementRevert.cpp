#include "model/document/ArrangementRevert.h"

#include <algorithm>
#include <string>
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

// Notes and controller events are matched across the whole track: an edit may move one into
// another block (a merge of blocks, say). One the change made goes, even when edited since: it
// exists only through the change. One it changed goes back unless changed again since.
template <class T>
void revertContents(Track& target, const Track& before, const Track& after, CowList<T> Block::*list) {
    std::unordered_map<UUID, const T*> beforeItems, afterItems;
    for (const Block& block : before.blocks)
        for (const T& item : block.*list) beforeItems.emplace(item.id, &item);
    for (const Block& block : after.blocks)
        for (const T& item : block.*list) afterItems.emplace(item.id, &item);
    for (Block& block : target.blocks) {
        const CowList<T>& items = block.*list;
        const auto touched = [&](const T& item) {
            const auto made = afterItems.find(item.id);
            if (made == afterItems.end()) return false;
            const auto old = beforeItems.find(item.id);
            return old == beforeItems.end() || !(*old->second == *made->second);
        };
        if (std::none_of(items.begin(), items.end(), touched)) continue;
        std::vector<T> kept;
        kept.reserve(items.size());
        for (const T& item : items) {
            const auto made = afterItems.find(item.id);
            if (made == afterItems.end()) {
                kept.push_back(item);
                continue;
            }
            const auto old = beforeItems.find(item.id);
            if (old == beforeItems.end()) continue;
            kept.push_back(item);
            revertValue(kept.back(), *old->second, *made->second);
        }
        block.*list = CowList<T>(std::move(kept));
    }
}

// What the change removed and nobody brought back returns to its block, where that block is.
template <class T>
void restoreContents(Track& target, const Track& before, const Track& after, CowList<T> Block::*list) {
    std::unordered_set<UUID> elsewhere;
    for (const Block& block : after.blocks)
        for (const T& item : block.*list) elsewhere.insert(item.id);
    for (const Block& block : target.blocks)
        for (const T& item : block.*list) elsewhere.insert(item.id);
    std::unordered_map<UUID, size_t> blockAt;
    for (size_t i = 0; i < target.blocks.size(); ++i) blockAt.emplace(target.blocks[i].id, i);
    for (const Block& was : before.blocks) {
        const auto missing = [&](const T& item) { return !elsewhere.count(item.id); };
        if (std::none_of((was.*list).begin(), (was.*list).end(), missing)) continue;
        const auto at = blockAt.find(was.id);
        if (at == blockAt.end()) continue;
        Block& block = target.blocks[at->second];
        std::vector<T> items = (block.*list).items();
        putBack<T>(items, (was.*list).items(), missing);
        block.*list = CowList<T>(std::move(items));
    }
}

Block frameOf(const Block& block) {
    Block frame = block;
    frame.notes.clear();
    frame.ccEvents.clear();
    return frame;
}

void revertFrame(Block& target, const Block& before, const Block& after) {
    revertValue(target.startTick, before.startTick, after.startTick);
    revertValue(target.lengthTicks, before.lengthTicks, after.lengthTicks);
    revertValue(target.annotation, before.annotation, after.annotation);
    revertValue(target.name, before.name, after.name);
    revertValue(target.transpose, before.transpose, after.transpose);
    revertValue(target.isMuted, before.isMuted, after.isMuted);
}

void revertBlocks(Track& target, const Track& before, const Track& after) {
    revertContents(target, before, after, &Block::notes);
    revertContents(target, before, after, &Block::ccEvents);
    std::unordered_map<UUID, size_t> beforeAt, afterAt;
    for (size_t i = 0; i < before.blocks.size(); ++i) beforeAt.emplace(before.blocks[i].id, i);
    for (size_t i = 0; i < after.blocks.size(); ++i) afterAt.emplace(after.blocks[i].id, i);
    for (size_t i = target.blocks.size(); i-- > 0;) {
        Block& block = target.blocks[i];
        const auto made = afterAt.find(block.id);
        if (made == afterAt.end()) continue;
        const Block& was = after.blocks[made->second];
        const auto old = beforeAt.find(block.id);
        if (old != beforeAt.end()) {
            revertFrame(block, before.blocks[old->second], was);
        } else if (block.notes.empty() && block.ccEvents.empty() && frameOf(block) == frameOf(was)) {
            // Made by the change and holding nothing any more.
            target.blocks.erase(target.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // A block the change removed comes back empty; its contents follow by identifier.
    std::vector<Block> frames;
    frames.reserve(before.blocks.size());
    for (const Block& block : before.blocks) frames.push_back(frameOf(block));
    putBack<Block>(target.blocks, frames, [&](const Block& block) { return !afterAt.count(block.id); });
    restoreContents(target, before, after, &Block::notes);
    restoreContents(target, before, after, &Block::ccEvents);
}

Track withoutContents(const Track& track) {
    Track shell = track;
    shell.blocks.clear();
    shell.versions.clear();
    return shell;
}

void revertTrack(Track& target, const Track* before, const Track& after) {
    const Track made = withoutContents(after);
    const Track& base = before ? *before : made;
    if (!(base.blocks == after.blocks)) revertBlocks(target, base, after);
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

Made madeBy(const Arrangement& before, const Arrangement& after) {
    std::unordered_set<UUID> oldTracks, oldBlocks;
    for (const Track& track : before.tracks) {
        oldTracks.insert(track.id);
        for (const Block& block : track.blocks) oldBlocks.insert(block.id);
    }
    Made made;
    for (const Track& track : after.tracks) {
        if (!oldTracks.count(track.id)) made.tracks.insert(track.id);
        for (const Block& block : track.blocks)
            if (!oldBlocks.count(block.id)) made.blocks.insert(block.id);
    }
    return made;
}

void collectHeld(const Arrangement& document, const Made& made, Made& held) {
    for (const Track& track : document.tracks) {
        if (made.tracks.count(track.id)) held.tracks.insert(track.id);
        for (const Block& block : track.blocks)
            if (made.blocks.count(block.id)) held.blocks.insert(block.id);
    }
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

void revertChange(const std::vector<Arrangement*>& documents, const Arrangement& before, const Arrangement& after) {
    using namespace arrangement_revert_detail;
    if (before == after) return;
    const Made made = madeBy(before, after);
    if (made.empty()) {
        for (Arrangement* document : documents) revertChange(*document, before, after);
        return;
    }
    // Each copy taken back on its own first: what survives in any of them was changed since by
    // someone else, and stays everywhere.
    std::vector<Arrangement> trials;
    trials.reserve(documents.size());
    Made kept;
    for (const Arrangement* document : documents) {
        trials.push_back(*document);
        revertChange(trials.back(), before, after);
        collectHeld(trials.back(), made, kept);
    }
    if (kept.empty()) {
        for (size_t i = 0; i < documents.size(); ++i) *documents[i] = std::move(trials[i]);
        return;
    }
    const Arrangement base = keeping(before, after, kept);
    for (Arrangement* document : documents) revertChange(*document, base, after);
}

void revertChange(Arrangement& document, const Arrangement& before, const Arrangement& after) {
    using namespace arrangement_revert_detail;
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
    revertItems<Track>(d.tracks, b.tracks, a.tracks, revertTrack);
    revertItems<std::string>(d.trackOrder, b.trackOrder, a.trackOrder, Whole{});
    revertItems<ChordSlot>(d.chords, b.chords, a.chords, Whole{});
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

bool sameContent(const Arrangement& a, const Arrangement& b) {
    if (a.modifiedAt == b.modifiedAt) return a == b;
    Arrangement restamped = b;
    restamped.modifiedAt = a.modifiedAt;
    return a == restamped;
}

}  // namespace qarn
