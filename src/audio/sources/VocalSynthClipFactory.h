#pragma once
// A rendered vocal track sounds as an audio clip: the engine's WAV is stored with the project,
// and played from the bar of the track's first note.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/document/AudioClip.h"
#include "model/document/ClipAssetRef.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/document/Track.h"

namespace qarn {

struct VocalSynthClipFactory {
    // Takes the WAV file over: a content-addressed project asset of kind vocalRender with a
    // project, else a file "vocal_<UUID>.wav" in the application-wide work folder. None on
    // failure, and the file then stays where it was.
    static std::optional<ClipAssetRef> persist(const std::filesystem::path& wavURL,
                                               const std::optional<std::filesystem::path>& projectRoot);
    // The bar (from 0, fractional) of the track's earliest note, muted ones included; 0 without notes.
    static double firstNoteStartBar(const Track& track, const std::vector<TimeSignatureSlot>& timeSignatures,
                                    double tpq);
    // A clip of the whole file from `startBar`, with its overview waveform; none when the file
    // cannot be read. `name` does not reach the clip.
    static std::optional<AudioClip> makeClip(const std::filesystem::path& url, double startBar, const std::string& name,
                                             const std::vector<TimeSignatureSlot>& timeSignatures);
};

}  // namespace qarn
