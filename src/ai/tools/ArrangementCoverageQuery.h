#pragma once
// How far each MIDI track reaches and which pitches it uses, for the feedback after note edits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn::ArrangementCoverageQuery {

struct TrackCoverage {
    std::string trackID;
    std::string displayName;
    int64_t noteCount = 0;
    // Latest absolute note end (block start cut to a whole tick, plus note start and duration).
    int64_t maxEndTick = 0;
    double maxEndBar = 0;
    bool operator==(const TrackCoverage&) const = default;
};

// One entry per MIDI track that holds notes, in stored order.
std::vector<TrackCoverage> trackCoverages(const Arrangement& arrangement);
// The entry trackCoverages gives for the first track whose identifier text equals `trackID`,
// reading that track only.
std::optional<TrackCoverage> trackCoverage(const Arrangement& arrangement, std::string_view trackID);
// "note48×2 note60×12" for the first track whose identifier text equals `trackID` exactly;
// nothing when there is no such track or it has no notes.
std::optional<std::string> noteHistogram(const Arrangement& arrangement, const std::string& trackID);

}  // namespace qarn::ArrangementCoverageQuery
