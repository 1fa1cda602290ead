#pragma once
// The local model server as a child process: standard output and error on one pipe read by the
// process's supervising thread, its end noticed there, and a stop that asks first (SIGTERM) and
// kills (SIGKILL) after a grace period. Every server still running is known process-wide, so that
// none outlives the program.
#include <sys/types.h>

#include <mutex>
#include <optional>

#include "ai/transport/LocalAIEngineProcess.h"
#include "platform/ChildProcess.h"

namespace qarn {

class LocalAIEngineProcessRunner : public LocalAIEngineProcessLaunching {
public:
    static constexpr double defaultTerminationGrace = 3.0;

    explicit LocalAIEngineProcessRunner(double terminationGrace = defaultTerminationGrace)
        : terminationGrace_(terminationGrace) {}

    // Throws ProcessLaunchError.
    std::shared_ptr<LocalAIEngineProcessHandle> launch(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments,
                                                       std::function<void(const std::string&)> outputHandler) override;

    // Ends every server this process started that still runs (SIGTERM, SIGKILL after its grace)
    // and returns once all have been reaped. For the program's shutdown.
    static void stopAll();
    // Servers started and not yet reaped.
    static std::size_t liveCount();

    class Handle;

private:
    double terminationGrace_;
};

class LocalAIEngineProcessRunner::Handle : public LocalAIEngineProcessHandle {
public:
    explicit Handle(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}

    bool isRunning() const override { return !child_->hasEnded(); }
    std::function<void()> terminationHandler() const override;
    void setTerminationHandler(std::function<void()> handler) override;
    void terminate() override;

    pid_t pid() const { return child_->pid(); }
    // How the process ended, once it has.
    std::optional<ProcessResult> result() const;

private:
    friend class LocalAIEngineProcessRunner;
    void ended(const ProcessResult& result);

    std::shared_ptr<ChildProcess> child_;
    mutable std::mutex lock_;
    std::function<void()> terminationHandler_;
    std::optional<ProcessResult> result_;
};

// Turns a process's output, read in chunks of any size, into its lines: a character split between
// two chunks is joined before decoding. A line that is not valid UTF-8 is dropped; empty lines
// are not passed on. A line longer than the cap is passed on in pieces. One thread at a time.
class LocalAIEngineOutputLines {
public:
    static constexpr std::size_t maxLineBytes = std::size_t{16} * 1024;

    explicit LocalAIEngineOutputLines(std::function<void(const std::string&)> onLine) : onLine_(std::move(onLine)) {}
    void feed(std::string_view chunk);
    // Passes on what is left after the last line break.
    void finish();

private:
    void emit(std::string_view line);

    std::function<void(const std::string&)> onLine_;
    std::string pending_;
};

}  // namespace qarn
