#pragma once
#include <cstdint>
#include <string>

#include "model/document/AudioClip.h"
#include "platform/Json.h"

namespace qarn {

// A copied audio clip with its place relative to the rest of the copied selection: `rowOffset`
// counts audio tracks from the selection's top-most one, `tickOffset` ticks from its earliest start.
struct PasteboardClip {
    std::string audioTrackID;
    AudioClip clip;
    int64_t rowOffset = 0;
    double tickOffset = 0;

    PasteboardClip(std::string audioTrackID, AudioClip clip, int64_t rowOffset, double tickOffset)
        : audioTrackID(std::move(audioTrackID)), clip(std::move(clip)), rowOffset(rowOffset), tickOffset(tickOffset) {}

    // Exactly the four keys; reading requires all four and ignores others.
    Json toJson() const;
    static PasteboardClip fromJson(const Json& json, const std::string& path = {});
    bool operator==(const PasteboardClip&) const = default;
};

}  // namespace qarn
