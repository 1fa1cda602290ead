#pragma once
// Which track receives blocks written into a track: layers play their parent's notes, so blocks
// aimed at a layer go to its parent.
#include <cstdint>
#include <optional>
#include <string>

namespace qarn {

struct Arrangement;

struct TrackWriteTarget {
    // The track's own identifier, or its parent's for a layer; absent for an unknown track and
    // for a layer whose parent is missing or no parent.
    static std::optional<std::string> blockTargetID(const std::string& trackID, const Arrangement& arrangement);
    // The same by MIDI track index.
    static std::optional<std::int64_t> blockTargetIndex(std::int64_t trackIndex, const Arrangement& arrangement);
};

}  // namespace qarn
