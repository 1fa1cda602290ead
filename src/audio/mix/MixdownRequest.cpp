/*
 * Decides which tracks of a request are heard, without changing it. A track has to pass its own
 * mute or enabled flag, then the track solos, then the bus solos, and failing one silences it.
 * Solo sets are gathered afresh on each call, so edits to the request between calls take effect.
 */
#include "audio/mix/MixdownRequest.h"

#include <algorithm>

#include "model/mixer/MixGate.h"

namespace qarn {

bool MixdownRequest::anySoloActive() const {
    if (!respectSolo) return false;
    // An entry that is present but false is no solo.
    auto soloed = [](const auto& entry) { return entry.second; };
    return std::any_of(trackSolos.begin(), trackSolos.end(), soloed) ||
           std::any_of(audioTracks.begin(), audioTracks.end(), [](const AudioTrackItem& t) { return t.isSolo; }) ||
           std::any_of(vocalSynthTracks.begin(), vocalSynthTracks.end(), [](const Track& t) { return t.isSolo; });
}

std::set<std::string, std::less<>> MixdownRequest::busSoloIDs() const {
    std::set<std::string, std::less<>> ids;
    if (!respectSolo) return ids;
    for (const auto& bus : buses) {
        if (bus.isSolo) ids.insert(bus.id.string());
    }
    return ids;
}

bool MixdownRequest::isRoutedOutOfBusSolo(const std::string& trackID,
                                          const std::set<std::string, std::less<>>& soloBuses) const {
    if (soloBuses.empty()) return false;
    const auto route = trackRoutes.find(trackID);
    // A track without a route is judged as one with no output bus and no sends.
    if (route == trackRoutes.end()) return !MixGate::routesToSoloBus(std::nullopt, {}, soloBuses);
    return !MixGate::routesToSoloBus(route->second.outputBusID, route->second.sends, soloBuses);
}

bool MixdownRequest::isMIDITrackAudible(const std::string& trackID) const {
    const auto mute = trackMutes.find(trackID);
    if (mute != trackMutes.end() && mute->second) return false;
    // One solo anywhere, even on an audio track, silences each MIDI track whose own entry is
    // missing or false: with {a: true, b: false}, a passes on to the bus check while b and an
    // unlisted c are silent.
    if (anySoloActive()) {
        const auto solo = trackSolos.find(trackID);
        if (solo == trackSolos.end() || !solo->second) return false;
    }
    return !isRoutedOutOfBusSolo(trackID, busSoloIDs());
}

bool MixdownRequest::isChannelAudible(const std::string& trackID, bool isEnabled, bool isSolo) const {
    if (!isEnabled) return false;
    if (anySoloActive() && !isSolo) return false;
    return !isRoutedOutOfBusSolo(trackID, busSoloIDs());
}

bool MixdownRequest::isAudioTrackAudible(const AudioTrackItem& item) const {
    return isChannelAudible(item.id.string(), item.isEnabled, item.isSolo);
}

bool MixdownRequest::isVocalSynthTrackAudible(const Track& track) const {
    return isChannelAudible(track.id.string(), track.isEnabled, track.isSolo);
}

}  // namespace qarn
