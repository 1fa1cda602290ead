/*
 * Converts program numbers to "gm-" sound identifiers and back, turning down numbers outside
 * 0...127 in both directions.
 */
#include "model/catalogue/GMProgramSoundID.h"

#include "platform/Numeric.h"

namespace qarn::GMProgramSoundID {

std::optional<std::string> soundID(int64_t program) {
    if (program < 0 || program > 127) return std::nullopt;
    return "gm-" + std::to_string(program);
}

std::optional<int64_t> program(std::string_view soundID) {
    constexpr std::string_view prefix = "gm-";
    if (soundID.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::optional<int64_t> number = parseSignedDecimal(soundID.substr(prefix.size()));
    // The range is checked after parsing, so "gm-5" gives 5 while "gm-128" gives nothing.
    if (!number || *number < 0 || *number > 127) return std::nullopt;
    return number;
}

}  // namespace qarn::GMProgramSoundID
