#pragma once
// The two small interfaces through which the local engine manager starts and watches the server
// process, so that it can be driven without a real process.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class LocalAIEngineProcessHandle {
public:
    virtual ~LocalAIEngineProcessHandle() = default;
    virtual bool isRunning() const = 0;
    // Called once, on any thread, when the process has ended; set after the end, it is called at
    // once.
    virtual std::function<void()> terminationHandler() const = 0;
    virtual void setTerminationHandler(std::function<void()> handler) = 0;
    // Asks a running process to end; returns at once.
    virtual void terminate() = 0;
};

class LocalAIEngineProcessLaunching {
public:
    virtual ~LocalAIEngineProcessLaunching() = default;
    // Starts `executable` with `arguments` (never through a shell). `outputHandler` receives the
    // process's output as text, on a thread of the launcher. Throws when the process cannot be
    // started; the exception's what() describes why.
    virtual std::shared_ptr<LocalAIEngineProcessHandle> launch(
        const std::filesystem::path& executable, const std::vector<std::string>& arguments,
        std::function<void(const std::string&)> outputHandler) = 0;
};

}  // namespace qarn
