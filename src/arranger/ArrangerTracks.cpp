/*
 * Edits single tracks: name, sound, mixer strip and the enabled and solo switches. Most changes
 * run through two wrappers, one for each kind of track, which look up the id, record undo if
 * asked, apply the mutation in one store, then notify and stamp. Names, volume and pan ask for an
 * undo step; the switches do not, but have the engine's mute and solo state rebuilt afterwards.
 * Adding a track or changing its sound takes its own snapshot, and both derive the drum flag from
 * the sound id.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"
#include "plugins/InstalledPluginList.h"

namespace qarn {

namespace tracks_detail {

constexpr const char* mutateTrackLabel = "mutateTrack(_:undo:_:)";
constexpr const char* mutateAudioTrackLabel = "mutateAudioTrack(_:undo:_:)";

}  // namespace tracks_detail

// --- Mutation wrappers -----------------------------------------------------------------------

void Arranger::mutateTrack(std::string_view trackID, bool undo, const std::function<void(Track&)>& mutation) {
    // An unknown id ends here, before any undo step, notification or stamp, so callers that need
    // to report failure must check the id themselves.
    const auto index = trackIndex(trackID);
    if (!index) return;
    // Recorded before the mutation runs, since the snapshot must hold the old values.
    if (undo) recordUndo(tracks_detail::mutateTrackLabel);
    // The reference given to the mutation points into the document being stored and must not be
    // kept after the call.
    assign([&](Arrangement& a) { mutation(a.tracks[*index]); });
    notifyMutation(tracks_detail::mutateTrackLabel);
    stampModified();
}

void Arranger::mutateAudioTrack(std::string_view trackID, bool undo,
                                const std::function<void(AudioTrackItem&)>& mutation) {
    // Audio tracks are a separate list with its own indices, so an index from trackIndex must not
    // be used here.
    const auto index = audioTrackIndex(trackID);
    if (!index) return;
    if (undo) recordUndo(tracks_detail::mutateAudioTrackLabel);
    assign([&](Arrangement& a) { mutation(a.audioTracks[*index]); });
    notifyMutation(tracks_detail::mutateAudioTrackLabel);
    stampModified();
}

// --- Creation and sound ------------------------------------------------------------------------

bool Arranger::renameTrack(std::string_view trackID, std::string_view name) {
    std::string trimmedName = RecordName::cleaned(name);
    const auto index = trackIndex(trackID);
    // False means the cleaned name was empty or the track is unknown. An unchanged name returns
    // true below without adding an undo step.
    if (trimmedName.empty() || !index) return false;
    // Only a custom name is compared. A track still showing its sound's name gets the text stored
    // even if it reads the same, and from then on no longer follows the sound.
    const auto& current = arrangement_.tracks[*index].customName;
    if (current && *current == trimmedName) return true;
    mutateTrack(trackID, true, [&](Track& track) { track.customName = trimmedName; });
    return true;
}

// The returned copy carries the id under which the track was registered, so the caller can address
// it at once.
Track Arranger::addTrackWithSound(const std::string& soundID, const std::string& name) {
    pushUndoSnapshot();
    Track track;
    track.soundID = soundID;
    track.customName = name;
    track.isEnabled = true;
    track.isDrumTrack = isDrumSound(soundID);
    track.colorIndex = std::nullopt;
    appendRegistered(track);
    stampModified();
    notifyMutation("addTrackWithSound(soundID:name:)");
    return track;
}

// Takes a position among the MIDI tracks, not an id; within this method the parameter hides the
// lookup method of the same name. A position outside the list is ignored.
void Arranger::setTrackInstrument(int64_t trackIndex, const std::string& soundID) {
    if (trackIndex < 0 || static_cast<uint64_t>(trackIndex) >= arrangement_.tracks.size()) return;
    const auto index = static_cast<size_t>(trackIndex);
    pushUndoSnapshot();
    assign([&](Arrangement& a) { a.tracks[index].soundID = soundID; });
    const bool drum = isDrumSound(soundID);
    // The drum flag is stored beside the sound and must follow it. Both stores come after the one
    // snapshot, which holds the old pair.
    assign([&](Arrangement& a) { a.tracks[index].isDrumTrack = drum; });
    stampModified();
    notifyMutation("setTrackInstrument(trackIndex:soundID:)");
}

// A new track belongs in both the track list and trackOrder, which holds ids as strings. Undo,
// stamp and notification are left to the caller.
void Arranger::appendRegistered(const Track& track) {
    assign([&](Arrangement& a) { a.tracks.push_back(track); });
    assign([&](Arrangement& a) { a.trackOrder.push_back(track.id.string()); });
}

// For a plug-in sound the rest of the id after the four-character prefix is looked up: "ext:abc"
// asks for "abc". One that is not installed counts as not a drum.
bool Arranger::isDrumSound(const std::string& soundID) {
    static constexpr std::string_view pluginPrefix = "ext:";
    if (soundID.starts_with(pluginPrefix)) {
        const auto descriptor = InstalledPluginList::plugin(soundID.substr(pluginPrefix.size()));
        if (!descriptor) return false;
        // Matches anywhere in the category and in any case, so "Drum Machine" counts.
        return unicode::lowercased(descriptor->category).find("drum") != std::string::npos;
    }
    return TrackSoundResolver::sound(soundID, false, SoundLibraryStore::shared()).isDrum;
}

// --- Mixer strip values --------------------------------------------------------------------------

void Arranger::setTrackVolume(std::string_view trackID, float volume) {
    // Same bounds as the master level. The value is settled before the wrapper runs, so the
    // mutation only stores it.
    const float stored = clampedMixValue(volume, -120, 6);
    mutateTrack(trackID, true, [&](Track& track) { track.volumeDb = stored; });
}

void Arranger::setAudioTrackVolume(std::string_view trackID, float volume) {
    const float stored = clampedMixValue(volume, -120, 6);
    mutateAudioTrack(trackID, true, [&](AudioTrackItem& track) { track.volumeDb = stored; });
}

void Arranger::setTrackPan(std::string_view trackID, float pan) {
    // Pan runs from -100 to 100, with 0 in the middle.
    const float stored = clampedMixValue(pan, -100, 100);
    mutateTrack(trackID, true, [&](Track& track) { track.panPos = stored; });
}

void Arranger::setAudioTrackPan(std::string_view trackID, float pan) {
    const float stored = clampedMixValue(pan, -100, 100);
    mutateAudioTrack(trackID, true, [&](AudioTrackItem& track) { track.panPos = stored; });
}

// The engine's mute and solo sets are rebuilt from the whole document after each switch, since
// a playing engine would otherwise keep sounding (or silencing) the track until the next play.
void Arranger::setTrackEnabled(std::string_view trackID, bool enabled) {
    // The wrapper would ignore an unknown id too, but this test also spares the rebuild of the
    // engine's sets.
    if (!trackIndex(trackID)) return;
    mutateTrack(trackID, false, [&](Track& track) { track.isEnabled = enabled; });
    // Must follow the mutation, since the rebuild reads the switch from the document.
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
}

void Arranger::setAudioTrackEnabled(std::string_view trackID, bool enabled) {
    if (!audioTrackIndex(trackID)) return;
    mutateAudioTrack(trackID, false, [&](AudioTrackItem& track) { track.isEnabled = enabled; });
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
}

void Arranger::setTrackSolo(std::string_view trackID, bool solo) {
    if (!trackIndex(trackID)) return;
    mutateTrack(trackID, false, [&](Track& track) { track.isSolo = solo; });
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
}

void Arranger::setAudioTrackSolo(std::string_view trackID, bool solo) {
    if (!audioTrackIndex(trackID)) return;
    mutateAudioTrack(trackID, false, [&](AudioTrackItem& track) { track.isSolo = solo; });
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
}

std::string Arranger::trackDisplayName(const Track& track) const {
    // A custom name wins over the sound's name, which is looked up anew on each call and so
    // follows a change of sound.
    if (track.customName) return *track.customName;
    return TrackSoundResolver::name(track, SoundLibraryStore::shared());
}

}  // namespace qarn
