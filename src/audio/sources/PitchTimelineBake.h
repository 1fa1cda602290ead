#pragma once
// Writes a clip's edited notes into its decoded playback buffer in place, reusing rendered note
// segments from PitchSegmentCache.
#include <cstdint>
#include <string>
#include <vector>

#include "model/document/TunedNote.h"
#include "platform/UUID.h"
#include "theory/HumAnalysis.h"

namespace qarn::PitchTimelineBake {

struct Input {
    std::vector<HumFrame> frames;
    std::vector<TunedNote> notes;

    Input(std::vector<HumFrame> frames, std::vector<TunedNote> notes)
        : frames(std::move(frames)), notes(std::move(notes)) {}
    bool hasEdits() const;
};

struct Counts {
    std::int64_t segments = 0;  // applied segments gathered, cached or new
    std::int64_t samples = 0;   // frames written, summed over the written channels / their number
    bool operator==(const Counts&) const = default;
};

// `frames` and `notes` count seconds on the clip's analysis axis; the buffer's first sample lies
// at `regionOffsetSec` on it. `source` names the audio the buffer was made from (file, trim,
// gain, fades, rate); segments are cached per source, and never when the buffer cut the note
// short. Refusals return {0, 0} and leave the buffer as it was.
Counts apply(const UUID& clipID, const std::vector<HumFrame>& frames, const std::vector<TunedNote>& notes,
             std::vector<std::vector<float>>& planes, double sampleRate, double regionOffsetSec,
             const std::string& source);

}  // namespace qarn::PitchTimelineBake
