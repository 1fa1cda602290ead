#pragma once
// Turns the clips of one audio track into the placed buffers the audio-clip back-end plays, for a
// playback that starts at a given bar: read, convert, envelope (cached), cut at the playhead, bake
// pitch edits, stretch to the playback rate, place.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/AudioClipBackend.h"
#include "model/document/AudioClip.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn::AudioClipTimelineBuilder {

struct Built {
    std::vector<AudioClipBackend::TimelineClip> timeline;  // in the order of the clips given
    double endSec = 0;  // latest end, seconds after the start bar; 0 when nothing was placed
};

// Any thread; never throws. Timeline sample 0 is `startBar`; clip and playhead times come from
// `barToSec`. A clip that cannot be played is left out and logged. `isCancelled` is asked before
// each clip, before reading an uncached file and after enveloping a fresh buffer; true returns
// what was placed so far.
Built build(const std::string& trackID, const std::vector<AudioClip>& clips,
            const std::optional<std::filesystem::path>& projectRoot, double sampleRate,
            const std::vector<TempoSlot>& tempoSlots, double startBar,
            const std::vector<TimeSignatureSlot>& timeSignatures, const std::function<double(double)>& barToSec,
            const std::string& origin, const std::function<bool()>& isCancelled = {});

}  // namespace qarn::AudioClipTimelineBuilder
