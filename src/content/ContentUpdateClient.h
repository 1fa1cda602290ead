#pragma once
// Keeps the mirror of the official catalogue in step with the service: a check replays the
// queued official writes, pulls the manifest and the change feed into the store, brings the
// installed official templates in line with the mirror and publishes what happened. The object
// and its observable state live on the main thread; the network, file, digest and installation
// work of a check runs on a worker and reports back through the main loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "content/OfficialContentHTTPClient.h"
#include "content/OfficialContentOutbox.h"
#include "platform/Date.h"
#include "platform/EventLoop.h"
#include "platform/Observable.h"
#include "storage/OfficialContentStore.h"

namespace qarn {

class ContentUpdateClient : public std::enable_shared_from_this<ContentUpdateClient> {
public:
    struct Phase {
        enum class Case { idle, checking, downloading, installing, failed };
        Case kind = Case::idle;
        std::string payload;  // the entry of `downloading`, the text of `failed`

        static Phase idle() { return {}; }
        static Phase checking() { return {Case::checking, {}}; }
        static Phase downloading(std::string entry) { return {Case::downloading, std::move(entry)}; }
        static Phase installing() { return {Case::installing, {}}; }
        static Phase failed(std::string text) { return {Case::failed, std::move(text)}; }
        bool isBusy() const { return kind == Case::checking || kind == Case::downloading || kind == Case::installing; }
        std::string label() const;
        bool operator==(const Phase&) const = default;
    };

    using Root = std::optional<std::filesystem::path>;

    static constexpr double autoCheckInterval = 86400;
    static constexpr double tickInterval = 3600;
    static constexpr int64_t changesPageLimit = 200;
    static constexpr int maxChangePages = 200;
    static constexpr double failureRetryInterval = 30;
    static constexpr int maxFailureRetries = 3;
    static constexpr const char* installedNotification = "QarnContentDidInstall";

    // Absent parts are made over `base`; the client over the address of this process's
    // environment with the live transport.
    static std::shared_ptr<ContentUpdateClient> create(
        Root base = std::nullopt, std::shared_ptr<const OfficialContentClientProtocol> client = nullptr,
        std::shared_ptr<OfficialContentStore> store = nullptr, std::shared_ptr<OfficialContentOutbox> outbox = nullptr);
    static std::shared_ptr<ContentUpdateClient> shared();
    ~ContentUpdateClient();

    Observable<Phase> phase;
    Observable<int64_t> itemCount{0};
    Observable<std::optional<Date>> lastCheck;
    Observable<std::optional<int64_t>> lastSyncCursor;
    Observable<std::optional<int64_t>> officialRevision;
    Observable<std::optional<std::string>> lastError;
    Observable<std::optional<std::string>> publisher;
    Observable<int64_t> pendingWrites{0};
    Observable<bool> minAppVersionBlocked{false};
    Observable<std::optional<std::string>> lastUpdateNotice;
    // Writes the service refused for good, set aside beside the outbox, and the last such refusal.
    Observable<int64_t> parkedWrites{0};
    Observable<std::optional<std::string>> lastParkedError;

    // Asked on the main thread at the start of a replay.
    std::function<std::optional<std::string>()> tokenProvider;
    std::function<std::string()> appVersion;
    std::function<void(const std::string&)> onInstalledNotice;
    double failureRetryDelay = failureRetryInterval;

    const Root& base() const { return base_; }
    const std::shared_ptr<OfficialContentStore>& store() const { return store_; }
    const std::shared_ptr<OfficialContentOutbox>& outbox() const { return outbox_; }
    std::shared_ptr<const OfficialContentClientProtocol> client() const { return client_; }
    void setClient(std::shared_ptr<const OfficialContentClientProtocol> client) { client_ = std::move(client); }

    // Checks at once, then every hour when a day has passed since the last clean check.
    void startAutoChecks();
    void stopAutoChecks();
    // Returns at once when a check or a replay is under way (a replay defers the check until it
    // ends). `done` runs on the main thread when this check has ended, or at once when none starts.
    void checkForUpdates(bool manual, Date now, std::function<void()> done = nullptr);
    void checkIfDue(Date now, std::function<void()> done = nullptr);
    bool isDue(Date now) const;
    // Sends the queued writes; during a check it runs again once the check has ended.
    void replayOutbox(std::function<void()> done = nullptr);
    bool isWorking() const { return working_; }
    int failureRetryCount() const { return failureRetryCount_; }
    bool hasPendingRetry() const { return retryTimer_.isPending(); }

    // The order in which queued writes are sent: track-preset puts, other puts, then deletions,
    // oldest first in each group; the writes of one item always keep their enqueue order.
    static std::vector<OfficialContentOutbox::Stored> replayOrder(std::vector<OfficialContentOutbox::Stored> pending);
    // Refusals the service will repeat whatever the retry: such writes are parked.
    static bool isPermanentRefusal(const std::exception& error);

private:
    struct Published;
    struct SyncOutcome {
        bool changed = false;
        std::vector<std::string> templateErrors;
    };
    struct Job;

    ContentUpdateClient(Root base, std::shared_ptr<const OfficialContentClientProtocol> client,
                        std::shared_ptr<OfficialContentStore> store, std::shared_ptr<OfficialContentOutbox> outbox);

    void startWork(bool check, bool manual, Date now, std::function<void()> done);
    void endWork();
    void apply(const Published& published);
    void finishSync(const SyncOutcome& outcome);
    void failCheck(const std::string& text);
    void scheduleFailureRetry(const std::string& reason);
    void cancelRetry();
    void refreshPublished();

    Root base_;
    std::shared_ptr<const OfficialContentClientProtocol> client_;
    std::shared_ptr<OfficialContentStore> store_;
    std::shared_ptr<OfficialContentOutbox> outbox_;
    TimerHandle autoTimer_;
    TimerHandle retryTimer_;
    int failureRetryCount_ = 0;
    // Set for the whole of a check or a replay, whatever the phase shows.
    bool working_ = false;
    bool replayRequested_ = false;
    std::optional<std::pair<bool, Date>> deferredCheck_;
    std::vector<std::function<void()>> waiting_;
    std::shared_ptr<std::set<std::string>> reportedDuplicates_ = std::make_shared<std::set<std::string>>();
};

}  // namespace qarn
