/*
 * Reads and edits the roll's controller events, which share one list, ccEvents, whatever their
 * controller number. Beside it, ccOwners maps an event's identifier to the block it belongs to, so
 * code that removes or replaces an event also has to take its entry out of that map. Single-event
 * edits find their target by controller and tick, while mergeCCDraw rebuilds one controller's
 * events from a drawn stroke. The selected controller is the one in the first lane.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "editors/pianoroll/RollDocumentModel.h"
#include "model/mixer/AutomationLane.h"

namespace qarn {

namespace {

// Velocity matches no event because its values belong to the notes; hasData looks at notes_ for it
// instead. Pitch bend is stored among the controller events under a reserved controller number.
bool controllerEventsMatch(const MIDIControllerOption& option, const MIDICCEvent& event) {
    switch (option.kind) {
        case MIDIControllerOption::Case::velocity: return false;
        case MIDIControllerOption::Case::pitchBend:
            return event.controller == MIDIControllerOption::pitchBendController;
        case MIDIControllerOption::Case::cc: return event.controller == option.number;
    }
    return false;
}

// The index of the event of the controller nearest to the tick (the earlier on a tie) when it lies
// within the hit radius.
std::optional<size_t> controllerEventHit(const std::vector<MIDICCEvent>& events, uint8_t controller, uint32_t tick,
                                         uint32_t snapTicks) {
    // The radius is half a snap step and at least 1: a snap of 120 gives 60, while a snap of 0 is
    // raised to 3 and gives 1.
    const int64_t radius = std::max<uint32_t>(snapTicks, 3) / 2;
    std::optional<size_t> best;
    int64_t bestDistance = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].controller != controller) continue;
        const int64_t distance = std::abs(static_cast<int64_t>(events[i].startTick) - tick);
        // The strict comparison keeps the first of two equally near events in stored order.
        if (!best || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    if (!best || bestDistance > radius) return std::nullopt;
    return best;
}

// v × 127 rounded, clamped to 0...127.
uint8_t controllerValueOf(float v) {
    // Rounding before the cast matters, as the cast alone would cut the fraction off: 0.5 gives
    // 63.5 and so 64, not 63.
    const double scaled = std::round(static_cast<double>(v * 127.0f));
    return static_cast<uint8_t>(std::clamp(scaled, 0.0, 127.0));
}

// The straight line through the stroke's points at a tick, if the stroke covers it.
std::optional<float> controllerLineValue(const std::vector<AutomationPoint>& points, uint32_t tick) {
    // The binary search needs the points in ascending tick order.
    const auto after = std::lower_bound(points.begin(), points.end(), tick,
                                        [](const AutomationPoint& p, uint32_t t) { return p.tick < t; });
    if (after != points.end() && after->tick == tick) return after->value;
    // The tick lies before the first point or after the last one, where the stroke says nothing.
    // Past this test both neighbours exist, so stepping back one is valid.
    if (after == points.begin() || after == points.end()) return std::nullopt;
    const AutomationPoint& a = *(after - 1);
    const AutomationPoint& b = *after;
    // Between (tick 0, value 0.0) and (tick 100, value 1.0), tick 25 gives 0.25. The two ticks
    // differ here, since b lies after the tick and a before it, so the divisor is not zero.
    return a.value + (b.value - a.value) * static_cast<float>(tick - a.tick) / static_cast<float>(b.tick - a.tick);
}

}  // namespace

std::vector<MIDICCEvent> RollDocumentModel::ccEventsFor(const MIDIControllerOption& option) const {
    std::vector<MIDICCEvent> found;
    for (const auto& event : ccEvents)
        if (controllerEventsMatch(option, event)) found.push_back(event);
    return found;
}

bool RollDocumentModel::hasData(const MIDIControllerOption& option) const {
    if (option.kind == MIDIControllerOption::Case::velocity) return !notes_.empty();
    return std::any_of(ccEvents.begin(), ccEvents.end(),
                       [&](const MIDICCEvent& event) { return controllerEventsMatch(option, event); });
}

std::vector<MIDICCEvent> RollDocumentModel::selectedCCEvents() const {
    // Only a plain controller in the first lane counts; velocity and pitch bend give an empty
    // list.
    if (controllerLanes_.empty() || controllerLanes_.front().option.kind != MIDIControllerOption::Case::cc) return {};
    return ccEventsFor(controllerLanes_.front().option);
}

void RollDocumentModel::clearSelectedCC() {
    if (controllerLanes_.empty() || controllerLanes_.front().option.kind != MIDIControllerOption::Case::cc) return;
    const uint8_t controller = controllerLanes_.front().option.number;
    // The owner entries go first, because the identifiers needed to find them disappear with the
    // events.
    for (const auto& event : ccEvents)
        if (event.controller == controller) ccOwners.erase(event.id);
    std::erase_if(ccEvents, [&](const MIDICCEvent& event) { return event.controller == controller; });
}

// Gives the exact tick of the event that was hit, which is what relocateCCEvent expects as its
// fromTick. It uses the same hit rule as deleteCCEvent.
std::optional<uint32_t> RollDocumentModel::ccHitTick(uint8_t controller, uint32_t atTick) const {
    const auto hit = controllerEventHit(ccEvents, controller, atTick, snapTicks);
    return hit ? std::optional<uint32_t>(ccEvents[*hit].startTick) : std::nullopt;
}

void RollDocumentModel::deleteCCEvent(uint8_t controller, uint32_t atTick) {
    const auto hit = controllerEventHit(ccEvents, controller, atTick, snapTicks);
    if (!hit) return;
    ccOwners.erase(ccEvents[*hit].id);
    ccEvents.erase(ccEvents.begin() + static_cast<std::ptrdiff_t>(*hit));
}

// Moves an event by removing it and adding a new one, which takes over its owner. If the
// controller already has an event at the target tick, that event stays, takes the value, and the
// moved one is gone. Nothing happens when no event sits exactly at fromTick.
void RollDocumentModel::relocateCCEvent(uint8_t controller, uint32_t fromTick, uint32_t toTick, uint8_t value) {
    const auto moved = std::find_if(ccEvents.begin(), ccEvents.end(), [&](const MIDICCEvent& event) {
        return event.controller == controller && event.startTick == fromTick;
    });
    if (moved == ccEvents.end()) return;
    // The owner is copied out before its entry is erased, as the new event needs it further down.
    const std::optional<std::string> owner = ownerOfCC(moved->id);
    ccOwners.erase(moved->id);
    ccEvents.erase(moved);
    const uint8_t v = std::min<uint8_t>(value, 127);
    // The search runs after the removal, so a move to the same tick does not find the event being
    // moved.
    const auto there = std::find_if(ccEvents.begin(), ccEvents.end(), [&](const MIDICCEvent& event) {
        return event.controller == controller && event.startTick == toTick;
    });
    if (there != ccEvents.end()) {
        there->value = v;
        return;
    }
    MIDICCEvent event(controller, v, toTick);
    if (owner) ccOwners[event.id] = *owner;
    ccEvents.push_back(std::move(event));
}

// Redraws one controller along a stroke. Events outside the stroke's tick range are kept, those
// under it are replaced by events on the line, and each stroke point gets an event if its tick has
// none. With ramp, the gaps between points are filled as well. An empty stroke changes nothing.
void RollDocumentModel::mergeCCDraw(uint8_t controller, const std::vector<AutomationPoint>& points, bool ramp) {
    if (points.empty()) return;
    const std::vector<AutomationPoint> line = AutomationLane::normalized(points, AutomationValueDomain::normalized01);
    if (line.empty()) return;
    const uint32_t first = line.front().tick;
    const uint32_t last = line.back().tick;

    // Events under the stroke by tick and owner: blocks edited together may each hold an event at
    // one tick, and each keeps its own.
    using Key = std::pair<uint32_t, std::optional<std::string>>;
    // The map is ordered by tick, then owner. An absent owner sorts before any text, so
    // lower_bound with a tick and no owner finds the first event at that tick, whoever owns it.
    std::map<Key, MIDICCEvent> under;
    std::vector<MIDICCEvent> merged;
    for (const auto& event : ccEvents) {
        if (event.controller != controller) continue;
        if (event.startTick < first || event.startTick > last) merged.push_back(event);
        else under.insert_or_assign(Key{event.startTick, ownerOfCC(event.id)}, event);
    }

    // Creates a replacement event and registers its owner at once, so an event that is later
    // discarded must have its entry erased too.
    const auto fresh = [&](uint32_t tick, float v, const std::optional<std::string>& owner) {
        MIDICCEvent event(controller, controllerValueOf(v), tick);
        if (owner) ccOwners[event.id] = *owner;
        return event;
    };
    for (auto& [key, event] : under)
        if (const auto v = controllerLineValue(line, key.first)) event = fresh(key.first, *v, key.second);

    for (const auto& point : line) {
        auto at = under.lower_bound(Key{point.tick, std::nullopt});
        if (at == under.end() || at->first.first != point.tick) {
            under.emplace(Key{point.tick, newNoteOwner}, fresh(point.tick, point.value, newNoteOwner));
            continue;
        }
        // Each block's event at this tick takes the point's value and keeps its owner; an event
        // without one goes to newNoteOwner.
        for (; at != under.end() && at->first.first == point.tick; ++at) {
            // This event may have been created by the pass above. It is then not in ccEvents, and
            // the cleanup at the end would not find its owner entry.
            ccOwners.erase(at->second.id);
            at->second = fresh(point.tick, point.value, at->first.second ? at->first.second : newNoteOwner);
        }
    }

    if (ramp) {
        // Half a snap step, at least one tick. With a snap of 60, points at 0 and 100 get events
        // at 30, 60 and 90.
        const uint32_t step = snapTicks > 2 ? snapTicks / 2 : 1;
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            // The 64-bit counter cannot wrap when the next point lies near the top of the 32-bit
            // range.
            for (uint64_t t = uint64_t{line[i].tick} + step; t < line[i + 1].tick; t += step) {
                const auto tick = static_cast<uint32_t>(t);
                const auto at = under.lower_bound(Key{tick, std::nullopt});
                // An event already here has its value from the line or from a point.
                if (at != under.end() && at->first.first == tick) continue;
                if (const auto v = controllerLineValue(line, tick))
                    under.emplace(Key{tick, newNoteOwner}, fresh(tick, *v, newNoteOwner));
            }
        }
    }

    for (auto& [key, event] : under) merged.push_back(std::move(event));
    std::stable_sort(merged.begin(), merged.end(),
                     [](const MIDICCEvent& a, const MIDICCEvent& b) { return a.startTick < b.startTick; });

    // Identifiers are collected before merged is moved from; an old event of this controller that
    // is not among them was replaced, so its owner entry goes.
    std::unordered_set<UUID> kept;
    kept.reserve(merged.size());
    for (const auto& event : merged) kept.insert(event.id);
    for (const auto& event : ccEvents)
        if (event.controller == controller && kept.count(event.id) == 0) ccOwners.erase(event.id);
    std::erase_if(ccEvents, [&](const MIDICCEvent& event) { return event.controller == controller; });
    // The controller's events land behind those of other controllers, so ccEvents as a whole is
    // not in tick order.
    ccEvents.insert(ccEvents.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
}

}  // namespace qarn
