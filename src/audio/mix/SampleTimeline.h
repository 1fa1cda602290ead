#pragma once
// The sample-accurate form of a playback timeline: per MIDI track its notes and control events with
// positions in samples at one rate, and the tempo and meter lists they were computed with. An
// immutable value once built; the dispatch hub reads it on the render thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/mix/PlaybackTimeline.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

struct SampleTimeline {
    struct Note {
        uint64_t onSample = 0;
        std::optional<uint64_t> offSample;  // none: the note has no end
        uint8_t note = 0;
        uint8_t velocity = 0;

        bool operator==(const Note&) const = default;
    };

    // The same three cases as the tick timeline's.
    using CC = PlaybackTimeline::CC;
    using ProgramChange = PlaybackTimeline::ProgramChange;
    using PitchBend = PlaybackTimeline::PitchBend;
    using Control = PlaybackTimeline::Control;

    struct SampledControl {
        uint64_t sample = 0;
        Control event;
        bool operator==(const SampledControl&) const = default;
    };

    struct TrackEvents {
        std::vector<Note> notes;               // ascending by onSample
        std::vector<SampledControl> controls;  // ascending by sample

        // The latest note end (its start when it has none) or control; 0 when both lists are empty.
        uint64_t maxSample() const;
        bool operator==(const TrackEvents&) const = default;
    };

    std::map<std::string, TrackEvents, std::less<>> tracks;
    std::vector<TempoSlot> tempoSlots;
    std::vector<TimeSignatureSlot> timeSignatures;

    uint64_t maxSample() const;
    bool operator==(const SampleTimeline&) const = default;
};

}  // namespace qarn
