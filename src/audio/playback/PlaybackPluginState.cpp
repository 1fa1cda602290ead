// Plug-in state kept inside running instances, copied into the document on request, and the
// engine's access to those instances.
#include <utility>

#include "audio/mix/SoloTrackGlide.h"
#include "audio/mix/ZFXProcessor.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/EffectChainHolder.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "model/document/AppConstants.h"
#include "plugins/ExternalHostUnit.h"

namespace qarn {

namespace {

// A copy whose hosted plug-in carries `data` as its saved state; other kinds come back as they are.
EffectSlot withStateBlob(const EffectSlot& slot, std::vector<std::uint8_t> data) {
    EffectSlot copy = slot;
    // For any other kind get_if yields null, so `data` is dropped and the plain copy goes back.
    if (auto* external = std::get_if<EffectSlot::External>(&copy.kind)) external->ref.stateBlob = std::move(data);
    return copy;
}

// A unit that gives no state leaves the slot's earlier state in place.
void capture(std::vector<EffectSlot>& slots, const ZFXProcessor* processor) {
    // A null processor is accepted here, so callers can pass a raw pointer straight from a lookup
    // and the slots simply stay unchanged.
    if (!processor || !processor->hasExternalSegments()) return;
    const auto& units = processor->auUnitsByUI();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].isExternal()) continue;
        // Units are keyed by position in the full slot list, with non-external slots counted. With
        // slots built-in, external, external, the keys looked up are 1 and 2, so the list must be
        // in the order the keys were made for.
        const auto unit = units.find(static_cast<std::int64_t>(i));
        if (unit == units.end() || !unit->second) continue;
        if (auto state = unit->second->captureState()) slots[i] = withStateBlob(slots[i], std::move(*state));
    }
}

// Returns shared ownership, so the caller's unit stays alive even if the processor lets go of it.
// Null covers both a missing processor and a slot with no unit.
std::shared_ptr<ExternalHostUnit> unitAt(const ZFXProcessor* processor, std::int64_t slotIndex) {
    if (!processor) return nullptr;
    const auto& units = processor->auUnitsByUI();
    const auto unit = units.find(slotIndex);
    return unit == units.end() ? nullptr : unit->second;
}

}  // namespace

Arrangement PlaybackEngine::refreshedInstrumentStates(const Arrangement& arrangement) const {
    Arrangement copy = arrangement;
    const PluginInstrumentRegistry& registry = *PluginInstrumentRegistry::shared();
    for (std::size_t i = 0; i < arrangement.tracks.size(); ++i) {
        const Track& track = arrangement.tracks[i];
        if (!SoloTrackGlide::isPluginSoundID(track.soundID)) continue;
        const auto backend = registry.existing(track.id.string());
        if (!backend) continue;
        // Index `i` fits both arrangements because the copy is never resized. A track with no
        // backend, or whose backend gives no state, keeps the state it came with.
        if (auto state = backend->captureInstrumentState()) copy.tracks[i].instrumentState = std::move(*state);
    }
    return copy;
}

Arrangement PlaybackEngine::refreshedExternalEffectStates(const Arrangement& arrangement) const {
    Arrangement copy = arrangement;
    for (std::size_t i = 0; i < arrangement.tracks.size(); ++i) {
        const auto processor = trackEffects_.processor(arrangement.tracks[i].id.string());
        if (!processor || !processor->hasExternalSegments()) continue;
        capture(copy.tracks[i].effects, processor.get());
    }
    // The smart pointer returned by the lookup is a temporary that lasts until the end of the full
    // expression, so the raw pointer holds for the whole call.
    for (AudioTrackItem& item : copy.audioTracks)
        capture(item.effects, trackEffects_.processor(item.id.string()).get());
    capture(copy.masterEffects, masterChainProcessor_.get());
    for (MixBus& bus : copy.buses) {
        const auto holder = busChainHolders_.find(bus.id.string());
        if (holder == busChainHolders_.end() || !holder->second) continue;
        // Held in a named local so that the lease spans the capture, which works through a raw
        // pointer taken from it.
        const ChainLease lease = holder->second->lease();
        capture(bus.effects, lease.processor());
    }
    return copy;
}

std::shared_ptr<ExternalHostUnit> PlaybackEngine::externalUnit(const std::string& trackKey,
                                                               std::int64_t slotIndex) const {
    // Keys are tried as master, then bus, then track. A key found among the buses never falls
    // through to the tracks, even when its holder is null.
    if (trackKey == AppConstants::masterTrackID) return unitAt(masterChainProcessor_.get(), slotIndex);
    if (const auto holder = busChainHolders_.find(trackKey); holder != busChainHolders_.end()) {
        if (!holder->second) return nullptr;
        const ChainLease lease = holder->second->lease();
        // The returned shared pointer is made before the lease ends, so the unit can outlive it.
        return unitAt(lease.processor(), slotIndex);
    }
    return unitAt(trackEffects_.processor(trackKey).get(), slotIndex);
}

std::shared_ptr<ExternalInstrumentBackend> PlaybackEngine::externalInstrumentBackend(const std::string& trackID) const {
    const auto it = backends_.find(trackID);
    // The cast gives null for a backend of another type, so null does not prove that the track has
    // no backend.
    return it == backends_.end() ? nullptr : std::dynamic_pointer_cast<ExternalInstrumentBackend>(it->second);
}

std::shared_ptr<ExternalInstrumentBackend> PlaybackEngine::ensureInstrumentBackend(
    const std::string& trackID, const std::string& soundID,
    const std::optional<std::vector<std::uint8_t>>& initialState) {
    trackSoundIDMap[trackID] = soundID;
    // Both maps are written before the plug-in is requested, so the entries remain even if that
    // fails. Without an initial state, an earlier entry is kept.
    if (initialState) trackInstrumentStatesMap[trackID] = *initialState;
    static const std::vector<std::uint8_t> noState;
    auto plugin = PluginInstrumentRegistry::shared()->backend(trackID, soundID, currentRenderSampleRate(),
                                                              initialState ? *initialState : noState);
    if (!plugin) return nullptr;
    // Attaching is skipped when the track already holds this very instance, so repeated calls
    // don't attach it again.
    if (const auto it = backends_.find(trackID); it != backends_.end() && it->second == plugin) return plugin;
    attachMIDITrackNode(trackID);
    return plugin;
}

}  // namespace qarn
