#pragma once
// The MIDI content of a mixdown request as one list of timed events per track, in the order the
// events are meant to reach the track's source, and the time of the last event. Pure; runs on the
// thread that prepares a render and allocates freely.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "audio/mix/PlaybackTimeline.h"
#include "model/document/TempoSlot.h"

namespace qarn::MixdownRenderer {

struct MidiEvent {
    struct NoteOn {
        std::uint8_t note = 0;
        std::uint8_t velocity = 0;
        bool operator==(const NoteOn&) const = default;
    };
    struct NoteOff {
        std::uint8_t note = 0;
        bool operator==(const NoteOff&) const = default;
    };
    struct CC {
        std::uint8_t controller = 0;
        std::uint8_t value = 0;
        bool operator==(const CC&) const = default;
    };
    struct ProgramChange {
        std::uint8_t program = 0;
        bool operator==(const ProgramChange&) const = default;
    };
    struct PitchBend {
        std::uint16_t value = 8192;  // the centre
        bool operator==(const PitchBend&) const = default;
    };
    using Kind = std::variant<NoteOn, NoteOff, CC, ProgramChange, PitchBend>;

    // Order among events at one instant: controls, then note-offs, then note-ons.
    static constexpr int controlPriority = 0;
    static constexpr int noteOffPriority = 1;
    static constexpr int noteOnPriority = 2;

    double time = 0;  // seconds from the start of the render
    Kind kind;
    int priority = controlPriority;

    bool operator==(const MidiEvent&) const = default;
};

struct MidiEventLists {
    // Per track key, sorted by time and then priority (stable).
    std::map<std::string, std::vector<MidiEvent>> events;
    // The latest event time over all tracks; 0 without events.
    double maxEndSec = 0;

    bool operator==(const MidiEventLists&) const = default;
};

// Every track of the timeline gets an entry, an empty one too. The timeline's own tempo list is
// not used: ticks (480 a quarter) become seconds under `tempoSlots`.
MidiEventLists midiEvents(const PlaybackTimeline& timeline, const std::vector<TempoSlot>& tempoSlots);

// One standard MIDI file per track key; every track of a file merges into its key's list, and a
// file that does not parse gives no entry. The file's own tempo map is not used.
MidiEventLists midiEvents(const std::map<std::string, std::vector<std::uint8_t>>& midiData,
                          const std::vector<TempoSlot>& tempoSlots);

}  // namespace qarn::MixdownRenderer
