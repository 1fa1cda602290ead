#pragma once
// The outside programs the audio-clip tests compare with: sox makes the fixture files and is the
// time-stretch peer; numpy (clip_peer.py beside this file) measures pitch and reduces waveforms.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qarn::testing {

// The sox program on PATH; throws std::runtime_error naming the Debian package when it is missing.
std::string soxProgram();
// Runs sox with `arguments` (after the program name); throws when it fails.
void runSox(const std::vector<std::string>& arguments);

class ClipPeer {
public:
    static const ClipPeer& shared();

    // The frequency of the spectrum's peak of mono `samples` at `rate`.
    double peakHz(const std::vector<float>& samples, double rate, const std::filesystem::path& folder) const;
    // Buckets of `step` frames of a 16-bit WAV: {"frames", "rate", "channels": [{"max", "min", "rms"}]}.
    nlohmann::json reduce(const std::filesystem::path& wav, std::int64_t step,
                          const std::filesystem::path& folder) const;

private:
    ClipPeer(std::filesystem::path python, std::filesystem::path script);
    std::filesystem::path python_;
    std::filesystem::path script_;
};

}  // namespace qarn::testing
