/*
 * Builds the request for one track by filtering the project's per-track maps and lists down to a
 * set of ids: the track and, if it is layered, its layers. That set is gathered first, then
 * applied field by field; after that the clock and render settings are copied and the master
 * section is reset. The project's request is only read.
 */
#include "analysis/display/SoloRequestFactory.h"

#include <set>

namespace qarn::SoloRequestFactory {

namespace {

using Members = std::set<std::string, std::less<>>;

// Looks up each member and copies its entry. A member the map lacks is skipped, so a setting that
// is absent in the project stays absent in the solo request.
template <class Map> Map pick(const Map& map, const Members& members) {
    Map picked;
    for (const std::string& id : members)
        if (const auto found = map.find(id); found != map.end()) picked.insert(*found);
    return picked;
}

// Walks the items, not the members, so the picked ones keep the order they have in the project.
template <class Item> std::vector<Item> pickList(const std::vector<Item>& items, const Members& members) {
    std::vector<Item> picked;
    for (const Item& item : items)
        if (members.contains(item.id.string())) picked.push_back(item);
    return picked;
}

}  // namespace

MixdownRequest make(const MixdownRequest& request, const std::string& trackID) {
    // A layered track sounds through its layers.
    Members members{trackID};
    // Kept apart from `members` because it leaves out the track itself; it decides below whether
    // the track is treated as layered.
    Members layers;
    if (const auto found = request.aggregateLayers.find(trackID); found != request.aggregateLayers.end()) {
        layers.insert(found->second.begin(), found->second.end());
        // A track may be listed among its own layers: for track A with layers A and B, `layers`
        // becomes B and `members` A and B. With only itself listed, the set is empty and the track
        // is handled as a plain one.
        layers.erase(trackID);
        members.insert(layers.begin(), layers.end());
    }

    MixdownRequest solo;
    solo.midiData = pick(request.midiData, members);
    if (request.timeline) {
        // Copies the whole timeline first, so that what it holds besides the tracks is kept.
        PlaybackTimeline timeline = *request.timeline;
        timeline.tracks = pick(request.timeline->tracks, members);
        solo.timeline = std::move(timeline);
    }
    solo.trackInstruments = pick(request.trackInstruments, members);
    solo.trackPrograms = pick(request.trackPrograms, members);
    solo.trackDrumFlags = pick(request.trackDrumFlags, members);
    solo.trackSoundIDs = pick(request.trackSoundIDs, members);
    // Without these an "ext:" track would play the SFZ fallback.
    solo.trackInstrumentStates = pick(request.trackInstrumentStates, members);
    solo.extInstrumentBackends = pick(request.extInstrumentBackends, members);
    solo.trackSoundInjections = pick(request.trackSoundInjections, members);
    solo.trackVolumes = pick(request.trackVolumes, members);
    solo.trackPans = pick(request.trackPans, members);
    solo.trackEffects = pick(request.trackEffects, members);
    solo.automation = pick(request.automation, members);
    solo.audioTracks = pickList(request.audioTracks, members);
    solo.vocalSynthTracks = pickList(request.vocalSynthTracks, members);
    if (!layers.empty()) {
        // The track's own level and lanes fold onto its layers, and a muted layer stays silent.
        solo.aggregateLayers = pick(request.aggregateLayers, Members{trackID});
        solo.manualTrackVolumes = pick(request.manualTrackVolumes, members);
        solo.manualTrackPans = pick(request.manualTrackPans, members);
        // Picks by `layers`, not `members`: the track's own mute is not copied. A plain track gets
        // no mute entry from here at all.
        solo.trackMutes = pick(request.trackMutes, layers);
    }

    solo.sfzAssetStore = request.sfzAssetStore;
    solo.sfzAssetResolver = request.sfzAssetResolver;
    solo.sfizzGain = request.sfizzGain;
    solo.tempoSlots = request.tempoSlots;
    solo.timeSignatures = request.timeSignatures;
    solo.projectRoot = request.projectRoot;
    solo.sampleRate = request.sampleRate;
    solo.blockSize = request.blockSize;
    solo.tailSec = request.tailSec;
    // Only the track's own blocks are used: the render's loudness figures would be thrown away.
    solo.loudnessStats = false;

    // Set outright, so the result does not depend on what a new MixdownRequest starts with.
    solo.masterEffects.clear();
    solo.buses.clear();
    solo.respectSolo = false;
    solo.masterVolumeDb = 0.0f;
    solo.masterMuted = false;
    // The project's own limit is not read, so changing it alone leaves the solo request the same.
    solo.voiceLimit = soloVoiceLimit;
    return solo;
}

}  // namespace qarn::SoloRequestFactory
