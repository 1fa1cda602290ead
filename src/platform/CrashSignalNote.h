#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qarn {

// A one-line note appended to <root>/Telemetry/crash-signal.note when the process dies of a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), so the next start learns that, and how, the
// previous run ended even when no crash report was written.
//
// The handler chains: it keeps the disposition that was in place before `install` and, after
// writing its line, calls that handler (or, when there was none, restores the default action and
// re-raises), so the process still dies of the same signal. A fatal-signal handler installed after
// this one must keep the action it replaces and chain to it in the same way, so the two coexist
// whichever is installed first.
class CrashSignalNote {
public:
    static constexpr const char* fileName = "crash-signal.note";

    struct Note {
        std::string signal;                // "SIGSEGV", ...
        std::optional<std::string> build;  // the build of the run that crashed, when the line names it
    };

    // Opens the note (O_APPEND|O_CREAT|O_CLOEXEC, mode 0600), prepares the lines and installs the
    // handlers, and gives the calling thread an alternate signal stack. Only the first successful
    // call in a process has an effect; a failed open leaves no handler and a later call tries again.
    static void install(const std::filesystem::path& root, const std::string& build);

    // Opens the note again when it was deleted since `install` (telemetry switched off and on
    // again); the handler then writes to the new file. Does nothing before `install`.
    static void reopenIfMissing();

    // The note of an earlier run: the signal name and build of its last line. A note modified after
    // `before` (the start of this process) is left alone and gives nothing; an older one is deleted
    // once read, and this process's own note, when that was it, is opened afresh. An unreadable note
    // stays and gives nothing; a last line that names no signal gives nothing.
    static std::optional<Note> readAndConsume(const std::filesystem::path& root,
                                              std::chrono::system_clock::time_point before);

    static std::filesystem::path notePath(const std::filesystem::path& root);

    // The wall-clock start of this process, taken by the first call (made at the start of main);
    // a note older than it comes from an earlier run.
    static std::chrono::system_clock::time_point processStart();
};

}  // namespace qarn
