#pragma once
// One field of an audio file as soxi prints it ("-c" channels, "-r" rate, "-b" bits, "-e"
// encoding, "-s" frames), trimmed; empty when soxi cannot be run.
#include <cstdio>
#include <filesystem>
#include <string>

namespace qarn::testing {

inline std::string soxi(const std::filesystem::path& file, const std::string& flag) {
    FILE* pipe = popen(("soxi " + flag + " '" + file.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace qarn::testing
