#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::sfz {

enum class LoopMode : std::uint8_t { unset, noLoop, oneShot, loopContinuous, loopSustain };
enum class Direction : std::uint8_t { forward, reverse };
enum class Trigger : std::uint8_t { attack, release, first, legato, releaseKey };
enum class Generator : std::uint8_t { none, sine, saw, triangle, square, noise, silence };
enum class OffMode : std::uint8_t { fast, normal };
enum class CrossfadeCurve : std::uint8_t { power, gain };

// A controller's value range (locc/hicc, and the crossfade points on controllers).
struct ControllerRange {
    std::uint8_t controller = 0;
    std::uint8_t low = 0;
    std::uint8_t high = 127;
    bool operator==(const ControllerRange&) const = default;
};

// What a controller at 127 adds to a value (amplitude in percent, volume in dB, pan).
struct ControllerAmount {
    std::uint8_t controller = 0;
    float amount = 0;
    bool operator==(const ControllerAmount&) const = default;
};

// One point of a region's velocity curve: the gain (0 ... 1) at a velocity.
struct VelocityPoint {
    std::uint8_t velocity = 0;
    float gain = 0;
    bool operator==(const VelocityPoint&) const = default;
};

// The generator a sample name stands for ("*saw"), or none for a file name.
Generator generatorNamed(std::string_view sampleName);

// The amplitude envelope's opcodes: times in seconds, levels in percent.
struct EnvelopeParams {
    float delay = 0;
    float start = 0;
    float attack = 0;
    float hold = 0;
    float decay = 0;
    float sustain = 100;
    float release = 0.001f;

    bool operator==(const EnvelopeParams&) const = default;
};

// One region after inheritance from <global>, <master> and <group>: what the instrument text says,
// with every number inside its opcode's range.
struct Region {
    // The sample as written (default_path applied, backslashes turned into slashes).
    std::string sample;
    bool oscillator = false;

    std::int16_t lokey = 0;  // -1 ... 127; a hikey of -1 keeps the region from keys
    std::int16_t hikey = 127;
    std::uint8_t lovel = 0;
    std::uint8_t hivel = 127;
    std::uint8_t pitchKeycenter = 60;
    std::int16_t pitchKeytrack = 100;  // cents per key
    float tune = 0;                    // cents
    std::int16_t transpose = 0;        // keys
    std::int16_t bendUp = 200;         // cents
    std::int16_t bendDown = -200;

    float volume = 0;         // dB
    float amplitude = 100;    // percent
    float pan = 0;            // -100 ... 100
    float ampVeltrack = 100;  // percent
    EnvelopeParams ampeg;

    LoopMode loopMode = LoopMode::unset;
    std::int64_t loopStart = -1;  // -1: from the sample's own loop
    std::int64_t loopEnd = -1;
    std::int64_t offset = 0;
    std::int64_t end = -1;  // -1: the sample's end
    Direction direction = Direction::forward;
    Trigger trigger = Trigger::attack;
    std::int64_t group = 0;
    std::int64_t offBy = 0;
    std::uint8_t seqLength = 1;
    std::uint8_t seqPosition = 1;
    float lorand = 0;
    float hirand = 1;

    // Key switches: -1 where not given.
    std::int16_t swLokey = -1;
    std::int16_t swHikey = -1;
    std::int16_t swLast = -1;
    std::int16_t swDown = -1;
    std::int16_t swUp = -1;
    std::int16_t swDefault = -1;
    OffMode offMode = OffMode::fast;
    std::uint16_t polyphony = 0;  // 0: no limit
    std::uint16_t notePolyphony = 0;
    float rtDecay = 0;     // dB per second since the note-on, for release triggers
    float bendSmooth = 0;  // milliseconds
    float width = 100;     // -100 ... 100
    float position = 0;    // -100 ... 100

    std::vector<VelocityPoint> ampVelcurve;  // sorted by velocity; empty: amp_veltrack's curve
    std::uint8_t xfinLovel = 0, xfinHivel = 0;
    std::uint8_t xfoutLovel = 127, xfoutHivel = 127;
    CrossfadeCurve xfVelcurve = CrossfadeCurve::power;
    CrossfadeCurve xfCccurve = CrossfadeCurve::power;
    std::vector<ControllerRange> xfinCc;
    std::vector<ControllerRange> xfoutCc;
    std::vector<ControllerRange> ccRange;  // locc/hicc: the region plays inside every range
    std::vector<ControllerAmount> amplitudeOncc;
    std::vector<ControllerAmount> volumeOncc;
    std::vector<ControllerAmount> panOncc;

    bool operator==(const Region&) const = default;
};

// Counts of what a load left out, for one diagnostic line by the caller.
struct LoadReport {
    std::size_t regions = 0;         // regions that play
    std::size_t missingSamples = 0;  // regions skipped for a sample that cannot be read
    std::size_t unknownOpcodes = 0;
    std::size_t unknownHeaders = 0;
    std::size_t skippedDirectives = 0;  // #include or #define that could not be applied
    std::size_t skippedRegions = 0;     // beyond the region limit
    // A few names of each kind, for the line.
    std::vector<std::string> missingSampleNames;
    std::vector<std::string> unknownOpcodeNames;

    // "regions=12 missingSamples=1 (a.wav) unknownOpcodes=3 (fil_type, cutoff) ..."
    std::string describe() const;
    bool operator==(const LoadReport&) const = default;
};

// What an instrument text reads as, before its samples are looked up.
struct ParsedInstrument {
    std::vector<Region> regions;
    LoadReport report;

    bool operator==(const ParsedInstrument&) const = default;
};

}  // namespace qarn::sfz
