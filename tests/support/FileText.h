#pragma once
// Whole files as text for fixtures: a file that cannot be read reads as "", writing creates the
// missing folders and replaces the file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qarn::testing {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A WAV file's bytes with the write time in its PEAK chunk zeroed, so that two writes of the same
// samples compare equal.
inline std::string wavWithoutPeakTime(std::string bytes) {
    const std::size_t peak = bytes.find("PEAK");
    if (peak != std::string::npos && peak + 16 <= bytes.size()) bytes.replace(peak + 12, 4, 4, '\0');
    return bytes;
}

}  // namespace qarn::testing
