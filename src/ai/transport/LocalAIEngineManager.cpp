/*
 * Runs one local model server process at a time and publishes its progress as phases. start
 * launches the process and begins a ReadinessWait, which alternates health checks on the worker
 * pool with pauses on the main loop; after a good answer the allocated context is read and
 * publishReady fills in the endpoint. The manager's state has no lock: callbacks return through
 * the main loop, so start and stop belong on that thread too. Later steps compare their process
 * handle or wait with the current one, so a late result from an earlier start changes nothing.
 */
#include "ai/transport/LocalAIEngineManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/Error.h"
#include "platform/HTTPClient.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace engine_manager_detail {

// The health check appends "/models" to this address, while readAllocatedContext keeps only its
// scheme, host and port.
std::string baseEndpoint(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

}  // namespace engine_manager_detail

std::string LocalAIEnginePhase::describe() const {
    switch (kind) {
        case Kind::idle: return "idle";
        case Kind::launching: return "launching";
        case Kind::loading: return "loading";
        case Kind::ready: return "ready(" + std::to_string(port) + ")";
        case Kind::failed: return "failed(\"" + message + "\")";
        case Kind::stopped: return "stopped";
    }
    return "idle";
}

std::shared_ptr<LocalAIEngineManager> LocalAIEngineManager::create(
    std::shared_ptr<LocalAIEngineProcessLaunching> runner, PortProvider portProvider, HealthCheck healthCheck,
    double healthTimeout, double healthInterval, ContextReader contextReader) {
    // The manager must be owned by a shared_ptr: start uses weak_from_this, and with an empty weak
    // pointer the exit and readiness callbacks would do nothing.
    return std::make_shared<LocalAIEngineManager>(Private{}, std::move(runner), std::move(portProvider),
                                                  std::move(healthCheck), healthTimeout, healthInterval,
                                                  std::move(contextReader));
}

LocalAIEngineManager::LocalAIEngineManager(Private, std::shared_ptr<LocalAIEngineProcessLaunching> runner,
                                           PortProvider portProvider, HealthCheck healthCheck, double healthTimeout,
                                           double healthInterval, ContextReader contextReader)
    : runner_(std::move(runner)), portProvider_(std::move(portProvider)), healthCheck_(std::move(healthCheck)),
      healthTimeout_(healthTimeout), healthInterval_(healthInterval), contextReader_(std::move(contextReader)) {}

// Unlike stop, this publishes no phase, so no callback runs on an object that is being destroyed.
LocalAIEngineManager::~LocalAIEngineManager() {
    cancelWait();
    // The runner lets the process finish its grace period and reaps it after this object is gone.
    if (process_) process_->terminate();
}

// The phase is stored before the callback runs. The callback may call start or stop, so code after
// a call to setPhase must not assume that process_ is unchanged.
void LocalAIEngineManager::setPhase(LocalAIEnginePhase phase) {
    phase_ = std::move(phase);
    // A copy, so that the callback may replace itself or restart the engine.
    if (const auto callback = onPhaseChange) callback(phase_);
}

void LocalAIEngineManager::cancelWait() {
    // Dropping the pointer alone would not end the wait, because its pending check holds a
    // reference of its own.
    if (startTask_) startTask_->cancel();
    startTask_.reset();
}

// Everything is cleared before the phase is published, so the callback sees no old process or
// endpoint, and a restart made inside it is not undone here. With process_ empty, the exit that
// follows is ignored by processExited instead of being reported as a failure.
void LocalAIEngineManager::stop() {
    cancelWait();
    if (process_) {
        process_->terminate();
        process_.reset();
    }
    endpointInfo_.reset();
    setPhase(LocalAIEnginePhase::stopped());
}

