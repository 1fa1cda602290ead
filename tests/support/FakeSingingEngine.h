#pragma once
// A stand-in for the outside singing-voice engine: an installation tree with an interpreter at
// ".venv/bin/python" (a script running the system's python3 with the fake "larkvox" package) and a
// voicebank in "voicebanks". The engine takes the real engine's command line (argparse, so an
// argument starting with "-" is an option), records the arguments it got beside the output as
// "<wav>.args.json", prints progress, and writes a mono 16-bit WAV of 0.1 s per lyric syllable.
// A file "mode" in the voicebank folder makes it misbehave: "fail" (a line of complaint, exit 2),
// "hang" (sleeps for good), "flood" (about 5 MB of output, then exit 3), "nofile" (exit 0, no
// WAV), "empty" (an empty WAV file, exit 0).
#include <filesystem>
#include <string>

#include "model/settings/VocalSynthSettings.h"

namespace qarn::testing {

class FakeSingingEngine {
public:
    // Writes the installation below `root`.
    explicit FakeSingingEngine(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path python() const { return root_ / ".venv" / "bin" / "python"; }
    std::filesystem::path voicebank() const { return root_ / "voicebanks" / "Qarn_DiffSinger_Test"; }
    // Switched on, with both paths and the given steps.
    VocalSynthSettings settings(int64_t steps = 30) const;
    // "" restores normal behaviour.
    void setMode(const std::string& mode) const;

private:
    std::filesystem::path root_;
};

}  // namespace qarn::testing
