#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qarn {

// The command line of qarn-host, and its exit codes (those of sysexits.h).
struct HostOptions {
    enum ExitCode : int {
        ok = 0,
        usage = 64,               // EX_USAGE: an unknown option or a missing value
        projectUnavailable = 66,  // EX_NOINPUT: the project cannot be opened or created
        socketUnavailable = 69,   // EX_UNAVAILABLE: the agent socket cannot serve (another host, access off)
        internalFailure = 70,     // EX_SOFTWARE: anything else
        captureUnwritable = 73,   // EX_CANTCREAT: the --capture file cannot be written, or its partial file is there
        saveFailed = 74,          // EX_IOERR: stopped with changes that could not be saved
        folderInUse = 75,         // EX_TEMPFAIL: another run holds the application-support folder's claim
        keyRefused = 77,          // EX_NOPERM: the key file is missing, empty or readable by others
    };

    enum class Action { run, help, version, connectClient, disconnectClient, writeKit, aiProvider, aiLocalModel };

    Action action = Action::run;
    std::optional<std::string> appSupport;
    std::optional<std::string> project;
    // The client kind of --connect-client and --disconnect-client; the folder of --write-kit.
    std::optional<std::string> setupTarget;
    // Where playback sounds: the null device (no hardware) unless the system's output is asked for.
    enum class AudioDevice { null, system };
    AudioDevice audioDevice = AudioDevice::null;
    // A 32-bit float WAV of what the null device played, written when its stream closes.
    std::optional<std::string> capture;

    // Standard input carries messages for the assistant, one per line.
    bool chat = false;
    // --ai-provider NAME with --ai-endpoint URL and --ai-model MODEL: the provider to set up (its
    // key comes from standard input, never from the command line).
    std::optional<std::string> aiProvider;
    std::optional<std::string> aiEndpoint;
    std::optional<std::string> aiModel;
    // A file whose first non-blank line is the key for this run only.
    std::optional<std::string> aiKeyFile;
    // The model file of the local engine to set up.
    std::optional<std::string> aiLocalModel;

    // Both "--name value" and "--name=value". Throws std::invalid_argument with the message shown.
    static HostOptions parse(const std::vector<std::string>& arguments);
    static std::string helpText();
    static std::string versionText();
};

}  // namespace qarn
