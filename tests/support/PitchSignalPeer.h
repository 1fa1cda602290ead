#pragma once
// Voice-like signals of known pitch and an independent pitch measure, from numpy through
// pitch_signals.py beside this file.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qarn::testing {

class PitchSignalPeer {
public:
    static constexpr double rate = 48000;

    // Found once per process; throws std::runtime_error naming what is missing.
    static const PitchSignalPeer& shared();

    // Writes the signals and "signals.json" (their names and note spans) into `folder`.
    nlohmann::json makeSignals(const std::filesystem::path& folder) const;
    // A unit pulse train of `hz` lasting `seconds`.
    std::vector<float> pulseTrain(const std::filesystem::path& folder, double hz, double seconds) const;
    // numpy's pitch of the middle half of `samples` (autocorrelation).
    double measure(const std::vector<float>& samples, const std::filesystem::path& folder) const;
    // numpy's pitch every 10 ms over 40 ms windows (0 where it finds none).
    std::vector<double> track(const std::vector<float>& samples, const std::filesystem::path& folder) const;

private:
    PitchSignalPeer(std::filesystem::path python, std::filesystem::path script);
    nlohmann::json answer(const std::string& command, const std::vector<float>& samples,
                          const std::filesystem::path& folder) const;
    std::filesystem::path python_;
    std::filesystem::path script_;
};

// Raw little-endian float32 samples.
std::vector<float> readFloats(const std::filesystem::path& file);
void writeFloats(const std::filesystem::path& file, const std::vector<float>& samples);

}  // namespace qarn::testing
