#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/document/AudioClipPitchEdit.h"
#include "model/document/ClipAssetRef.h"
#include "model/document/CowList.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// A stretch of one audio file on the timeline: placed in ticks, measured in seconds of the file.
class AudioClip {
public:
    static constexpr float gainMinLinear = 0.0631f;
    static constexpr float gainMaxLinear = 15.8489f;

    UUID id = UUID::random();
    std::optional<std::string> name;
    double startTick = 0;
    double durationSec = 0;
    double trimStart = 0;
    double trimLength = 0;  // 0 or less means durationSec
    double playbackRate = 1;
    float gain = 1;
    double fadeInSec = 0;
    double fadeOutSec = 0;
    double sourceStartSec = 0;
    std::optional<AudioClipPitchEdit> pitchEdit;
    std::optional<int64_t> lapIndex;
    std::optional<std::string> lapGroupID;
    // Shared between copies until written: undo steps copy every clip.
    CowList<float> waveformMax;
    CowList<float> waveformMin;
    CowList<float> waveformRightMax;
    CowList<float> waveformRightMin;

    AudioClip(ClipAssetRef asset, double startTick, double durationSec);
    AudioClip(ClipAssetRef asset, double startBar, double durationSec,
              const std::vector<TimeSignatureSlot>& signatures);

    const ClipAssetRef& asset() const { return asset_; }
    // Keeps a pitch edit made for the old asset pointing at the new one.
    void setAsset(ClipAssetRef asset);

    double audibleFileSec() const { return trimLength > 0 ? trimLength : durationSec; }
    double effectiveDurationSec() const { return durationSec / playbackRate; }
    double effectiveAudibleSec() const { return audibleFileSec() / playbackRate; }
    bool isStereo() const { return !waveformRightMax.empty(); }

    static float linearGain(double dB);
    static double decibels(float linear);

    Json toJson() const;
    static AudioClip fromJson(const Json& json, const std::string& path = {});
    bool operator==(const AudioClip&) const = default;

private:
    ClipAssetRef asset_;
};

}  // namespace qarn
