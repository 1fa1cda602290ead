/*
 * Edits the tempo, time signature and key changes of the arrangement, held as three lists of slots
 * placed by tick. An edit given a bar converts it to a tick under the current time signatures; an
 * edit of an existing slot finds it by ID. Arguments are checked first, then openTimingEdit
 * records the undo step, then the change is assigned and the document stamped as modified. Adding
 * or moving a slot also sorts its list again, so an index found earlier must be used before the
 * sort.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace arranger_tempo_detail {

// The tick of a bar under the current time signatures; none for a bar or tick that is not finite
// (the document file cannot hold it).
std::optional<double> barTick(double bar, const Arrangement& arrangement) {
    // Checked before the conversion as well as after it: a finite bar can still give a tick that
    // is not finite.
    if (!std::isfinite(bar)) return std::nullopt;
    const double tick = AppConstants::barToTick(bar, arrangement.timeSignatures);
    if (!std::isfinite(tick)) return std::nullopt;
    return tick;
}

// Compares doubles exactly and returns the first match: a slot at tick 1920 is not found at
// 1920.5.
template <class Slot> std::optional<size_t> slotAtTick(const std::vector<Slot>& slots, double tick) {
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].tick == tick) return i;
    }
    return std::nullopt;
}

// Returns a position that holds only until the list is sorted, or a slot is added or erased before
// it.
template <class Slot> std::optional<size_t> slotByID(const std::vector<Slot>& slots, const std::string& id) {
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].id.string() == id) return i;
    }
    return std::nullopt;
}

// Gives no ID both for a bar that cannot be converted and for a bar with no slot exactly on its
// tick. It does not fall back to the slot in force at that bar.
template <class Slot>
std::optional<std::string> slotIDAtBar(const std::vector<Slot>& slots, double bar, const Arrangement& arrangement) {
    const auto tick = barTick(bar, arrangement);
    if (!tick) return std::nullopt;
    const auto index = slotAtTick(slots, *tick);
    if (!index) return std::nullopt;
    return slots[*index].id.string();
}

template <class Slot> void sortSlots(std::vector<Slot>& slots) {
    // The stable sort keeps slots that share a tick in their existing order.
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.tick < b.tick; });
}

// Where a moved slot lands: the target bar's tick, but never before bar 1; none when the bar is
// not finite or another slot of the list sits there.
template <class Slot> std::optional<double> moveDestination(const std::vector<Slot>& slots, size_t index, double toBar,
                                                            const Arrangement& arrangement) {
    const auto target = barTick(toBar, arrangement);
    if (!target) return std::nullopt;
    // The lower limit is applied before the occupancy test. If bar 1 is at tick 0 and the target
    // is -480, the destination becomes 0, and the move is refused when another slot already sits
    // at 0.
    const double destination = std::max(AppConstants::barToTick(1, arrangement.timeSignatures), *target);
    for (size_t i = 0; i < slots.size(); ++i) {
        // The moved slot does not block itself, so a move to its own tick is accepted and still
        // goes through as an edit.
        if (i != index && slots[i].id != slots[index].id && slots[i].tick == destination) return std::nullopt;
    }
    return destination;
}

// Has to be asked before clampTempo: std::clamp would pass a NaN straight through, and infinity
// would turn into the maximum tempo instead of being refused.
bool usableTempo(double tempo) { return std::isfinite(tempo); }
double clampTempo(double tempo) { return std::clamp(tempo, AppConstants::bpmMin, AppConstants::bpmMax); }

}  // namespace arranger_tempo_detail

// Callers run this after their checks and before their first assign, so a refused edit leaves no
// undo step and the undo is recorded while the document still has its old contents.
void Arranger::openTimingEdit(const std::string& label) {
    recordUndo(label);
    notifyMutation(label);
}

// --- Tempo ------------------------------------------------------------------------------------

void Arranger::addTempoChange(double atBar, double tempo) {
    const auto tick = arranger_tempo_detail::barTick(atBar, arrangement_);
    if (!tick || !arranger_tempo_detail::usableTempo(tempo)) return;
    openTimingEdit("addTempoChange(atBar:tempo:)");
    const double value = arranger_tempo_detail::clampTempo(tempo);
    assign([&](Arrangement& a) {
        // A bar holds one tempo: a slot already on the tick gets the new value and keeps its ID,
        // and a new slot is added only when the tick is free.
        if (auto index = arranger_tempo_detail::slotAtTick(a.tempos, *tick)) {
            a.tempos[*index].tempo = value;
        } else {
            a.tempos.push_back(TempoSlot(*tick, value));
        }
    });
    // The new slot was appended at the end, so it has to be sorted into place.
    assign([](Arrangement& a) { arranger_tempo_detail::sortSlots(a.tempos); });
    stampModified();
}

std::optional<std::string> Arranger::tempoChangeID(double atBar) const {
    return arranger_tempo_detail::slotIDAtBar(arrangement_.tempos, atBar, arrangement_);
}

void Arranger::removeTempoChange(const std::string& id) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.tempos, id);
    // A slot at tick 0 or earlier is not removable, which keeps the tempo that the song starts
    // with.
    if (!index || arrangement_.tempos[*index].tick <= 0) return;
    openTimingEdit("removeTempoChange(id:)");
    // Erasing leaves the remaining slots in order, so no sort follows.
    assign([&](Arrangement& a) { a.tempos.erase(a.tempos.begin() + static_cast<std::ptrdiff_t>(*index)); });
    stampModified();
}

void Arranger::updateTempoChange(const std::string& id, double tempo) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.tempos, id);
    // Tempos outside the limits are clamped below, but one that is not finite drops the whole edit
    // before an undo step is recorded.
    if (!index || !arranger_tempo_detail::usableTempo(tempo)) return;
    openTimingEdit("updateTempoChange(id:tempo:)");
    assign([&](Arrangement& a) { a.tempos[*index].tempo = arranger_tempo_detail::clampTempo(tempo); });
    stampModified();
}

void Arranger::moveTempoChange(const std::string& id, double toBar) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.tempos, id);
    if (!index) return;
    // The destination is worked out before openTimingEdit, so a move onto an occupied tick changes
    // nothing and records nothing.
    const auto destination = arranger_tempo_detail::moveDestination(arrangement_.tempos, *index, toBar, arrangement_);
    if (!destination) return;
    openTimingEdit("moveTempoChange(id:toBar:)");
    // The index is used here for the last time; the sort in the next step may put the slot
    // elsewhere.
    assign([&](Arrangement& a) { a.tempos[*index].tick = *destination; });
    assign([](Arrangement& a) { arranger_tempo_detail::sortSlots(a.tempos); });
    stampModified();
}

// --- Time signature ---------------------------------------------------------------------------

void Arranger::addTimeSignatureChange(double atBar, int64_t beatsPerBar, int64_t beatUnit) {
    // The tick is found under the signatures as they are before this edit. Slots store ticks and
    // not bars, so existing slots keep their ticks, and the same bar number may lead to a
    // different tick afterwards.
    const auto tick = arranger_tempo_detail::barTick(atBar, arrangement_);
    if (!tick) return;
    openTimingEdit("addTimeSignatureChange(atBar:beatsPerBar:beatUnit:)");
    if (auto index = arranger_tempo_detail::slotAtTick(arrangement_.timeSignatures, *tick)) {
        // The two fields are written by separate assigns. The index stays valid between them
        // because neither one adds, removes or reorders slots.
        assign([&](Arrangement& a) { a.timeSignatures[*index].beatsPerBar = beatsPerBar; });
        assign([&](Arrangement& a) { a.timeSignatures[*index].beatUnit = beatUnit; });
    } else {
        assign([&](Arrangement& a) { a.timeSignatures.push_back(TimeSignatureSlot(*tick, beatsPerBar, beatUnit)); });
    }
    assign([](Arrangement& a) { arranger_tempo_detail::sortSlots(a.timeSignatures); });
    stampModified();
}

std::optional<std::string> Arranger::timeSignatureChangeID(double atBar) const {
    return arranger_tempo_detail::slotIDAtBar(arrangement_.timeSignatures, atBar, arrangement_);
}

void Arranger::removeTimeSignatureChange(const std::string& id) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.timeSignatures, id);
    // As with tempo, the signature at the start of the song cannot be removed.
    if (!index || arrangement_.timeSignatures[*index].tick <= 0) return;
    openTimingEdit("removeTimeSignatureChange(id:)");
    assign([&](Arrangement& a) {
        a.timeSignatures.erase(a.timeSignatures.begin() + static_cast<std::ptrdiff_t>(*index));
    });
    stampModified();
}

void Arranger::updateTimeSignatureChange(const std::string& id, int64_t beatsPerBar, int64_t beatUnit) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.timeSignatures, id);
    if (!index) return;
    openTimingEdit("updateTimeSignatureChange(id:beatsPerBar:beatUnit:)");
    // The tick does not change, so the list needs no new sort.
    assign([&](Arrangement& a) { a.timeSignatures[*index].beatsPerBar = beatsPerBar; });
    assign([&](Arrangement& a) { a.timeSignatures[*index].beatUnit = beatUnit; });
    stampModified();
}

void Arranger::moveTimeSignatureChange(const std::string& id, double toBar) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.timeSignatures, id);
    if (!index) return;
    // The bar is converted while the moved slot is still at its old place, so its own signature
    // can take part in the calculation.
    const auto destination = arranger_tempo_detail::moveDestination(arrangement_.timeSignatures, *index, toBar,
                                                                    arrangement_);
    if (!destination) return;
    openTimingEdit("moveTimeSignatureChange(id:toBar:)");
    assign([&](Arrangement& a) { a.timeSignatures[*index].tick = *destination; });
    assign([](Arrangement& a) { arranger_tempo_detail::sortSlots(a.timeSignatures); });
    stampModified();
}

// --- Key --------------------------------------------------------------------------------------

void Arranger::addKeyChange(double atBar, const std::string& key) {
    const auto tick = arranger_tempo_detail::barTick(atBar, arrangement_);
    if (!tick) return;
    openTimingEdit("addKeyChange(atBar:key:)");
    assign([&](Arrangement& a) {
        // Looking the tick up inside the lambda makes the index belong to the very document being
        // changed. An existing key at this tick is replaced.
        if (auto index = arranger_tempo_detail::slotAtTick(a.keys, *tick)) {
            a.keys[*index].key = key;
        } else {
            a.keys.push_back(KeySlot(*tick, key));
        }
    });
    assign([](Arrangement& a) { arranger_tempo_detail::sortSlots(a.keys); });
    stampModified();
}

std::optional<std::string> Arranger::keyChangeID(double atBar) const {
    return arranger_tempo_detail::slotIDAtBar(arrangement_.keys, atBar, arrangement_);
}

void Arranger::removeKeyChange(const std::string& id) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.keys, id);
    // The key at tick 0 stays, just like the first tempo and signature.
    if (!index || arrangement_.keys[*index].tick <= 0) return;
    openTimingEdit("removeKeyChange(id:)");
    assign([&](Arrangement& a) { a.keys.erase(a.keys.begin() + static_cast<std::ptrdiff_t>(*index)); });
    stampModified();
}

void Arranger::updateKeyChange(const std::string& id, const std::string& key) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.keys, id);
    if (!index) return;
    openTimingEdit("updateKeyChange(id:key:)");
    assign([&](Arrangement& a) { a.keys[*index].key = key; });
    stampModified();
}

void Arranger::moveKeyChange(const std::string& id, double toBar) {
    const auto index = arranger_tempo_detail::slotByID(arrangement_.keys, id);
    if (!index) return;
    // Only the keys list is searched for an occupant: a tempo or signature change on the same tick
    // does not block the move.
    const auto destination = arranger_tempo_detail::moveDestination(arrangement_.keys, *index, toBar, arrangement_);
    if (!destination) return;
    openTimingEdit("moveKeyChange(id:toBar:)");
    assign([&](Arrangement& a) { a.keys[*index].tick = *destination; });
    assign([](Arrangement& a) { arranger_tempo_detail::sortSlots(a.keys); });
    stampModified();
}

// Sets the key at the front of the list and leaves later key changes alone. There is no check for
// an unchanged value, so each call records an undo step.
void Arranger::setKeyAndMode(const std::string& key, const std::optional<std::string>& mode) {
    openTimingEdit("setKeyAndMode(key:mode:)");
    assign([&](Arrangement& a) {
        if (a.keys.empty()) {
            // With no key at all, one is created at tick 0 so that it applies from the start of
            // the song.
            a.keys.push_back(KeySlot(0, key));
        } else {
            a.keys.front().key = key;
        }
    });
    // An absent mode means that the current one is kept, not cleared.
    if (mode) assign([&](Arrangement& a) { a.mode = *mode; });
    stampModified();
}

}  // namespace qarn
