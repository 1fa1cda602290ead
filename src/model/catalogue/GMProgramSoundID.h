#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// "gm-<program>" identifiers of the 128 built-in General MIDI sounds. Pure; any thread.
namespace GMProgramSoundID {

// "gm-" and the decimal program for 0...127; nothing otherwise.
std::optional<std::string> soundID(int64_t program);
// The program of a "gm-" identifier: an optional sign and digits only, within 0...127.
std::optional<int64_t> program(std::string_view soundID);

}  // namespace GMProgramSoundID
}  // namespace qarn
