#include "model/catalogue/GMProgramSoundID.h"

#include <charconv>

namespace qarn::GMProgramSoundID {

std::optional<std::string> soundID(int64_t program) {
    if (program < 0 || program > 127) return std::nullopt;
    return "gm-" + std::to_string(program);
}

std::optional<int64_t> program(std::string_view soundID) {
    constexpr std::string_view prefix = "gm-";
    if (soundID.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = soundID.substr(prefix.size());
    if (rest.empty()) return std::nullopt;
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    // Read the magnitude as unsigned so that "-9223372036854775808" is in range, as for a signed read.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        if (magnitude != 0) return std::nullopt;  // negative values are no program
        return 0;
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    if (magnitude > 127) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

}  // namespace qarn::GMProgramSoundID
