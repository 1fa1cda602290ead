#pragma once
// Runs the local model server: one child process of `llama-server` with one GGUF model, bound to
// 127.0.0.1 on a free port. It launches the process, waits on the main loop until the server
// answers, reads back the context it allocated, publishes the phase and, once ready, where to send
// chat requests, and notices when the process dies. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/transport/LocalAIEngineProcess.h"
#include "platform/EventLoop.h"

namespace qarn {

struct LocalAIEnginePhase {
    enum class Kind { idle, launching, loading, ready, failed, stopped };
    Kind kind = Kind::idle;
    int port = 0;         // ready
    std::string message;  // failed

    static LocalAIEnginePhase idle() { return {}; }
    static LocalAIEnginePhase launching() { return {Kind::launching, 0, {}}; }
    static LocalAIEnginePhase loading() { return {Kind::loading, 0, {}}; }
    static LocalAIEnginePhase ready(int port) { return {Kind::ready, port, {}}; }
    static LocalAIEnginePhase failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static LocalAIEnginePhase stopped() { return {Kind::stopped, 0, {}}; }

    // "idle", "ready(52000)", "failed(\"…\")".
    std::string describe() const;
    bool operator==(const LocalAIEnginePhase&) const = default;
};

class LocalAIEngineManager : public std::enable_shared_from_this<LocalAIEngineManager> {
public:
    struct Config {
        std::filesystem::path binary;
        std::string modelPath;
        int64_t contextSize = 0;
        std::string alias;
        bool operator==(const Config&) const = default;
    };

    struct EndpointInfo {
        std::string chatEndpoint;    // "http://127.0.0.1:<port>/v1/chat/completions"
        std::string modelsEndpoint;  // "http://127.0.0.1:<port>/v1/models"
        std::string modelID;         // the configuration's alias
        std::optional<int64_t> allocatedContextSize;
        bool operator==(const EndpointInfo&) const = default;
    };

    static constexpr const char* modelMissingPrefix = "模型文件不存在：";
    static constexpr const char* launchFailedPrefix = "引擎启动失败：";
    static constexpr const char* timeoutMessage = "引擎启动超时或健康检查失败（模型加载可能过慢）";
    static constexpr const char* exitMessage = "引擎进程意外退出";
    // The shortest pause between two readiness probes.
    static constexpr double minimumHealthInterval = 0.05;

    // Main thread.
    using PortProvider = std::function<int()>;
    // Whether the server at the base endpoint ("http://127.0.0.1:<port>/v1") answers; runs on a
    // worker thread and may block.
    using HealthCheck = std::function<bool(const std::string& baseEndpoint)>;
    // The context the server allocated; runs on a worker thread.
    using ContextReader = std::function<std::optional<int64_t>(const std::string& baseEndpoint)>;

    static std::shared_ptr<LocalAIEngineManager> create(std::shared_ptr<LocalAIEngineProcessLaunching> runner,
                                                        PortProvider portProvider, HealthCheck healthCheck,
                                                        double healthTimeout, double healthInterval,
                                                        ContextReader contextReader = readAllocatedContext);
    // A server still running is asked to end (and killed after the runner's grace period).
    ~LocalAIEngineManager();
    LocalAIEngineManager(const LocalAIEngineManager&) = delete;
    LocalAIEngineManager& operator=(const LocalAIEngineManager&) = delete;

    // Stops whatever runs, then starts a server for `config`; the outcome arrives as phases.
    void start(const Config& config);
    // Ends the readiness wait and the process, clears the endpoint and publishes `stopped`, also
    // when nothing ran.
    void stop();

    const LocalAIEnginePhase& phase() const { return phase_; }
    // Present only while ready.
    const std::optional<EndpointInfo>& endpointInfo() const { return endpointInfo_; }
    // Called after every phase change, synchronously on the main thread.
    std::function<void(const LocalAIEnginePhase&)> onPhaseChange;

    double healthTimeout() const { return healthTimeout_; }
    double healthInterval() const { return healthInterval_; }

    // A port the system reports free on 127.0.0.1; 1234 when none can be learnt.
    static int findAvailablePort();
    // GET <base>/models with a 2-second time-out: ready on a status of 200 to 299.
    static bool defaultHealthCheck(const std::string& baseEndpoint);
    // The ten arguments: --model, --host 127.0.0.1, --port, --ctx-size, --alias.
    static std::vector<std::string> launchArguments(const Config& config, int port);
    // "default_generation_settings.n_ctx" of GET /props on the base endpoint's host and port (3-second
    // time-out); nothing on any failure.
    static std::optional<int64_t> readAllocatedContext(const std::string& baseEndpoint);
    // The model file's name without its last extension, the path trimmed; "local-model" when that
    // leaves nothing.
    static std::string alias(std::string_view modelPath);

    // Probes `baseEndpoint` with `check` until it answers ready (true) or `timeout` seconds have
    // passed (false), pausing `interval` (at least minimumHealthInterval) seconds between probes on
    // main-loop timers, each probe on a worker. `done` runs on the main loop, never after cancel().
    class ReadinessWait;
    static std::shared_ptr<ReadinessWait> waitUntilReady(HealthCheck check, std::string baseEndpoint, double timeout,
                                                         double interval, std::function<void(bool ready)> done);

private:
    struct Private {};

public:
    LocalAIEngineManager(Private, std::shared_ptr<LocalAIEngineProcessLaunching> runner, PortProvider portProvider,
                         HealthCheck healthCheck, double healthTimeout, double healthInterval,
                         ContextReader contextReader);

private:
    void setPhase(LocalAIEnginePhase phase);
    void cancelWait();
    void readinessSettled(const std::shared_ptr<LocalAIEngineProcessHandle>& handle, const Config& config, int port,
                          const std::string& baseEndpoint, bool ready);
    void publishReady(const std::shared_ptr<LocalAIEngineProcessHandle>& handle, const Config& config, int port,
                      std::optional<int64_t> context);
    void processExited(const std::shared_ptr<LocalAIEngineProcessHandle>& handle);

    LocalAIEnginePhase phase_;
    std::optional<EndpointInfo> endpointInfo_;
    std::shared_ptr<LocalAIEngineProcessLaunching> runner_;
    PortProvider portProvider_;
    HealthCheck healthCheck_;
    double healthTimeout_;
    double healthInterval_;
    ContextReader contextReader_;
    std::shared_ptr<LocalAIEngineProcessHandle> process_;
    std::shared_ptr<ReadinessWait> startTask_;
};

class LocalAIEngineManager::ReadinessWait : public std::enable_shared_from_this<ReadinessWait> {
public:
    // Leaves the wait: no further probe, and `done` is not called.
    void cancel();
    bool isCancelled() const { return cancelled_; }

private:
    friend class LocalAIEngineManager;
    ReadinessWait(HealthCheck check, std::string baseEndpoint, double timeout, double interval,
                  std::function<void(bool)> done);
    void probe();
    void answered(bool ready);
    void finish(bool ready);

    HealthCheck check_;
    std::string baseEndpoint_;
    double deadline_;  // on the monotonic clock, in seconds
    double interval_;
    std::function<void(bool)> done_;
    bool cancelled_ = false;
    bool finished_ = false;
    TimerHandle timer_;
};

}  // namespace qarn
