#pragma once
// The tick-domain picture of what every MIDI track plays: per track its notes and its control
// events, each ascending by tick, with the tempo and meter lists under which ticks become time.
// A plain value, never changed after it is built.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

struct PlaybackTimeline {
    struct Note {
        uint32_t onTick = 0;
        uint32_t offTick = 0;  // always after onTick
        uint8_t note = 0;
        uint8_t velocity = 0;  // never 0 for arrangement timelines

        bool operator==(const Note&) const = default;
    };

    // No member initialisers: the variant below needs these complete and default-constructible
    // inside this class.
    struct CC {
        uint8_t controller;
        uint8_t value;
        bool operator==(const CC&) const = default;
    };
    struct ProgramChange {
        uint8_t program;
        bool operator==(const ProgramChange&) const = default;
    };
    struct PitchBend {
        uint16_t value;  // 14-bit, 8192 is the centre
        bool operator==(const PitchBend&) const = default;
    };
    using Control = std::variant<CC, ProgramChange, PitchBend>;

    struct TimedControl {
        uint32_t tick = 0;
        Control event;
        bool operator==(const TimedControl&) const = default;
    };

    struct TrackEvents {
        std::vector<Note> notes;             // ascending by onTick
        std::vector<TimedControl> controls;  // ascending by tick

        // The latest note-off or control tick; 0 when both lists are empty.
        uint32_t maxTicks() const;
        bool operator==(const TrackEvents&) const = default;
    };

    // By track identifier text for arrangement timelines, by the caller's key for MIDI files.
    std::map<std::string, TrackEvents> tracks;
    std::vector<TempoSlot> tempoSlots;
    std::vector<TimeSignatureSlot> timeSignatures;

    // The largest maxTicks of all tracks; 0 without tracks.
    uint32_t maxTicks() const;
    bool operator==(const PlaybackTimeline&) const = default;
};

}  // namespace qarn