void LocalAIEngineManager::start(const Config& config) {
    namespace d = engine_manager_detail;
    // A restart goes through stop, so observers see "stopped" before "launching", even on the
    // first start.
    stop();
    endpointInfo_.reset();
    setPhase(LocalAIEnginePhase::launching());

    std::error_code error;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is also reported as missing.
    if (!std::filesystem::exists(config.modelPath, error)) {
        setPhase(LocalAIEnginePhase::failed(modelMissingPrefix + config.modelPath));
        return;
    }
    const int port = portProvider_ ? portProvider_() : findAvailablePort();
    const auto arguments = launchArguments(config, port);
    std::shared_ptr<LocalAIEngineProcessHandle> handle;
    try {
        handle = runner_->launch(config.binary, arguments,
                                 [](const std::string& text) { Logger::info("[LocalAI] " + text); });
    } catch (const std::exception& failure) {
        setPhase(LocalAIEnginePhase::failed(launchFailedPrefix + std::string(failure.what())));
        return;
    }
    if (!handle) {
        setPhase(LocalAIEnginePhase::failed(std::string(launchFailedPrefix) + "no process"));
        return;
    }
    // Stored before the exit handler is installed, because processExited ignores any handle that
    // is not the current one.
    process_ = handle;
    std::weak_ptr<LocalAIEngineManager> weakSelf = weak_from_this();
    std::weak_ptr<LocalAIEngineProcessHandle> weakHandle = handle;
    // The handler only posts, so processExited runs on the main loop whichever thread notices the
    // exit. The handle is captured weakly because a strong reference inside its own handler could
    // keep it alive for ever.
    handle->setTerminationHandler([weakSelf, weakHandle] {
        MainLoop::post([weakSelf, weakHandle] {
            if (const auto self = weakSelf.lock()) self->processExited(weakHandle.lock());
        });
    });
    setPhase(LocalAIEnginePhase::loading());
    // The exit handler above may have run inside the phase callback (a restart): only go on with
    // the process launched here.
    if (process_ != handle) return;

    const std::string base = d::baseEndpoint(port);
    startTask_ = waitUntilReady(healthCheck_, base, healthTimeout_, healthInterval_,
                                [weakSelf, weakHandle, config, port, base](bool ready) {
                                    const auto self = weakSelf.lock();
                                    const auto handle = weakHandle.lock();
                                    if (self && handle) self->readinessSettled(handle, config, port, base, ready);
                                });
}

void LocalAIEngineManager::readinessSettled(const std::shared_ptr<LocalAIEngineProcessHandle>& handle,
                                            const Config& config, int port, const std::string& baseEndpoint,
                                            bool ready) {
    // A stop or restart has replaced the process since this wait began; its result no longer
    // matters.
    if (handle != process_) return;
    if (!ready) {
        startTask_.reset();
        // The process is forgotten before the phase is published, so its exit is not reported as a
        // second failure after the timeout.
        process_->terminate();
        process_.reset();
        setPhase(LocalAIEnginePhase::failed(timeoutMessage));
        return;
    }
    // The finished wait stays in startTask_ while the context is read and serves as a ticket:
    // stop, a restart or an exit removes it, and the comparison below then fails.
    const std::weak_ptr<ReadinessWait> wait = startTask_;
    std::weak_ptr<LocalAIEngineManager> weakSelf = weak_from_this();
    std::weak_ptr<LocalAIEngineProcessHandle> weakHandle = handle;
    const ContextReader reader = contextReader_;
    // Reading the context is a blocking request, so it runs on a worker and not on the main loop.
    // Without a reader, or without an answer from it, the engine still becomes ready, with its
    // context unknown.
    WorkerPool::shared().submit([=] {
        std::optional<int64_t> context;
        if (reader) context = reader(baseEndpoint);
        MainLoop::post([=] {
            const auto self = weakSelf.lock();
            const auto strongWait = wait.lock();
            const auto strongHandle = weakHandle.lock();
            // A stop, a restart or the process's exit meanwhile has replaced or cancelled this wait.
            if (!self || !strongWait || strongWait != self->startTask_ || strongWait->isCancelled() || !strongHandle)
                return;
            self->publishReady(strongHandle, config, port, context);
        });
    });
}

