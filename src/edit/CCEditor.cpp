/*
 * Converts controller points at absolute ticks into events stored relative to their blocks, and
 * removes such events by bar range. `writeCC` works in a fixed order: find the blocks that can
 * take each point, clear the old events in replace mode, place the points, then sort the blocks
 * that gained events. Event lists are copied on write, so the code searches them through const
 * access and calls `mutate` only on a block it is about to change.
 */
#include "edit/CCEditor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace CCEditor {

using namespace loose_json;

std::optional<CCInput> CCInput::fromJson(const Json& json) {
    if (!json.is_object() || json.empty()) return std::nullopt;
    std::optional<int64_t> tick = wholeNumber(find(json, "tick"));
    // The fallback is tried only when "tick" yields no whole number; a negative "tick" is rejected
    // below.
    if (!tick) tick = wholeNumber(find(json, "startTick"));
    if (!tick || *tick < 0 || *tick > 4294967295) return std::nullopt;
    const auto value = wholeNumber(find(json, "value"));
    if (!value) return std::nullopt;
    // Clamping happens before narrowing: 300 becomes 127 and -5 becomes 0, whereas a bare cast
    // would turn 300 into 44.
    return CCInput(static_cast<uint32_t>(*tick), static_cast<uint8_t>(clamp(*value, 0, 127)));
}

EditResult writeCC(const std::vector<CCInput>& points, uint8_t controller, WriteMode mode, Track& track,
                   const std::vector<TimeSignatureSlot>&) {
    EditResult result;
    // An empty list is refused before the track is touched, so replace mode with no points does
    // not clear the lane.
    if (points.empty()) {
        result.errorMessage = "writeCC events 不能为空";
        return result;
    }
    std::vector<CCInput> sorted = points;
    // The sort is stable, so points at the same tick keep their input order and the later one
    // overwrites the earlier; both count as added.
    std::stable_sort(sorted.begin(), sorted.end(), [](const CCInput& a, const CCInput& b) { return a.tick < b.tick; });

    // Where each point goes: the blocks whose whole ticks take it (a block whose bounds are not
    // numbers takes none; one outside the 32-bit range still takes the points whose position
    // inside it fits), with its tick inside each.
    struct Taker {
        size_t block;
        uint32_t relative;
    };
    std::vector<std::vector<Taker>> takers(sorted.size());
    std::vector<bool> takes(track.blocks.size());
    for (size_t b = 0; b < track.blocks.size(); ++b) {
        const Block& block = track.blocks[b];
        // With a block start of 1920 and a length of 1920, ticks 1920 to 3839 are taken, and tick
        // 2400 is stored as 480.
        const auto blockStart = truncated(block.startTick);
        const auto blockEnd = truncated(block.startTick + block.lengthTicks);
        if (!blockStart || !blockEnd) continue;
        for (size_t p = 0; p < sorted.size(); ++p) {
            const int64_t tick = sorted[p].tick;
            if (tick < *blockStart || tick >= *blockEnd) continue;
            const int64_t relative = tick - *blockStart;  // no overflow: blockStart <= tick
            if (relative > 4294967295) continue;
            takers[p].push_back({b, static_cast<uint32_t>(relative)});
            takes[b] = true;
        }
    }
    // Clearing must come before placement, or it would erase the new points. It covers each block
    // that could take a point, even one that receives none because an overlapping earlier block
    // gets it.
    if (mode == WriteMode::replace)
        for (size_t b = 0; b < track.blocks.size(); ++b)
            if (takes[b])
                result.removedCount += static_cast<int64_t>(
                    std::erase_if(track.blocks[b].ccEvents.mutate(),
                                  [&](const MIDICCEvent& e) { return e.controller == controller; }));
    // A lane holds one value per tick: where blocks overlap, a point rewrites the value a block
    // already holds at its tick, else goes into the first block that takes it.
    std::vector<bool> touched(track.blocks.size());
    for (size_t p = 0; p < sorted.size(); ++p) {
        // A point outside the blocks is skipped without an error; it shows only as a lower
        // `addedCount`.
        if (takers[p].empty()) continue;
        ++result.addedCount;
        MIDICCEvent* existing = nullptr;
        for (const Taker& taker : takers[p]) {
            const CowList<MIDICCEvent>& events = std::as_const(track.blocks[taker.block]).ccEvents;
            const auto found = std::find_if(events.begin(), events.end(), [&](const MIDICCEvent& e) {
                return e.controller == controller && e.startTick == taker.relative;
            });
            if (found == events.end()) continue;
            // The position is kept as an index because `mutate` may copy the list, and an iterator
            // into the shared list would not point into the copy.
            const auto at = static_cast<size_t>(found - events.begin());
            existing = &track.blocks[taker.block].ccEvents.mutate()[at];
            break;
        }
        if (existing) {
            // Overwriting leaves the tick alone, so the block stays in order and is not marked for
            // sorting.
            existing->value = sorted[p].value;
            continue;
        }
        const Taker& first = takers[p].front();
        track.blocks[first.block].ccEvents.mutate().emplace_back(controller, sorted[p].value, first.relative);
        touched[first.block] = true;
    }
    for (size_t b = 0; b < track.blocks.size(); ++b) {
        if (!touched[b]) continue;
        auto& events = track.blocks[b].ccEvents.mutate();
        // New events were appended at the end, so tick order has to be restored. Stability keeps
        // events of other controllers at the same tick in their previous order.
        std::stable_sort(events.begin(), events.end(),
                         [](const MIDICCEvent& a, const MIDICCEvent& b) { return a.startTick < b.startTick; });
    }
    return result;
}

// Both limits are compared with the event's absolute position, block start plus relative tick: an
// event at 480 in a block at 1920 counts as 2400. The start is inclusive and the end exclusive, so
// clearing adjoining ranges handles an event on the border once. Without `barFrom` the range
// begins at tick 0, so events at negative positions stay.
int64_t clearCC(uint8_t controller, std::optional<double> barFrom, std::optional<double> barTo, Track& track,
                const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double fromTick = barFrom ? AppConstants::barToTick(*barFrom, timeSignatures, 480) : 0;
    const double endTick = barTo ? AppConstants::barToTick(*barTo, timeSignatures, 480) : DBL_MAX;
    int64_t removed = 0;
    for (Block& block : track.blocks) {
        const auto cleared = [&](const MIDICCEvent& e) {
            const double position = block.startTick + e.startTick;
            return e.controller == controller && fromTick <= position && position < endTick;
        };
        // Only blocks that lose an event stop sharing their events with undo snapshots.
        if (std::none_of(block.ccEvents.begin(), block.ccEvents.end(), cleared)) continue;
        removed += static_cast<int64_t>(std::erase_if(block.ccEvents.mutate(), cleared));
    }
    return removed;
}

}  // namespace CCEditor

// These spellings must match those `fromString` accepts, so that a mode survives being written as
// text and read back.
std::string_view toString(CCEditor::WriteMode mode) { return mode == CCEditor::WriteMode::merge ? "merge" : "replace"; }

// The match is exact: "Merge" or a text with surrounding blanks gives nothing.
template <> std::optional<CCEditor::WriteMode> fromString<CCEditor::WriteMode>(std::string_view text) {
    if (text == "merge") return CCEditor::WriteMode::merge;
    if (text == "replace") return CCEditor::WriteMode::replace;
    return std::nullopt;
}

}  // namespace qarn
