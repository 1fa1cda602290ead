#pragma once
// A launcher and process handle that run nothing, for driving the local engine manager in tests:
// the test decides when a "process" ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/transport/LocalAIEngineProcess.h"

namespace qarn::testing {

class ScriptedEngineHandle : public LocalAIEngineProcessHandle {
public:
    bool isRunning() const override { return running; }
    std::function<void()> terminationHandler() const override {
        std::lock_guard lock(mu);
        return handler;
    }
    void setTerminationHandler(std::function<void()> h) override {
        std::lock_guard lock(mu);
        handler = std::move(h);
    }
    void terminate() override { ++terminateCalls; }
    // The process ends: it stops running, then its handler runs (on the calling thread).
    void exit() {
        running = false;
        if (const auto h = terminationHandler()) h();
    }

    std::atomic<bool> running{true};
    std::atomic<int> terminateCalls{0};
    mutable std::mutex mu;
    std::function<void()> handler;
};

class ScriptedEngineLauncher : public LocalAIEngineProcessLaunching {
public:
    struct Launch {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
    };
    std::shared_ptr<LocalAIEngineProcessHandle> launch(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments,
                                                       std::function<void(const std::string&)> output) override {
        if (failWith) throw std::runtime_error(*failWith);
        launches.push_back({executable, arguments});
        handles.push_back(std::make_shared<ScriptedEngineHandle>());
        if (output) output("llama server starting");
        return handles.back();
    }
    std::optional<std::string> failWith;
    std::vector<Launch> launches;
    std::vector<std::shared_ptr<ScriptedEngineHandle>> handles;
};

}  // namespace qarn::testing
