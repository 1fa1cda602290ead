#pragma once
// The independent MIDI file implementation the tests compare with: python3-mido, driven through
// make_midi_fixtures.py beside this file. It makes reference files with their expected reading,
// and reads any file strictly into the same description our reader's result converts to.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "midi/MIDIParser.h"
#include "support/PythonPeer.h"

namespace qarn::testing {

class MidoPeer {
public:
    // The peer found once per process: a python3 on PATH (or /usr/bin/python3) that can import
    // mido, and the script. Throws std::runtime_error naming what is missing.
    static const MidoPeer& shared();

    // Writes the reference files and "fixtures.json" into `folder`.
    void generate(const std::filesystem::path& folder) const;

    // mido's strict reading of `file`, described as `describe` does; throws std::runtime_error
    // when mido refuses the file. `scratch` is a folder for the answer.
    nlohmann::json read(const std::filesystem::path& file, const std::filesystem::path& scratch) const;

    const std::filesystem::path& python() const { return python_; }
    const std::filesystem::path& script() const { return script_; }

private:
    MidoPeer(std::filesystem::path python, std::filesystem::path script);
    std::filesystem::path python_;
    std::filesystem::path script_;
};

// The differences as a JSON patch, short enough to read in a failure message.
std::string differences(const nlohmann::json& expected, const nlohmann::json& actual);

// Our reader's result in the peer's description form.
nlohmann::json describe(const MIDIParser::Output& output);

}  // namespace qarn::testing
