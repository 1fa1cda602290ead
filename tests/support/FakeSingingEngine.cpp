/*
 * Writes a runnable fake engine to disk: a Python package, a shell launcher in the interpreter's
 * place and a voicebank folder. The settings it hands out point at that launcher and voicebank.
 * The script looks for the mode file on every run, so setMode() affects the next run without the
 * tree being rebuilt.
 */
#include "support/FakeSingingEngine.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "support/PythonPeer.h"

namespace qarn::testing {

namespace {

// Arguments are recorded before anything can fail, so a misbehaving run leaves them too. The MIDI
// check comes before the modes and exits with 4. Lyrics are split at single spaces: "la la" gives
// 2 syllables, or 4410 frames at 22050 Hz, and empty lyrics still count as one.
constexpr const char* kEngine = R"PY(import argparse, json, math, os, struct, sys, time, wave

def main():
    parser = argparse.ArgumentParser(prog="larkvox")
    parser.add_argument("midi")
    parser.add_argument("lyrics")
    parser.add_argument("-o", dest="output", required=True)
    parser.add_argument("-v", dest="voicebank", required=True)
    parser.add_argument("--acoustic-steps", dest="steps", type=int, required=True)
    parser.add_argument("-q", dest="quiet", action="store_true")
    args = parser.parse_args()
    with open(args.output + ".args.json", "w", encoding="utf-8") as f:
        json.dump(sys.argv[1:], f, ensure_ascii=False)
    mode_file = os.path.join(args.voicebank, "mode")
    mode = open(mode_file).read().strip() if os.path.exists(mode_file) else ""
    with open(args.midi, "rb") as f:
        if f.read(4) != b"MThd":
            print("not a MIDI file: " + args.midi)
            return 4
    print("progress 10%", flush=True)
    if mode == "fail":
        sys.stdout.write("声库加载失败: missing acoustic model\n")
        return 2
    if mode == "hang":
        print("loading", flush=True)
        while True:
            time.sleep(1)
    if mode == "flood":
        line = "x" * 99 + "\n"
        for _ in range(50000):
            sys.stdout.write(line)
        sys.stdout.write("the end\n")
        return 3
    if mode == "nofile":
        return 0
    if mode == "empty":
        open(args.output, "wb").close()
        return 0
    syllables = [s for s in args.lyrics.split(" ")]
    rate = 22050
    frames = int(rate * 0.1 * max(1, len(syllables)))
    with wave.open(args.output, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 220 * i / rate)))
                               for i in range(frames)))
    print("progress 100%", flush=True)
    return 0

sys.exit(main())
)PY";

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FakeSingingEngine::FakeSingingEngine(const std::filesystem::path& root) : root_(root) {
    namespace fs = std::filesystem;
    // Looked up once per process and shared by later instances.
    static const fs::path python3 = pythonWith("wave", "python3");
    fs::create_directories(root_ / ".venv" / "bin");
    fs::create_directories(root_ / "lib" / "larkvox");
    fs::create_directories(voicebank());
    writeText(root_ / "lib" / "larkvox" / "__init__.py", "");
    writeText(root_ / "lib" / "larkvox" / "cli.py", kEngine);
    // exec replaces the shell, so a signal to the started process reaches Python itself, which
    // matters in "hang" mode. "$@" keeps arguments with spaces whole. A newly written file has no
    // execute permission, hence the chmod.
    writeText(python(),
              "#!/bin/sh\nPYTHONPATH='" + (root_ / "lib").string() + "' exec '" + python3.string() + "' \"$@\"\n");
    ::chmod(python().c_str(), 0755);
}

VocalSynthSettings FakeSingingEngine::settings(int64_t steps) const {
    VocalSynthSettings s;
    s.enabled = true;
    s.pythonPath = python().string();
    s.voicebankPath = voicebank().string();
    s.steps = steps;
    return s;
}

void FakeSingingEngine::setMode(const std::string& mode) const {
    const auto file = voicebank() / "mode";
    // Removing a file that does not exist is no error, so normal behaviour can be restored
    // repeatedly.
    if (mode.empty()) {
        std::filesystem::remove(file);
        return;
    }
    // Opening the file truncates it, so a new mode replaces the previous one.
    writeText(file, mode);
}

}  // namespace qarn::testing
