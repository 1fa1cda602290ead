/*
 * Finds and runs two outside programs for tests, sox and a Python script, and turns a missing
 * program or a failed run into std::runtime_error. What is found is kept in function-local
 * statics, so the search is not repeated once it has ended. A measurement passes its input and an
 * answer path on the command line, and the JSON in the answer file is parsed only after the child
 * process has returned 0.
 */
#include "ClipPeer.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Environment.h"
#include "support/PitchSignalPeer.h"
#include "support/PythonPeer.h"

namespace qarn::testing {

namespace fs = std::filesystem;

std::string soxProgram() {
    static const std::string program = [] {
        // /usr/bin is appended last, so a sox in a PATH folder wins, and the search still has one
        // folder when PATH is unset.
        std::stringstream folders(environment::get("PATH").value_or("") + ":/usr/bin");
        for (std::string folder; std::getline(folders, folder, ':');) {
            const fs::path candidate = fs::path(folder) / "sox";
            if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return std::string();
    }();
    // An empty result is kept in the static too, so a missing sox throws on each call without a
    // second search.
    if (program.empty())
        throw std::runtime_error("sox is missing: install the Debian package sox (scripts/install-deps)");
    return program;
}

void runSox(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{soxProgram(), "-V1"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (runProgram(command) != 0) throw std::runtime_error("sox failed");
}

ClipPeer::ClipPeer(fs::path python, fs::path script) : python_(std::move(python)), script_(std::move(script)) {}

const ClipPeer& ClipPeer::shared() {
    static const ClipPeer peer = [] {
        fs::path script = fs::path(__FILE__).parent_path() / "clip_peer.py";
        // The fallback applies only when the script is not beside the compiled source path:
        // QARN_TEST_DATA=/t/data gives /t/audio/sources/clip_peer.py.
        if (auto data = environment::get("QARN_TEST_DATA"); !fs::exists(script) && data)
            script = fs::path(*data).parent_path() / "audio" / "sources" / "clip_peer.py";
        // A throw here leaves the static uninitialised, so the next call to shared() starts the
        // search again.
        if (!fs::exists(script)) throw std::runtime_error("clip_peer.py not found at " + script.string());
        return ClipPeer(pythonWith("numpy", "python3-numpy"), script);
    }();
    return peer;
}

double ClipPeer::peakHz(const std::vector<float>& samples, double rate, const fs::path& folder) const {
    // The file names are fixed, so calls that run at the same time need different folders.
    const fs::path input = folder / "peak-input.f32";
    const fs::path output = folder / "peak-answer.json";
    writeFloats(input, samples);
    if (runProgram(
            {python_.string(), script_.string(), "peak", input.string(), std::to_string(rate), output.string()}) != 0)
        throw std::runtime_error("clip_peer.py peak failed");
    std::ifstream in(output);
    return nlohmann::json::parse(in).at("hz").get<double>();
}

nlohmann::json ClipPeer::reduce(const fs::path& wav, std::int64_t step, const fs::path& folder) const {
    const fs::path output = folder / "reduce-answer.json";
    if (runProgram(
            {python_.string(), script_.string(), "reduce", wav.string(), std::to_string(step), output.string()}) != 0)
        throw std::runtime_error("clip_peer.py reduce failed");
    std::ifstream in(output);
    return nlohmann::json::parse(in);
}

}  // namespace qarn::testing
