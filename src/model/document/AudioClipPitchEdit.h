#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/document/TunedNote.h"
#include "platform/Json.h"

namespace qarn {

// Pitch corrections of an audio clip; note times count from the start of the audible region.
struct AudioClipPitchEdit {
    static constexpr int64_t defaultKey = 0;  // C
    static constexpr bool defaultIsMajor = true;

    std::vector<TunedNote> notes;
    int64_t key = defaultKey;
    bool isMajor = defaultIsMajor;
    std::optional<std::string> assetKey;  // storage description of the asset it was made for

    AudioClipPitchEdit() = default;
    AudioClipPitchEdit(std::vector<TunedNote> notes, int64_t key, bool isMajor,
                       std::optional<std::string> assetKey = std::nullopt)
        : notes(std::move(notes)), key(key), isMajor(isMajor), assetKey(std::move(assetKey)) {}

    bool hasEdits() const;
    // Nothing when the record says nothing (no corrections, C major); drops stale notes otherwise.
    std::optional<AudioClipPitchEdit> normalized() const;
    // Re-aligns notes after the trim start moved by `by` seconds.
    std::optional<AudioClipPitchEdit> shifted(double by, std::optional<double> audibleLength) const;

    Json toJson() const;
    static AudioClipPitchEdit fromJson(const Json& json, const std::string& path = {});
    bool operator==(const AudioClipPitchEdit&) const = default;
};

}  // namespace qarn
