#pragma once
// The notes of one track as compact text for the assistant: a header, one line per note sorted
// in time, and for a capped listing a continuation hint in the notes query's own syntax.
#include <cstdint>
#include <optional>
#include <string>

#include "library/TrackSoundNaming.h"
#include "model/document/Arrangement.h"

namespace qarn::NoteQuery {

inline constexpr int64_t defaultLimit = 2000;

// The listing of the notes that sound inside [fromBar, toBar) (bars counted from 0; absent bounds
// are open) of the track at `trackIndex` in `arrangement.tracks`, at most `limit` of them. The
// track is named by the reference the notes query accepts: its track number when it is a
// top-level track, otherwise its identifier text. None when the index is absent or out of range.
std::optional<std::string> notesResult(std::optional<int64_t> trackIndex, const Arrangement& arrangement,
                                       std::optional<double> fromBar, std::optional<double> toBar, int64_t limit,
                                       const TrackSoundNaming& naming = *TrackSoundNaming::shared());

}  // namespace qarn::NoteQuery
