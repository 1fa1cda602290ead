/*
 * Holds the state of one audio track as a plain value that can be copied, compared and stored as
 * JSON. A copy keeps the identifier of its source, so a duplicate meant to be a separate track
 * needs a new one. The extent in bars is not stored but computed from the clips on request, and
 * therefore follows changes to tempo and time signatures.
 */
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/document/AudioClip.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/mixer/BusSend.h"
#include "model/mixer/EffectSlot.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// An audio track: mixer and recording settings and its clips.
struct AudioTrackItem {
    UUID id = UUID::random();
    std::string name = "Audio";
    std::vector<AudioClip> clips;
    bool isEnabled = true;
    bool isSolo = false;
    float volumeDb = 0;
    float panPos = 0;
    std::optional<std::string> outputBusID;
    std::vector<BusSend> sends;
    std::vector<EffectSlot> effects;
    bool isMono = false;
    std::optional<std::string> inputDeviceUID;
    int64_t inputChannel = 0;
    std::string monitorMode = "off";  // "in", "auto" or "off"; anything else acts as "off"
    std::optional<double> height;

    AudioTrackItem() = default;
    // Sets only the listed members; the rest keep their initializers, including a fresh random id.
    AudioTrackItem(std::string name, std::vector<AudioClip> clips = {}, bool isMono = false,
                   std::optional<std::string> inputDeviceUID = std::nullopt, int64_t inputChannel = 0)
        : name(std::move(name)), clips(std::move(clips)), isMono(isMono), inputDeviceUID(std::move(inputDeviceUID)),
          inputChannel(inputChannel) {}

    double totalBars(const std::vector<TempoSlot>& tempos, const std::vector<TimeSignatureSlot>& signatures) const;

    Json toJson() const;
    static AudioTrackItem fromJson(const Json& json, const std::string& path = {});
    // Compares the id too, so two tracks with equal settings but different identifiers are
    // unequal.
    bool operator==(const AudioTrackItem&) const = default;
};

}  // namespace qarn
