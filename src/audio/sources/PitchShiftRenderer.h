#pragma once
// The pitch-correction edits of one audio clip turned into audio, note by note: each edited note's
// span is re-pitched, muted or re-levelled and crossfaded into the untouched audio at both ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/AudioFileProcessor.h"
#include "audio/sources/PitchPSOLA.h"
#include "model/document/TunedNote.h"
#include "platform/UUID.h"
#include "theory/HumAnalysis.h"

namespace qarn {

namespace PitchShiftRenderer {

struct NoteSegment {
    PitchPSOLA::SampleRange range;  // sample indices into the rendered audio
    std::vector<float> left;
    std::vector<float> right;  // empty without a right channel
    bool applied = false;      // differs from the unprocessed audio
    bool operator==(const NoteSegment&) const = default;
};

struct Output {
    std::vector<float> left;
    std::vector<float> right;  // empty for a mono source
};

// The note's times count seconds from the region's first sample. Pure.
NoteSegment renderNoteSegment(const AudioFileProcessor::DecodedRegion& region, const std::vector<HumFrame>& frames,
                              const TunedNote& note);
// The region with every applied note written over it, each rendered from the unprocessed audio;
// the later note wins where spans overlap. Pure.
Output render(const AudioFileProcessor::DecodedRegion& region, const std::vector<HumFrame>& frames,
              const std::vector<TunedNote>& notes);
// The whole file with its edits as a new float WAV beside the processed files. Throws
// AudioFileProcessor::ProcessingError.
AudioFileProcessor::Result renderFile(const std::filesystem::path& source, const std::vector<HumFrame>& frames,
                                      const std::vector<TunedNote>& notes, const std::filesystem::path& projectRoot,
                                      const std::string& tag);

// sr × 0.01 and sr × 0.03, truncated.
std::int64_t fadeLength(double sampleRate);
std::int64_t contextMargin(double sampleRate);

}  // namespace PitchShiftRenderer

// Rendered note segments for the life of the process, so rebuilding a timeline does not render
// unchanged notes again. A segment is valid while its note is unchanged and it was rendered from
// the same audio: `source` names that audio (the clip's file, trim, gain and fades at the rate).
namespace PitchSegmentCache {

inline constexpr std::size_t capacity = 256;

struct Key {
    UUID clipID;
    std::int64_t noteIndex = 0;
    double sampleRate = 0;
    std::string source;
    bool operator==(const Key& other) const {
        return clipID == other.clipID && noteIndex == other.noteIndex && sampleRate == other.sampleRate &&
               source == other.source;
    }
};

struct Entry {
    TunedNote note;
    PitchShiftRenderer::NoteSegment segment;
};

// The cached segment when its note equals `note`; otherwise `render`'s result, stored unless it
// is nothing. Never holds the lock while rendering.
std::optional<PitchShiftRenderer::NoteSegment> segment(
    const UUID& clipID, const TunedNote& note, double sampleRate, const std::string& source,
    const std::function<std::optional<PitchShiftRenderer::NoteSegment>()>& render);

// The entry's segment when the key is stored for exactly this note.
std::optional<PitchShiftRenderer::NoteSegment> lookup(const Key& key, const TunedNote& note);
// Stores, emptying the whole store first when it holds `capacity` entries.
void store(const Key& key, const TunedNote& note, PitchShiftRenderer::NoteSegment segment);

void clear(const UUID& clipID);
void clearAll();
std::size_t count();

}  // namespace PitchSegmentCache

}  // namespace qarn
