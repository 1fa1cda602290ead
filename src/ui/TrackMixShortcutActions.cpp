/*
 * Finds the row by trying the master strip, buses, MIDI tracks and audio tracks in turn, and flips
 * the flag in the first match. The arranger is always called before the engine, and both get
 * values derived from the state read beforehand, so document and engine end up agreeing. Tracks
 * store an enabled flag while the engine takes a muted one, which is why the old enabled value
 * serves as the new mute value.
 */
#include "ui/TrackMixShortcutActions.h"

#include <algorithm>

#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"

namespace qarn::TrackMixShortcutActions {

bool toggle(Kind kind, const std::optional<std::string>& trackID, Arranger& arranger, PlaybackEngine& player) {
    if (!trackID || trackID->empty()) return false;
    const std::string& id = *trackID;
    const Arrangement& doc = arranger.arrangement();

    if (id == masterID) {
        if (kind == Kind::mute) {
            arranger.setMasterMuted(!doc.masterMuted);
            // Read through the arranger again, so the engine receives what the document holds
            // after the change.
            player.setMasterMuted(arranger.arrangement().masterMuted);
        }
        // Solo on the master strip changes nothing but still counts as handled.
        return true;
    }

    const auto bus = std::find_if(doc.buses.begin(), doc.buses.end(),
                                  [&](const MixBus& candidate) { return candidate.id.string() == id; });
    if (bus != doc.buses.end()) {
        // Copied before the setter runs, since the iterator points into the document being
        // changed.
        const MixBus found = *bus;
        if (kind == Kind::mute) {
            arranger.setBusMuted(id, !found.isMuted);
        } else {
            arranger.setBusSolo(id, !found.isSolo);
        }
        return true;
    }

    const auto track = std::find_if(doc.tracks.begin(), doc.tracks.end(),
                                    [&](const Track& candidate) { return candidate.id.string() == id; });
    if (track != doc.tracks.end()) {
        // Copies: the arranger replaces the document these refer to.
        const UUID trackUUID = track->id;
        const bool wasEnabled = track->isEnabled;
        const bool wasSolo = track->isSolo;
        if (track->isAggregate) {
            if (kind == Kind::mute) {
                // The old enabled flag is the new muted flag: an enabled parent passes true and
                // becomes muted. The callback forwards each reported member to the engine.
                arranger.setAggregateMuted(trackUUID, wasEnabled, [&player](const std::string& member, bool muted) {
                    player.setMute(muted, member);
                });
            } else {
                arranger.setAggregateSolo(trackUUID, !wasSolo, [&player](const std::string& member, bool solo) {
                    player.setSolo(solo, member);
                });
            }
        } else if (kind == Kind::mute) {
            arranger.setTrackEnabled(id, !wasEnabled);
            // For an enabled track the document gets enabled false and the engine gets muted true;
            // for a disabled one both are reversed.
            player.setMute(wasEnabled, id);
        } else {
            arranger.setTrackSolo(id, !wasSolo);
            player.setSolo(!wasSolo, id);
        }
        return true;
    }

    const auto audio = std::find_if(doc.audioTracks.begin(), doc.audioTracks.end(),
                                    [&](const AudioTrackItem& candidate) { return candidate.id.string() == id; });
    if (audio != doc.audioTracks.end()) {
        // Both flags are read before any setter, because the second call still needs the old value
        // after the document has changed.
        const bool wasEnabled = audio->isEnabled;
        const bool wasSolo = audio->isSolo;
        if (kind == Kind::mute) {
            arranger.setAudioTrackEnabled(id, !wasEnabled);
            player.setMute(wasEnabled, id);
        } else {
            arranger.setAudioTrackSolo(id, !wasSolo);
            player.setSolo(!wasSolo, id);
        }
        return true;
    }
    return false;
}

}  // namespace qarn::TrackMixShortcutActions
