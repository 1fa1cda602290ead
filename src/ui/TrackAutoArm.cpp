/*
 * Compares two selections and sends the engine only the differences. split sorts a selection into
 * audio tracks and MIDI recording targets, and sync runs it on the old and the new selection,
 * disarms what is only in the old lists, then arms what is only in the new ones. The engine's arm
 * sets are read afresh before each call, because earlier calls may have changed them.
 */
#include "ui/TrackAutoArm.h"

#include <algorithm>

#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
#include "model/document/Arrangement.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn::TrackAutoArm {

Targets split(const std::set<std::string>& selection, const Arrangement& arrangement,
              const RecordingTarget& recordingTarget) {
    std::set<std::string> midiIDs, audioIDs;
    for (const Track& track : arrangement.tracks) midiIDs.insert(track.id.string());
    for (const AudioTrackItem& track : arrangement.audioTracks) audioIDs.insert(track.id.string());

    Targets targets;
    // A std::set iterates in ascending text order already.
    for (const std::string& id : selection) {
        if (audioIDs.count(id)) targets.audio.push_back(id);
    }
    for (const std::string& id : selection) {
        if (!midiIDs.count(id)) continue;
        std::string target = id;
        if (recordingTarget) {
            // A mapping without an answer leaves the track as its own target.
            if (auto mapped = recordingTarget(id)) target = std::move(*mapped);
        }
        // Several selected tracks can map to one target, which is listed once: if a and b both map
        // to p, the result is p alone. The order is that of the selected identifiers, not of the
        // targets.
        if (std::find(targets.midi.begin(), targets.midi.end(), target) == targets.midi.end())
            targets.midi.push_back(std::move(target));
    }
    return targets;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::int64_t sync(const std::set<std::string>& previous, const std::set<std::string>& current, const Arranger& arranger,
                  PlaybackEngine& player) {
    const Arrangement& arrangement = arranger.arrangement();
    const RecordingTarget target = [&arrangement](const std::string& id) {
        return TrackWriteTarget::blockTargetID(id, arrangement);
    };
    const Targets before = split(previous, arrangement, target);
    // Both sides use the same arrangement and mapping, so moving the selection between two layers
    // with one shared target changes neither list and the target keeps its arm.
    const Targets after = split(current, arrangement, target);

    for (const std::string& id : before.audio) {
        if (contains(after.audio, id)) continue;
        const bool armed = player.armedAudioTrackIDs.get().count(id) > 0;
        // A track still waiting for the permission answer is not yet in the armed set, so the
        // pending identifier is tested as well; otherwise the answer could arm a track that has
        // left the selection.
        const bool pending = player.pendingAudioArmTrackID() == id;
        // Drops the arm or the pending permission answer and refreshes monitoring.
        if (armed || pending) player.disarmAudioTrack(id);
    }
    for (const std::string& id : before.midi) {
        if (contains(after.midi, id)) continue;
        if (player.armedMIDITrackIDs.get().count(id)) player.disarmMIDITrack(id);
    }

    std::int64_t requests = 0;
    for (const std::string& id : after.audio) {
        if (contains(before.audio, id)) continue;
        // A track that is already armed is neither armed again nor counted.
        if (player.armedAudioTrackIDs.get().count(id)) continue;
        player.armAudioTrack(id);
        ++requests;
    }
    for (const std::string& id : after.midi) {
        if (contains(before.midi, id)) continue;
        if (player.armedMIDITrackIDs.get().count(id)) continue;
        // Empties the audio arms and the pending audio arm, then refreshes monitoring, so an
        // "auto" track loses its live input together with its arm.
        player.armMIDITrack(id);
        ++requests;
    }
    return requests;
}

}  // namespace qarn::TrackAutoArm
