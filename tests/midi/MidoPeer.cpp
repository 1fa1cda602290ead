/*
 * Runs a Python script as a separate process and puts the C++ parser's output into the same JSON
 * shape as the script's answers, so that a test can compare the two. The peer holds an interpreter
 * path and a script path; generating and reading are each one process run whose exit status
 * decides between going on and throwing. Answers come back through a file in the scratch folder,
 * not through the process output. Describing and comparing need no peer and work on plain values.
 */
#include "MidoPeer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "platform/Environment.h"

namespace qarn::testing {

namespace fs = std::filesystem;

namespace {

// __FILE__ is fixed at compile time and may not exist where the test runs. The fallback starts
// from the parent of QARN_TEST_DATA: /t/data gives /t/midi/make_midi_fixtures.py.
fs::path locateScript() {
    const fs::path besideThisFile = fs::path(__FILE__).parent_path() / "make_midi_fixtures.py";
    if (fs::exists(besideThisFile)) return besideThisFile;
    if (auto data = environment::get("QARN_TEST_DATA")) {
        fs::path fromData = fs::path(*data).parent_path() / "midi" / "make_midi_fixtures.py";
        if (fs::exists(fromData)) return fromData;
    }
    throw std::runtime_error("make_midi_fixtures.py not found beside " + besideThisFile.string());
}

}  // namespace

MidoPeer::MidoPeer(fs::path python, fs::path script) : python_(std::move(python)), script_(std::move(script)) {}

const MidoPeer& MidoPeer::shared() {
    // If either lookup throws, the static stays uninitialised and the next call tries again.
    static const MidoPeer peer(pythonWith("mido", "python3-mido"), locateScript());
    return peer;
}

void MidoPeer::generate(const fs::path& folder) const {
    int status = runProgram({python_.string(), script_.string(), "generate", folder.string()});
    if (status != 0)
        throw std::runtime_error("make_midi_fixtures.py generate failed with status " + std::to_string(status));
}

nlohmann::json MidoPeer::read(const fs::path& file, const fs::path& scratch) const {
    // The full file name is kept, so a.mid is answered in a.mid.mido.json. Two inputs with the
    // same name from different folders share one answer path unless their scratch folders differ.
    const fs::path answer = scratch / (file.filename().string() + ".mido.json");
    int status = runProgram({python_.string(), script_.string(), "read", file.string(), answer.string()});
    if (status != 0)
        throw std::runtime_error("mido refused " + file.string() + " (status " + std::to_string(status) + ")");
    std::ifstream in(answer);
    return nlohmann::json::parse(in);
}

nlohmann::json describe(const MIDIParser::Output& output) {
    using nlohmann::json;
    json tracks = json::array();
    for (const auto& track : output.tracks) {
        json notes = json::array();
        for (const auto& n : track.notes) notes.push_back({n.startTick, n.duration, n.note, n.velocity, n.channel});
        json controls = json::array();
        for (const auto& c : track.controls) {
            std::visit(
                [&](const auto& kind) {
                    using Kind = std::decay_t<decltype(kind)>;
                    // The last branch takes whatever alternative is left, so a new kind with a
                    // value member would be written as pitchBend.
                    if constexpr (std::is_same_v<Kind, MIDIParser::ControlEvent::CC>)
                        controls.push_back({c.tick, "cc", c.channel, kind.controller, kind.value});
                    else if constexpr (std::is_same_v<Kind, MIDIParser::ControlEvent::ProgramChange>)
                        controls.push_back({c.tick, "program", c.channel, kind.program});
                    else controls.push_back({c.tick, "pitchBend", c.channel, kind.value});
                },
                c.kind);
        }
        // A missing name becomes null, which the comparison tells apart from an empty string.
        tracks.push_back({{"trackName", track.trackName ? json(*track.trackName) : json(nullptr)},
                          {"notes", notes},
                          {"controls", controls},
                          {"totalTicks", track.totalTicks}});
    }
    json tempoMap = json::array();
    for (const auto& e : output.tempoMap) tempoMap.push_back({e.tick, e.bpm});
    json signatureMap = json::array();
    for (const auto& e : output.timeSignatureMap) signatureMap.push_back({e.tick, e.numerator, e.denominator});
    return {{"format", output.format},
            {"numTracks", output.numTracks},
            {"ticksPerQuarter", output.ticksPerQuarter},
            {"tempo", output.tempo},
            {"timeSignature", {output.timeSignature.first, output.timeSignature.second}},
            {"tracks", tracks},
            {"tempoMap", tempoMap},
            {"timeSignatureMap", signatureMap}};
}

std::string differences(const nlohmann::json& expected, const nlohmann::json& actual) {
    // The patch turns expected into actual, and equal documents give "[]", not an empty string.
    std::string patch = nlohmann::json::diff(expected, actual).dump();
    return patch.size() > 3000 ? patch.substr(0, 3000) + "..." : patch;
}

}  // namespace qarn::testing
