/*
 * Measures how far a track's clips reach in bars and converts the track to and from JSON. Clips,
 * sends and effects serialize themselves; the track only collects their results into arrays. The
 * reader starts from a default track and overwrites it field by field, so a field added to the
 * struct has to be added to both conversions or it is lost on a round trip.
 */
#include "model/document/AudioTrackItem.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

double AudioTrackItem::totalBars(const std::vector<TempoSlot>& tempos,
                                 const std::vector<TimeSignatureSlot>& signatures) const {
    double bars = 0;
    // Takes the maximum over the clips because nothing here relies on their order; a track without
    // clips gives 0.
    for (const auto& clip : clips) {
        // The end follows what is heard, not the file length: 10 s trimmed to 6 s at a playback
        // rate of 2 occupies 3 s.
        double end = AppConstants::audioClipEndTick(clip.startTick, clip.effectiveAudibleSec(), tempos);
        bars = std::max(bars, AppConstants::tickToBar(end, signatures));
    }
    return bars;
}

Json AudioTrackItem::toJson() const {
    Json clipList = Json::array(), sendList = Json::array(), effectList = Json::array();
    for (const auto& c : clips) clipList.push_back(c.toJson());
    for (const auto& s : sends) sendList.push_back(s.toJson());
    for (const auto& e : effects) effectList.push_back(e.toJson());
    Json j = {{"id", id.string()},
              {"name", name},
              {"isEnabled", isEnabled},
              {"isSolo", isSolo},
              {"volumeDb", json::fromFloat(volumeDb)},
              {"panPos", json::fromFloat(panPos)},
              {"isMono", isMono},
              {"inputChannel", inputChannel},
              {"monitorMode", monitorMode}};
    j["clips"] = std::move(clipList);
    j["effects"] = std::move(effectList);
    j["sends"] = std::move(sendList);
    // Unset optionals leave their key out, so no null is written for them.
    if (inputDeviceUID) j["inputDeviceUID"] = *inputDeviceUID;
    if (outputBusID) j["outputBusID"] = *outputBusID;
    if (height) j["height"] = *height;
    return j;
}

AudioTrackItem AudioTrackItem::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    AudioTrackItem t;
    t.id = record::idOrNew(r);
    // The fallbacks here and below repeat the member initializers in the header; change both
    // together.
    t.name = r.get<std::string>("name", "Audio");
    t.clips = r.listOf("clips", AudioClip::fromJson);
    t.isEnabled = r.get<bool>("isEnabled", true);
    t.isSolo = r.get<bool>("isSolo", false);
    t.volumeDb = r.get<float>("volumeDb", 0);
    t.panPos = r.get<float>("panPos", 0);
    t.outputBusID = r.optional<std::string>("outputBusID");
    t.sends = r.listOf("sends", BusSend::fromJson);
    t.effects = r.listOf("effects", EffectSlot::fromJson);
    t.isMono = r.get<bool>("isMono", false);
    t.inputDeviceUID = r.optional<std::string>("inputDeviceUID");
    t.inputChannel = r.get<int64_t>("inputChannel", 0);
    t.monitorMode = r.get<std::string>("monitorMode", "off");
    t.height = r.optional<double>("height");
    return t;
}

}  // namespace qarn
