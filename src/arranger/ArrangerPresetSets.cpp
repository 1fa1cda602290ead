/*
 * Re-voices existing tracks with the presets of a set. The set's presets are loaded into a cache,
 * candidate tracks are matched by sound and then by instrument group, and each match becomes a
 * plan. Only when planning is finished are the plans applied, under one undo step, after which
 * effect chains that did not survive are reported. Tracks without a usable match are left alone
 * and listed as skipped.
 */
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/PresetReportText.h"
#include "foundation/Logger.h"
#include "model/catalogue/InstrumentName.h"

namespace qarn {

namespace preset_sets_detail {

constexpr const char* applySetLabel = "applyPresetSet(_:library:trackIDs:)";

using PresetCache = std::map<std::string, TrackPreset>;

// The preset pointer leads into the PresetCache, which has to outlive the match. soundID is the
// track's own key that led here, not necessarily a sound the preset covers.
struct SetMatch {
    std::string presetID;
    const TrackPreset* preset = nullptr;
    std::string soundID;
};

// Refers to the track by ID and not by position, because applying one plan may shift the positions
// of the tracks that follow. Name and chains are captured while the old state still exists.
struct SetPlan {
    std::string trackID;
    std::string trackName;
    std::string soundID;
    std::string presetID;
    TrackPreset preset;
    std::vector<Track> layerTracks;
    std::vector<std::vector<EffectSlot>> existingChains;
};

// Layers are excluded because they are replaced through their parent; an aggregate parent itself
// is eligible.
bool isEligible(const Track& track) { return !track.aggregateID && !track.isVocalSynth; }

const Track* firstTrackWithID(const Arrangement& doc, std::string_view id) {
    for (const auto& track : doc.tracks) {
        if (track.id.string() == id) return &track;
    }
    return nullptr;
}

// A layer's identifier becomes its parent's, so selecting a layer selects its aggregate.
std::string normalizedTrackID(const Arrangement& doc, const std::string& id) {
    const Track* track = firstTrackWithID(doc, id);
    // An unknown ID is returned as it is and later finds no track in candidates.
    if (track && track->aggregateID) return track->aggregateID->string();
    return id;
}

// Positions in `tracks` of the tracks a set may re-voice.
std::vector<size_t> candidates(const Arrangement& doc, const std::optional<std::vector<std::string>>& trackIDs) {
    std::vector<size_t> indices;
    const auto& tracks = doc.tracks;
    if (!trackIDs) {
        // With no selection, every eligible track is taken in document order; a given list keeps
        // its own order instead.
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (isEligible(tracks[i])) indices.push_back(i);
        }
        return indices;
    }
    std::set<std::string> seen;
    for (const auto& given : *trackIDs) {
        const std::string id = normalizedTrackID(doc, given);
        // Duplicates are dropped after normalising, so two layers of the same aggregate select it
        // once. IDs that are unknown or not eligible vanish without a skipped entry.
        if (!seen.insert(id).second) continue;
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i].id.string() != id) continue;
            if (isEligible(tracks[i])) indices.push_back(i);
            break;
        }
    }
    return indices;
}

// An aggregate sounds like its first listed layer; empty when that layer is missing.
std::string trackSoundID(const Arrangement& doc, const Track& track) {
    if (!track.isAggregate) return track.soundID;
    if (track.layerIDs.empty()) return {};
    const Track* first = firstTrackWithID(doc, track.layerIDs.front().string());
    return first ? first->soundID : std::string();
}

// Gives at most two keys, the current sound first. The base sound is added only if it is set, is
// not the default and differs: current "a" and base "b" give {a, b}, while base "a" gives {a}.
std::vector<std::string> matchSoundIDs(const Track& track, const std::string& current) {
    std::vector<std::string> keys;
    if (!current.empty()) keys.push_back(current);
    if (const auto& base = track.presetBaseSoundID; base && !base->empty() && *base != Track::defaultSoundID &&
                                                    std::find(keys.begin(), keys.end(), *base) == keys.end()) {
        keys.push_back(*base);
    }
    return keys;
}

// Exact sounds first (key order before set order), then the instrument group of the first key
// that has one; a group match reports the track's first key.
std::optional<SetMatch> firstMatch(const PresetSet& set, const std::vector<std::string>& keys,
                                   const PresetCache& cache) {
    if (keys.empty()) return std::nullopt;
    // The outer loop runs over keys, so a better key beats an earlier preset. With keys {a, b}, a
    // set whose first preset covers b and second covers a yields the second, with key a.
    for (const auto& key : keys) {
        for (const auto& presetID : set.presetIDs) {
            const auto cached = cache.find(presetID);
            // Presets that failed to load are absent from the cache and are passed over here.
            if (cached == cache.end()) continue;
            const auto covered = cached->second.effectiveMappedSoundIDs();
            if (std::find(covered.begin(), covered.end(), key) != covered.end()) {
                return SetMatch{presetID, &cached->second, key};
            }
        }
    }
    // Only the first key with a group counts. If the current sound has one that no preset shares,
    // the base sound's group is not tried.
    std::optional<std::string> target;
    for (const auto& key : keys) {
        if ((target = InstrumentName::semanticGroup(key))) break;
    }
    if (!target) return std::nullopt;
    for (const auto& presetID : set.presetIDs) {
        const auto cached = cache.find(presetID);
        if (cached == cache.end()) continue;
        for (const auto& sound : cached->second.effectiveMappedSoundIDs()) {
            // target holds a value at this point, so a sound without a group cannot match.
            if (InstrumentName::semanticGroup(sound) == target)
                return SetMatch{presetID, &cached->second, keys.front()};
        }
    }
    return std::nullopt;
}

