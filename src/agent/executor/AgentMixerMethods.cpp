#include <algorithm>
#include <cmath>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "platform/UUID.h"

namespace qarn {

namespace agent_mixer_detail {

// What set_track_mixer compares before it writes.
struct MixTarget {
    UUID id;
    bool isAudio = false;
    bool isAggregateParent = false;
    bool isEnabled = true;
    bool isSolo = false;
    float volumeDb = 0;
    float panPos = 0;
};

// MIDI tracks are searched first, as everywhere else an id may name either kind.
MixTarget mixTarget(std::string_view id, const Arrangement& arrangement) {
    for (const auto& track : arrangement.tracks) {
        if (track.id.string() == id)
            return {track.id, false, track.isAggregate, track.isEnabled, track.isSolo, track.volumeDb, track.panPos};
    }
    for (const auto& track : arrangement.audioTracks) {
        if (track.id.string() == id)
            return {track.id, true, false, track.isEnabled, track.isSolo, track.volumeDb, track.panPos};
    }
    throw AgentAPIError::notFound("Unknown track id '" + std::string(id) + "'.");
}

// Within the mixer's range as a stored 32-bit value; a value that is not a number takes the
// lower bound, as the arranger's own mixer edits do.
float clampedMixerFloat(double value, double low, double high) {
    if (std::isnan(value)) return static_cast<float>(low);
    return static_cast<float>(std::clamp(value, low, high));
}

}  // namespace agent_mixer_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::setTrackMixer(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_mixer_detail;
    const std::string track = params.string("track");
    const auto volume = aliasDouble(params, {"volume"});
    const auto pan = aliasDouble(params, {"pan"});
    const auto mute = params.optionalBool("mute");
    const auto solo = params.optionalBool("solo");
    if (!volume && !pan && !mute && !solo)
        throw AgentAPIError::invalidParams("Provide at least one of volume/pan/mute/solo.", "volume");

    const d::MixTarget target = d::mixTarget(track, arranger_->arrangement());
    const auto newVolume = volume ? std::optional<float>(d::clampedMixerFloat(*volume, -120, 6)) : std::nullopt;
    const auto newPan = pan ? std::optional<float>(d::clampedMixerFloat(*pan, -100, 100)) : std::nullopt;

    Value::Object changed;
    if (newVolume && *newVolume != target.volumeDb) changed["volume"] = Value::number(rounded4(*newVolume));
    if (newPan && *newPan != target.panPos) changed["pan"] = Value::number(rounded4(*newPan));
    if (mute && target.isEnabled == *mute) changed["mute"] = Value::bool_(*mute);
    if (solo && target.isSolo != *solo) changed["solo"] = Value::bool_(*solo);

    if (!changed.empty()) {
        arranger_->pushUndoSnapshot();
        if (target.isAggregateParent) {
            // Mute and solo of a layered track reach every layer; volume and pan stay the parent's.
            const auto player = player_;
            if (mute) {
                Arranger::GroupRuntimeApply apply;
                if (player) apply = [player](const std::string& id, bool value) { player->setMute(value, id); };
                arranger_->setAggregateMuted(target.id, *mute, apply);
            }
            if (solo) {
                Arranger::GroupRuntimeApply apply;
                if (player) apply = [player](const std::string& id, bool value) { player->setSolo(value, id); };
                arranger_->setAggregateSolo(target.id, *solo, apply);
            }
        }
        const auto write = [&](auto& item) {
            if (newVolume) item.volumeDb = *newVolume;
            if (newPan) item.panPos = *newPan;
            if (mute) item.isEnabled = !*mute;
            if (solo) item.isSolo = *solo;
        };
        if (target.isAudio) {
            arranger_->mutateAudioTrack(track, false, write);
        } else {
            arranger_->mutateTrack(track, false, write);
        }
        if (!target.isAggregateParent && player_) {
            if (mute) player_->setMute(*mute, track);
            if (solo) player_->setSolo(*solo, track);
        }
    }
    return {Value::object({{"id", Value::string(track)},
                           {"track_id", Value::string(track)},
                           {"changed", Value::object(std::move(changed))}}),
            "track:" + track};
}

}  // namespace qarn
