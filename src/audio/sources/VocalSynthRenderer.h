#pragma once
// The bridge to the outside singing-voice engine "larkvox": one render writes the track's notes as
// a MIDI file, runs the engine on it as a child process and reports the WAV file it wrote.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace qarn {

struct CapturedOutput;

class VocalSynthRenderer {
public:
    struct Config {
        std::string pythonPath;     // the interpreter that runs the engine
        std::string voicebankPath;  // the voicebank folder
        int64_t steps = 30;         // steps of the engine's acoustic model
        bool operator==(const Config&) const = default;
    };

    class RenderError : public Error {
    public:
        enum class Case { processLaunchFailed, synthFailed, midiWriteFailed };
        static RenderError processLaunchFailed(std::string why);
        static RenderError synthFailed(std::string codeAndOutput);
        static RenderError midiWriteFailed();

        Case errorCase() const { return case_; }
        const std::string& payload() const { return payload_; }
        // "processLaunchFailed(\"...\")", "synthFailed(\"...\")", "midiWriteFailed"
        std::string describe() const override;

    private:
        RenderError(Case c, std::string message, std::string payload);
        Case case_;
        std::string payload_;
    };

    using Result = std::variant<std::filesystem::path, RenderError>;

    // A render still running after this long is ended (SIGTERM, then SIGKILL after the grace).
    static constexpr double defaultTimeLimitSeconds = 30 * 60;
    double timeLimitSeconds = defaultTimeLimitSeconds;
    double terminationGraceSeconds = 5;
    // What is kept of the engine's output for the failure message.
    static constexpr std::size_t outputLimit = 256 * 1024;

    // Starts one render and returns at once. `progress` is called on background threads with 0.1
    // (MIDI written), 0.3 (engine started) and 1.0 (WAV written); `completion` exactly once, on the
    // main loop, with the WAV file or the failure. Both work files stay on disk.
    void render(std::vector<uint8_t> midiData, std::string lyrics, Config config,
                std::optional<std::filesystem::path> projectRoot, std::function<void(double)> progress,
                std::function<void(Result)> completion);

    // The engine's command line after the interpreter. The lyrics are one argument that never
    // starts with "-", so that the engine cannot take them for an option.
    static std::vector<std::string> arguments(const std::string& midiPath, const std::string& lyrics,
                                              const std::string& wavPath, const Config& config);
    static std::string lyricsArgument(std::string lyrics);
    // The engine's output as text for a failure message: "未知错误" when it is not UTF-8; a flood's
    // middle is replaced by a note of how much was left out.
    static std::string outputText(const CapturedOutput& output);
};

}  // namespace qarn