void LocalAIEngineManager::publishReady(const std::shared_ptr<LocalAIEngineProcessHandle>& handle, const Config& config,
                                        int port, std::optional<int64_t> context) {
    startTask_.reset();
    // Another program may answer on this port after ours has died (it could not bind the port):
    // only a server whose process is ours and still running is ready. An exit already under way
    // is reported by its own handler.
    if (handle != process_ || !handle->isRunning()) return;
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
    // Set before the ready phase, so that the callback can already read the endpoint. The alias is
    // the name the server was given with --alias.
    endpointInfo_ = EndpointInfo{prefix + "/v1/chat/completions", prefix + "/v1/models", config.alias, context};
    setPhase(LocalAIEnginePhase::ready(port));
}

// Covers an exit while loading as well as one after ready. An exit that follows stop, a timeout or
// a restart no longer matches process_ and is dropped.
void LocalAIEngineManager::processExited(const std::shared_ptr<LocalAIEngineProcessHandle>& handle) {
    if (!handle || handle != process_) return;
    // The wait for a dead server would only end in a second, later failure (or a foreign ready).
    cancelWait();
    process_.reset();
    endpointInfo_.reset();
    setPhase(LocalAIEnginePhase::failed(exitMessage));
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
// socket is closed again so that the server can bind the port, which means nothing reserves it in
// between. If a step fails, the result is 1234.
int LocalAIEngineManager::findAvailablePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1234;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 1234;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ntohs(address.sin_port) != 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Blocks, and is therefore called from a worker by probe. Any 2xx status counts as ready. An
// exception, such as for a connection refused while the server is starting, only means "not yet".
bool LocalAIEngineManager::defaultHealthCheck(const std::string& baseEndpoint) {
    HTTPRequest request;
    request.url = baseEndpoint + (baseEndpoint.ends_with("/") ? "models" : "/models");
    request.connectTimeout = 2;
    request.idleTimeout = 2;
    int status = 0;
    try {
        // The body is not read: the head is the answer.
        HTTPClient::perform(
            request,
            [&status](const HTTPResponseHead& head) {
                status = head.status;
                return false;
            },
            [](std::string_view) { return false; });
    } catch (const std::exception&) {
        return false;
    }
    return status >= 200 && status <= 299;
}

// Asks the server for the context it really allocated, which may differ from the size requested.
// Every failure, from a bad status to a mistyped field, gives no value, meaning unknown.
std::optional<int64_t> LocalAIEngineManager::readAllocatedContext(const std::string& baseEndpoint) {
    const auto parts = URLParts::parse(baseEndpoint);
    if (!parts) return std::nullopt;
    const bool v6 = parts->host.find(':') != std::string::npos;
    HTTPRequest request;
    request.url = parts->scheme + "://" + (v6 ? "[" + parts->host + "]" : parts->host) +
                  (parts->port ? ":" + std::to_string(*parts->port) : std::string()) + "/props";
    request.connectTimeout = 3;
    request.idleTimeout = 3;
    // The properties carry the chat template; anything larger is no answer of a model server.
    request.maxBodyBytes = std::size_t(16) << 20;
    int status = 0;
    std::string body;
    try {
        HTTPClient::perform(
            request,
            [&status](const HTTPResponseHead& head) {
                status = head.status;
                return true;
            },
            [&body](std::string_view piece) {
                body.append(piece);
                return true;
            });
        if (status < 200 || status > 299) return std::nullopt;
        const Json props = json::parse(body);
        if (!props.is_object()) return std::nullopt;
        const auto settings = props.find("default_generation_settings");
        if (settings == props.end() || !settings->is_object()) return std::nullopt;
        const auto context = settings->find("n_ctx");
        if (context == settings->end()) return std::nullopt;
        return json::as<int64_t>(*context, "default_generation_settings.n_ctx");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The host is the loopback address, so other machines cannot reach the server. Host and port must
// agree with baseEndpoint, or the health check would ask in the wrong place.
std::vector<std::string> LocalAIEngineManager::launchArguments(const Config& config, int port) {
    return {"--model", config.modelPath,     "--host",     "127.0.0.1",
            "--port",  std::to_string(port), "--ctx-size", std::to_string(config.contextSize),
            "--alias", config.alias};
}

// Only the last extension is removed: "/models/chat.q4.gguf" gives "chat.q4". Blank text and "/"
// have no stem and give "local-model".
std::string LocalAIEngineManager::alias(std::string_view modelPath) {
    std::string trimmed = unicode::trimmed(modelPath);
    // "/models/" names the folder "models", as a last path component does.
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (!trimmed.empty()) {
        std::string stem = std::filesystem::path(trimmed).stem().string();
        if (!stem.empty()) return stem;
    }
    return "local-model";
}

std::shared_ptr<LocalAIEngineManager::ReadinessWait> LocalAIEngineManager::waitUntilReady(
    HealthCheck check, std::string baseEndpoint, double timeout, double interval, std::function<void(bool)> done) {
    std::shared_ptr<ReadinessWait> wait(
        new ReadinessWait(std::move(check), std::move(baseEndpoint), timeout, interval, std::move(done)));
    // Called here and not in the constructor, because probe uses shared_from_this, which needs an
    // owning shared_ptr to exist already.
    wait->probe();
    return wait;
}

// A negative or non-finite timeout counts as 0, so the first probe fails without a check. The
// interval is raised to the minimum, so that a tiny or invalid one cannot make the probes run
// without pause.
LocalAIEngineManager::ReadinessWait::ReadinessWait(HealthCheck check, std::string baseEndpoint, double timeout,
                                                   double interval, std::function<void(bool)> done)
    : check_(std::move(check)), baseEndpoint_(std::move(baseEndpoint)),
      deadline_(MonotonicClock::seconds() + (std::isfinite(timeout) ? std::max(0.0, timeout) : 0.0)),
      interval_(std::isfinite(interval) ? std::max(interval, minimumHealthInterval) : minimumHealthInterval),
      done_(std::move(done)) {}

// A check already running on a worker is not interrupted; answered discards its result. Clearing
// done_ also releases what the callback captured.
void LocalAIEngineManager::ReadinessWait::cancel() {
    cancelled_ = true;
    timer_.cancel();
    done_ = nullptr;
}

void LocalAIEngineManager::ReadinessWait::probe() {
    if (cancelled_ || finished_) return;
    // The deadline is tested only before a check begins, so a check started just in time may still
    // succeed after it.
    if (MonotonicClock::seconds() >= deadline_) {
        finish(false);
        return;
    }
    // The job holds a strong reference, so the wait outlives a check even if the manager drops it
    // meanwhile.
    auto self = shared_from_this();
    const bool submitted = WorkerPool::shared().submit([self] {
        bool ready = false;
        try {
            ready = self->check_ && self->check_(self->baseEndpoint_);
        } catch (const std::exception&) {
            ready = false;
        }
        MainLoop::post([self, ready] { self->answered(ready); });
    });
    // If the pool refuses the job no answer will ever arrive, so the wait ends now instead of
    // hanging.
    if (!submitted) finish(false);
}

void LocalAIEngineManager::ReadinessWait::answered(bool ready) {
    if (cancelled_ || finished_) return;
    if (ready) {
        finish(true);
        return;
    }
    auto self = shared_from_this();
    // The pause starts after the answer, so checks never overlap: with an interval of 0.5 and a
    // check taking 2 seconds, probes begin about 2.5 seconds apart.
    timer_ = MainLoop::shared().postAfter(interval_, [self] { self->probe(); });
}

void LocalAIEngineManager::ReadinessWait::finish(bool ready) {
    finished_ = true;
    // The callback is moved to a local first, because it may cancel this wait, which clears done_
    // while the callback is still running. It also cannot be called twice.
    const auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(ready);
}

}  // namespace qarn
