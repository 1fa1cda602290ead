/*
 * Edits the effect chains of MIDI tracks, audio tracks, buses and the master with one shared set
 * of operations. A public method picks a locator, a function that finds its chain in a given
 * arrangement, and hands it to a chain helper; the helper passes a check and a change to
 * editEffectChain, which alone touches the arrangement. MIDI tracks pass one more gate first,
 * midiChainWritable. A missing chain or a rejected index ends the edit before undo is recorded or
 * a notification goes out.
 */
#include <algorithm>
#include <utility>

#include "arranger/Arranger.h"

namespace qarn {

namespace effects_detail {

using Chain = std::vector<EffectSlot>;
using Locator = std::function<Chain*(Arrangement&)>;

// Accepts 0 to size - 1, so an empty list accepts no index. The sign is tested before the cast,
// which would turn -1 into a huge unsigned number.
template <class List> bool inRange(const List& list, int64_t index) {
    return index >= 0 && static_cast<uint64_t>(index) < list.size();
}

// A locator keeps the index and not a pointer: it is called once for the check and again inside
// assign, and each call must look into the arrangement it is given. An index out of range gives
// null.
Locator midiChain(int64_t trackIndex) {
    return [trackIndex](Arrangement& a) -> Chain* {
        return inRange(a.tracks, trackIndex) ? &a.tracks[static_cast<size_t>(trackIndex)].effects : nullptr;
    };
}

Locator audioChain(int64_t audioTrackIndex) {
    return [audioTrackIndex](Arrangement& a) -> Chain* {
        return inRange(a.audioTracks, audioTrackIndex) ? &a.audioTracks[static_cast<size_t>(audioTrackIndex)].effects
                                                       : nullptr;
    };
}

// The master chain is always there, so this locator does not return null and only the slot index
// can stop a master edit.
Locator masterChain() {
    return [](Arrangement& a) -> Chain* { return &a.masterEffects; };
}

Locator busChain(std::string_view busID) {
    // The id is copied into the closure because a string_view could outlive its text. An unknown
    // bus gives null, which editEffectChain takes as nothing to do.
    return [id = std::string(busID)](Arrangement& a) -> Chain* {
        auto bus = std::find_if(a.buses.begin(), a.buses.end(), [&](const MixBus& b) { return b.id.string() == id; });
        return bus == a.buses.end() ? nullptr : &bus->effects;
    };
}

}  // namespace effects_detail

// allowClear is for setTrackEffects with an empty list, the one write a layered parent accepts. An
// index out of range is refused even then.
bool Arranger::midiChainWritable(int64_t trackIndex, bool allowClear) const {
    if (!effects_detail::inRange(arrangement_.tracks, trackIndex)) return false;
    // A layered parent has no insert chain of its own: its effects live on its effect bus.
    return !arrangement_.tracks[static_cast<size_t>(trackIndex)].isAggregate || allowClear;
}

// The single path for chain edits. accepts sees the chain before anything happens and may refuse;
// change then runs on the chain found inside assign and can rely on what accepts has checked.
void Arranger::editEffectChain(const EffectChainLocator& locate, bool structural,
                               const std::function<bool(const std::vector<EffectSlot>&)>& accepts,
                               const std::function<void(std::vector<EffectSlot>&)>& change) {
    const std::vector<EffectSlot>* chain = locate(arrangement_);
    if (!chain || !accepts(*chain)) return;
    // Only structural edits (replace, append, insert, remove, move) take an undo snapshot. Slot
    // updates skip it, so a run of parameter changes adds no undo steps here.
    if (structural) pushUndoSnapshot();
    // Located again in the arrangement that assign passes in; the pointer above served the check
    // only. The dereference relies on that check having found the chain.
    assign([&](Arrangement& a) { change(*locate(a)); });
    stampModified();
    notifyMutation(structural ? "effectsStructural(_:_:)" : "effectsRealtime(_:_:)");
}

void Arranger::replaceChain(const EffectChainLocator& locate, std::vector<EffectSlot> effects) {
    // The check lets everything through, so the only condition is that the chain exists. The new
    // list is moved into place, which means change must not run twice.
    editEffectChain(
        locate, true, [](const auto&) { return true; }, [&](auto& chain) { chain = std::move(effects); });
}

void Arranger::appendToChain(const EffectChainLocator& locate, const EffectSlot& slot) {
    editEffectChain(
        locate, true, [](const auto&) { return true; }, [&](auto& chain) { chain.push_back(slot); });
}

void Arranger::insertIntoChain(const EffectChainLocator& locate, int64_t at, const EffectSlot& slot) {
    editEffectChain(
        locate, true, [](const auto&) { return true; },
        [&](auto& chain) {
            // Clamped and not refused: in a chain of 2 slots, -3 inserts at the front and 9
            // appends at the end.
            const int64_t position = std::clamp<int64_t>(at, 0, static_cast<int64_t>(chain.size()));
            chain.insert(chain.begin() + position, slot);
        });
}

void Arranger::updateChainSlot(const EffectChainLocator& locate, int64_t effectIndex, const EffectSlotChange& change) {
    // Marked as not structural, so it is announced as a realtime change. The callback edits the
    // slot in place and can rely on the index being valid.
    editEffectChain(
        locate, false, [&](const auto& chain) { return effects_detail::inRange(chain, effectIndex); },
        [&](auto& chain) { change(chain[static_cast<size_t>(effectIndex)]); });
}

void Arranger::removeChainSlot(const EffectChainLocator& locate, int64_t at) {
    editEffectChain(
        locate, true, [&](const auto& chain) { return effects_detail::inRange(chain, at); },
        [&](auto& chain) { chain.erase(chain.begin() + at); });
}

void Arranger::moveChainSlot(const EffectChainLocator& locate, int64_t from, int64_t to) {
    editEffectChain(
        locate, true,
        [&](const auto& chain) {
            // A move onto itself is refused here, so it leaves no undo step.
            return effects_detail::inRange(chain, from) && effects_detail::inRange(chain, to) && from != to;
        },
        [&](auto& chain) {
            // Taken out before the erase, which destroys the element. The slot ends at index to of
            // the final chain: moving 0 to 2 in A, B, C erases to B, C and inserts at 2, giving B,
            // C, A. As to is at most the old size - 1, it is still a valid insert position after
            // the erase.
            EffectSlot slot = std::move(chain[static_cast<size_t>(from)]);
            chain.erase(chain.begin() + from);
            chain.insert(chain.begin() + to, std::move(slot));
        });
}

// --- MIDI tracks: an aggregate parent's chain may only be cleared --------------------------------

void Arranger::setTrackEffects(int64_t trackIndex, std::vector<EffectSlot> effects) {
    // Emptiness is tested before the list is moved away. A layered parent passes only with an
    // empty list; an ordinary track takes both.
    if (midiChainWritable(trackIndex, effects.empty()))
        replaceChain(effects_detail::midiChain(trackIndex), std::move(effects));
}

UUID Arranger::addEffect(int64_t trackIndex, const EffectSlot& slot) {
    if (midiChainWritable(trackIndex, false)) appendToChain(effects_detail::midiChain(trackIndex), slot);
    // The id is the one the caller put in the slot and comes back even when the gate refused the
    // edit, so it does not tell whether the slot was added. The other add and insert methods do
    // the same.
    return slot.id;
}

UUID Arranger::insertEffect(int64_t trackIndex, int64_t at, const EffectSlot& slot) {
    // Two separate rules apply: the gate refuses a bad track index, while a bad slot position is
    // clamped.
    if (midiChainWritable(trackIndex, false)) insertIntoChain(effects_detail::midiChain(trackIndex), at, slot);
    return slot.id;
}

void Arranger::updateEffect(int64_t trackIndex, int64_t effectIndex, const EffectSlotChange& change) {
    if (midiChainWritable(trackIndex, false))
        updateChainSlot(effects_detail::midiChain(trackIndex), effectIndex, change);
}

void Arranger::removeEffect(int64_t trackIndex, int64_t at) {
    if (midiChainWritable(trackIndex, false)) removeChainSlot(effects_detail::midiChain(trackIndex), at);
}

void Arranger::moveEffect(int64_t trackIndex, int64_t from, int64_t to) {
    if (midiChainWritable(trackIndex, false)) moveChainSlot(effects_detail::midiChain(trackIndex), from, to);
}

// --- Audio tracks --------------------------------------------------------------------------------

void Arranger::setAudioEffects(int64_t audioTrackIndex, std::vector<EffectSlot> effects) {
    // Audio tracks have no layered parents, so there is no extra gate; a bad track index is caught
    // when the locator returns null.
    replaceChain(effects_detail::audioChain(audioTrackIndex), std::move(effects));
}

UUID Arranger::addAudioEffect(int64_t audioTrackIndex, const EffectSlot& slot) {
    appendToChain(effects_detail::audioChain(audioTrackIndex), slot);
    return slot.id;
}

UUID Arranger::insertAudioEffect(int64_t audioTrackIndex, int64_t at, const EffectSlot& slot) {
    insertIntoChain(effects_detail::audioChain(audioTrackIndex), at, slot);
    return slot.id;
}

void Arranger::updateAudioEffect(int64_t audioTrackIndex, int64_t effectIndex, const EffectSlotChange& change) {
    // Both indices are checked in editEffectChain: the track by the locator, the slot by accepts.
    updateChainSlot(effects_detail::audioChain(audioTrackIndex), effectIndex, change);
}

void Arranger::removeAudioEffect(int64_t audioTrackIndex, int64_t at) {
    removeChainSlot(effects_detail::audioChain(audioTrackIndex), at);
}

void Arranger::moveAudioEffect(int64_t audioTrackIndex, int64_t from, int64_t to) {
    moveChainSlot(effects_detail::audioChain(audioTrackIndex), from, to);
}

// --- Master --------------------------------------------------------------------------------------

void Arranger::setMasterEffects(std::vector<EffectSlot> effects) {
    replaceChain(effects_detail::masterChain(), std::move(effects));
}

UUID Arranger::addMasterEffect(const EffectSlot& slot) {
    appendToChain(effects_detail::masterChain(), slot);
    return slot.id;
}

void Arranger::updateMasterEffect(int64_t effectIndex, const EffectSlotChange& change) {
    updateChainSlot(effects_detail::masterChain(), effectIndex, change);
}

void Arranger::removeMasterEffect(int64_t at) { removeChainSlot(effects_detail::masterChain(), at); }

void Arranger::moveMasterEffect(int64_t from, int64_t to) { moveChainSlot(effects_detail::masterChain(), from, to); }

// --- Buses ---------------------------------------------------------------------------------------

void Arranger::setBusEffects(std::string_view busID, std::vector<EffectSlot> effects) {
    // Works for a layered parent's effect bus as for any other bus, with no aggregate check.
    replaceChain(effects_detail::busChain(busID), std::move(effects));
}

UUID Arranger::addBusEffect(std::string_view busID, const EffectSlot& slot) {
    appendToChain(effects_detail::busChain(busID), slot);
    return slot.id;
}

void Arranger::updateBusEffect(std::string_view busID, int64_t effectIndex, const EffectSlotChange& change) {
    // The bus is found by id on both locator calls, so its position in the list does not matter.
    updateChainSlot(effects_detail::busChain(busID), effectIndex, change);
}

void Arranger::removeBusEffect(std::string_view busID, int64_t at) {
    removeChainSlot(effects_detail::busChain(busID), at);
}

void Arranger::moveBusEffect(std::string_view busID, int64_t from, int64_t to) {
    moveChainSlot(effects_detail::busChain(busID), from, to);
}

}  // namespace qarn