// Collects the parent's chain, then those of its layers in document order, leaving out empty ones.
// A track that is not an aggregate yields nothing, so a replaced chain on a plain track is not
// reported.
std::vector<std::vector<EffectSlot>> existingChains(const Arrangement& doc, const Track& track) {
    std::vector<std::vector<EffectSlot>> chains;
    if (!track.isAggregate) return chains;
    if (!track.effects.empty()) chains.push_back(track.effects);
    for (const auto& candidate : doc.tracks) {
        if (candidate.effects.empty()) continue;
        if (std::find(track.layerIDs.begin(), track.layerIDs.end(), candidate.id) != track.layerIDs.end()) {
            chains.push_back(candidate.effects);
        }
    }
    return chains;
}

// After the replacement: an old chain survives when one of the new layers, or the parent itself
// (which keeps its own chain), holds an equal one.
bool chainsLost(const Arrangement& doc, const std::string& trackID,
                const std::vector<std::vector<EffectSlot>>& existing) {
    if (existing.empty()) return false;
    // Holds pointers into the document, which is fine as long as nothing changes it before the
    // comparison ends. One current chain may account for several equal old ones.
    std::vector<const std::vector<EffectSlot>*> current;
    for (const auto& track : doc.tracks) {
        if (track.aggregateID && track.aggregateID->string() == trackID) current.push_back(&track.effects);
        if (track.id.string() == trackID) current.push_back(&track.effects);
    }
    return std::any_of(existing.begin(), existing.end(), [&](const std::vector<EffectSlot>& chain) {
        return std::none_of(current.begin(), current.end(), [&](const std::vector<EffectSlot>* now) {
            return Arranger::effectChainsMatch(chain, *now);
        });
    });
}

// Loads each identifier once. A preset of another schema version counts as missing: only
// version 1 may be applied.
PresetCache loadSetPresets(const PresetSet& set, const PresetLibraryLookup& library,
                           std::vector<std::string>& missing) {
    PresetCache cache;
    for (const auto& id : set.presetIDs) {
        // The missing list is searched too, so an ID that failed is neither loaded nor reported a
        // second time.
        if (cache.contains(id) || std::find(missing.begin(), missing.end(), id) != missing.end()) continue;
        try {
            TrackPreset preset = library.load(id);
            if (preset.schemaVersion == TrackPreset::currentSchemaVersion) {
                cache.emplace(id, std::move(preset));
                // Skips the line that marks the ID as missing. A throwing load and a different
                // schema version both fall through to it.
                continue;
            }
        } catch (const std::exception&) {}
        missing.push_back(id);
    }
    return cache;
}

}  // namespace preset_sets_detail

PresetSetApplyOutcome Arranger::applyPresetSet(const PresetSet& set, const PresetLibraryLookup& library,
                                               const std::optional<std::vector<std::string>>& trackIDs) {
    using namespace preset_sets_detail;
    PresetSetApplyOutcome outcome;
    outcome.setName = set.name;
    const PresetCache cache = loadSetPresets(set, library, outcome.missingPresetIDs);

    std::vector<SetPlan> plans;
    // Nothing in this loop alters the arrangement, so the indices and the track reference stay
    // valid until planning is done.
    for (const size_t index : candidates(arrangement(), trackIDs)) {
        const Track& track = arrangement().tracks[index];
        const std::string sound = trackSoundID(arrangement(), track);
        const std::string name = trackDisplayName(track);
        const auto match = firstMatch(set, matchSoundIDs(track, sound), cache);
        if (match) {
            PresetLayerTracks built = makeLayerTracks(*match->preset);
            // A matching preset that builds no layers is treated like no match: the track falls
            // through to skipped.
            if (!built.tracks.empty()) {
                outcome.fallbackLayerNames.insert(outcome.fallbackLayerNames.end(), built.fallbackLayerNames.begin(),
                                                  built.fallbackLayerNames.end());
                plans.push_back(SetPlan{track.id.string(), name, match->soundID, match->presetID, *match->preset,
                                        std::move(built.tracks), existingChains(arrangement(), track)});
                continue;
            }
        }
        outcome.skipped.push_back({track.id.string(), name, sound});
    }
    // Returning before recordUndo keeps the history unchanged when no track matched.
    if (plans.empty()) return outcome;

    recordUndo(applySetLabel);
    for (const auto& plan : plans) {
        applyPresetToTrack_noUndo(plan.preset, plan.trackID, plan.layerTracks);
        outcome.replaced.push_back({plan.trackID, plan.trackName, plan.soundID, plan.presetID, plan.preset.name});
        // Must follow the replacement of this very track, since it compares the chains saved in
        // the plan with what the document holds now.
        if (chainsLost(arrangement(), plan.trackID, plan.existingChains)) {
            outcome.effectChainOverwritten.push_back(plan.trackName);
        }
    }
    stampModified();
    notifyMutation(applySetLabel);
    // Waits until all replacements are done and the change has been notified, so receivers do not
    // see a half-applied set.
    for (const auto& replaced : outcome.replaced) postTrackStructureChanged(replaced.trackID);
    if (!outcome.fallbackLayerNames.empty()) {
        Logger::warn("[TD-1481] 预设套「" + set.name + "」：" + std::to_string(outcome.fallbackLayerNames.size()) +
                     " 层音色缺失回落 gm-0——" + preset_report_text::joined(outcome.fallbackLayerNames, "、"));
    }
    return outcome;
}

}  // namespace qarn
