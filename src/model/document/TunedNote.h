#pragma once
// One analysed note of a vocal clip with the user's corrections, and a point of its bend curve.
#include <cstdint>
#include <vector>

#include "platform/Json.h"

namespace qarn {

struct BendPoint {
    double u = 0;      // 0 = note start, 1 = note end
    double semis = 0;  // pitch offset in semitones

    Json toJson() const;
    static BendPoint fromJson(const Json& json, const std::string& path = {});
    bool operator==(const BendPoint&) const = default;
};

struct TunedNote {
    int64_t index = 0;
    double startSec = 0;
    double endSec = 0;
    double centerMidi = 0;
    int64_t targetSemis = 0;
    bool muted = false;
    float gain = 1.0f;
    float straighten = 0.0f;
    std::vector<BendPoint> bend;

    TunedNote() = default;
    TunedNote(int64_t index, double startSec, double endSec, double centerMidi)
        : index(index), startSec(startSec), endSec(endSec), centerMidi(centerMidi) {}

    // The note carries an edit of the user's.
    bool hasOverlay() const { return targetSemis != 0 || muted || gain != 1.0f || straighten != 0.0f || !bend.empty(); }

    Json toJson() const;
    static TunedNote fromJson(const Json& json, const std::string& path = {});
    bool operator==(const TunedNote&) const = default;
};

}  // namespace qarn
