/*
 * Edits the chord list, whose slots have a start and a length in ticks. The edits that take bars
 * or a tick range work on a copy of the list, adjust the neighbours there, and store the result in
 * one assign. Several of them find the next chord by its place in the list, so they count on start
 * order. setChords and the preview share applyChords, which records no undo.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/ChordInputMapper.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace arranger_chords_detail {

// In ticks. Pieces no longer than this are dropped when a range is replaced, so rounding leaves no
// slivers behind.
constexpr double tolerance = 1e-6;
// Lowest length, in ticks, given to a slot that is stretched to the next start: a gap of 20 still
// yields 48.
constexpr double minimumStretchedLength = 48;

void sortByStart(std::vector<ChordSlot>& slots) {
    std::stable_sort(slots.begin(), slots.end(),
                     [](const ChordSlot& a, const ChordSlot& b) { return a.startTick < b.startTick; });
}

// Only the first tempo is used to convert chord input, even if the song changes tempo later.
double firstTempo(const Arrangement& arrangement) {
    return arrangement.tempos.empty() ? AppConstants::defaultTempo : arrangement.tempos.front().tempo;
}

}  // namespace arranger_chords_detail

double Arranger::chordTick(double bar) const { return AppConstants::barToTick(bar, arrangement_.timeSignatures); }

// Stores the slots as given, without sorting or clipping, so the caller provides them in start
// order.
void Arranger::setChordSlots(std::vector<ChordSlot> slots) {
    recordUndo("setChordSlots(_:)");
    assign([&](Arrangement& a) { a.chords = std::move(slots); });
    notifyMutation("setChordSlots(_:)");
    stampModified();
}

void Arranger::setChords(const std::vector<Json>& entries) {
    // Recorded here because applyChords leaves undo to its caller.
    recordUndo("setChords(_:)");
    applyChords(ChordInputMapper::slots(entries, arranger_chords_detail::firstTempo(arrangement_),
                                        arrangement_.timeSignatures));
}

// Replaces the whole list without an undo step. Call it directly only when the change should not
// be undoable on its own, as the preview does.
void Arranger::applyChords(std::vector<ChordSlot> slots) {
    assign([&](Arrangement& a) { a.chords = std::move(slots); });
    notifyMutation("applyChords(_:)");
    stampModified();
}

std::vector<ChordSlot> Arranger::chordSlotsFor(const std::vector<Json>& entries) const {
    return ChordInputMapper::slots(entries, arranger_chords_detail::firstTempo(arrangement_),
                                   arrangement_.timeSignatures);
}

int64_t Arranger::setChordsPreview(const std::vector<Json>& entries) {
    auto slots = chordSlotsFor(entries);
    // Counted before the move below, which gives the slots away.
    const auto count = static_cast<int64_t>(slots.size());
    applyChords(std::move(slots));
    return count;
}

void Arranger::setChord(double atBar, const Chord& chord, double totalBars) {
    const double tick = chordTick(atBar);
    // The end lies at least one bar after the chord, so a chord at or past the song's end still
    // gets a length. With totalBars 4 and atBar 4 the end is taken at bar 5.
    const double songEndTick = chordTick(std::max(totalBars, atBar + 1));
    // The document file cannot hold a position that is not finite.
    if (!std::isfinite(tick) || !std::isfinite(songEndTick)) return;
    pushUndoSnapshot();
    auto slots = arrangement_.chords;
    // A chord that starts exactly here is replaced, not shortened.
    std::erase_if(slots, [&](const ChordSlot& slot) { return slot.startTick == tick; });
    // Walks backwards to cut the latest chord that sounds across the tick. A chord from 0 with
    // length 3840 and a new one at 1920 leave the old one 1920 long.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        if (it->startTick < tick && tick < it->startTick + it->lengthTicks) {
            it->lengthTicks = tick - it->startTick;
            break;
        }
    }
    auto next = std::find_if(slots.begin(), slots.end(), [&](const ChordSlot& slot) { return slot.startTick > tick; });
    // The new chord runs to the next start, not to the old chord's former end. With a new chord at
    // 1920 and the next at 7680 its length is 5760.
    const double nextStart = next != slots.end() ? next->startTick : songEndTick;
    slots.emplace_back(UUID::random(), tick, std::max(nextStart - tick, arranger_chords_detail::minimumStretchedLength),
                       chord);
    arranger_chords_detail::sortByStart(slots);
    assign([&](Arrangement& a) { a.chords = std::move(slots); });
    notifyMutation("setChord(atBar:chord:totalBars:)");
    stampModified();
}

void Arranger::removeChord(double atBar, double totalBars) {
    const double tick = chordTick(atBar);
    const double songEndTick = chordTick(std::max(totalBars, atBar + 1));
    if (!std::isfinite(tick) || !std::isfinite(songEndTick)) return;
    auto slots = arrangement_.chords;
    // Only an exact start counts. Leaving before the snapshot keeps a miss out of the undo
    // history.
    if (std::none_of(slots.begin(), slots.end(), [&](const ChordSlot& slot) { return slot.startTick == tick; })) return;
    pushUndoSnapshot();
    std::erase_if(slots, [&](const ChordSlot& slot) { return slot.startTick == tick; });
    auto previous = std::find_if(slots.rbegin(), slots.rend(),
                                 [&](const ChordSlot& slot) { return slot.startTick < tick; });
    // The chord before the removed one grows to fill the gap: with starts 0, 1920 and 3840,
    // removing the middle one makes the first 3840 long. Removing the first chord leaves its space
    // empty, as nothing precedes it.
    if (previous != slots.rend()) {
        const double previousStart = previous->startTick;
        auto after = std::find_if(slots.begin(), slots.end(),
                                  [&](const ChordSlot& slot) { return slot.startTick > previousStart; });
        const double newEnd = after != slots.end() ? after->startTick : songEndTick;
        previous->lengthTicks = std::max(newEnd - previousStart, arranger_chords_detail::minimumStretchedLength);
    }
    assign([&](Arrangement& a) { a.chords = std::move(slots); });
    notifyMutation("removeChord(atBar:totalBars:)");
    stampModified();
}

void Arranger::removeChordSlots(const std::set<std::string>& ids, double totalBars) {
    const double endTick = chordTick(std::max(totalBars, 1.0));
    if (ids.empty() || arrangement_.chords.empty() || !std::isfinite(endTick)) return;
    auto slots = arrangement_.chords;
    const auto removed = std::erase_if(slots, [&](const ChordSlot& slot) { return ids.count(slot.id.string()) > 0; });
    // Ids that match nothing end here, before an undo step is made.
    if (removed == 0) return;
    pushUndoSnapshot();
    // Every remaining slot is stretched to the next start, not just those beside a removed one, so
    // gaps that were there before close as well. The last slot reaches the song end, which is at
    // least bar 1.
    for (size_t i = 0; i < slots.size(); ++i) {
        const double next = i + 1 < slots.size() ? slots[i + 1].startTick : endTick;
        slots[i].lengthTicks = std::max(next - slots[i].startTick, arranger_chords_detail::minimumStretchedLength);
    }
    assign([&](Arrangement& a) { a.chords = std::move(slots); });
    notifyMutation("removeChordSlots(ids:totalBars:)");
    stampModified();
}

bool Arranger::moveChordSlot(const std::string& id, double toStartTick) {
    if (!std::isfinite(toStartTick)) return false;
    auto slots = arrangement_.chords;
    auto moved = std::find_if(slots.begin(), slots.end(),
                              [&](const ChordSlot& slot) { return slot.id.string() == id; });
    if (moved == slots.end() || moved->startTick == toStartTick) return false;
    pushUndoSnapshot();
    const double oldStart = moved->startTick;
    // A chord already starting at the target swaps places with the moved one. With A at 0 and B at
    // 1920, moving A to 1920 puts B at 0. Each keeps its own length.
    auto other = std::find_if(slots.begin(), slots.end(),
                              [&](const ChordSlot& slot) { return &slot != &*moved && slot.startTick == toStartTick; });
    if (other != slots.end()) other->startTick = oldStart;
    moved->startTick = toStartTick;
    // Sorting shifts the elements, so moved and other must not be used past this point.
    arranger_chords_detail::sortByStart(slots);
    assign([&](Arrangement& a) { a.chords = std::move(slots); });
    notifyMutation("moveChordSlot(id:toStartTick:)");
    stampModified();
    return true;
}

void Arranger::replaceChordSlots(const std::vector<ChordSlot>& slots, double startTick, double endTick) {
    using arranger_chords_detail::tolerance;
    if (!std::isfinite(startTick) || !std::isfinite(endTick)) return;
    const double start = std::max(startTick, 0.0);
    const double end = std::max(endTick, start);
    // An empty or reversed range is rejected before the undo step. A negative start has already
    // been raised to 0.
    if (!(start < end)) return;
    recordUndo("replaceChordSlots(_:in:endTick:)");

    std::vector<ChordSlot> result;
    for (const auto& slot : arrangement_.chords) {
        const double s = slot.startTick;
        const double e = s + slot.lengthTicks;
        // A slot starting before the range keeps its head and its id. If it also outlasts the
        // range, the tail becomes a second slot and needs a new id. For the range 960 to 1920, a
        // slot from 0 to 3840 becomes 0 to 960 and 1920 to 3840.
        if (s < start - tolerance) {
            const double headLength = std::min(start, e) - s;
            if (headLength > tolerance) result.emplace_back(slot.id, s, headLength, slot.chord);
            if (end + tolerance < e) {
                const double tailStart = std::max(end, s);
                if (e - tailStart > tolerance)
                    result.emplace_back(UUID::random(), tailStart, e - tailStart, slot.chord);
            }
        } else if (end + tolerance < e) {
            // A slot that starts inside the range and outlasts it loses its front: 1000 to 2500
            // becomes 1920 to 2500. One starting after the range stays whole, and one lying fully
            // inside reaches neither branch and is dropped.
            const double keptStart = std::max(end, s);
            if (e - keptStart > tolerance) result.emplace_back(slot.id, keptStart, e - keptStart, slot.chord);
        }
    }
    for (const auto& slot : slots) {
        // New slots are clipped to the range, so 900 to 2000 is stored as 960 to 1920. Those fully
        // outside come out with no length and are skipped.
        const double clippedStart = std::max(start, slot.startTick);
        const double length = std::min(end, slot.startTick + slot.lengthTicks) - clippedStart;
        if (length > tolerance) result.emplace_back(slot.id, clippedStart, length, slot.chord);
    }
    // Needed because the new slots were appended after kept ones that may start later.
    arranger_chords_detail::sortByStart(result);
    assign([&](Arrangement& a) { a.chords = std::move(result); });
    notifyMutation("replaceChordSlots(_:in:endTick:)");
    stampModified();
}

}  // namespace qarn
