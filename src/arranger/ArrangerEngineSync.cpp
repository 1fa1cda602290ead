/*
 * Carries the state of the arrangement over to the player. Most pushes are guarded by a signature,
 * a text or value built from the state and compared with the one last pushed, so an unchanged part
 * costs no rebuild. attachEngine makes the first push and reconcileEngine the later ones; both go
 * through the same reconcile helpers. The remembered signatures are shared state: whoever pushes a
 * part must also update its memory, or the next pass pushes it again.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "arranger/Arranger.h"
#include "model/layers/LayerRouter.h"

namespace qarn {

namespace engine_sync_detail {

// std::to_chars without a precision writes the shortest text that reads back as the same value, so
// two different numbers cannot share a signature text. It ignores the locale, and 32 characters
// are enough for a double.
void appendNumber(std::string& out, double value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// A separate overload, as widening to double would print 0.1f as 0.10000000149011612.
void appendNumber(std::string& out, float value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// A slot that is neither builtin nor external still gets a name, so it keeps its place in the
// signature.
std::string kindName(const EffectSlot& slot) {
    if (auto type = slot.builtinType()) return std::string(toString(*type));
    if (const auto* ref = slot.externalRef()) return "ext:" + ref->fingerprint;
    return "retiredCustom";
}

float clampedDb(float value) {
    // std::clamp returns NaN unchanged because its comparisons are false, so NaN is turned into
    // the lowest level first.
    if (std::isnan(value)) return -120.0f;
    return std::clamp(value, -120.0f, 6.0f);
}

}  // namespace engine_sync_detail

// --- Signatures ------------------------------------------------------------------------------

std::string Arranger::effectChainSignature(const std::vector<EffectSlot>& effects) {
    // An empty chain gives an empty text; reconcileEffectChains uses that to spot tracks that have
    // nothing to build.
    std::string text;
    for (size_t i = 0; i < effects.size(); ++i) {
        if (i > 0) text += ',';
        text += engine_sync_detail::kindName(effects[i]);
        // Kind alone would miss value, switch and order changes of an otherwise equal chain.
        text += '=';
        text += effects[i].toJson().dump();
    }
    return text;
}

std::string Arranger::sendSignature(const std::vector<BusSend>& sends) {
    std::string text;
    for (size_t i = 0; i < sends.size(); ++i) {
        if (i > 0) text += ',';
        // Sends are written in list order, so reordering them counts as a change too.
        text += sends[i].busID;
        text += '=';
        engine_sync_detail::appendNumber(text, sends[i].amountDb);
    }
    return text;
}

std::string Arranger::mixRuntimeSignature(const Arrangement& arrangement) {
    using engine_sync_detail::appendNumber;
    using engine_sync_detail::boolText;
    // One entry per track or bus. A track T at -6 dB, pan 0 and sound piano gives T:v-6:p0:spiano.
    // The sound id belongs here because reconcileEngine calls syncChangedInstruments only when
    // this text changes. Master level is left out; reconcileMaster compares it on its own.
    std::vector<std::string> entries;
    for (const auto& track : arrangement.tracks) {
        std::string entry = track.id.string();
        entry += ":v";
        appendNumber(entry, track.volumeDb);
        entry += ":p";
        appendNumber(entry, track.panPos);
        entry += ":s";
        entry += track.soundID;
        entries.push_back(std::move(entry));
    }
    for (const auto& track : arrangement.audioTracks) {
        std::string entry = track.id.string();
        entry += ":v";
        appendNumber(entry, track.volumeDb);
        entry += ":p";
        appendNumber(entry, track.panPos);
        entries.push_back(std::move(entry));
    }
    for (const auto& bus : arrangement.buses) {
        // Mute and solo are part of the text because buses are pushed whole by applyBusMixValues,
        // which runs only behind this signature in reconcileEngine.
        std::string entry = "bus" + bus.id.string();
        entry += ":v";
        appendNumber(entry, bus.volumeDb);
        entry += ":p";
        appendNumber(entry, bus.panPos);
        entry += ":m";
        entry += boolText(bus.isMuted);
        entry += ":s";
        entry += boolText(bus.isSolo);
        entries.push_back(std::move(entry));
    }
    std::string text;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += '|';
        text += entries[i];
    }
    return text;
}

std::string Arranger::routingStructureSignature(const Arrangement& arrangement) {
    // Covers what applyMixRouting is given and the mix signature lacks: bus effects, outputs and
    // sends. Send amounts count as well, so turning a send up applies the routing again.
    std::vector<std::string> entries;
    for (const auto& bus : arrangement.buses) {
        entries.push_back("b" + bus.id.string() + ":fx" + effectChainSignature(bus.effects));
    }
    auto route = [&](const std::string& id, const std::optional<std::string>& output,
                     const std::vector<BusSend>& sends) {
        // A dash stands for no output bus: track T without an output and with a send of -12 to bus
        // B gives rT:o-:B=-12.
        entries.push_back("r" + id + ":o" + output.value_or("-") + ":" + sendSignature(sends));
    };
    for (const auto& track : arrangement.tracks) route(track.id.string(), track.outputBusID, track.sends);
    for (const auto& track : arrangement.audioTracks) route(track.id.string(), track.outputBusID, track.sends);
    std::string text;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += '|';
        text += entries[i];
    }
    return text;
}

std::map<std::string, TrackRouting> Arranger::trackRoutesSnapshot(const Arrangement& arrangement) {
    // MIDI and audio tracks share one map keyed by id, so an id must not occur in both lists.
    std::map<std::string, TrackRouting> routes;
    for (const auto& track : arrangement.tracks) routes[track.id.string()] = {track.outputBusID, track.sends};
    for (const auto& track : arrangement.audioTracks) routes[track.id.string()] = {track.outputBusID, track.sends};
    return routes;
}

// --- Pushes ----------------------------------------------------------------------------------

void Arranger::reconcileEngine(ArrangerPlayer& player) {
    // Effect chains, monitor filters and sound injections run on each pass; the first does its own
    // comparison per track. Mix and routing are compared as a whole here.
    reconcileEffectChains(player);
    reconcileMonitorLayerFilters(player);
    player.reconcileSoundInjections(arrangement_.tracks);
    std::string mix = mixRuntimeSignature(arrangement_);
    if (mix != lastMixRuntimeSignature_) {
        lastMixRuntimeSignature_ = std::move(mix);
        // Pushes the mix of the whole arrangement, not just the track that changed. It also
        // records the master level, so reconcileMaster below does not send that level twice.
        syncMixToPlayer();
        syncChangedInstruments(player);
    }
    reconcileMaster(player);
    std::string routing = routingStructureSignature(arrangement_);
    if (routing != lastRoutingStructureSignature_) {
        lastRoutingStructureSignature_ = std::move(routing);
        player.applyMixRouting(arrangement_.buses, trackRoutesSnapshot(arrangement_));
    }
}

void Arranger::attachEngine(ArrangerPlayer& player) {
    // The provider is stored in the player. A weak pointer keeps it from holding the Arranger
    // alive, and once the Arranger is gone the provider answers with no target.
    std::weak_ptr<Arranger> weak = self_;
    player.setAuditionTargetProvider([weak](const std::string& trackID) -> std::optional<AuditionTargetPlan> {
        if (auto self = weak.lock()) return self->auditionTarget(trackID);
        return std::nullopt;
    });
    // Mix and instruments are pushed without a comparison, since earlier memory says nothing about
    // this player.
    syncMixToPlayer();
    syncUserInstrumentsToPlayer(player);
    reconcileEffectChains(player);
    reconcileMonitorLayerFilters(player);
    player.reconcileSoundInjections(arrangement_.tracks);
    reconcileMaster(player);
    player.applyMixRouting(arrangement_.buses, trackRoutesSnapshot(arrangement_));
    // Remembered after the unconditional routing push, so the next reconcileEngine does not repeat
    // it for the same state.
    lastRoutingStructureSignature_ = routingStructureSignature(arrangement_);
}

void Arranger::reconcileEffectChains(ArrangerPlayer& player) {
    std::set<std::string> live;
    auto reconcile = [&](const std::string& id, const std::vector<EffectSlot>& effects) {
        // Marked live before the early returns; otherwise an unchanged track would lose its
        // signature in the cleanup below and be rebuilt on the next pass.
        live.insert(id);
        std::string signature = effectChainSignature(effects);
        auto found = effectChainSignatures_.find(id);
        if (found != effectChainSignatures_.end() && found->second == signature) return;
        // A track first seen with an empty chain needs no rebuild. One whose chain was emptied
        // later still has its old signature, fails the test above and is rebuilt with no effects.
        if (found == effectChainSignatures_.end() && signature.empty()) return;
        effectChainSignatures_[id] = std::move(signature);
        player.rebuildEffectChain(id, effects);
        player.rebuildMonitorEffectChain(id, effects);
    };
    for (const auto& track : arrangement_.tracks) reconcile(track.id.string(), track.effects);
    for (const auto& track : arrangement_.audioTracks) reconcile(track.id.string(), track.effects);
    // Forgets tracks that are gone. If one comes back with effects, for example through undo, it
    // counts as new and its chain is built again.
    std::erase_if(effectChainSignatures_, [&](const auto& entry) { return !live.contains(entry.first); });
}

void Arranger::reconcileMaster(ArrangerPlayer& player) {
    std::string chain = effectChainSignature(arrangement_.masterEffects);
    if (chain != lastMasterChainSignature_) {
        lastMasterChainSignature_ = std::move(chain);
        player.rebuildMasterEffectChain(arrangement_.masterEffects);
    }
    // Compares the clamped level: 9 dB and 6 dB are both 6 and cause no push. Turning NaN into
    // -120 matters as well, since NaN never equals itself and would be pushed on each pass.
    const std::pair<float, bool> level{engine_sync_detail::clampedDb(arrangement_.masterVolumeDb),
                                       arrangement_.masterMuted};
    if (lastMasterLevel_ != level) {
        lastMasterLevel_ = level;
        player.setMasterVolumeDb(level.first);
        player.setMasterMuted(level.second);
    }
}

void Arranger::syncMixToPlayer() {
    auto player = mixPlayer();
    if (!player) return;
    const auto volumes = trackMixMap(true);
    const auto pans = trackMixMap(false);
    std::set<std::string> valid;
    auto push = [&](const std::string& id, float volume, float pan) {
        // The volume is stored before the snapshot is rebuilt and listeners are told, so both find
        // the new value. It is clamped here because trackMixMap clamps only layers that have a
        // parent.
        player->storedVolumes()[id] = engine_sync_detail::clampedDb(volume);
        player->rebuildMixGainSnapshot();
        player->volumePanDidChange().send();
        player->setPan(pan, id);
    };
    for (const auto& track : arrangement_.tracks) {
        const std::string id = track.id.string();
        valid.insert(id);
        // A layered parent gets no push of its own, as trackMixMap has already added its volume
        // and pan to those of its layers. It is in valid by now, so its stored values survive the
        // pruning.
        if (track.isAggregate) continue;
        auto volume = volumes.find(id);
        auto pan = pans.find(id);
        push(id, volume != volumes.end() ? volume->second : track.volumeDb,
             pan != pans.end() ? pan->second : track.panPos);
    }
    for (const auto& track : arrangement_.audioTracks) {
        const std::string id = track.id.string();
        valid.insert(id);
        push(id, track.volumeDb, track.panPos);
    }
    auto prune = [&](std::map<std::string, float>& stored) {
        std::erase_if(stored, [&](const auto& entry) { return !valid.contains(entry.first); });
    };
    // Stored values and record arms of deleted tracks would otherwise stay in the player.
    prune(player->storedVolumes());
    prune(player->storedPans());
    player->pruneRecordArms(valid);
    player->applyBusMixValues(arrangement_.buses);
    const float master = engine_sync_detail::clampedDb(arrangement_.masterVolumeDb);
    player->setMasterVolumeDb(master);
    player->setMasterMuted(arrangement_.masterMuted);
    // Must match what was just sent, so that reconcileMaster, which follows in both callers, sees
    // no difference.
    lastMasterLevel_ = std::pair{master, arrangement_.masterMuted};
    player->syncMonitorModes(arrangement_.audioTracks);
}

void Arranger::syncUserInstrumentsToPlayer(ArrangerPlayer& player) {
    // Starts from nothing and sends each track's instrument, filling the memory that
    // syncChangedInstruments compares with later.
    pushedInstruments_.clear();
    for (const auto& track : arrangement_.tracks) {
        const std::string id = track.id.string();
        player.setInstrument(track.soundID, id);
        pushedInstruments_[id] = {track.soundID, ArrangerPlayer::soundInjectionFor(track)};
    }
}

void Arranger::syncChangedInstruments(ArrangerPlayer& player) {
    std::set<std::string> live;
    for (const auto& track : arrangement_.tracks) {
        const std::string id = track.id.string();
        live.insert(id);
        // Sound id and injection are compared as a pair, so a change in either one sends the
        // instrument again.
        std::pair<std::string, SoundLoadInjection> current{track.soundID, ArrangerPlayer::soundInjectionFor(track)};
        auto found = pushedInstruments_.find(id);
        if (found != pushedInstruments_.end() && found->second == current) continue;
        player.setInstrument(track.soundID, id);
        pushedInstruments_[id] = std::move(current);
    }
    std::erase_if(pushedInstruments_, [&](const auto& entry) { return !live.contains(entry.first); });
}

void Arranger::reconcileMonitorLayerFilters(ArrangerPlayer& player) {
    // Goes through the channels the player has, not the tracks, and updates them on each pass
    // without a comparison.
    for (const auto& id : player.monitorChannelTrackIDs()) {
        // A channel whose track is gone plays everything until the engine drops it.
        if (auto index = trackIndex(id)) {
            player.updateMonitorRouting(id, LayerRouter(std::as_const(arrangement_).tracks[*index]));
        } else {
            player.updateMonitorRouting(id, LayerRouter::passThrough());
        }
    }
}

std::optional<AuditionTargetPlan> Arranger::auditionTarget(std::string_view trackID) const {
    auto index = trackIndex(trackID);
    if (!index) return std::nullopt;
    const Track& track = arrangement_.tracks[*index];
    if (track.isAggregate) {
        AuditionTargetPlan plan;
        for (const auto& layerID : track.layerIDs) {
            // Layer ids that no longer resolve are skipped. If none resolves there is no plan,
            // rather than an empty one.
            if (auto layer = trackIndex(layerID.string())) plan.tracks.push_back(arrangement_.tracks[*layer]);
        }
        if (plan.tracks.empty()) return std::nullopt;
        return plan;
    }
    // A single layer is auditioned on its own, without its siblings. An ordinary track gets no
    // plan.
    if (track.aggregateID) return AuditionTargetPlan{{track}};
    return std::nullopt;
}

std::map<std::string, float> Arranger::trackMixMap(bool volume) const {
    // Parents are collected in a first pass because a layer may stand before its parent in the
    // list. The pointers hold since nothing changes the arrangement here.
    std::map<std::string, const Track*> parents;
    for (const auto& track : arrangement_.tracks) {
        if (track.isAggregate) parents[track.id.string()] = &track;
    }
    const float lower = volume ? -120.0f : -100.0f;
    const float upper = volume ? 6.0f : 100.0f;
    std::map<std::string, float> values;
    for (const auto& track : arrangement_.tracks) {
        if (track.isAggregate) continue;
        float own = volume ? track.volumeDb : track.panPos;
        if (track.aggregateID) {
            auto parent = parents.find(track.aggregateID->string());
            if (parent != parents.end()) {
                // A layer's value is its own plus its parent's: -4 dB under -3 dB gives -7 dB, and
                // pan 80 under 50 gives 130, clamped to 100. NaN falls back to the lower bound. A
                // layer whose parent is not found keeps its own value.
                const float sum = own + (volume ? parent->second->volumeDb : parent->second->panPos);
                own = std::isnan(sum) ? lower : std::clamp(sum, lower, upper);
            }
        }
        values[track.id.string()] = own;
    }
    return values;
}

}  // namespace qarn
