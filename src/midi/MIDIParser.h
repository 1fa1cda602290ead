#pragma once
// Reads Standard MIDI Files into a flat, tick-based description: the header words, one record per
// track chunk and the tempo and meter maps merged over all tracks. Every format is read the same
// way, chunk by chunk. Pure functions: no state, no logging.
//
// Untrusted input: every read is bounded by the data, nothing is allocated from a length the file
// declares, and a malformed body is read as far as it goes; only a bad header is an error.
// Notes of one channel and pitch pair first in, first out: a note-off closes the earliest open
// note-on of its channel and pitch. A tempo of 0 microseconds per quarter is ignored. Running
// status lasts as long as the data bytes do. A status byte where a data byte is expected drops the
// unfinished message and starts the next event at the same tick, so every value is in MIDI's range. A track's tick
// stops at 2^32 - 1 (it saturates there instead of wrapping, so later events land on that tick).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace qarn::MIDIParser {

struct NoteEvent {
    std::uint32_t startTick = 0;
    std::uint32_t duration = 0;  // closing tick minus start tick
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;  // of the note-on
    std::uint8_t channel = 0;
    bool operator==(const NoteEvent&) const = default;
};

struct ControlEvent {
    struct CC {
        std::uint8_t controller = 0;
        std::uint8_t value = 0;
        bool operator==(const CC&) const = default;
    };
    struct ProgramChange {
        std::uint8_t program = 0;  // 0-based, as stored
        bool operator==(const ProgramChange&) const = default;
    };
    struct PitchBend {
        std::uint16_t value = 0;  // high * 128 + low; 8192 is the centre
        bool operator==(const PitchBend&) const = default;
    };
    using Kind = std::variant<CC, ProgramChange, PitchBend>;

    std::uint32_t tick = 0;
    Kind kind;
    std::uint8_t channel = 0;
    bool operator==(const ControlEvent&) const = default;
};

struct Output {
    struct Track {
        std::optional<std::string> trackName;
        std::vector<NoteEvent> notes;        // in the order they were closed
        std::vector<ControlEvent> controls;  // in file order
        std::uint32_t totalTicks = 0;        // the tick reached when reading of the chunk stopped
        bool operator==(const Track&) const = default;
    };
    struct TempoEvent {
        std::uint32_t tick = 0;
        double bpm = 0;
        bool operator==(const TempoEvent&) const = default;
    };
    struct TimeSignatureEvent {
        std::uint32_t tick = 0;
        int numerator = 0;
        int denominator = 0;  // the note value itself (4, 8, ...)
        bool operator==(const TimeSignatureEvent&) const = default;
    };

    std::uint16_t format = 0;           // as stored
    std::uint16_t numTracks = 0;        // as stored, not the number of tracks found
    std::uint16_t ticksPerQuarter = 0;  // as stored, also a time-code division
    double tempo = 120;                 // the last tempo of the last chunk that has one
    std::pair<int, int> timeSignature{4, 4};
    std::vector<Track> tracks;                         // one per "MTrk" chunk, in file order
    std::vector<TempoEvent> tempoMap;                  // one per tick, ascending; later wins
    std::vector<TimeSignatureEvent> timeSignatureMap;  // likewise

    // The greatest `totalTicks` of the tracks; 0 without tracks.
    std::uint32_t maxTick() const;

    bool operator==(const Output&) const = default;
};

class ParseError : public Error {
public:
    enum class Code { invalidHeader };

    explicit ParseError(Code code);
    Code code() const { return code_; }
    std::string describe() const override;
    bool operator==(const ParseError& other) const { return code_ == other.code_; }

private:
    Code code_;
};

// Throws ParseError(invalidHeader) when the data is shorter than 14 bytes, does not start with
// "MThd" or declares a header shorter than 6 bytes.
Output parse(std::span<const std::uint8_t> data);

// Reads the whole file and parses it. A file that cannot be read throws the file system's error
// (std::filesystem::filesystem_error); a bad header throws as above.
Output parse(const std::filesystem::path& url);

}  // namespace qarn::MIDIParser
