#pragma once
// Turns the clips of one audio track into the placed buffers the audio-clip back-end plays, for a
// playback that starts at a given bar: read, convert, envelope (cached), cut at the playhead, bake
// pitch edits, stretch to the playback rate, place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/sources/AudioClipBackend.h"
#include "model/document/AudioClip.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn::AudioClipTimelineBuilder {

// The converted reads of one render, shared by the tracks it builds at once: clips that read the
// same frames of one file at one rate (copies of a clip, a loop placed again and again) decode them
// once, whatever their identifiers, gains and fades. Holds every read until it goes, so it lives
// no longer than the build. Any thread.
class DecodedReads {
public:
    using Planes = std::vector<std::vector<float>>;
    struct Key {
        std::string path;
        std::int64_t startFrame = 0;
        std::int64_t frames = 0;
        double sampleRate = 0;
        bool operator<(const Key& other) const {
            return std::tie(path, startFrame, frames, sampleRate) <
                   std::tie(other.path, other.startFrame, other.frames, other.sampleRate);
        }
    };

    // The planes of the key, made by `decode` on the first call (a concurrent call for the same
    // key waits for it); null when that decode failed.
    std::shared_ptr<const Planes> obtain(const Key& key, const std::function<std::optional<Planes>()>& decode);
    // The decodes run so far.
    std::int64_t decodeCount() const;

private:
    struct Slot {
        std::once_flag once;
        std::shared_ptr<const Planes> planes;
    };
    mutable std::mutex lock_;
    std::map<Key, std::shared_ptr<Slot>> slots_;
    std::int64_t decodes_ = 0;
};

// Clip files resolved beforehand, by the clip asset's storage description; a build given these
// never asks the asset resolver, and a clip missing from them counts as unresolvable.
using ResolvedFiles = std::map<std::string, std::filesystem::path>;

struct Built {
    std::vector<AudioClipBackend::TimelineClip> timeline;  // in the order of the clips given
    double endSec = 0;  // latest end, seconds after the start bar; 0 when nothing was placed
};

// Any thread; never throws. Timeline sample 0 is `startBar`; clip and playhead times come from
// `barToSec`. A clip that cannot be played is left out and logged. `isCancelled` is asked before
// each clip, before reading an uncached file and after enveloping a fresh buffer; true returns
// what was placed so far. Files are read through `reads` when given; each clip then placed as it
// was read (no pitch edit, no stretch) shares its base buffer instead of holding a copy. `files`
// replaces the asset resolver when given.
Built build(const std::string& trackID, const std::vector<AudioClip>& clips,
            const std::optional<std::filesystem::path>& projectRoot, double sampleRate,
            const std::vector<TempoSlot>& tempoSlots, double startBar,
            const std::vector<TimeSignatureSlot>& timeSignatures, const std::function<double(double)>& barToSec,
            const std::string& origin, const std::function<bool()>& isCancelled = {}, DecodedReads* reads = nullptr,
            const ResolvedFiles* files = nullptr);

}  // namespace qarn::AudioClipTimelineBuilder
