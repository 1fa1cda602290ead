#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Date.h"
#include "platform/EventLoop.h"
#include "platform/SerialQueue.h"
#include "telemetry/CrashFacts.h"
#include "telemetry/TelemetryEvent.h"
#include "telemetry/TelemetryRules.h"
#include "telemetry/TelemetryStore.h"

namespace qarn {

// Sends one upload batch; the status code, or nothing when the transfer itself failed.
class TelemetryTransport {
public:
    virtual ~TelemetryTransport() = default;
    virtual std::optional<int64_t> send(const std::string& url, const std::string& body) = 0;
};

// POST with "Content-Type: application/json", 60 s time-outs, to http or https addresses only and
// without following redirects.
class TelemetryHTTPTransport : public TelemetryTransport {
public:
    std::optional<int64_t> send(const std::string& url, const std::string& body) override;
};

struct TelemetryConfiguration {
    std::filesystem::path root;
    std::string baseURL = TelemetryEndpoints::defaultBaseURLString;
    std::string platform = TelemetryPlatform::linuxOS;
    std::string version;
    // The user's consent: TelemetryRules::hasConsent of the two settings.
    bool enabled = false;
    bool internalMode = false;
    std::shared_ptr<TelemetryTransport> transport;
    std::function<Date()> now = [] { return Date::now(); };
    std::function<bool()> isLoggedIn = [] { return false; };
    int64_t maxBatch = TelemetryRules::maxBatchSize;
    int64_t queueLimit = TelemetryRules::queueLimit;
    int64_t maxConsecutiveFailures = TelemetryRules::maxConsecutiveFailures;
    double retryBaseDelay = 60;
    double flushInterval = 600;
    // The properties of a crash event (the crash facts); asked on the I/O queue, only when one is
    // recorded, with the last action that the crashed session recorded (none from older files).
    std::function<std::optional<TelemetryProps>(std::optional<CrashDiagnosticsV11::LastAction> lastAction)>
        crashFactsProvider;

    std::string eventsURL() const { return TelemetryEndpoints::eventsURL(baseURL); }
};

enum class FlushReason { launch, periodic, exit, manual };

// Anonymous usage events queued under <root>/Telemetry and uploaded in batches. Nothing is
// recorded or sent unless the configuration carries the user's consent outside internal mode.
// One lock guards the fields and is held only for field access; every file is read and written
// on the serial queue "com.qarn.telemetry.io"; uploads run on the shared worker pool.
class TelemetryCore : public std::enable_shared_from_this<TelemetryCore> {
public:
    struct Stats {
        int64_t sentEventCount = 0;
        int64_t failedUploadCount = 0;
        bool isUploading = false;
        bool operator==(const Stats&) const = default;
    };

    static std::shared_ptr<TelemetryCore> create();
    static TelemetryCore& shared();
    // The shared core when something made it, else null (nothing is made here).
    static TelemetryCore* sharedIfMade();
    ~TelemetryCore();

    void install(TelemetryConfiguration configuration);
    bool isEnabled() const;
    bool isInternalMode() const;
    void setEnabled(bool enabled);
    std::optional<std::string> installHashForDiagnostics() const;

    void beginSession();
    void record(TelemetryEventName name, const TelemetryProps& props);
    void endSession();
    // Keeps the user's last kind of action with the running session, so that the start after a
    // crash reports the crashed session's. Any thread.
    void noteLastAction(CrashDiagnosticsV11::LastAction action);

    void flush(FlushReason reason);
    Stats stats() const;
    // Ends the session, then waits on a worker (never the calling thread) until the upload is idle
    // or `timeout` passed, and posts `completion` to the main loop.
    void endSessionAndFlushForExit(double timeout, std::function<void()> completion);
    // Blocks until all queued file work has run and no upload is under way, at most `timeout`.
    bool waitForIdle(double timeout);

private:
    TelemetryCore();
    void startTimerIfNeeded(const TelemetryConfiguration& configuration);
    void cancelTimer();
    void uploadLoop(const TelemetryConfiguration& configuration, uint64_t generation);
    void finishLoop(uint64_t generation);
    void markFailure(const TelemetryConfiguration& configuration);
    TelemetryEvent makeEvent(const TelemetryConfiguration& configuration, TelemetryEventName name,
                             const TelemetryProps& props) const;
    void postIO(std::function<void(TelemetryCore&)> work);

    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::optional<TelemetryConfiguration> configuration_;
    bool enabled_ = false;
    bool internalMode_ = false;
    bool sessionActive_ = false;
    bool isUploading_ = false;
    uint64_t loopGeneration_ = 0;
    int64_t consecutiveFailures_ = 0;
    std::optional<Date> nextAttemptAt_;
    std::optional<TimerHandle> timer_;
    int64_t sentEventCount_ = 0;
    int64_t failedUploadCount_ = 0;
    std::optional<CrashDiagnosticsV11::LastAction> lastAction_;
    // Used only on ioQueue_.
    std::unique_ptr<TelemetryStore> ioStore_;
    // "session.json" marks a session of this process as running.
    bool sessionOnDisk_ = false;
    TelemetryStore::SessionRecord runningSession() const;
    TelemetryStore& storeFor(const std::filesystem::path& root);
    SerialQueue ioQueue_;
};

}  // namespace qarn
