#pragma once
// Turns a Standard MIDI File into new MIDI tracks of the open project, grouped per channel or per
// source track, as one undo step. Main thread; no state between calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "midi/MIDIParser.h"

namespace qarn {

class Arranger;

namespace AgentMIDIImport {

struct Options {
    bool channelPerTrack = true;
    double atBar = 0;  // 0-based, may be fractional
    bool importTempo = false;
    bool importTimeSignature = false;
    bool operator==(const Options&) const = default;
};

struct ImportedTrack {
    std::string id;
    std::string name;
    std::string soundID;
    bool isDrum = false;
    std::optional<int64_t> channel;  // 0-based; absent when grouped per source track
    int64_t program = 0;
    int64_t noteCount = 0;
    int64_t ccCount = 0;  // events actually placed into blocks
    bool operator==(const ImportedTrack&) const = default;
};

struct Result {
    std::vector<ImportedTrack> tracks;
    int64_t noteCount = 0;
    int64_t ccCount = 0;
    int64_t tempoChanges = 0;
    int64_t timeSignatureChanges = 0;
    double bars = 0;  // end of the imported material in 0-based bars
    std::vector<std::string> warnings;

    std::vector<std::string> trackIDs() const;
    bool operator==(const Result&) const = default;
};

// Imported tempos are held inside this range, so a file cannot put a tempo into the document
// that makes its timing unusable.
inline constexpr double minTempo = 40;
inline constexpr double maxTempo = 300;
// The largest beat unit an imported time signature keeps.
inline constexpr int maxBeatUnit = 32;

// Reads at most the agent limit for MIDI files. Throws AgentAPIError io_failure "Cannot parse
// MIDI file: ..." when the file cannot be read or parsed; the project is then untouched.
Result apply(const std::filesystem::path& fileURL, const Options& options, Arranger& arranger);
// The same over bytes already read.
Result apply(const MIDIParser::Output& parsed, const Options& options, Arranger& arranger);

// "gm-<program>" for instruments; "drumkit-<program>" of the nearest General MIDI kit for drums.
std::string soundID(uint8_t program, bool isDrum);

}  // namespace AgentMIDIImport

}  // namespace qarn
