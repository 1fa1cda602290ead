/*
 * Runs a Python script as a separate process and exchanges data with it through files in a folder
 * the caller names. Samples travel as raw floats and answers come back as JSON. A nonzero exit of
 * the script becomes a `std::runtime_error`, so results are read only after a successful run.
 */
#include "support/PitchSignalPeer.h"

#include <fstream>
#include <stdexcept>

#include "platform/Environment.h"
#include "support/PythonPeer.h"

namespace qarn::testing {

namespace fs = std::filesystem;

PitchSignalPeer::PitchSignalPeer(fs::path python, fs::path script)
    : python_(std::move(python)), script_(std::move(script)) {}

const PitchSignalPeer& PitchSignalPeer::shared() {
    // The lookup runs on the first call and its result is kept. If it throws, nothing is kept and
    // the next call tries again.
    static const PitchSignalPeer peer = [] {
        fs::path script = fs::path(__FILE__).parent_path() / "pitch_signals.py";
        // Falls back on the test data's location when the source folder is not there: with
        // QARN_TEST_DATA at /a/tests/data, the script is sought in /a/tests/support.
        if (auto data = environment::get("QARN_TEST_DATA"); !fs::exists(script) && data)
            script = fs::path(*data).parent_path() / "support" / "pitch_signals.py";
        if (!fs::exists(script)) throw std::runtime_error("pitch_signals.py not found at " + script.string());
        return PitchSignalPeer(pythonWith("numpy", "python3-numpy"), script);
    }();
    return peer;
}

std::vector<float> readFloats(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // Integer division drops an incomplete last sample: a file of 10 bytes gives 2 floats.
    std::vector<float> out(static_cast<std::size_t>(fs::file_size(file) / sizeof(float)));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

void writeFloats(const fs::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

nlohmann::json PitchSignalPeer::makeSignals(const fs::path& folder) const {
    if (runProgram({python_.string(), script_.string(), "signals", folder.string()}) != 0)
        throw std::runtime_error("pitch_signals.py signals failed");
    std::ifstream in(folder / "signals.json");
    return nlohmann::json::parse(in);
}

// `std::to_string` passes six decimals, so 220.5 reaches the script as "220.500000" and anything
// finer is lost.
std::vector<float> PitchSignalPeer::pulseTrain(const fs::path& folder, double hz, double seconds) const {
    if (runProgram({python_.string(), script_.string(), "pulse", folder.string(), std::to_string(hz),
                    std::to_string(seconds)}) != 0)
        throw std::runtime_error("pitch_signals.py pulse failed");
    return readFloats(folder / "pulse.f32");
}

nlohmann::json PitchSignalPeer::answer(const std::string& command, const std::vector<float>& samples,
                                       const fs::path& folder) const {
    // Files are named after the command, so `measure` and `track` can share a folder; repeating a
    // command there overwrites its earlier files. The folder must exist already, as opening the
    // input file does not create it.
    const fs::path input = folder / (command + "-input.f32");
    const fs::path output = folder / (command + "-answer.json");
    writeFloats(input, samples);
    if (runProgram({python_.string(), script_.string(), command, input.string(), output.string()}) != 0)
        throw std::runtime_error("pitch_signals.py " + command + " failed");
    std::ifstream in(output);
    return nlohmann::json::parse(in);
}

double PitchSignalPeer::measure(const std::vector<float>& samples, const fs::path& folder) const {
    // `at` throws when the answer has no "hz", so a malformed answer is not taken for a pitch.
    return answer("measure", samples, folder).at("hz").get<double>();
}

std::vector<double> PitchSignalPeer::track(const std::vector<float>& samples, const fs::path& folder) const {
    // Here "hz" is an array, one pitch per window, where `measure` reads a single number.
    return answer("track", samples, folder).at("hz").get<std::vector<double>>();
}

}  // namespace qarn::testing
