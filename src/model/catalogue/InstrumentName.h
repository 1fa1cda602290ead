#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/settings/FunctionalColorRing.h"

namespace qarn {

// Naming knowledge of instruments: the role codes ("key", "ep", "pad", ...) with their default
// programs, MIDI mappings, names and colours; the General MIDI program names; the drum kits; and
// the coarse semantic group of an instrument. Pure apart from `semanticGroup(forSoundID)`, which
// asks the shared sound library store for a sound's name.
namespace InstrumentName {

struct Mapping {
    uint8_t program = 0;
    uint8_t msb = 0;
    uint8_t lsb = 0;
    std::optional<uint8_t> channel;  // zero-based; 9 is the General MIDI drum channel
    bool operator==(const Mapping&) const = default;
};

struct DrumKit {
    int64_t bank = 0;
    int64_t program = 0;
    std::string_view name;
    bool operator==(const DrumKit&) const = default;
};

extern const std::array<std::string_view, 128> gmProgramNames;
inline constexpr std::array<DrumKit, 9> drumKits{{
    {0, 0, "Standard Kit"},
    {0, 8, "Room Kit"},
    {0, 16, "Power Kit"},
    {0, 24, "Electronic Kit"},
    {0, 25, "TR-808 Kit"},
    {0, 32, "Jazz Kit"},
    {0, 40, "Brush Kit"},
    {0, 48, "Orchestra Kit"},
    {0, 56, "SFX Kit"},
}};
// The twelve band colours of the functional colour ring.
const std::array<RGBColor, 12>& bandColorRGB();

uint8_t defaultProgram(std::string_view code);
Mapping defaultMapping(std::string_view code);
// The localised name ("inst." + code), else the code itself.
std::string displayName(const std::string& code);
// The colour of the code's band in the functional colour ring, or the fallback grey.
RGBColor baseColorRGB(std::string_view code);

// "percussion", "drum", "vocal", "guitar", "bass", "keyboard", "strings", "brass", "synth",
// "woodwind", or nothing; decided by keywords of the name, the program's range and the drum flag.
std::optional<std::string> semanticGroup(std::string_view name, int64_t program, bool isDrum);
// "drum" for "drumkit-" identifiers; for "gm-" identifiers the group of the shared library
// sound's name (empty when the library has none) and the program; nothing otherwise.
std::optional<std::string> semanticGroup(std::string_view soundID);

}  // namespace InstrumentName
}  // namespace qarn
